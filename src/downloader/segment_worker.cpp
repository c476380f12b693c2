#include "downloader/segment_worker.h"

#include <sys/stat.h>

#include <chrono>

#include "downloader/body_sink.h"
#include "downloader/file_ops.h"
#include "downloader/http_headers.h"
#include "downloader/part_files.h"
#include "downloader/stop_wait.h"

namespace quilvo {

namespace {

constexpr unsigned kMaxFailedRequests = 3;
constexpr unsigned kMaxEndedBodies = 5;
constexpr auto kRetryStep = std::chrono::milliseconds(400);

// What a failure text says once the client's last try has failed too: "(intento 3/3)".
std::string last_try_note() {
  const std::string tries = std::to_string(kMaxFailedRequests);
  return "(intento " + tries + "/" + tries + ")";
}

// The tries one client gets for a segment.
struct Tries {
  unsigned failed_requests = 0;
  unsigned ended_bodies = 0;
};

// What one request ended in, with what its head and its last chunk said.
struct Fetched {
  HttpResult result;
  std::optional<RangeAnswer> answer;  // none when no head came
  long status = 0;
  BodySink::Step last_step = BodySink::Step::Written;
};

class SegmentWorker {
 public:
  SegmentWorker(const std::vector<ClientPair>& clients, const TransferContext& ctx, const PartFiles& parts,
                FailedInterfaces& failed, const SegmentPlan& plan)
      : clients_(clients),
        ctx_(ctx),
        failed_(failed),
        plan_(plan),
        index_(static_cast<std::size_t>(plan.index)),
        length_(plan.length()),
        part_(parts.path(plan.index)),
        progress_(*ctx.progress) {}

  SegmentOutcome run() {
    const std::size_t n = clients_.size();
    std::optional<std::string> last_error;
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t idx = static_cast<std::size_t>((plan_.index + k) % n);
      if (failed_.contains(idx)) continue;
      SegmentOutcome outcome = attempt(clients_[idx]);
      if (outcome.kind != SegmentOutcome::Kind::Failed) return outcome;
      failed_.insert(idx);
      last_error = std::move(outcome.error);
    }
    return SegmentOutcome::failed(last_error ? *last_error : std::string("todas las interfaces fallaron"));
  }

 private:
  // Passes on one client until the segment is done, stopped, refused or the client has failed.
  SegmentOutcome attempt(const ClientPair& pair) {
    Tries tries;
    BodySink sink(ctx_.stop, *ctx_.limiter, progress_, index_, pair.iface_name);
    for (;;) {
      if (ctx_.stop.stop_requested()) return SegmentOutcome::stopped();
      std::uint64_t len = file_length(part_).value_or(plan_.existing);
      if (len >= length_) return SegmentOutcome::complete();
      len = cut_resume_tail(part_, len, progress_, index_);

      OutFile file;
      if (const Result<Unit> opened = file.open(part_, OutFile::Mode::Append); !opened.ok())
        return SegmentOutcome::failed("no se pudo abrir la parte: " + opened.error());
      len = appends_start(file, len);
      if (len >= length_) return SegmentOutcome::complete();

      const Fetched fetched = fetch(pair, sink, file, len);
      file.close();
      if (auto end = after_request(fetched, sink, tries)) return std::move(*end);
    }
  }

  // Appends land at the part's real end, so that is where the request must start, even when the
  // part vanished or changed since its length `len` was read.
  std::uint64_t appends_start(const OutFile& file, std::uint64_t len) {
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) return len;
    const auto actual = static_cast<std::uint64_t>(st.st_size);
    // The counters follow when the part turns out to hold another length than assumed.
    if (actual < len) progress_.rewind(index_, len - actual);
    else if (actual > len) progress_.credit(index_, actual - len);
    return actual;
  }

