#include "downloader/http_transfer.h"

namespace quilvo {

// Until segments run in parallel, a large file goes as one resumable stream.
TransferOutcome download_multipart(const std::vector<ClientPair>& clients, const TransferContext& ctx, std::uint64_t,
                                   std::uint64_t, std::uint64_t) {
  return download_single_stream(clients.front(), ctx, true);
}

}  // namespace quilvo
