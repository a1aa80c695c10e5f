#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace base {

// The outcome of parsing a command line. The parser never writes or exits by itself: the
// caller prints `message` and the usage listing and picks the exit status.
struct FlagResult {
  enum class Status {
    kParsed,  // every flag was understood; `rest` holds the arguments after the flags
    kHelp,    // -h, -help (or --h, --help) was given and no such flag is defined
    kError,   // `message` says what was wrong
  };
  Status status = Status::kParsed;
  std::string message;            // for kError: one line without its newline
  std::vector<std::string> rest;  // for kParsed: the arguments left after the flags
};

// A set of named flags bound to variables, parsed the way command-line users expect:
//   -name value, -name=value, --name value, --name=value (switches: -name or -name=bool),
//   integers in decimal or with a 0x/0o/0b/0 base prefix and underscores between digits,
//   parsing stops at the first non-flag argument (a lone "-" is one) or after "--".
// The bound variables keep their values as defaults until the flag is given.
class FlagSet {
 public:
  // `program` is the name shown in the usage listing (the first element of argv).
  explicit FlagSet(std::string program);

  // Defines a signed 64-bit integer flag, listed as "int".
  void Int(std::string name, int64_t* target, std::string usage);
  // Defines a text flag, listed as "string".
  void String(std::string name, std::string* target, std::string usage);
  // Defines a switch: set by its name alone, or with =true/=false and the like.
  void Bool(std::string name, bool* target, std::string usage);

  // Parses `args` (the arguments after the program name), storing values as it goes.
  FlagResult Parse(std::span<const std::string> args);

  // "Usage of <program>:" and two lines per flag in order of name, each line ended by "\n".
  std::string Usage() const;

 private:
  enum class Kind { kInt, kString, kBool };
  struct Flag {
    std::string name;   // without dashes
    Kind kind;          // what the value is and how it is parsed
    void* target;       // the variable the value is stored in
    std::string usage;  // the help text for the listing
    std::string def;    // the default printed in the listing when it is not the zero value
  };

  Flag* find(std::string_view name);
  void define(std::string name, Kind kind, void* target, std::string usage, std::string def);

  std::string program_;
  std::vector<Flag> flags_;  // in definition order; the listing sorts by name
};

// Parses a signed integer in the flag syntax: optional sign, then decimal or a base prefix
// (0x/0X, 0o/0O or a bare leading 0, 0b/0B), underscores allowed between digits and after a
// base prefix. Error texts: "parse error" (not a number) or "value out of range".
enum class IntParseError { kNone, kSyntax, kRange };
IntParseError ParseFlagInt(std::string_view s, int64_t& out);

// Parses a switch value: 1 t T TRUE true True, 0 f F FALSE false False. False on anything else.
bool ParseFlagBool(std::string_view s, bool& out);

}  // namespace base
