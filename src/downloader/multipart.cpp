#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "downloader/file_digest.h"
#include "downloader/file_ops.h"
#include "downloader/http_transfer.h"
#include "downloader/part_files.h"
#include "downloader/segment_worker.h"

namespace quilvo {

namespace {

// The kernel copies this much per call; between calls the merge looks at the stop token, so a
// pause during the join of a huge part still takes effect quickly.
constexpr std::size_t kKernelCopyStep = std::size_t{16} << 20;
// Used only where the file system cannot copy between the two files by itself.
constexpr std::size_t kUserCopyBuffer = std::size_t{256} << 10;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Splits [0, total) into `parts` ranges of total / parts bytes, the last one taking the remainder.
// A part already on disk keeps its bytes unless it is longer than its segment: such a part cannot
// be the segment's prefix, so it goes and its bytes leave the counter.
std::vector<SegmentPlan> plan_segments(const TransferContext& ctx, const std::string& file_name, std::uint64_t total,
                                       std::uint64_t parts) {
  TransferProgress& progress = *ctx.progress;
  const std::uint64_t chunk = total / parts;
  std::vector<SegmentPlan> plan;
  plan.reserve(static_cast<std::size_t>(parts));
  for (std::uint64_t i = 0; i < parts; ++i) {
    const std::uint64_t start = chunk * i;
    const std::uint64_t stop = i + 1 == parts ? total : chunk * (i + 1);
    const auto part = part_path(ctx.dest_path, file_name, i);
    std::uint64_t existing = file_length_or_zero(part);
    if (existing > stop - start) {
      remove_quietly(part);
      progress.sub_received(existing);
      existing = 0;
    }
    plan.push_back(SegmentPlan{i, start, stop - 1, existing});
  }
  std::lock_guard lk(progress.mu);
  progress.seg_progress.clear();
  for (const auto& p : plan) progress.seg_progress.push_back(p.existing);
  return plan;
}

struct SegmentResults {
  bool range_not_honoured = false;
  std::optional<std::string> first_failure;  // of the first worker to end with one
};

// Runs one worker per plan entry, at most `limit` at once, each on a thread of its own; returns
// once the last of them has ended. No outcome stops the others: a stop reaches them through the
// shared token only.
SegmentResults run_segments(const std::vector<ClientPair>& clients, const TransferContext& ctx,
                            const std::string& file_name, const std::vector<SegmentPlan>& plan, std::size_t limit,
                            FailedInterfaces& failed) {
  struct Ended {
    std::size_t slot;
    SegmentOutcome outcome;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Ended> ended;
  SegmentResults results;
  // Declared last: on any unwinding the threads are joined before what they use goes away.
  std::vector<std::jthread> threads(plan.size());

  auto launch = [&](std::size_t slot) {
    auto body = [&, slot] {
      SegmentOutcome outcome;
      try {
        outcome = download_segment(clients, ctx, file_name, failed, plan[slot]);
      } catch (const std::exception& e) {
        outcome = SegmentOutcome::failed(std::string("error de descarga: ") + e.what());
      }
      {
        std::lock_guard lk(mu);
        ended.push_back(Ended{slot, std::move(outcome)});
      }
      cv.notify_one();
    };
    try {
      threads[slot] = std::jthread(body);
    } catch (const std::system_error&) {
      body();  // no thread to be had: the segment still runs, on ours
    }
  };

  std::size_t next = 0;
  std::size_t running = 0;
  while (next < plan.size() && running < limit) {
    launch(next++);
    ++running;
  }
  for (std::size_t done = 0; done < plan.size(); ++done) {
    Ended e;
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return !ended.empty(); });
      e = std::move(ended.front());
      ended.pop_front();
    }
    if (threads[e.slot].joinable()) threads[e.slot].join();
    --running;
    switch (e.outcome.kind) {
      case SegmentOutcome::Kind::RangeNotHonoured:
        results.range_not_honoured = true;
        break;
      case SegmentOutcome::Kind::Failed:
        if (!results.first_failure) results.first_failure = std::move(e.outcome.error);
        break;
      case SegmentOutcome::Kind::Complete:
      case SegmentOutcome::Kind::Stopped:
        break;
    }
    if (next < plan.size()) {
      launch(next++);
      ++running;
    }
  }
  return results;
}

// The server ignored a range somewhere: the parts cannot be trusted to fit together, so the file
// comes again as one stream from its first byte.
TransferOutcome fall_back_to_single_stream(const std::vector<ClientPair>& clients, const TransferContext& ctx,
                                           std::uint64_t parts, const FailedInterfaces& failed) {
  TransferProgress& progress = *ctx.progress;
  TransferOutcome outcome = restart_as_one_stream(clients[failed.first_usable(clients.size())], ctx, parts);
  {
    std::lock_guard lk(progress.mu);
    if (progress.seg_progress.size() < parts) progress.seg_progress.resize(static_cast<std::size_t>(parts), 0);
  }
  return outcome;
}

bool kernel_copy_unsupported(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP || err == EBADF;
}

