#include "downloader/ftp_transfer.h"

#include "downloader/http_client.h"

namespace quilvo {

TransferOutcome download_ftp(const std::string&, const std::filesystem::path&, std::stop_token, TransferProgress&,
                             SpeedLimiter&, const TlsTrust&) {
  return TransferOutcome::failed("FTP todavía no está disponible");
}

}  // namespace quilvo
