#pragma once
// A second start of the program on a data folder another copy holds (instance_lock.h) asks that copy
// to show its window, instead of leaving with nothing visible. The copy holding the lock listens on
// a unix socket in the data folder; a later start connects, sends one request line and waits for one
// answer line:
//
//   request  "show\n" or "show TOKEN\n"   TOKEN: the later start's startup-notification id
//                                          (DESKTOP_STARTUP_ID, or XDG_ACTIVATION_TOKEN), 1 to 200
//                                          printable ASCII characters other than space, so the
//                                          window can be raised with the launch's own time
//   answer   "shown\n"                     once the window was presented
//
// Only the same user may ask: the data folder is 0700, the socket 0600, and each side checks the
// other's credentials (SO_PEERCRED) before it reads or writes a byte. Nothing here touches GTK; the
// window's side (src/window_backend/show_requests.*) runs these steps on the main loop without blocking.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "downloader/file_ops.h"
#include "downloader/result.h"

namespace quilvo {

inline constexpr std::string_view kInstanceSocketFileName = "instance.sock";
inline constexpr std::size_t kMaxStartupToken = 200;

// The listening socket (non-blocking, close-on-exec), for the holder of the instance lock only: a
// socket left in the folder by a copy that ended without removing it is replaced. Anything else at
// that name (a file, a link) is not ours to delete: then it fails. Fails with the system's words.
Result<Fd> listen_for_later_starts(const std::filesystem::path& data_dir);

enum class AcceptOutcome {
  Accepted,     // `connection` is a same-user asker's, non-blocking
  NonePending,  // nobody is waiting (or the asker left already)
  Refused,      // another user's connection: closed unread
};
struct AcceptedAsker {
  AcceptOutcome outcome = AcceptOutcome::NonePending;
  Fd connection;
};
// Takes one waiting connection without blocking.
AcceptedAsker accept_asker(const Fd& listener);

// One asker's request, read as its bytes arrive.
class ShowRequest {
 public:
  enum class Progress {
    NeedMore,  // no whole line yet: read again when the connection is readable
    Complete,  // a request: startup_token() holds its token ("" when none or not a valid token)
    Broken,    // not a request (another line, more than a line's room, the asker gone): drop it
  };
  // Reads what the non-blocking connection has now. Never blocks.
  Progress read_from(const Fd& connection);
  const std::string& startup_token() const noexcept { return token_; }

 private:
  std::string line_;
  std::string token_;
};

// Answers a complete request once the window has been presented. Never blocks; errors are ignored
// (an asker that left needs no answer).
void answer_shown(const Fd& connection);

enum class AskOutcome {
  Shown,          // the running copy presented its window
  NobodyListens,  // no socket, or nobody behind it (a host without a window holds the lock)
  NoAnswer,       // connected, but no answer within the time given (or a stranger's socket)
};
// The later start's side: connects, sends the request, waits at most `timeout` for the answer.
AskOutcome ask_running_copy_to_show(const std::filesystem::path& data_dir, std::string_view startup_token,
                                    std::chrono::milliseconds timeout);

}  // namespace quilvo
