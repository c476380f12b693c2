#pragma once
// The program's start-up without a window: folders, settings, history, the manager and the two
// background jobs that bring saved downloads back. The window and a headless host both start here.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "downloader/download_manager.h"
#include "persistence/history_list.h"
#include "startup/auto_resume.h"

namespace quilvo {

class FilePersistence;
struct StartupRegistration;

// How long an exit waits at most for runs that have come to their end to finish their closing steps:
// a digest is all that may take long there, and a download whose digest is not taken by then comes
// back paused.
inline constexpr std::chrono::milliseconds kExitClosingWait{5000};

// The home folder from the value of HOME: taken verbatim (the empty text is the empty path); "."
// when the variable is unset (null) or not UTF-8.
std::filesystem::path home_folder(const char* home_variable);
// The data folder (records, "history.json", "settings.json") and the default destination folder.
std::filesystem::path data_folder(const std::filesystem::path& home);
std::filesystem::path download_folder(const std::filesystem::path& home);

// Judges the data folder for `user` (the process's effective user) before anything there is read or
// written; the folder is looked at with links followed. One that another user owns fails with a text
// naming it: whatever records it holds may be someone else's, and the program does not start on it.
// One of the user's that the group or others may write is set back to mode 0700, and one line on
// standard error says so. A missing folder passes (the program makes it 0700), as does anything that
// cannot be opened as a folder (the saves there fail and say so). Never throws.
Result<Unit> claim_data_folder(const std::filesystem::path& data_dir, uid_t user) noexcept;

struct StartupOptions {
  // None: home_folder(getenv("HOME")).
  std::optional<std::filesystem::path> home;
  std::shared_ptr<EventSink> events;  // none: events go nowhere
  TlsTrust trust;
  std::chrono::milliseconds stall_timeout = kDefaultStallTimeout;
  // How often the auto-resume looks for a free slot; tests shorten it.
  std::chrono::milliseconds auto_resume_poll = kAutoResumePoll;
  // How long the exit save waits at most for runs in their closing steps; tests shorten it.
  std::chrono::milliseconds closing_wait = kExitClosingWait;
};

// The running program without its window. Built only by start_application.
class Application {
 public:
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  // Stops the background jobs, then every run (as a pause, so their records say "paused"), and
  // waits for all their threads. A window host never gets here: it ends the process after the
  // exit save, with the transfers still running.
  ~Application();

  DownloadManager& manager() noexcept { return *manager_; }
  // The history of the program, for the history commands.
  HistoryList& history() noexcept;

  // The exit save (save_all_blocking): every unfinished download written "paused" to both its
  // files, nothing stopped. A run that has come to its end is first let finish its closing steps
  // (wait_closing_runs, at most StartupOptions::closing_wait in all), and the save is made again
  // while one came to its end during it, since the program ends right after without waiting for
  // runs. Blocks until every download has been handled; call it from the thread that ends the
  // program (the UI thread), on every exit event.
  void save_all_blocking() noexcept;

  // Waits until the restore and the import have each registered what they found (or found there
  // was nothing to register); true when both have, false at the deadline. The auto-resume may still
  // be running afterwards.
  bool wait_registered(std::chrono::milliseconds timeout) const;

 private:
  friend std::unique_ptr<Application> start_application(StartupOptions options);
  Application() = default;

  std::shared_ptr<FilePersistence> persistence_;
  std::shared_ptr<StartupRegistration> registration_;
  std::chrono::milliseconds closing_wait_{};
  // Declared last: destroyed first, so its jobs end before what they use.
  std::unique_ptr<DownloadManager> manager_;
};

// Starts the program: the home folder (options, else HOME), its data folder and Downloads folder
// (neither created here: the data folder comes with its first file, mode 0700; the Downloads folder
// with the first download); the temporary files interrupted writes of the data folder's records left
// there deleted (only those names; the Downloads folder's are deleted by the walk of its sidecar
// records, find_completed_sidecars); "settings.json" by the strict rules, else the built-in settings; the
// global limiter at the settings' rate; the history (load_history, which rebuilds and writes
// "history.json" when it is missing or refused); the manager with the file-backed persistence; and
// two background jobs: the restore followed by the auto-resume, and the import of completed
// sidecars (both take the records a rebuild has read rather than reading them again). Returns without waiting for the
// jobs. Blocks on the settings and history reads (and a rebuild). Never fails: a job that cannot be started leaves its
// downloads on disk for the next start.
std::unique_ptr<Application> start_application(StartupOptions options = {});

}  // namespace quilvo
