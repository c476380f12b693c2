#include "downloader/file_ops.h"
#include "downloader/http_headers.h"
#include "downloader/http_transfer.h"
#include "downloader/part_files.h"

namespace quilvo {

namespace {
constexpr std::uint64_t kMultipartMin = 2097152;

std::optional<std::string> trimmed(const std::optional<std::string>& v) {
  if (!v) return v;
  return std::string(trim_ascii(*v));
}
}  // namespace

TransferOutcome download_http(const std::vector<ClientPair>& clients, const TransferContext& ctx, std::uint64_t segments,
                              std::uint64_t connections) {
  TransferProgress& progress = *ctx.progress;
  const ClientPair& first = clients.front();

  // 1. The probe: one byte, and the answer's head only.
  HttpResponseHead head;
  HttpRequest req;
  req.url = ctx.url;
  req.range = "0-0";
  req.stop = ctx.stop;
  req.on_head = [&](const HttpResponseHead& h) {
    head = h;
    return false;
  };
  const HttpResult r = perform_get(*first.client, req);
  if (r.kind == HttpResult::Kind::Stopped) return TransferOutcome::stopped();
  if (r.kind != HttpResult::Kind::HeadRejected && r.kind != HttpResult::Kind::Done)
    return TransferOutcome::failed("no se pudo conectar: " + r.error);

  auto etag = trimmed(head.readable("ETag"));
  auto last_modified = trimmed(head.readable("Last-Modified"));
  bool ranges_ok;
  std::optional<std::uint64_t> total;
  switch (head.status) {
    case 200:
      ranges_ok = false;
      total = parse_content_length(head);
      break;
    case 206:
      ranges_ok = true;
      // Without a usable complete length the size stays unknown: the part's own length (one
      // byte) would make every later size check fail.
      total = content_range_total(head.readable("Content-Range"));
      break;
    case 416:
      ranges_ok = true;
      total = 0;
      break;
    default:
      return TransferOutcome::failed("el servidor respondió con HTTP " + std::to_string(head.status));
  }

  // 2-5. Size and validators; a changed validator throws the earlier data away.
  bool changed = false;
  {
    std::lock_guard lk(progress.mu);
    progress.total = total;
    if (progress.etag && etag) changed = normalize_etag(*progress.etag) != normalize_etag(*etag);
    else if (progress.last_modified && last_modified)
      changed = normalize_etag(*progress.last_modified) != normalize_etag(*last_modified);
    progress.etag = etag;
    progress.last_modified = last_modified;
  }
  if (changed) {
    PartFiles::beside(ctx.dest_path, segments).remove();
    remove_quietly(ctx.dest_path);
    progress.received.store(0);
    std::lock_guard lk(progress.mu);
    progress.seg_progress.clear();
  }

  // 7. Dispatch.
  if (total && *total == 0) {
    if (ctx.stop.stop_requested()) return TransferOutcome::stopped();
    {
      std::lock_guard lk(progress.mu);
      progress.seg_progress.assign(1, 0);
    }
    OutFile f;
    if (auto err = f.open(ctx.dest_path, OutFile::Mode::Truncate))
      return TransferOutcome::failed("no se pudo crear el archivo: " + *err);
    if (auto err = f.sync()) return TransferOutcome::failed("error de escritura: " + *err);
    return TransferOutcome::finished();
  }
  if (!ranges_ok) {
    progress.range_fallback.store(true);
    return download_single_stream(first, ctx, false);
  }
  if (total && segments >= 2 && *total >= kMultipartMin) {
    const std::uint64_t parts = std::min(*total >> 20, segments);
    return download_multipart(clients, ctx, *total, parts, connections);
  }
  return download_single_stream(first, ctx, true);
}

}  // namespace quilvo
