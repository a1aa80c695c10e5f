#include "base/flags.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace base {
namespace {

using Status = FlagResult::Status;

// The program's own four flags, bound to fresh variables.
struct ProgramFlags {
  int64_t port = 0;
  std::string dir;
  bool noBrowser = false;
  bool version = false;
  FlagSet set{"prog"};

  ProgramFlags() {
    set.Int("port", &port, "TCP port to listen on (0 = pick a free port)");
    set.String("dir", &dir, "quovenk folder (skips auto-discovery and the folder dialog)");
    set.Bool("no-browser", &noBrowser, "don't open the default browser on startup");
    set.Bool("version", &version, "print version and exit");
  }
};

struct ParseCase {
  std::vector<std::string> args;
  Status status;
  std::string message;  // for errors
  int64_t port = 0;
  std::string dir = "";
  bool noBrowser = false;
  bool version = false;
  std::vector<std::string> rest = {};
};

const ParseCase kParseCases[] = {
    {{}, Status::kParsed, ""},
    {{"-port", "8080"}, Status::kParsed, "", 8080},
    {{"-port=8080"}, Status::kParsed, "", 8080},
    {{"--port=8080"}, Status::kParsed, "", 8080},
    {{"--port", "8080"}, Status::kParsed, "", 8080},
    {{"-port", "010"}, Status::kParsed, "", 8},
    {{"-port", "0x1F"}, Status::kParsed, "", 31},
    {{"-port", "0X1f"}, Status::kParsed, "", 31},
    {{"-port", "0o17"}, Status::kParsed, "", 15},
    {{"-port", "0O17"}, Status::kParsed, "", 15},
    {{"-port", "0b101"}, Status::kParsed, "", 5},
    {{"-port", "0B101"}, Status::kParsed, "", 5},
    {{"-port", "8_080"}, Status::kParsed, "", 8080},
    {{"-port", "0x_1f"}, Status::kParsed, "", 31},
    {{"-port", "0_7"}, Status::kParsed, "", 7},
    {{"-port", "0"}, Status::kParsed, "", 0},
    {{"-port", "-1"}, Status::kParsed, "", -1},
    {{"-port", "+70000"}, Status::kParsed, "", 70000},
    {{"-port", "9223372036854775807"}, Status::kParsed, "", INT64_MAX},
    {{"-port", "-9223372036854775808"}, Status::kParsed, "", INT64_MIN},
    {{"-port", "1", "-port", "2"}, Status::kParsed, "", 2},
    {{"-dir", "a b"}, Status::kParsed, "", 0, "a b"},
    {{"-dir="}, Status::kParsed, "", 0, ""},
    {{"-dir", "-port"}, Status::kParsed, "", 0, "-port"},
    {{"-dir=x=y"}, Status::kParsed, "", 0, "x=y"},
    {{"-no-browser"}, Status::kParsed, "", 0, "", true},
    {{"--no-browser"}, Status::kParsed, "", 0, "", true},
    {{"-version"}, Status::kParsed, "", 0, "", false, true},
    {{"-no-browser=false"}, Status::kParsed, "", 0, "", false},
    {{"-no-browser=1"}, Status::kParsed, "", 0, "", true},
    {{"-no-browser=t"}, Status::kParsed, "", 0, "", true},
    {{"-no-browser=T"}, Status::kParsed, "", 0, "", true},
    {{"-no-browser=TRUE"}, Status::kParsed, "", 0, "", true},
    {{"-no-browser=True"}, Status::kParsed, "", 0, "", true},
    {{"-no-browser", "-no-browser=F"}, Status::kParsed, "", 0, "", false},
    {{"-no-browser=0"}, Status::kParsed, "", 0, "", false},
    // A switch never takes the next argument as its value.
    {{"-no-browser", "false"}, Status::kParsed, "", 0, "", true, false, {"false"}},
    // Parsing stops at the first non-flag, at a lone "-" and after "--".
    {{"x", "-port", "1"}, Status::kParsed, "", 0, "", false, false, {"x", "-port", "1"}},
    {{"-port", "1", "-", "-version"}, Status::kParsed, "", 1, "", false, false, {"-", "-version"}},
    {{"--", "-version"}, Status::kParsed, "", 0, "", false, false, {"-version"}},
    {{"-version", "--", "--"}, Status::kParsed, "", 0, "", false, true, {"--"}},
    // Help requests.
    {{"-h"}, Status::kHelp, ""},
    {{"--help"}, Status::kHelp, ""},
    {{"-help=x"}, Status::kHelp, ""},
    {{"-port", "1", "-h", "-bogus"}, Status::kHelp, "", 1},
    // Errors.
    {{"-bogus"}, Status::kError, "flag provided but not defined: -bogus"},
    {{"--bogus=1"}, Status::kError, "flag provided but not defined: -bogus"},
    {{"-Port", "1"}, Status::kError, "flag provided but not defined: -Port"},
    {{"-port", "abc"}, Status::kError, "invalid value \"abc\" for flag -port: parse error"},
    {{"-port="}, Status::kError, "invalid value \"\" for flag -port: parse error"},
    {{"-port", "08"}, Status::kError, "invalid value \"08\" for flag -port: parse error"},
    {{"-port", "0x"}, Status::kError, "invalid value \"0x\" for flag -port: parse error"},
    {{"-port", "0x_"}, Status::kError, "invalid value \"0x_\" for flag -port: parse error"},
    {{"-port", "_1"}, Status::kError, "invalid value \"_1\" for flag -port: parse error"},
    {{"-port", "1_"}, Status::kError, "invalid value \"1_\" for flag -port: parse error"},
    {{"-port", "1__0"}, Status::kError, "invalid value \"1__0\" for flag -port: parse error"},
    {{"-port", "1.5"}, Status::kError, "invalid value \"1.5\" for flag -port: parse error"},
    {{"-port", " 1"}, Status::kError, "invalid value \" 1\" for flag -port: parse error"},
    {{"-port", "-"}, Status::kError, "invalid value \"-\" for flag -port: parse error"},
    {{"-port", "a\tb"}, Status::kError, "invalid value \"a\\tb\" for flag -port: parse error"},
    {{"-port", "9223372036854775808"},
     Status::kError,
     "invalid value \"9223372036854775808\" for flag -port: value out of range"},
    {{"-port", "-9223372036854775809"},
     Status::kError,
     "invalid value \"-9223372036854775809\" for flag -port: value out of range"},
    {{"-port", "0x1_0000_0000_0000_0000"},
     Status::kError,
     "invalid value \"0x1_0000_0000_0000_0000\" for flag -port: value out of range"},
    {{"-port", "99999999999999999999x"},
     Status::kError,
     "invalid value \"99999999999999999999x\" for flag -port: parse error"},
    {{"-no-browser=yes"},
     Status::kError,
     "invalid boolean value \"yes\" for -no-browser: parse error"},
    {{"-version="}, Status::kError, "invalid boolean value \"\" for -version: parse error"},
    {{"-port"}, Status::kError, "flag needs an argument: -port"},
    {{"-version", "--dir"}, Status::kError, "flag needs an argument: -dir"},
    {{"---port=1"}, Status::kError, "bad flag syntax: ---port=1"},
    {{"-=1"}, Status::kError, "bad flag syntax: -=1"},
    {{"--=x"}, Status::kError, "bad flag syntax: --=x"},
};

TEST(FlagSet, ParsesFormsAndReportsErrors) {
  for (const ParseCase& c : kParseCases) {
    std::string label;
    for (const std::string& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    ProgramFlags f;
    FlagResult r = f.set.Parse(c.args);
    ASSERT_EQ(r.status, c.status) << r.message;
    EXPECT_EQ(r.message, c.message);
    if (c.status == Status::kError) continue;
    EXPECT_EQ(f.port, c.port);
    EXPECT_EQ(f.dir, c.dir);
    EXPECT_EQ(f.noBrowser, c.noBrowser);
    EXPECT_EQ(f.version, c.version);
    if (c.status == Status::kParsed) {
      EXPECT_EQ(r.rest, c.rest);
    }
  }
}

TEST(FlagSet, UsageListsFlagsByName) {
  ProgramFlags f;
  EXPECT_EQ(f.set.Usage(),
            "Usage of prog:\n"
            "  -dir string\n"
            "    \tquovenk folder (skips auto-discovery and the folder dialog)\n"
            "  -no-browser\n"
            "    \tdon't open the default browser on startup\n"
            "  -port int\n"
            "    \tTCP port to listen on (0 = pick a free port)\n"
            "  -version\n"
            "    \tprint version and exit\n");
}

TEST(FlagSet, UsageShowsDefaultsThatAreNotZeroAndIndentsLines) {
  int64_t n = 42;
  std::string s = "a\"b";
  bool b = true;
  FlagSet set("/usr/bin/tool");
  set.Int("n", &n, "count");
  set.String("s", &s, "two\nlines");
  set.Bool("b", &b, "switch");
  EXPECT_EQ(set.Usage(),
            "Usage of /usr/bin/tool:\n"
            "  -b\n    \tswitch (default true)\n"
            "  -n int\n    \tcount (default 42)\n"
            "  -s string\n    \ttwo\n    \tlines (default \"a\\\"b\")\n");
}

}  // namespace
}  // namespace base
