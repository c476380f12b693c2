#pragma once
// What the web view may do beyond showing our page: nothing. Navigation stays on our origin (a
// dropped file or a link elsewhere is not opened), no new windows, no permission grants, a context
// menu with editing entries only, and a crashed web process gets the page loaded again.
#include <webkit2/webkit2.h>

namespace quilvo::shell {

void install_page_policies(WebKitWebView* view);

}  // namespace quilvo::shell
