#pragma once
#include <vector>

#include "downloader/records.h"

namespace quilvo {

// The machine's network interfaces, ordered by name; empty when the listing fails.
std::vector<NetInterface> list_system_interfaces();

}  // namespace quilvo
