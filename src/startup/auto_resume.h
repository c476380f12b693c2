#pragma once
// The auto-resume, the start-up's one decision to start runs: once the restore has registered the
// saved downloads, the paused ones are started again when the settings ask for it, a few at a time.
// start_application runs it on the restore's background job, right after the restore.
#include <chrono>
#include <stop_token>

#include "downloader/download_manager.h"

namespace quilvo {

inline constexpr std::chrono::milliseconds kAutoResumePoll{500};

// When the settings ask for it, starts the paused downloads again (an imported one never: only the
// user starts those), oldest first: publishes their file names as the auto-resume notice (once,
// before the first resume), then resumes all of them at once when max_auto_resume is 0, else keeps
// at most max_auto_resume of them unfinished (queued, running or paused) at a time, looking again
// every `poll`. A failed resume writes
// "[auto-resume] {id}: {text}" on standard error and counts as finished. Returns when every
// candidate has been started and has finished, or as soon as `stop` is requested.
void auto_resume(DownloadManager& manager, std::stop_token stop, std::chrono::milliseconds poll = kAutoResumePoll);

}  // namespace quilvo
