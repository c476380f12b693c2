#include "downloader/net_interfaces.h"

namespace quilvo {

// Filled in with the real listing together with interface-bound downloads.
std::vector<NetInterface> list_system_interfaces() { return {}; }

}  // namespace quilvo
