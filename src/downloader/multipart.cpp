#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <system_error>
#include <thread>

#include "downloader/file_digest.h"
#include "downloader/file_ops.h"
#include "downloader/http_transfer.h"
#include "downloader/part_files.h"
#include "downloader/segment_worker.h"

namespace quilvo {

namespace {

// The kernel copies this much per call; between calls the join looks at the stop token, so a
// pause during the join of a huge part still takes effect quickly.
constexpr std::size_t kKernelCopyStep = std::size_t{16} << 20;
// Used only where the file system cannot copy between the two files by itself.
constexpr std::size_t kUserCopyBuffer = std::size_t{256} << 10;
// A part that ends before its segment's end is reported as a read that could not fill its buffer.
constexpr const char* kShortPart = "failed to fill whole buffer";

// The segments of one run and how far an earlier join got.
struct Plan {
  std::vector<SegmentPlan> segments;
  // Parts 1 .. first_to_append - 1 are already inside part 0: an earlier join appended them.
  std::uint64_t first_to_append = 1;

  // Where part 0 ends once it holds every part before `first_to_append`.
  std::uint64_t joined_length() const { return segments[first_to_append - 1].end + 1; }
  // The segments that need a worker: with parts already joined, part 0 and those are complete.
  std::span<const SegmentPlan> to_fetch() const {
    const std::size_t skip = first_to_append > 1 ? static_cast<std::size_t>(first_to_append) : 0;
    return std::span<const SegmentPlan>(segments).subspan(skip);
  }
};

// A part 0 longer than its segment was being joined: it holds the file's first bytes. It is cut
// back to the end of the last whole segment it holds (a part being appended when the run ended may
// be in it only in part), and the parts before that segment's successor are already inside it.
// Returns that successor's index, and the length part 0 keeps through `first_length`.
std::uint64_t resume_join(const PartFiles& parts, const std::vector<SegmentPlan>& segments,
                          std::uint64_t& first_length) {
  if (first_length <= segments[0].length()) return 1;
  std::uint64_t next = 1;
  while (next < segments.size() && segments[next].end < first_length) ++next;
  const std::uint64_t keep = segments[next - 1].end + 1;
  if (!truncate_existing(parts.path(0), keep)) {
    // A part 0 that cannot be cut cannot be trusted to be cut: it goes, as any part too long.
    remove_quietly(parts.path(0));
    first_length = 0;
    return 1;
  }
  first_length = keep;
  // Any of those parts still on disk was deleted only after its bytes were appended, or not yet.
  for (std::uint64_t i = 1; i < next; ++i) remove_quietly(parts.path(i));
  return next;
}

// Splits [0, total) into `parts.count` ranges of total / count bytes, the last one taking the
// remainder. A part already on disk keeps its bytes unless it is longer than its segment: such a
// part cannot be the segment's prefix, so it goes. Part 0 is the exception: see resume_join. The
// counters then start from what the plan keeps.
Plan plan_segments(const TransferContext& ctx, const PartFiles& parts, std::uint64_t total) {
  const std::uint64_t count = parts.count;
  const std::uint64_t chunk = total / count;
  Plan plan;
  plan.segments.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t start = chunk * i;
    const std::uint64_t stop = i + 1 == count ? total : chunk * (i + 1);
    plan.segments.push_back(SegmentPlan{i, start, stop - 1, 0});
  }

  std::uint64_t first_length = file_length_or_zero(parts.path(0));
  plan.first_to_append = resume_join(parts, plan.segments, first_length);
  for (auto& segment : plan.segments) {
    const std::uint64_t i = segment.index;
    if (i == 0 && plan.first_to_append == 1) {
      segment.existing = first_length;
    } else if (i < plan.first_to_append) {
      segment.existing = segment.length();  // inside part 0
    } else {
      std::uint64_t existing = file_length_or_zero(parts.path(i));
      if (existing > segment.length()) {
        remove_quietly(parts.path(i));
        existing = 0;
      }
      segment.existing = existing;
    }
  }
  std::vector<std::uint64_t> counts;
  counts.reserve(plan.segments.size());
  for (const auto& p : plan.segments) counts.push_back(p.existing);
  ctx.progress->reset(std::move(counts));
  return plan;
}

// Part 0 becomes the destination, so it gets a head start the other parts do not (their pages are
// dropped when the join deletes them): its bytes are sent to disk as its worker writes them, and
// once its segment is complete a hasher starts on it, so the digest of the joined file is ready
// soon after the join's last byte. Used by one thread.
class FirstPart {
 public:
  explicit FirstPart(std::filesystem::path path) : path_(std::move(path)) {}

