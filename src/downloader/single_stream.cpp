#include "downloader/body_sink.h"
#include "downloader/file_digest.h"
#include "downloader/file_ops.h"
#include "downloader/http_headers.h"
#include "downloader/http_transfer.h"

namespace quilvo {

namespace {

// What the head of an answer made of one request.
enum class Decision { None, Append, Create, StartOver, Stop, FileChanged, Fail };

// One request of the stream: what its head decided, and where its body goes.
struct Pass {
  Decision decision = Decision::None;
  std::string fail_text;
  BodySink::Step last_step = BodySink::Step::Written;
  OutFile file;
  // Hashes the file just behind the stream, so the digest is ready when the body ends.
  std::unique_ptr<FollowingHasher> hasher;
};

// The whole file in one stream to the destination: resumed from the bytes on disk when the server
// takes ranges, started over when what it sends cannot go on the end of them.
class SingleStream {
 public:
  SingleStream(const ClientPair& pair, const TransferContext& ctx, bool ranges_ok)
      : pair_(pair),
        ctx_(ctx),
        dest_(ctx.dest_path),
        progress_(*ctx.progress),
        ranges_ok_(ranges_ok),
        sink_(ctx.stop, *ctx.limiter, progress_, 0, pair.iface_name) {}

  TransferOutcome run() {
    const std::uint64_t on_disk = ranges_ok_ ? file_length_or_zero(dest_) : 0;
    progress_.reset({on_disk});
    if (pair_.iface_name && on_disk > 0) add_interface_bytes(progress_, *pair_.iface_name, on_disk);
    offset_ = on_disk;

    for (;;) {
      if (ctx_.stop.stop_requested()) return stop_now();
      if (ranges_ok_ && offset_ > 0) offset_ = cut_resume_tail(dest_, offset_, progress_, 0);

      Pass pass;
      pass.file.writeback_every(kWritebackStep);
      const HttpResult r = perform_get(*pair_.client, request(pass));
      switch (r.kind) {
        case HttpResult::Kind::Stopped: return stop_now();
        case HttpResult::Kind::NoResponse: return TransferOutcome::failed("no se pudo conectar: " + r.error);
        case HttpResult::Kind::BodyError: return TransferOutcome::failed("error de descarga: " + r.error);
        case HttpResult::Kind::ChunkStopped:
          if (pass.last_step == BodySink::Step::WriteFailed)
            return TransferOutcome::failed("error de escritura: " + sink_.write_error());
          return stop_now();
        case HttpResult::Kind::HeadRejected:
          switch (pass.decision) {
            case Decision::StartOver: start_over(); continue;
            case Decision::Stop: return stop_now();
            case Decision::FileChanged: return TransferOutcome::file_changed();
            case Decision::None:
            case Decision::Append:
            case Decision::Create:
            case Decision::Fail: return TransferOutcome::failed(pass.fail_text);
          }
          return TransferOutcome::failed(pass.fail_text);
        case HttpResult::Kind::Done: break;
      }
      if (auto outcome = close_body(pass)) return std::move(*outcome);
    }
  }

 private:
  // The first byte the next request asks for; none for the whole file.
  std::optional<std::uint64_t> asked_from() const {
    return ranges_ok_ && offset_ > 0 ? std::optional(offset_) : std::nullopt;
  }

  HttpRequest request(Pass& pass) {
    HttpRequest req = transfer_request(ctx_, asked_from());
    req.on_head = [this, &pass](const HttpResponseHead& head) { return take_head(pass, head); };
    req.on_chunk = [this, &pass](const char* data, std::size_t n) {
      pass.last_step = sink_.write(pass.file, data, n, pass.hasher.get());
      return pass.last_step == BodySink::Step::Written;
    };
    return req;
  }

  // Decides on the answer from its head and readies the file for a body it accepts.
  bool take_head(Pass& pass, const HttpResponseHead& head) {
    record_source_ip(progress_, head.local_ip);
    judge(pass, head);
    if (pass.decision != Decision::Append && pass.decision != Decision::Create) return false;
    if (!open_file(pass)) return false;
    pass.hasher = std::make_unique<FollowingHasher>(dest_);
    pass.hasher->advance(pass.file.end_offset());
    return true;
  }

