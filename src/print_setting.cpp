// The remembered print-dialog choice: read at every print, written by the command line.
#include "print_setting.h"

#include <system_error>

#include "platform/dirs.h"
#include "platform/log.h"
#include "platform/private_file.h"

namespace trovela {
namespace fs = std::filesystem;

// Keeps one on/off word in a small private file and turns it into the print dialog choice. The
// command line path checks the word, stores it and reports the outcome, while the reading path
// falls back to no dialog whenever the file gives no clear answer. Both paths share
// read_print_dialog_word, so they accept the same words.
fs::path print_dialog_setting_file() { return user_data_dir() / "print_dialog"; }

// The match is exact: "On" or "on " gives nothing, so callers strip line ends first.
std::optional<bool> read_print_dialog_word(const std::string& word) {
  if (word == "on") return true;
  if (word == "off") return false;
  return std::nullopt;
}

bool print_dialog_chosen(const fs::path& file) {
  const Result<std::optional<std::string>> stored =
      read_private_file(file.parent_path(), file.filename().string());
  if (!stored) {
    log_error("[Print] cannot read " + file.string() +
              " (printing without the dialog): " + stored.error());
    return false;
  }
  const std::optional<std::string>& content = *stored;
  // No stored choice is the ordinary default, so nothing is logged.
  if (!content.has_value()) return false;
  std::string word = *content;
  // Removes the line end that remember_print_dialog writes, and hand-edited endings too: "on \r\n"
  // becomes "on".
  while (!word.empty() && (word.back() == '\n' || word.back() == '\r' || word.back() == ' ')) {
    word.pop_back();
  }
  const std::optional<bool> on = read_print_dialog_word(word);
  if (!on) {
    log_error("[Print] " + file.string() +
              R"( holds neither "on" nor "off" (printing without the dialog))");
    return false;
  }
  return *on;
}

Result<void> remember_print_dialog(const fs::path& file, bool on) {
  return store_private_file_in_own_dir(file, on ? "on\n" : "off\n");
}

int print_dialog_option(const std::string& word, const fs::path& file) {
  const std::optional<bool> on = read_print_dialog_word(word);
  if (!on) {
    log_error("trovela: --print-dialog takes on or off, got '" + word + "'; see trovela --help");
    return 2;
  }
  // The confirmation below is logged only once the choice is stored.
  if (const Result<void> stored = remember_print_dialog(file, *on); !stored) {
    log_error("trovela: cannot remember the print dialog choice in " + file.string() + ": " +
              stored.error());
    return 1;
  }
  log_line(*on ? "Print dialog on: every print of the server's pages shows the print dialog."
               : "Print dialog off: the server's pages print at once on the default printer "
                 "(the dialog only when there is none).");
  return 0;
}

}  // namespace trovela
