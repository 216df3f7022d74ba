// The launcher's small private files (the CA certificates, the remembered CA keys): whole-file
// replacement and reading in a directory that only the current user can change, and the
// clean-up after a writer that died half-way. One implementation per platform.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace trovela {

// Replaces dir/name with data in one step: a temporary file beside it (".{name}.{pid}.{n}.tmp",
// only the current user may read it), flushed to the disk, then renamed over the old one. The
// directory must be one that only the current user can change: anything else (a symbolic link
// or other reparse point, a directory of another user or one that others may write into) is
// refused. A failure leaves the earlier file as it was and no temporary file behind.
//
// POSIX: owner and mode bits of the directory, O_NOFOLLOW, mode 0600. Windows: the directory's
// owner (GetSecurityInfo) is the current user, and its access list grants no one else but the
// system account and the administrators a right to add, replace or delete files; mode bits do
// not exist there.
Result<void> store_private_file(const std::filesystem::path& dir, const std::string& name,
                                std::string_view data);

// The whole content of dir/name, in a directory checked as above; nothing when the directory
// or the file does not exist. Fails when the file cannot be read, is not a regular file (a
// symbolic link included), or is implausibly large for what this program keeps there.
Result<std::optional<std::string>> read_private_file(const std::filesystem::path& dir,
                                                     const std::string& name);

// store_private_file into the file's own folder, made first: its parent as an ordinary folder
// (~/.local/share), the folder itself as a private one (trovela), as every remembered setting of
// the user's is kept.
Result<void> store_private_file_in_own_dir(const std::filesystem::path& file,
                                           std::string_view data);

// Removes the temporary files that store_private_file left in dir when its process ended
// between creating and renaming them: only regular files of the current user, named as its
// temporary files are for a name that `is_ours` accepts, whose writer is no longer running.
// Never follows a symbolic link; a directory that is not private is left alone. Best effort.
void remove_stale_private_temps(const std::filesystem::path& dir,
                                const std::function<bool(std::string_view name)>& is_ours);

// Removes the file itself (a symbolic link in its place is removed, never what it points to):
// true when an entry was removed, false when there was none. A directory in its place fails.
Result<bool> remove_private_file(const std::filesystem::path& file);

}  // namespace trovela