  // Starts writeback of what the worker wrote since the last call, once there is enough of it.
  void pace_writeback() {
    if (!complete_) start_writeback(kWritebackStep);
  }
  // Part 0 holds its whole segment (and, after an earlier join, more): `length` bytes that no
  // worker will write again.
  void segment_complete(std::uint64_t length) {
    start_writeback(1);
    complete_ = true;
    hasher(length);
  }
  // The hasher of part 0, started now when it has not been; `length` bytes from its start are final.
  FollowingHasher& hasher(std::uint64_t length) {
    if (!hasher_) hasher_.emplace(path_);
    hasher_->advance(length);
    return *hasher_;
  }

 private:
  // Blocks at most for the kernel to queue the writes; errors are left for the join's flush.
  void start_writeback(std::uint64_t at_least) {
    if (!fd_.valid()) {
      if (Result<Fd> opened = open_own_file(path_, O_RDONLY); opened.ok()) fd_ = std::move(opened).value();
    }
    struct stat st {};
    if (!fd_.valid() || ::fstat(fd_.get(), &st) != 0) return;
    const auto length = static_cast<std::uint64_t>(st.st_size);
    started_ = std::min(started_, length);  // the worker cut its tail off to fetch it again
    if (length - started_ < at_least) return;
    ::sync_file_range(fd_.get(), static_cast<off_t>(started_), static_cast<off_t>(length - started_),
                      SYNC_FILE_RANGE_WRITE);
    started_ = length;
  }

  std::filesystem::path path_;
  Fd fd_;
  std::uint64_t started_ = 0;
  bool complete_ = false;
  std::optional<FollowingHasher> hasher_;
};

// How often the coordinator, idle while the segments run, looks at part 0.
constexpr auto kIdleTick = std::chrono::milliseconds(20);

struct SegmentResults {
  bool range_not_honoured = false;
  bool file_changed = false;
  std::optional<std::string> first_failure;  // of the first worker to end with one
};

// What the coordinator does besides starting and collecting workers, on its own thread.
struct SegmentEvents {
  std::function<void()> idle;                        // every kIdleTick with nothing to collect
  std::function<void(const SegmentPlan&)> complete;  // a worker ended with its part complete
};

// Runs one worker per plan entry, at most `limit` at once, each on a thread of its own; returns
// once the last of them has ended. A stop reaches them through the shared token, `ctx.stop`, which
// `stop` must be the source of: a worker that finds another version of the file stops the others
// through it, as their parts could not be joined to anything of that version any more. No other
// outcome stops them. A worker that ends makes room for the next before `events` hear of it.
SegmentResults run_segments(const std::vector<ClientPair>& clients, const TransferContext& ctx, const PartFiles& parts,
                            std::span<const SegmentPlan> plan, std::size_t limit, FailedInterfaces& failed,
                            std::stop_source& stop, const SegmentEvents& events) {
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
        outcome = download_segment(clients, ctx, parts, failed, plan[slot]);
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
    for (;;) {
      {
        std::unique_lock lk(mu);
        if (cv.wait_for(lk, kIdleTick, [&] { return !ended.empty(); })) {
          e = std::move(ended.front());
          ended.pop_front();
          break;
        }
      }
      events.idle();
    }
    if (threads[e.slot].joinable()) threads[e.slot].join();
    --running;
    if (next < plan.size()) {
      launch(next++);
      ++running;
    }
    switch (e.outcome.kind) {
      case SegmentOutcome::Kind::RangeNotHonoured: results.range_not_honoured = true; break;
      case SegmentOutcome::Kind::FileChanged:
        results.file_changed = true;
        stop.request_stop();
        break;
      case SegmentOutcome::Kind::Failed:
        if (!results.first_failure) results.first_failure = std::move(e.outcome.error);
        break;
      case SegmentOutcome::Kind::Complete: events.complete(plan[e.slot]); break;
      case SegmentOutcome::Kind::Stopped: break;
    }
  }
  return results;
}

