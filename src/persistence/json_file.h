#pragma once
// Record files on disk: the one way each is replaced, and the bounded way each is read.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "downloader/file_ops.h"

namespace quilvo {

// Who may enter the folders a write has to create.
enum class FolderAccess {
  Default,    // as the process's umask says: folders among the user's downloads
  OwnerOnly,  // mode 0700 for the innermost one: the data folder, whose records may carry passwords
};

// Replaces `target` with exactly `bytes` so that a reader, a crash or a power cut finds either the old
// text or the new one whole. Missing parent folders are created; the bytes go to temporary_path_for(target),
// a file this write creates itself (mode 0600, created exclusively, so nothing already there is ever
// written into: a regular file left by an earlier write is deleted first, and a link or anything else
// there makes the write fail), are flushed to disk and renamed over the target (when that fails, the
// target is deleted and the rename tried once more, unless the temporary file has vanished), and then
// the folder is flushed so that the rename itself survives a power cut. A link at the target is
// replaced itself, never written through. Writes of one target path within this process never overlap:
// two writers sharing the temporary file could otherwise move a torn text into place, or delete the
// target. Blocks the caller; never throws; returns nothing. A write that fails leaves the target as it
// was (or, after a failed second rename, gone with the text in the temporary file) and writes one line
// on standard error naming the target and the system's reason ("Quilvo Download Manager: no se pudo
// guardar {target}: {reason}"); a temporary file it could not fill is deleted. A target that already is
// a regular file of mode 0600 holding exactly `bytes` is left untouched: nothing is written or flushed.
void atomic_write_json(const std::filesystem::path& target, std::string_view bytes,
                       FolderAccess folders = FolderAccess::Default) noexcept;

// The target with the extension of its name replaced by "json.tmp" (a name without one gets
// ".json.tmp" appended): "history.json" gives "history.json.tmp".
std::filesystem::path temporary_path_for(const std::filesystem::path& target);

// Deletes `temporary`, a name ending in ".json.tmp" that an interrupted write of its target ("<name>.json")
// left behind, when it is a regular file: a link or anything else is someone else's and stays. Waits
// for a write of that target under way in this process (given by the same path text), so a write's
// own temporary file is never taken from under it. Never throws; reports nothing.
void remove_leftover_temporary(const std::filesystem::path& temporary) noexcept;

// Creates a folder and its missing ancestors; with OwnerOnly a folder this call creates gets mode 0700.
// A folder that exists is left as it is. Reports nothing.
void create_folders(const std::filesystem::path& folder, FolderAccess access) noexcept;

// The whole content of a regular file of at most `limit` bytes, or std::nullopt when it is missing, not
// a regular file (a FIFO or a device is never waited on or streamed), larger, unreadable, or (with
// LastLink::Refuse, as every record file of the program is read) a link itself. Gives no reason:
// every reader takes such a file for an absent one. Never throws.
std::optional<std::string> read_bounded_file(const std::filesystem::path& path, std::size_t limit,
                                             LastLink last = LastLink::Refuse) noexcept;

}  // namespace quilvo
