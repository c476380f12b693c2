#include "downloader/segment_worker.h"

#include <sys/stat.h>

#include <chrono>

#include "downloader/body_sink.h"
#include "downloader/file_ops.h"
#include "downloader/http_headers.h"
#include "downloader/stop_wait.h"
#include "downloader/part_files.h"

namespace quilvo {

namespace {

constexpr unsigned kMaxFailedRequests = 3;
constexpr unsigned kMaxEndedBodies = 5;
constexpr auto kRetryStep = std::chrono::milliseconds(400);

// What the head of an answer decided, before any body byte was read.
enum class HeadVerdict { None, Accept, NotHonoured, BadStatus };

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
  // Brings the counters in line when the part turns out to hold another length than assumed.
  void reconcile(std::uint64_t assumed, std::uint64_t actual) {
    if (actual < assumed) progress_.rewind(index_, assumed - actual);
    else if (actual > assumed) progress_.credit(index_, actual - assumed);
  }

  // Passes on one client until the segment is done, stopped, refused or the client has failed.
  SegmentOutcome attempt(const ClientPair& pair) {
    unsigned failed_requests = 0;
    unsigned ended_bodies = 0;
    BodySink sink(ctx_.stop, *ctx_.limiter, progress_, index_, pair.iface_name);

    // A failed request is retried twice on this client, after 400 and 800 ms.
    auto count_failure = [&](std::string text_at_limit) -> std::optional<SegmentOutcome> {
      ++failed_requests;
      if (failed_requests >= kMaxFailedRequests) return SegmentOutcome::failed(std::move(text_at_limit));
      sleep_unless_stopped(kRetryStep * failed_requests, ctx_.stop);
      return std::nullopt;
    };

    for (;;) {
      if (ctx_.stop.stop_requested()) return SegmentOutcome::stopped();

      std::uint64_t len = file_length(part_).value_or(plan_.existing);
      if (len >= length_) return SegmentOutcome::complete();

      // Cut the tail off: the last bytes before a break are the ones most likely to be wrong.
      if (len > 0) {
        const std::uint64_t restart = len >= kResumeRewind ? len - kResumeRewind : 0;
        if (truncate_existing(part_, restart)) {
          progress_.rewind(index_, len - restart);
          len = restart;
        }
      }

      OutFile file;
      if (auto err = file.open(part_, OutFile::Mode::Append))
        return SegmentOutcome::failed("no se pudo abrir la parte: " + *err);
      // Appends land at the part's real end, so that is where the request must start, even when
      // the part vanished or changed since its length was read.
      struct stat st{};
      if (::fstat(file.fd(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) != len) {
        const auto actual = static_cast<std::uint64_t>(st.st_size);
        reconcile(len, actual);
        len = actual;
        if (len >= length_) return SegmentOutcome::complete();
      }

      const std::uint64_t from = plan_.start + len;
      std::uint64_t written = len;
      HeadVerdict verdict = HeadVerdict::None;
      long status = 0;
      BodySink::Step last_step = BodySink::Step::Written;

      HttpRequest req;
      req.url = ctx_.url;
      req.range = std::to_string(from) + "-" + std::to_string(plan_.end);
      req.stop = ctx_.stop;
      req.buffer_size = buffer_size_for_rate(ctx_.limiter->rate());
      req.on_head = [&](const HttpResponseHead& head) {
        record_source_ip(progress_, head.local_ip);
        status = head.status;
        if (head.status == 206) {
          verdict = HeadVerdict::Accept;
          if (auto cr = head.readable("Content-Range")) {
            const auto s = content_range_start(*cr);
            if (!s || *s != from) verdict = HeadVerdict::NotHonoured;
          }
        } else if (head.status == 200) {
          verdict = HeadVerdict::NotHonoured;
        } else {
          // 416 included: the part is still short here, so "nothing left to send" is wrong and
          // treating it as complete would only hand a short part to the merge.
          verdict = HeadVerdict::BadStatus;
        }
        return verdict == HeadVerdict::Accept;
      };
      req.on_chunk = [&](const char* data, std::size_t n) {
        // Never past the segment's end: a server sending more than asked must not spill into the
        // next segment's bytes once the parts are joined.
        const std::uint64_t room = length_ - written;
        const std::size_t take = room < n ? static_cast<std::size_t>(room) : n;
        if (take > 0) {
          last_step = sink.write(file, data, take);
          if (last_step != BodySink::Step::Written) return false;
          written += take;
        }
        return take == n;  // a cut chunk ends the body: the segment is full
      };

      const HttpResult r = perform_get(*pair.client, req);
      switch (r.kind) {
        case HttpResult::Kind::Stopped:
          return SegmentOutcome::stopped();
        case HttpResult::Kind::NoResponse:
          file.close();
          if (auto end = count_failure("error de red (intento " + std::to_string(kMaxFailedRequests) +
                                       "/3): " + r.error))
            return *end;
          continue;
        case HttpResult::Kind::HeadRejected:
          if (verdict == HeadVerdict::NotHonoured) return SegmentOutcome::range_not_honoured();
          file.close();
          if (auto end = count_failure("el servidor respondió con HTTP " + std::to_string(status) + " (intento " +
                                       std::to_string(kMaxFailedRequests) + "/3)"))
            return *end;
          continue;
        case HttpResult::Kind::BodyError:
          if (ctx_.stop.stop_requested()) return SegmentOutcome::stopped();
          // A connection that breaks mid-body is the commonest real failure: it is retried like a
          // request that got no answer, instead of failing the whole download at the first reset.
          file.close();
          if (auto end = count_failure("error de descarga: " + r.error)) return *end;
          continue;
        case HttpResult::Kind::ChunkStopped:
          switch (last_step) {
            case BodySink::Step::Stopped:
              return SegmentOutcome::stopped();
            case BodySink::Step::WriteFailed:
              return SegmentOutcome::failed("error de escritura: " + sink.write_error());
            case BodySink::Step::Written:
              break;  // the body reached the segment's end
          }
          break;
        case HttpResult::Kind::Done:
          break;
      }

      // The body ended. Plain writes leave nothing pending, so the part's length is final here.
      file.close();
      if (++ended_bodies >= kMaxEndedBodies) {
        if (file_length_or_zero(part_) >= length_) return SegmentOutcome::complete();
        return SegmentOutcome::failed("el servidor truncó la respuesta repetidamente; no se pudo completar la parte");
      }
    }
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
                                const PartFiles& parts, FailedInterfaces& failed_interfaces,
                                const SegmentPlan& plan) {
  return SegmentWorker(clients, ctx, parts, failed_interfaces, plan).run();
}

}  // namespace quilvo
