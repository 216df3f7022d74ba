// Private directories on POSIX systems, and names of this user's own in a temporary directory
// that other accounts may write (/tmp when neither TMPDIR nor XDG_RUNTIME_DIR is set).
#pragma once
#include <filesystem>
#include <string>

#include "platform/result.h"

namespace trovela {

// Empty when dir is a directory (not a link to one) of the current user that no one else may
// write to; else why not.
std::string private_dir_fault(const std::filesystem::path& dir);

// The directory `name` in temp_dir, made now with mode 0700 or found as this user's private
// directory. Any account may make that name first in a shared temporary directory, so when it
// is not ours alone (another owner, loose modes, a link) the same name under the user's cache
// folder ($XDG_CACHE_HOME, else ~/.cache, joined with "trovela") is taken instead, with a line.
// A failure says why neither could be had.
Result<std::filesystem::path> own_dir_in_shared_temp(const std::filesystem::path& temp_dir,
                                                     const std::string& name);

}  // namespace trovela