  void judge(Pass& pass, const HttpResponseHead& head) {
    switch (judge_range_answer(head, asked_from(), ctx_.started)) {
      case RangeAnswer::Continues: pass.decision = Decision::Append; return;
      // Its bytes cannot go on the end of the other version's.
      case RangeAnswer::OtherVersion: pass.decision = Decision::FileChanged; return;
      case RangeAnswer::StartsElsewhere: pass.decision = Decision::StartOver; return;
      case RangeAnswer::WholeFile: pass.decision = Decision::Create; return;
      case RangeAnswer::NotSatisfiable:
        if (ctx_.stop.stop_requested()) {
          pass.decision = Decision::Stop;
        } else if (++restarts_ == 1) {
          pass.decision = Decision::StartOver;
        } else {
          pass.decision = Decision::Fail;
          pass.fail_text = "el archivo local es inválido y no se pudo reanudar";
        }
        return;
      case RangeAnswer::OtherStatus:
        pass.decision = Decision::Fail;
        pass.fail_text = "el servidor respondió con HTTP " + std::to_string(head.status);
        return;
    }
  }

  // Opens the destination for an accepted body; false (the pass failed) when it cannot be opened.
  bool open_file(Pass& pass) {
    OutFile& file = pass.file;
    const auto& dest = dest_;
    if (pass.decision == Decision::Append) {
      // The counts already stand at the offset: every change of the offset went through them.
      if (const Result<Unit> opened = file.open(dest, OutFile::Mode::Append); !opened.ok()) {
        pass.decision = Decision::Fail;
        pass.fail_text = "no se pudo abrir el archivo: " + opened.error();
        return false;
      }
    } else {
      if (offset_ > 0) {
        progress_.reset({0});
        offset_ = 0;
      }
      if (const Result<Unit> created = file.open(dest, OutFile::Mode::Truncate); !created.ok()) {
        pass.decision = Decision::Fail;
        pass.fail_text = "no se pudo crear el archivo: " + created.error();
        return false;
      }
    }
    return true;
  }

  // The body ended: its bytes go to disk and must make the length the server gave. An outcome when
  // the stream ends here; none when it starts over.
  std::optional<TransferOutcome> close_body(Pass& pass) {
    if (ctx_.stop.stop_requested()) {
      pass.file.close();
      return stop_now();
    }
    // "Finished" must mean the bytes are on disk: a flush that fails is a write error.
    if (const Result<Unit> synced = pass.file.sync(); !synced.ok())
      return TransferOutcome::failed("error de escritura: " + synced.error());
    pass.file.close();
    std::optional<StreamedDigest> digest = pass.hasher ? pass.hasher->finish() : std::nullopt;

    std::optional<std::uint64_t> expected;
    {
      std::lock_guard lk(progress_.mu);
      expected = progress_.total;
    }
    if (!expected) return TransferOutcome::finished(std::move(digest));
    const std::uint64_t total = *expected;
    const std::uint64_t actual = file_length_or_zero(dest_);
    if (actual == total) return TransferOutcome::finished(std::move(digest));
    start_over();
    if (++restarts_ > 2) {
      return TransferOutcome::failed("el archivo no coincide con el tamaño esperado: " + std::to_string(actual) +
                                     " bytes (se esperaban " + std::to_string(total) + ")");
    }
    return std::nullopt;
  }

  void start_over() {
    remove_quietly(dest_);
    offset_ = 0;
    progress_.reset({0});
  }

  TransferOutcome stop_now() {
    if (ctx_.cancel_requested) remove_quietly(dest_);
    return TransferOutcome::stopped();
  }

  const ClientPair& pair_;
  const TransferContext& ctx_;
  const std::filesystem::path& dest_;
  TransferProgress& progress_;
  const bool ranges_ok_;
  BodySink sink_;
  std::uint64_t offset_ = 0;  // the byte the next request starts from
  unsigned restarts_ = 0;     // starts over after a 416 or a body of the wrong length
};

}  // namespace

TransferOutcome download_single_stream(const ClientPair& pair, const TransferContext& ctx, bool ranges_ok) {
  return SingleStream(pair, ctx, ranges_ok).run();
}

}  // namespace quilvo