// The server ignored a range somewhere: the parts cannot be trusted to fit together, so the file
// comes again as one stream from its first byte.
TransferOutcome fall_back_to_single_stream(const std::vector<ClientPair>& clients, const TransferContext& ctx,
                                           const PartFiles& parts, const FailedInterfaces& failed) {
  TransferProgress& progress = *ctx.progress;
  TransferOutcome outcome = restart_as_one_stream(clients[failed.first_usable(clients.size())], ctx, parts.count);
  {
    std::lock_guard lk(progress.mu);
    if (progress.seg_progress.size() < parts.count)
      progress.seg_progress.resize(static_cast<std::size_t>(parts.count), 0);
  }
  return outcome;
}

bool kernel_copy_unsupported(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP || err == EBADF;
}

// Appends the first `length` bytes of `in` to `out`, or less with `stopped` set when a stop came
// first. Fails with the system's words for a failed read or write, or kShortPart for a part that ends
// before `length`. `kernel_copy` turns false for good once the file system refuses to copy between
// the two files.
Result<Unit> append_part(int in, std::uint64_t length, OutFile& out, FollowingHasher& hasher, bool& kernel_copy,
                         std::vector<char>& buffer, const std::stop_token& stop, bool& stopped) {
  std::uint64_t copied = 0;
  while (kernel_copy && copied < length) {
    if (stop.stop_requested()) {
      stopped = true;
      return Unit{};
    }
    auto from = static_cast<off_t>(copied);
    const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(kKernelCopyStep, length - copied));
    const ssize_t c = ::copy_file_range(in, &from, out.fd(), nullptr, step, 0);
    if (c > 0) {
      copied += static_cast<std::uint64_t>(c);
      out.wrote_elsewhere(static_cast<std::uint64_t>(c));
      hasher.advance(out.end_offset());
      continue;
    }
    if (c == 0) {
      // Some file systems report 0 instead of an error when they cannot copy: trust a 0 only
      // at the part's real end.
      struct stat st {};
      if (::fstat(in, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > copied) {
        kernel_copy = false;
        break;
      }
      return Error{kShortPart};
    }
    if (errno == EINTR) continue;
    if (kernel_copy_unsupported(errno)) {
      kernel_copy = false;
      break;
    }
    return Error{errno_text(errno)};
  }
  if (copied < length && buffer.empty()) buffer.resize(kUserCopyBuffer);
  while (copied < length) {
    if (stop.stop_requested()) {
      stopped = true;
      return Unit{};
    }
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - copied));
    const ssize_t r = ::pread(in, buffer.data(), want, static_cast<off_t>(copied));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error{errno_text(errno)};
    }
    if (r == 0) return Error{kShortPart};
    if (Result<Unit> written = out.write_all(buffer.data(), static_cast<std::size_t>(r)); !written.ok()) return written;
    copied += static_cast<std::uint64_t>(r);
    hasher.advance(out.end_offset());
  }
  return Unit{};
}

// Deletes the parts already appended while the join goes on. A part deleted before the kernel
// writes it back never reaches the disk; a deletion that has to wait for pages already on their
// way there waits on a thread of its own (or on ours, when none can be had), not in the join.
class PartRemover {
 public:
  explicit PartRemover(std::uint64_t parts) { threads_.reserve(static_cast<std::size_t>(parts)); }
  void remove(std::filesystem::path part) {
    try {
      threads_.emplace_back([part = std::move(part)] { remove_quietly(part); });
    } catch (const std::system_error&) {
      remove_quietly(part);
    }
  }
  // Returns once every deletion asked for has ended.
  void wait() { threads_.clear(); }

 private:
  std::vector<std::jthread> threads_;
};

// How one step of the join ended.
struct JoinStep {
  enum class Kind { Done, Stopped, Failed };
  Kind kind = Kind::Done;
  std::string error;  // with Failed: the text for the user

  static JoinStep done() { return {}; }
  static JoinStep stopped() { return {Kind::Stopped, {}}; }
  static JoinStep failed(std::string text) { return {Kind::Failed, std::move(text)}; }
};