  // Asks for the rest of the segment, from `len` bytes into it, and appends the body to `file`.
  Fetched fetch(const ClientPair& pair, BodySink& sink, OutFile& file, std::uint64_t len) {
    Fetched out;
    const std::uint64_t from = plan_.start + len;
    std::uint64_t written = len;
    HttpRequest req = transfer_request(ctx_, from, plan_.end);
    req.on_head = [&](const HttpResponseHead& head) {
      record_source_ip(progress_, head.local_ip);
      out.status = head.status;
      out.answer = judge_range_answer(head, from, ctx_.started);
      return out.answer == RangeAnswer::Continues;
    };
    req.on_chunk = [&](const char* data, std::size_t n) {
      // Never past the segment's end: a server sending more than asked must not spill into the
      // next segment's bytes once the parts are joined.
      const std::uint64_t room = length_ - written;
      const std::size_t take = room < n ? static_cast<std::size_t>(room) : n;
      if (take > 0) {
        out.last_step = sink.write(file, data, take);
        if (out.last_step != BodySink::Step::Written) return false;
        written += take;
      }
      return take == n;  // a cut chunk ends the body: the segment is full
    };
    out.result = perform_get(*pair.client, req);
    return out;
  }

  // What comes of one request: an outcome that ends this client's attempt, or none to ask again.
  std::optional<SegmentOutcome> after_request(const Fetched& fetched, const BodySink& sink, Tries& tries) {
    const HttpResult& r = fetched.result;
    switch (r.kind) {
      case HttpResult::Kind::Stopped: return SegmentOutcome::stopped();
      case HttpResult::Kind::NoResponse:
        return count_failure(tries, "error de red " + last_try_note() + ": " + r.error);
      case HttpResult::Kind::HeadRejected:
        switch (fetched.answer.value_or(RangeAnswer::OtherStatus)) {
          // Not retried: a retry would only fetch the other version again.
          case RangeAnswer::OtherVersion: return SegmentOutcome::file_changed();
          case RangeAnswer::StartsElsewhere:
          case RangeAnswer::WholeFile: return SegmentOutcome::range_not_honoured();
          case RangeAnswer::Continues:
          case RangeAnswer::NotSatisfiable:
          case RangeAnswer::OtherStatus: break;
        }
        // 416 included: the part is still short here, so "nothing left to send" is wrong and
        // treating it as complete would only hand a short part to the merge.
        return count_failure(
            tries, "el servidor respondió con HTTP " + std::to_string(fetched.status) + " " + last_try_note());
      case HttpResult::Kind::BodyError:
        if (ctx_.stop.stop_requested()) return SegmentOutcome::stopped();
        // A connection that breaks mid-body is the commonest real failure: it is retried like a
        // request that got no answer, instead of failing the whole download at the first reset.
        return count_failure(tries, "error de descarga: " + r.error);
      case HttpResult::Kind::ChunkStopped:
        switch (fetched.last_step) {
          case BodySink::Step::Stopped: return SegmentOutcome::stopped();
          case BodySink::Step::WriteFailed: return SegmentOutcome::failed("error de escritura: " + sink.write_error());
          case BodySink::Step::Written: break;  // the body reached the segment's end
        }
        break;
      case HttpResult::Kind::Done: break;
    }
    return body_ended(tries);
  }

  // A failed request is retried twice on this client, after 400 and 800 ms.
  std::optional<SegmentOutcome> count_failure(Tries& tries, std::string text_at_limit) {
    ++tries.failed_requests;
    if (tries.failed_requests >= kMaxFailedRequests) return SegmentOutcome::failed(std::move(text_at_limit));
    sleep_unless_stopped(kRetryStep * tries.failed_requests, ctx_.stop);
    return std::nullopt;
  }

  // A body that ended short is asked for again, a few times. Plain writes leave nothing pending, so
  // the part's length is final here.
  std::optional<SegmentOutcome> body_ended(Tries& tries) {
    if (++tries.ended_bodies < kMaxEndedBodies) return std::nullopt;
    if (file_length_or_zero(part_) >= length_) return SegmentOutcome::complete();
    return SegmentOutcome::failed("el servidor truncó la respuesta repetidamente; no se pudo completar la parte");
  }

  const std::vector<ClientPair>& clients_;
  const TransferContext& ctx_;
  FailedInterfaces& failed_;
  const SegmentPlan plan_;
  const std::size_t index_;
  const std::uint64_t length_;
  const std::filesystem::path part_;
  TransferProgress& progress_;
};

}  // namespace

SegmentOutcome download_segment(const std::vector<ClientPair>& clients, const TransferContext& ctx,
                                const PartFiles& parts, FailedInterfaces& failed_interfaces, const SegmentPlan& plan) {
  return SegmentWorker(clients, ctx, parts, failed_interfaces, plan).run();
}

}  // namespace quilvo
