#include "base/flags.h"

#include <algorithm>
#include <limits>

#include "base/text.h"

namespace base {
namespace {

// Underscores may only stand between two digits, or between a base prefix and a digit.
bool underscoresOK(std::string_view s) {
  char saw = '^';  // what came before: '^' start, '0' a digit or prefix, '_' an underscore
  size_t i = 0;
  if (s.size() >= 2 && s[0] == '0') {
    char p = LowerAscii(s[1]);
    if (p == 'x' || p == 'o' || p == 'b') {
      saw = '0';
      i = 2;
    }
  }
  for (; i < s.size(); ++i) {
    char c = LowerAscii(s[i]);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      return false;
    }
  }
  return saw != '_';
}

std::string fromInt(int64_t v) { return std::to_string(v); }

}  // namespace

IntParseError ParseFlagInt(std::string_view s, int64_t& out) {
  std::string_view text = s;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return IntParseError::kSyntax;

  unsigned base = 10;
  std::string_view digits = text;
  if (text[0] == '0') {
    char p = text.size() >= 3 ? LowerAscii(text[1]) : '\0';
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      digits.remove_prefix(2);
    } else {
      base = 8;
      digits.remove_prefix(1);
    }
  }
  if (!underscoresOK(text)) return IntParseError::kSyntax;

  // The whole text is checked for syntax before overflow is reported, so that a long
  // non-number is a parse error rather than a range error.
  uint64_t value = 0;
  bool overflow = false;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (char raw : digits) {
    if (raw == '_') continue;
    char c = LowerAscii(raw);
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return IntParseError::kSyntax;
    }
    if (d >= base) return IntParseError::kSyntax;
    if (overflow) continue;
    if (value > (kMax - d) / base) {
      overflow = true;
      continue;
    }
    value = value * base + d;
  }
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (overflow || value > kLimit + (negative ? 1 : 0)) return IntParseError::kRange;
  out = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  return IntParseError::kNone;
}

bool ParseFlagBool(std::string_view s, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::ranges::find(kTrue, s) != std::end(kTrue)) {
    out = true;
    return true;
  }
  if (std::ranges::find(kFalse, s) != std::end(kFalse)) {
    out = false;
    return true;
  }
  return false;
}

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::define(std::string name, Kind kind, void* target, std::string usage,
                     std::string def) {
  flags_.push_back(Flag{.name = std::move(name),
                        .kind = kind,
                        .target = target,
                        .usage = std::move(usage),
                        .def = std::move(def)});
}

void FlagSet::Int(std::string name, int64_t* target, std::string usage) {
  define(std::move(name), Kind::kInt, target, std::move(usage),
         *target != 0 ? fromInt(*target) : "");
}

void FlagSet::String(std::string name, std::string* target, std::string usage) {
  define(std::move(name), Kind::kString, target, std::move(usage),
         target->empty() ? "" : Quote(*target));
}

void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  define(std::move(name), Kind::kBool, target, std::move(usage), *target ? "true" : "");
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

FlagResult FlagSet::Parse(std::span<const std::string> args) {
  using Status = FlagResult::Status;
  auto fail = [](std::string message) {
    return FlagResult{.status = Status::kError, .message = std::move(message)};
  };

  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" and anything not starting with "-" end the flags.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++i;

    std::string value;
    bool hasValue = false;
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      hasValue = true;
      name = name.substr(0, eq);
    }

    Flag* flag = find(name);
    if (flag == nullptr) {
      if (name == "h" || name == "help") return FlagResult{.status = Status::kHelp};
      return fail("flag provided but not defined: -" + std::string(name));
    }

    if (flag->kind == Kind::kBool) {
      bool b = true;
      if (hasValue && !ParseFlagBool(value, b)) {
        return fail("invalid boolean value " + Quote(value) + " for -" + flag->name +
                    ": parse error");
      }
      *static_cast<bool*>(flag->target) = b;
      continue;
    }

    // A valued flag takes the next argument whatever it looks like.
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail("flag needs an argument: -" + flag->name);

    if (flag->kind == Kind::kString) {
      *static_cast<std::string*>(flag->target) = value;
      continue;
    }
    int64_t n = 0;
    switch (ParseFlagInt(value, n)) {
      case IntParseError::kNone:
        *static_cast<int64_t*>(flag->target) = n;
        break;
      case IntParseError::kSyntax:
        return fail("invalid value " + Quote(value) + " for flag -" + flag->name + ": parse error");
      case IntParseError::kRange:
        return fail("invalid value " + Quote(value) + " for flag -" + flag->name +
                    ": value out of range");
    }
  }
  return FlagResult{.status = Status::kParsed, .rest = {args.begin() + i, args.end()}};
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::ranges::sort(sorted, {}, &Flag::name);

  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (f->kind == Kind::kInt) out += " int";
    if (f->kind == Kind::kString) out += " string";
    out += "\n    \t";
    // Continuation lines of a multi-line usage text keep the same indent.
    for (char c : f->usage) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    if (!f->def.empty()) out += " (default " + f->def + ")";
    out += "\n";
  }
  return out;
}

}  // namespace base
