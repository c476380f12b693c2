#include "downloader/body_sink.h"
#include "downloader/file_digest.h"
#include "downloader/file_ops.h"
#include "downloader/http_headers.h"
#include "downloader/http_transfer.h"

namespace quilvo {

namespace {

enum class Decision { None, Append, Create, StartOver, Stop, Fail };

}  // namespace

TransferOutcome download_single_stream(const ClientPair& pair, const TransferContext& ctx, bool ranges_ok) {
  TransferProgress& progress = *ctx.progress;
  const auto& dest = ctx.dest_path;
  const std::uint64_t on_disk = ranges_ok ? file_length_or_zero(dest) : 0;
  progress.reset({on_disk});
  if (pair.iface_name && on_disk > 0) add_interface_bytes(progress, *pair.iface_name, on_disk);

  std::uint64_t offset = on_disk;
  unsigned restarts = 0;
  BodySink sink(ctx.stop, *ctx.limiter, progress, 0, pair.iface_name);

  auto stop_now = [&] {
    if (ctx.cancel_requested) remove_quietly(dest);
    return TransferOutcome::stopped();
  };
  auto start_over = [&] {
    remove_quietly(dest);
    offset = 0;
    progress.reset({0});
  };

  for (;;) {
    if (ctx.stop.stop_requested()) return stop_now();

    if (ranges_ok && offset > 0) {
      const std::uint64_t cut = offset >= kResumeRewind ? offset - kResumeRewind : 0;
      if (truncate_existing(dest, cut)) {
        progress.rewind(0, offset - cut);
        offset = cut;
      }
    }

    Decision decision = Decision::None;
    std::string fail_text;
    BodySink::Step last_step = BodySink::Step::Written;
    OutFile file;
    file.writeback_every(kWritebackStep);
    // Hashes the file just behind the stream, so the digest is ready when the body ends.
    std::unique_ptr<FollowingHasher> hasher;

    HttpRequest req;
    req.url = ctx.url;
    if (ranges_ok && offset > 0) req.range = std::to_string(offset) + "-";
    req.stop = ctx.stop;
    req.buffer_size = buffer_size_for_rate(ctx.limiter->rate());
    req.on_head = [&](const HttpResponseHead& head) {
      record_source_ip(progress, head.local_ip);
      switch (head.status) {
        case 206: {
          decision = Decision::Append;
          if (offset > 0) {
            auto cr = head.readable("Content-Range");
            if (cr) {
              auto start = content_range_start(*cr);
              if (!start || *start != offset) decision = Decision::StartOver;
            }
          }
          break;
        }
        case 416:
          if (ctx.stop.stop_requested()) {
            decision = Decision::Stop;
          } else if (++restarts == 1) {
            decision = Decision::StartOver;
          } else {
            decision = Decision::Fail;
            fail_text = "el archivo local es inválido y no se pudo reanudar";
          }
          break;
        case 200:
          decision = Decision::Create;
          break;
        default:
          decision = Decision::Fail;
          fail_text = "el servidor respondió con HTTP " + std::to_string(head.status);
      }
      if (decision == Decision::Append) {
        // The counts already stand at the offset: every change of the offset went through them.
        if (auto err = file.open(dest, OutFile::Mode::Append)) {
          decision = Decision::Fail;
          fail_text = "no se pudo abrir el archivo: " + *err;
        }
      } else if (decision == Decision::Create) {
        if (offset > 0) {
          progress.reset({0});
          offset = 0;
        }
        if (auto err = file.open(dest, OutFile::Mode::Truncate)) {
          decision = Decision::Fail;
          fail_text = "no se pudo crear el archivo: " + *err;
        }
      }
      const bool accepted = decision == Decision::Append || decision == Decision::Create;
      if (accepted) {
        hasher = std::make_unique<FollowingHasher>(dest);
        hasher->advance(file.end_offset());
      }
      return accepted;
    };
    req.on_chunk = [&](const char* data, std::size_t n) {
      last_step = sink.write(file, data, n, hasher.get());
      return last_step == BodySink::Step::Written;
    };

    const HttpResult r = perform_get(*pair.client, req);
    switch (r.kind) {
      case HttpResult::Kind::Stopped:
        return stop_now();
      case HttpResult::Kind::NoResponse:
        return TransferOutcome::failed("no se pudo conectar: " + r.error);
      case HttpResult::Kind::BodyError:
        return TransferOutcome::failed("error de descarga: " + r.error);
      case HttpResult::Kind::ChunkStopped:
        if (last_step == BodySink::Step::WriteFailed)
          return TransferOutcome::failed("error de escritura: " + sink.write_error());
        return stop_now();
      case HttpResult::Kind::HeadRejected:
        if (decision == Decision::StartOver) {
          start_over();
          continue;
        }
        if (decision == Decision::Stop) return stop_now();
        return TransferOutcome::failed(fail_text);
      case HttpResult::Kind::Done:
        break;
    }

    // The body ended.
    if (ctx.stop.stop_requested()) {
      file.close();
      return stop_now();
    }
    // "Finished" must mean the bytes are on disk: a flush that fails is a write error.
    if (auto err = file.sync()) return TransferOutcome::failed("error de escritura: " + *err);
    file.close();
    std::optional<StreamedDigest> digest = hasher ? hasher->finish() : std::nullopt;

    std::optional<std::uint64_t> expected;
    {
      std::lock_guard lk(progress.mu);
      expected = progress.total;
    }
    if (!expected) return TransferOutcome::finished(std::move(digest));
    const std::uint64_t total = *expected;
    const std::uint64_t actual = file_length_or_zero(dest);
    if (actual == total) return TransferOutcome::finished(std::move(digest));
    remove_quietly(dest);
    progress.reset({0});
    if (++restarts > 2) {
      return TransferOutcome::failed("el archivo no coincide con el tamaño esperado: " + std::to_string(actual) +
                                     " bytes (se esperaban " + std::to_string(total) + ")");
    }
    offset = 0;
  }
}

}  // namespace quilvo
