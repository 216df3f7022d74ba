// The shop's choice between printing a receipt at once on the default printer and showing the
// print dialog for every print, remembered between runs in the user's own data directory.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.h"

namespace trovela {

// user_data_dir() / "print_dialog": "on" or "off" and a line end.
std::filesystem::path print_dialog_setting_file();

// Whether the shop chose the dialog: false when nothing is remembered; a file that cannot be
// read or holds anything but "on" or "off" counts as false, with one line on standard error.
bool print_dialog_chosen(const std::filesystem::path& file);

// Remembers the choice (atomically, 0600, in a 0700 directory); a failure's text is one line.
Result<void> remember_print_dialog(const std::filesystem::path& file, bool on);

// "on" or "off"; nothing for any other word.
std::optional<bool> read_print_dialog_word(const std::string& word);

// `trovela --print-dialog WORD`: remembers the choice and says so (status 0), or refuses a word
// other than on and off, or a file that cannot be written, with one line (status 2 and 1).
int print_dialog_option(const std::string& word, const std::filesystem::path& file);

}  // namespace trovela