// Appends the parts after the first to part 0 in order, deleting each once it is in, and at the
// end makes part 0 the destination by a rename. Parts go in as early as they can: while segments
// still run, every complete part whose predecessors are all in, so less is left for after the last
// segment. At every moment part 0 holds the file's first bytes and the parts not yet deleted hold
// the rest, so a run that ends anywhere (a stop, a failure, a crash) leaves what a later run needs
// to finish the join (see resume_join). Used by one thread; every step blocks on the file system.
class Joiner {
 public:
  Joiner(const PartFiles& parts, const Plan& plan, FirstPart& first_part)
      : parts_(parts),
        plan_(plan),
        first_part_(first_part),
        next_(plan.first_to_append),
        joined_(plan.joined_length()),
        remover_(parts.count) {}
  Joiner(const Joiner&) = delete;
  Joiner& operator=(const Joiner&) = delete;
  ~Joiner() { give_back(); }

  // The first part not yet in part 0.
  std::uint64_t next() const { return next_; }

  // Appends parts next() .. end - 1, each of them complete. A stop or a failure gives part 0 back.
  JoinStep append_until(std::uint64_t end, const std::stop_token& stop) {
    if (next_ >= end) return JoinStep::done();
    if (JoinStep opened = open(); opened.kind != JoinStep::Kind::Done) return opened;
    for (; next_ < end; ++next_) {
      if (stop.stop_requested()) return give_back(JoinStep::stopped());
      const Result<Fd> in = open_own_file(parts_.path(next_), O_RDONLY);
      if (!in.ok())
        return give_back(JoinStep::failed("no se pudo abrir la parte " + std::to_string(next_) + ": " + in.error()));
      bool stopped = false;
      const Result<Unit> appended =
          append_part(in->get(), plan_.segments[next_].length(), out_, *hasher_, kernel_copy_, buffer_, stop, stopped);
      if (!appended.ok()) return give_back(JoinStep::failed("error al combinar partes: " + appended.error()));
      if (stopped) return give_back(JoinStep::stopped());
      joined_ = out_.end_offset();
      remover_.remove(parts_.path(next_));
    }
    return JoinStep::done();
  }

  // Once every part is in: flushes part 0, renames it onto the destination and flushes the folder.
  // `digest` gets the hasher's, when it kept up.
  JoinStep finish(std::optional<StreamedDigest>& digest) {
    if (JoinStep opened = open(); opened.kind != JoinStep::Kind::Done) return opened;
    // "Finished" promises the bytes are on disk; a flush that fails breaks that promise. The hasher
    // catches up meanwhile.
    if (const Result<Unit> synced = out_.sync(); !synced.ok())
      return give_back(JoinStep::failed("error de escritura: " + synced.error()));
    digest = hasher_->finish();
    // The rename would replace whatever stands at the destination: a link or anything else put there
    // meanwhile is someone else's, and stays.
    if (const Result<Unit> replaceable = may_replace(parts_.dest); !replaceable.ok())
      return give_back(JoinStep::failed("no se pudo crear el archivo final: " + replaceable.error()));
    if (const Result<Unit> renamed = rename_own(parts_.path(0), parts_.dest); !renamed.ok())
      return give_back(JoinStep::failed("no se pudo crear el archivo final: " + renamed.error()));
    out_.close();
    sync_folder(parts_.dest.parent_path());
    remover_.wait();
    return JoinStep::done();
  }

  // Cuts part 0 back to its last whole part and waits for the deletions asked for, so the parts can
  // be kept or deleted as they are. The hasher is abandoned: it may have read bytes now cut off.
  void give_back() {
    if (hasher_) hasher_->abandon();
    if (out_.fd() >= 0) {
      // A part 0 that cannot be cut here is cut back by the next run's plan (resume_join).
      static_cast<void>(out_.cut_to(joined_));
      out_.close();
    }
    remover_.wait();
  }

 private:
  JoinStep give_back(JoinStep step) {
    give_back();
    return step;
  }

  JoinStep open() {
    if (out_.fd() >= 0) return JoinStep::done();
    if (const Result<Unit> opened = out_.open(parts_.path(0), OutFile::Mode::Extend); !opened.ok())
      return JoinStep::failed("no se pudo abrir la parte 0: " + opened.error());
    if (out_.end_offset() < joined_)
      return give_back(JoinStep::failed(std::string("error al combinar partes: ") + kShortPart));
    if (const Result<Unit> cut = out_.cut_to(joined_); !cut.ok())
      return give_back(JoinStep::failed("error al combinar partes: " + cut.error()));
    // Writeback starts as the parts go in, so the closing flush finds little left to do.
    out_.writeback_every(kWritebackStep);
    hasher_ = &first_part_.hasher(joined_);
    return JoinStep::done();
  }