// Appends everything `in` holds from its current offset to `out`. Returns the error text of a
// failed read or write. `kernel_copy` turns false for good once the file system refuses it.
std::optional<std::string> append_part(int in, OutFile& out, FollowingHasher& hasher, bool& kernel_copy,
                                       std::vector<char>& buffer, const std::stop_token& stop, bool& stopped) {
  std::uint64_t copied = 0;
  while (kernel_copy) {
    if (stop.stop_requested()) {
      stopped = true;
      return std::nullopt;
    }
    const ssize_t c = ::copy_file_range(in, nullptr, out.fd(), nullptr, kKernelCopyStep, 0);
    if (c > 0) {
      copied += static_cast<std::uint64_t>(c);
      out.wrote_elsewhere(static_cast<std::uint64_t>(c));
      hasher.advance(out.end_offset());
      continue;
    }
    if (c == 0) {
      // Some file systems report 0 instead of an error when they cannot copy: trust a 0 only
      // at the part's real end.
      struct stat st{};
      if (::fstat(in, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > copied) {
        kernel_copy = false;
        break;
      }
      return std::nullopt;
    }
    if (errno == EINTR) continue;
    if (kernel_copy_unsupported(errno)) {  // the offsets moved with the copy: go on by hand
      kernel_copy = false;
      break;
    }
    return errno_text(errno);
  }
  if (buffer.empty()) buffer.resize(kUserCopyBuffer);
  for (;;) {
    if (stop.stop_requested()) {
      stopped = true;
      return std::nullopt;
    }
    const ssize_t r = ::read(in, buffer.data(), buffer.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno_text(errno);
    }
    if (r == 0) return std::nullopt;
    if (auto err = out.write_all(buffer.data(), static_cast<std::size_t>(r))) return err;
    hasher.advance(out.end_offset());
  }
}

// Deletes the joined parts. Each deletion waits for the file system to let go of the part's pages
// (some may be on their way to disk), and those waits overlap well: the parts go on a few threads
// of their own, or on ours when none can be had. Errors are ignored, as for every part deletion.
void remove_joined_parts(const std::filesystem::path& dest, const std::string& file_name, std::uint64_t parts) {
  constexpr std::uint64_t kRemovers = 8;
  const std::uint64_t helpers = std::min(parts, kRemovers);
  auto remove_every = [&](std::uint64_t first) {
    for (std::uint64_t i = first; i < parts; i += helpers) remove_quietly(part_path(dest, file_name, i));
  };
  std::vector<std::jthread> removers;
  for (std::uint64_t h = 0; h < helpers; ++h) {
    try {
      removers.emplace_back(remove_every, h);
    } catch (const std::system_error&) {
      remove_every(h);
    }
  }
}

// Joins the parts in order into the final file. A failure deletes the half-made final file and
// keeps every part, so a later run can join them again.
TransferOutcome merge_parts(const TransferContext& ctx, const std::string& file_name, std::uint64_t parts) {
  const auto& dest = ctx.dest_path;
  OutFile out;
  if (auto err = out.open(dest, OutFile::Mode::Truncate))
    return TransferOutcome::failed("no se pudo crear el archivo final: " + *err);
  // Writeback starts as the parts go in, so the closing flush finds little left to do.
  out.writeback_every(kWritebackStep);
  FollowingHasher hasher(dest);

  auto stop_merge = [&] {
    out.close();
    discard_partial_download(dest, file_name, parts, ctx.cancel_requested);
    return TransferOutcome::stopped();
  };
  auto fail_merge = [&](std::string text) {
    out.close();
    remove_quietly(dest);
    return TransferOutcome::failed(std::move(text));
  };

  bool kernel_copy = true;
  std::vector<char> buffer;
  for (std::uint64_t i = 0; i < parts; ++i) {
    if (ctx.stop.stop_requested()) return stop_merge();
    const int in_fd = ::open(part_path(dest, file_name, i).c_str(), O_RDONLY | O_CLOEXEC);
    if (in_fd < 0) return fail_merge("no se pudo abrir la parte " + std::to_string(i) + ": " + errno_text(errno));
    Fd in(in_fd);
    bool stopped = false;
    if (auto err = append_part(in.get(), out, hasher, kernel_copy, buffer, ctx.stop, stopped))
      return fail_merge("error al combinar partes: " + *err);
    if (stopped) return stop_merge();
  }
  // "Finished" promises the bytes are on disk; a flush that fails breaks that promise. The hasher
  // catches up meanwhile.
  if (auto err = out.sync()) return fail_merge("error de escritura: " + *err);
  std::optional<StreamedDigest> digest = hasher.finish();
  remove_joined_parts(dest, file_name, parts);
  return TransferOutcome::finished(std::move(digest));
}

}  // namespace

TransferOutcome download_multipart(const std::vector<ClientPair>& clients, const TransferContext& ctx, std::uint64_t total,
                                   std::uint64_t parts, std::uint64_t connections) {
  const std::string file_name = part_name_text(ctx.dest_path);
  const std::vector<SegmentPlan> plan = plan_segments(ctx, file_name, total, parts);
  const std::size_t limit = static_cast<std::size_t>(std::max<std::uint64_t>(connections, 1));

  FailedInterfaces failed;
  const SegmentResults results = run_segments(clients, ctx, file_name, plan, limit, failed);

  if (ctx.stop.stop_requested()) {
    discard_partial_download(ctx.dest_path, file_name, parts, ctx.cancel_requested);
    return TransferOutcome::stopped();
  }
  if (results.range_not_honoured) return fall_back_to_single_stream(clients, ctx, parts, failed);
  if (results.first_failure) return TransferOutcome::failed(*results.first_failure);
  return merge_parts(ctx, file_name, parts);
}

}  // namespace quilvo
