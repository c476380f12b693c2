#pragma once
// The running window's side of a later start (startup/instance_socket.h): every request that arrives on
// the listening socket is read on the GTK main loop without blocking, the window is presented with
// the request's startup token, and the asker is answered.
#include <functional>
#include <string>

#include "downloader/file_ops.h"

namespace quilvo {

// Watches `listener` on the default main context from now until the process ends. `present` runs on
// the main thread once per complete request, with its token ("" when none), and says whether a
// window was presented; only then is the asker answered (a closing window has nothing to show, and
// the later start then says the program is open). An asker that sends no
// whole request within 5 s is dropped; at most 4 are read at once (more are closed unread), so a
// stray client can neither block the window nor pile up descriptors. Main thread.
void serve_show_requests(Fd listener, std::function<bool(const std::string& startup_token)> present);

}  // namespace quilvo
