#pragma once

#include <expected>
#include <string>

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

}  // namespace locate