  const PartFiles& parts_;
  const Plan& plan_;
  FirstPart& first_part_;
  std::uint64_t next_;    // the first part not yet in part 0
  std::uint64_t joined_;  // part 0's length with every part before next_
  OutFile out_;           // part 0, open from the first append to the rename
  FollowingHasher* hasher_ = nullptr;
  bool kernel_copy_ = true;
  std::vector<char> buffer_;
  PartRemover remover_;
};

// What a step of the join means for the whole transfer.
TransferOutcome outcome_of(const JoinStep& step, const TransferContext& ctx, const PartFiles& parts,
                           std::optional<StreamedDigest> digest) {
  switch (step.kind) {
    case JoinStep::Kind::Done: return TransferOutcome::finished(std::move(digest));
    case JoinStep::Kind::Stopped:
      if (ctx.cancel_requested) parts.discard();
      return TransferOutcome::stopped();
    case JoinStep::Kind::Failed: return TransferOutcome::failed(step.error);
  }
  return TransferOutcome::failed(step.error);
}

}  // namespace

TransferOutcome download_multipart(const std::vector<ClientPair>& clients, const TransferContext& ctx,
                                   std::uint64_t total, std::uint64_t parts_count, std::uint64_t connections) {
  const PartFiles parts = PartFiles::beside(ctx.dest_path, parts_count);
  const Plan plan = plan_segments(ctx, parts, total);
  const std::size_t limit = static_cast<std::size_t>(std::max<std::uint64_t>(connections, 1));

  FirstPart first_part(parts.path(0));
  Joiner joiner(parts, plan, first_part);
  // Segments whose parts are complete; those already inside part 0 (and part 0 then) from the start.
  std::vector<bool> complete(static_cast<std::size_t>(parts_count), false);
  if (plan.first_to_append > 1) {
    std::fill_n(complete.begin(), static_cast<std::ptrdiff_t>(plan.first_to_append), true);
    first_part.segment_complete(plan.joined_length());
  }
  // A part that cannot go in early is tried again, and its failure reported, after the segments.
  bool join_early = true;
  SegmentEvents events;
  events.idle = [&] { first_part.pace_writeback(); };
  events.complete = [&](const SegmentPlan& segment) {
    complete[static_cast<std::size_t>(segment.index)] = true;
    if (segment.index == 0) first_part.segment_complete(segment.length());
    if (!join_early || !complete[0]) return;
    std::uint64_t end = joiner.next();
    while (end < parts_count && complete[static_cast<std::size_t>(end)]) ++end;
    const JoinStep step = joiner.append_until(end, ctx.stop);
    join_early = step.kind == JoinStep::Kind::Done;
  };

  FailedInterfaces failed;
  // The segments' own stop: the run's, and one more for a segment to stop the others.
  std::stop_source segments_stop;
  const std::stop_callback follow_run(ctx.stop, [&] { segments_stop.request_stop(); });
  TransferContext segments_ctx = ctx;
  segments_ctx.stop = segments_stop.get_token();
  const SegmentResults results =
      run_segments(clients, segments_ctx, parts, plan.to_fetch(), limit, failed, segments_stop, events);

  if (ctx.stop.stop_requested()) {
    joiner.give_back();
    // Nothing is at the destination before the rename but what was there before this run (an
    // earlier stream, a file of an imported download): only a cancel's discard deletes it.
    if (ctx.cancel_requested) parts.discard();
    return TransferOutcome::stopped();
  }
  // Before any fallback: a stream from byte 0 would fetch the new version under the old one's size.
  if (results.file_changed) {
    joiner.give_back();
    return TransferOutcome::file_changed();
  }
  if (results.range_not_honoured) {
    joiner.give_back();
    return fall_back_to_single_stream(clients, ctx, parts, failed);
  }
  if (results.first_failure) {
    joiner.give_back();
    return TransferOutcome::failed(*results.first_failure);
  }
  if (JoinStep step = joiner.append_until(parts_count, ctx.stop); step.kind != JoinStep::Kind::Done)
    return outcome_of(step, ctx, parts, std::nullopt);
  std::optional<StreamedDigest> digest;
  const JoinStep step = joiner.finish(digest);
  return outcome_of(step, ctx, parts, std::move(digest));
}

}  // namespace quilvo
