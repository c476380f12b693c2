#include <variant>

#include "downloader/file_ops.h"
#include "downloader/http_headers.h"
#include "downloader/http_transfer.h"
#include "downloader/part_files.h"

namespace quilvo {

namespace {

constexpr std::uint64_t kMultipartMin = 2097152;

// What the one-byte probe learnt about the file.
struct ProbeAnswer {
  bool ranges_ok = false;
  std::optional<std::uint64_t> total;
  Validators validators;
};

// The longest body of a ranged answer the probe reads to its end, as dropping a body unread closes
// its connection. The one byte asked for comes right behind the head; anything long (a whole file
// answered with 200, a server that ignored the end of the range) is dropped at once.
constexpr std::uint64_t kProbeBodyRead = 16384;

bool worth_reading(const HttpResponseHead& head) {
  if (head.status != 206) return false;
  const std::optional<std::uint64_t> length = parse_content_length(head);
  return length && *length <= kProbeBodyRead;
}

// Asks for the first byte and learns from the answer's head; an outcome when the run ends here. A
// short ranged body is read to its end and thrown away, so its connection serves the next request.
std::variant<ProbeAnswer, TransferOutcome> probe(const ClientPair& first, const TransferContext& ctx) {
  HttpResponseHead head;
  HttpRequest req;
  req.url = ctx.url;
  req.range = "0-0";
  req.stop = ctx.stop;
  req.on_head = [&](const HttpResponseHead& h) {
    head = h;
    return worth_reading(h);
  };
  const HttpResult r = perform_get(*first.client, req);
  switch (r.kind) {
    case HttpResult::Kind::Stopped: return TransferOutcome::stopped();
    case HttpResult::Kind::NoResponse: return TransferOutcome::failed("no se pudo conectar: " + r.error);
    // The head is all the probe wants: a body cut after it costs only its connection.
    case HttpResult::Kind::Done:
    case HttpResult::Kind::HeadRejected:
    case HttpResult::Kind::BodyError:
    case HttpResult::Kind::ChunkStopped: break;
  }

  ProbeAnswer answer;
  answer.validators = validators_of(head);
  switch (head.status) {
    case 200:
      answer.ranges_ok = false;
      answer.total = parse_content_length(head);
      break;
    case 206:
      answer.ranges_ok = true;
      // Without a usable complete length the size stays unknown: the part's own length (one
      // byte) would make every later size check fail.
      answer.total = content_range_total(head.readable("Content-Range"));
      break;
    case 416:
      answer.ranges_ok = true;
      answer.total = 0;
      break;
    default: return TransferOutcome::failed("el servidor respondió con HTTP " + std::to_string(head.status));
  }
  return answer;
}

// Stores the size and the validators the probe found; true when a validator shows the file changed
// since the data on disk was fetched.
bool record_probe(TransferProgress& progress, const ProbeAnswer& answer) {
  std::lock_guard lk(progress.mu);
  progress.total = answer.total;
  const bool changed = names_another_version({progress.etag, progress.last_modified}, answer.validators);
  progress.etag = answer.validators.etag;
  progress.last_modified = answer.validators.last_modified;
  return changed;
}

void discard_earlier_data(const TransferContext& ctx, std::uint64_t segments) {
  TransferProgress& progress = *ctx.progress;
  PartFiles::beside(ctx.dest_path, segments).remove();
  remove_quietly(ctx.dest_path);
  progress.reset({});
}

TransferOutcome write_empty_file(const TransferContext& ctx) {
  if (ctx.stop.stop_requested()) return TransferOutcome::stopped();
  {
    std::lock_guard lk(ctx.progress->mu);
    ctx.progress->seg_progress.assign(1, 0);
  }
  OutFile f;
  if (const Result<Unit> created = f.open(ctx.dest_path, OutFile::Mode::Truncate); !created.ok())
    return TransferOutcome::failed("no se pudo crear el archivo: " + created.error());
  if (const Result<Unit> synced = f.sync(); !synced.ok())
    return TransferOutcome::failed("error de escritura: " + synced.error());
  return TransferOutcome::finished();
}

}  // namespace

TransferOutcome restart_as_one_stream(const ClientPair& pair, const TransferContext& ctx, std::uint64_t parts) {
  TransferProgress& progress = *ctx.progress;
  progress.range_fallback.store(true);
  PartFiles::beside(ctx.dest_path, parts).remove();
  progress.reset({0});
  {
    std::lock_guard lk(progress.mu);
    progress.iface_bytes.clear();
  }
  return download_single_stream(pair, ctx, false);
}

TransferOutcome download_http(const std::vector<ClientPair>& clients, const TransferContext& given,
                              std::uint64_t segments, std::uint64_t connections) {
  const ClientPair& first = clients.front();
  auto probed = probe(first, given);
  if (auto* ended = std::get_if<TransferOutcome>(&probed)) return std::move(*ended);
  const ProbeAnswer& answer = std::get<ProbeAnswer>(probed);

  if (record_probe(*given.progress, answer)) discard_earlier_data(given, segments);
  // Every later answer of the run must be of the version the probe saw.
  TransferContext ctx = given;
  ctx.started = answer.validators;

  const auto& total = answer.total;
  if (total && *total == 0) return write_empty_file(ctx);
  // Parts of an earlier run cannot be joined to a body that starts at byte 0.
  if (!answer.ranges_ok) return restart_as_one_stream(first, ctx, segments);
  if (total && segments >= 2 && *total >= kMultipartMin) {
    const std::uint64_t parts = std::min(*total >> 20, segments);
    return download_multipart(clients, ctx, *total, parts, connections);
  }
  return download_single_stream(first, ctx, true);
}

}  // namespace quilvo
