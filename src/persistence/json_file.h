#pragma once
// Record files on disk: the one way each is replaced, and the bounded way each is read.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "downloader/file_ops.h"
#include "downloader/result.h"
#include "persistence/json_codec.h"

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

// Why a record file is not taken, besides kIsLinkText, kNotRegularText and the system's words: a
// file that another user owns, or that others may write, may hold anything someone put there.
inline constexpr std::string_view kForeignOwnerText = "pertenece a otro usuario";
inline constexpr std::string_view kWritableByOthersText = "otros usuarios pueden escribir en él";
inline constexpr std::string_view kTooLargeText = "es demasiado grande";

// The whole content of a record file: ok with none when nothing is at `path` (nor its folder); ok
// with the text when it is a regular file of at most `limit` bytes that the process's user owns and
// nobody else may write; otherwise fails with why: kIsLinkText (a link at `path` itself is never
// followed), kNotRegularText (a FIFO or a device is never waited on or streamed),
// kTooLargeText, kForeignOwnerText, kWritableByOthersText or the system's words. Holds at most
// `limit` bytes, however the file changes while it is read. Never throws.
Result<std::optional<std::string>> read_record_file(const std::filesystem::path& path, std::size_t limit) noexcept;

// `file` with ".unreadable" appended: where set_aside_unreadable keeps a file.
std::filesystem::path unreadable_path_for(const std::filesystem::path& file);

// Moves a record file the program could not read out of the way of the write about to replace it:
// renamed (whatever it is, a link included, never followed) to unreadable_path_for(file), replacing
// an older one there, and one line on standard error gives the reason ("Quilvo Download Manager: no
// se pudo leer {file} ({reason}); se guardó aparte como {aside}"). True when nothing is left at
// `file`; false when it could not be moved, with the line "Quilvo Download Manager: no se pudo leer
// {file} ({reason}) ni guardarlo aparte ({system's words}): no se escribió nada encima": then the
// caller must not write over it. Never throws.
bool set_aside_unreadable(const std::filesystem::path& file, std::string_view reason) noexcept;

// The reader's refusal as one text: "{message} (línea L, columna C)", or the message alone when it
// has no place.
std::string json_error_text(const JsonError& error);

// A record file read and decoded with `decode` (text -> Decoded<T>): ok with none when it is missing,
// ok with the value, or failing with why it was not read or decoded (read_record_file's words, or
// json_error_text of the reader's refusal). Never throws.
template <typename T, typename Decode>
Result<std::optional<T>> read_record_as(const std::filesystem::path& file, std::size_t limit, Decode decode) noexcept {
  try {
    Result<std::optional<std::string>> text = read_record_file(file, limit);
    if (!text.ok()) return Error{text.error()};
    if (!*text) return std::optional<T>{};
    Decoded<T> decoded = decode(std::string_view(**text));
    if (!decoded.ok()) return Error{json_error_text(decoded.error)};
    return std::optional<T>(std::move(*decoded.value));
  } catch (...) {
    return Error{"out of memory"};
  }
}

// Whether `target` may be written over: true when nothing is there, when what is there reads by
// `decode`, or when what does not read has been set aside (set_aside_unreadable); false when it could
// not be, which set_aside_unreadable has said on standard error: then nothing may be written there.
// Never throws.
template <typename T, typename Decode>
bool clear_to_replace(const std::filesystem::path& target, std::size_t limit, Decode decode) noexcept {
  const Result<std::optional<T>> now = read_record_as<T>(target, limit, decode);
  return now.ok() || set_aside_unreadable(target, now.error());
}

// Replaces `target` (atomic_write_json) when clear_to_replace allows it, else writes nothing. For
// every record file the program writes over one it may have failed to read. Never throws.
template <typename T, typename Decode>
void replace_record_file(const std::filesystem::path& target, std::string_view bytes, FolderAccess folders,
                         std::size_t limit, Decode decode) noexcept {
  if (clear_to_replace<T>(target, limit, decode)) atomic_write_json(target, bytes, folders);
}

}  // namespace quilvo
