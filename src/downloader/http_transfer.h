#pragma once
// The HTTP(S) transfers of one run: the probe and dispatch, the single stream, the multi-part one.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "downloader/download_state.h"
#include "downloader/http_client.h"
#include "downloader/http_headers.h"
#include "downloader/speed_limiter.h"
#include "downloader/transfer_progress.h"

namespace quilvo {

// One client of the run, with the interface it is bound to (none for the download's own client).
struct ClientPair {
  std::optional<std::string> iface_name;
  std::shared_ptr<const HttpClient> client;
};

// Everything a transfer of one run shares.
struct TransferContext {
  std::string url;
  std::filesystem::path dest_path;
  std::stop_token stop;
  std::shared_ptr<TransferProgress> progress;
  std::shared_ptr<SpeedLimiter> limiter;
  // A cancel was recorded before the run began, and its files are its own to delete: a stop then
  // deletes what the transfer wrote, the destination included.
  bool cancel_requested = false;
  // The validators of the version the run began with (the probe's): a ranged answer that names
  // another is refused, as its bytes cannot go with those of this version. None: any is taken.
  Validators started;
};

// A GET of the run's address that its stop ends, with a receive buffer fitted to the speed limit:
// from byte `from` to byte `to` (inclusive; the end of the file when none), or the whole body when
// `from` is none. The caller adds on_head and on_chunk.
inline HttpRequest transfer_request(const TransferContext& ctx, std::optional<std::uint64_t> from,
                                    std::optional<std::uint64_t> to = std::nullopt) {
  HttpRequest req;
  req.url = ctx.url;
  if (from) req.range = std::to_string(*from) + "-" + (to ? std::to_string(*to) : std::string());
  req.stop = ctx.stop;
  req.buffer_size = buffer_size_for_rate(ctx.limiter->rate());
  return req;
}

// The run's HTTP(S) transfer: the one-byte probe through the first client, then the transfer its
// answer calls for. A client made for the run (HttpClient::keeping_connections: the job makes them)
// hands the connections its requests leave open on to its next ones (the probe's to the first
// stream), never to another client's.
// Every later ranged answer is held against the probe's validators: one of another version ends the
// run in TransferOutcome::FileChanged.
TransferOutcome download_http(const std::vector<ClientPair>& clients, const TransferContext& ctx,
                              std::uint64_t segments, std::uint64_t connections);

TransferOutcome download_single_stream(const ClientPair& pair, const TransferContext& ctx, bool ranges_ok);

// Fetches the whole file again as one stream from its first byte, for a server that does not
// honour ranges (any more): the download's part files (up to `parts` of them) go, and so do their
// bytes in the counters, which start from 0 with the stream. Sets `range_fallback`.
TransferOutcome restart_as_one_stream(const ClientPair& pair, const TransferContext& ctx, std::uint64_t parts);

TransferOutcome download_multipart(const std::vector<ClientPair>& clients, const TransferContext& ctx,
                                   std::uint64_t total, std::uint64_t parts, std::uint64_t connections);

}  // namespace quilvo
