#pragma once
// The address a request is made with, as opposed to the address the user typed.
#include <cstddef>
#include <string>
#include <string_view>

#include "downloader/result.h"

namespace quilvo {

// The address as a browser's address bar would send it: tabs and line breaks are dropped; in the
// user name and password, the path and the query, control bytes, the space, bytes of non-ASCII text
// and the characters a browser escapes there are percent-encoded; an escape already written (%XX)
// is kept as it is, while a "%" that starts no escape becomes "%25"; the fragment is left out (no
// request carries it). The scheme and host are kept as typed. Pure; never throws.
// Fails with kNulInAddressText when the address holds a NUL byte: the C string handed to libcurl
// would end there and the request would go to another address.
Result<std::string> request_url(std::string_view address);
inline constexpr std::string_view kNulInAddressText = "NUL in the address";
// No address is usefully longer than this (servers refuse request lines far shorter): a longer one
// is not added, and a saved record holding one is not read.
inline constexpr std::size_t kMaxAddressBytes = std::size_t{64} << 10;
// The host of an address as typed, with its port: after "scheme://" and any "user:password@", up to
// the path, query or fragment; empty without a scheme. Pure; a view into `address`.
std::string_view typed_host(std::string_view address);

}  // namespace quilvo
