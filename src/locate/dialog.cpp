#include "locate/dialog.h"

#include <string_view>
#include <utility>

#include "base/process.h"
#include "base/text.h"
#include "locate/locate.h"

namespace locate {
namespace {

// One picker: the program looked up on PATH, its arguments after the program, and the
// environment entry that selects its toolkit's X11 back-end.
struct Picker {
  std::string_view name;
  std::vector<std::string> args;
  std::string env;
};

// The pickers in the order they are offered.
std::vector<Picker> pickers() {
  return {
      {.name = "zenity",
       .args = {"--file-selection", "--directory", std::string("--title=") + kDialogTitle},
       .env = "GDK_BACKEND=x11"},
      // The empty argument stands where kdialog expects its start directory.
      {.name = "kdialog",
       .args = {"--getexistingdirectory", "", "--title", kDialogTitle},
       .env = "QT_QPA_PLATFORM=xcb"},
  };
}

}  // namespace

std::expected<std::string, base::Error> runDialog(const DialogCommand& command,
                                                  const std::string& title,
                                                  std::span<const std::string> extra,
                                                  const WatchFunc& watch) {
  auto child = base::Process::Spawn({
      .program = command.program,
      .args = command.args,
      .env = base::MergeEnv(base::Environ(), extra),
      .stdinFrom = base::Input::kNull,
      .stdoutTo = base::Output::kCapture,
      .stderrTo = base::Output::kNull,
  });
  if (!child) return std::unexpected(child.error());

  std::expected<base::Result, base::Error> result;
  {
    const xfocus::WatchHandle raiser = watch(child->pid(), title);
    // The default wait has no deadline: the dialog stays open until the user answers.
    result = child->Wait();
  }

  if (!result) return std::unexpected(result.error());
  if (!result->Success()) return std::unexpected(base::Error::Message(result->Describe()));
  return std::string(base::TrimSpace(result->stdoutBytes));
}

std::expected<std::string, base::Error> dialog() {
  for (Picker& picker : pickers()) {
    // A picker found only through a relative PATH entry counts as missing.
    auto program = base::LookPath(picker.name);
    if (!program) continue;
    std::vector<std::string> args = {*program};
    args.insert(args.end(), std::make_move_iterator(picker.args.begin()),
                std::make_move_iterator(picker.args.end()));
    const std::string extra[] = {picker.env};
    // A cancelled or closed dialog exits with a non-zero status and leads to the next picker;
    // a successful one ends the picking, even with an empty answer.
    auto chosen = runDialog({.program = *program, .args = std::move(args)}, kDialogTitle, extra);
    if (chosen) return chosen;
  }
  return std::unexpected(base::Error::Message("no folder-picker available"));
}

}  // namespace locate
