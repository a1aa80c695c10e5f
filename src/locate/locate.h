#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace locate {

// Whether `dir` names an application folder: not empty, "index.html" inside it a regular file
// and "js" inside it a directory, both tests following symbolic links.
bool Valid(const std::string& dir);

// The first of "quovenk", "QuoVenk", "quoVenk" beside the running executable (all links
// resolved) that is Valid; empty when there is none or the executable cannot be found.
std::string BesideBinary();

// Asks the user for the application folder: the graphical picker first, then, when it gives
// no folder, the console question. The answer is not checked for validity.
std::expected<std::string, base::Error> Ask();

// The graphical folder picker: the folder chosen in zenity or else kdialog, or the error "no
// folder-picker available". Defined together with the picker itself.
std::expected<std::string, base::Error> dialog();

// The console question: writes the question to standard output and reads one line from
// standard input through a buffer of its own, so that whatever followed the line in that
// buffer is dropped. The answer comes back trimmed of white space. Errors: "EOF" when input
// ends before a newline, "no quovenk folder selected" for an empty answer, or the read error.
std::expected<std::string, base::Error> prompt();

// Adds the execute bits (0111) to every .py, .sh and .pl entry (extension in any letter
// case) of root/cgi-bin that is not a directory, following links. Failures are ignored.
void MakeCGIExecutable(const std::string& root);

// Whether a file of this name in cgi-bin is made executable: its extension (from the last ".")
// is ".py", ".sh" or ".pl" in any letter case.
bool IsCGIScriptName(std::string_view name);

// What MakeScriptExecutable did.
enum class ScriptMode {
  kAlreadyExecutable,  // the execute bits were all there
  kMadeExecutable,     // they were added
  kNotAScript,         // not a regular file with a script name directly in cgi-bin: untouched
};

// Makes one script of root/cgi-bin executable when it is first requested, by the rule used at
// start, but never through a link: `name` is a file name directly in cgi-bin (no "/") with a
// script extension, and the entry is a regular file itself. The execute bits (0111) are added
// to its mode; the set-id and sticky bits are kept. Errors: opening or changing the file failed
// (such as "chmod P: operation not permitted" for another user's file).
std::expected<ScriptMode, base::Error> MakeScriptExecutable(const std::string& root,
                                                            std::string_view name);

}  // namespace locate
