#pragma once
// The path every body byte takes, whatever the protocol: stop check, speed limit, write, digest,
// count. The single stream, the segments and FTP all hand their chunks to a BodySink and keep only
// their own policy (statuses, retries, a segment's end). The idle clock of a connection lives here
// too, so "a connection that stopped delivering" means the same thing for HTTP(S) and FTP.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "downloader/speed_limiter.h"

namespace quilvo {

class FollowingHasher;
class OutFile;
struct TransferProgress;

// Every resume and every retry starts this far back in what is on disk: the bytes written just
// before a connection broke are the likeliest to be wrong, so they are fetched again, not trusted.
inline constexpr std::uint64_t kResumeRewind = std::uint64_t{1} << 20;

// Cuts that tail off a file of `length` bytes: kResumeRewind bytes, or all of them when it holds
// fewer. Returns the length the file keeps, which is `length` when it could not be cut (the next
// request then starts behind every byte it holds). Never creates the file; a failure is no error.
std::uint64_t cut_resume_tail(const std::filesystem::path& file, std::uint64_t length);
// The same for a file whose bytes stand in `segment`'s count of `progress`: the cut comes off it.
std::uint64_t cut_resume_tail(const std::filesystem::path& file, std::uint64_t length, TransferProgress& progress,
                              std::size_t segment);

// How long a connection may deliver nothing before it counts as broken.
inline constexpr std::chrono::milliseconds kDefaultStallTimeout{60000};

// The idle clock of one connection, used on that connection's thread only. The transport restarts
// it whenever bytes arrive and again when its body callback returns, so a speed-limit wait or a slow
// disk inside the callback is never taken for the server's silence. Checked from libcurl's progress
// callback, which runs about once a second even when nothing arrives.
class StallClock {
 public:
  // A limit of 0 never stalls.
  explicit StallClock(std::chrono::milliseconds limit = kDefaultStallTimeout,
                      MonoClock::time_point now = MonoClock::now())
      : limit_(limit), last_(now) {}
  void restart(MonoClock::time_point now = MonoClock::now()) noexcept { last_ = now; }
  bool stalled(MonoClock::time_point now = MonoClock::now()) const noexcept {
    return limit_.count() > 0 && now - last_ > limit_;
  }
  // The lower error text of a stalled connection ("no data received for 60 s").
  std::string text() const;

 private:
  std::chrono::milliseconds limit_;
  MonoClock::time_point last_;
};

// Takes the chunks of one transfer into its file and its counts: the counts of `segment` (and of
// `iface`, when given) grow by every byte that reached the file.
class BodySink {
 public:
  BodySink(std::stop_token stop, SpeedLimiter& limiter, TransferProgress& progress, std::size_t segment = 0,
           std::optional<std::string> iface = std::nullopt)
      : stop_(std::move(stop)), limiter_(limiter), progress_(progress), segment_(segment), iface_(std::move(iface)) {}

  enum class Step {
    Written,      // the whole chunk is in the file and counted
    Stopped,      // a stop was requested before the chunk: nothing of it was written
    WriteFailed,  // the file refused the chunk; write_error() says why
  };
  // Passes one chunk: stop check, speed limit, write to `file` (at its end), then `hasher` (when
  // given) learns the file's new length, then the counts. Blocks while the limiter makes it wait; a
  // stop ends that wait early and the chunk in hand is still written. Never throws.
  Step write(OutFile& file, const char* data, std::size_t n, FollowingHasher* hasher = nullptr);
  // The file's error text of the last WriteFailed.
  const std::string& write_error() const noexcept { return write_error_; }

 private:
  std::stop_token stop_;
  SpeedLimiter& limiter_;
  TransferProgress& progress_;
  std::size_t segment_;
  std::optional<std::string> iface_;
  std::string write_error_;
};

}  // namespace quilvo
