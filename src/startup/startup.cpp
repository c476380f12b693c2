#include "startup/startup.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "downloader/file_naming.h"
#include "persistence/file_persistence.h"
#include "persistence/json_file.h"
#include "persistence/restore.h"
#include "persistence/settings_file.h"
#include "startup/auto_resume.h"

namespace quilvo {

namespace fs = std::filesystem;

// Counts the registering steps of the two start-up jobs still to come.
struct StartupRegistration {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  int pending = 2;  // guarded by mu

  void done() {
    {
      std::lock_guard lk(mu);
      --pending;
    }
    cv.notify_all();
  }
};

namespace {

// Ends one job's registering step however the step ends, a throw included.
class RegisteredOnExit {
 public:
  explicit RegisteredOnExit(std::shared_ptr<StartupRegistration> r) : r_(std::move(r)) {}
  RegisteredOnExit(const RegisteredOnExit&) = delete;
  RegisteredOnExit& operator=(const RegisteredOnExit&) = delete;
  ~RegisteredOnExit() { finish(); }
  void finish() {
    if (r_) std::exchange(r_, nullptr)->done();
  }

 private:
  std::shared_ptr<StartupRegistration> r_;
};

// Deletes the temporary files that interrupted writes of the data folder's own records left there:
// only the names those writes give ("settings.json.tmp", "history.json.tmp" and "<id>.json.tmp" for
// an id of the program's form), only regular files; anything else in the folder stays. Runs before
// anything of this start writes there.
void remove_leftover_record_temporaries(const fs::path& data_dir) {
  try {
    std::error_code ec;
    for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename();
      if (!name.ends_with(".json.tmp")) continue;
      const std::string target = name.substr(0, name.size() - 4);  // temporary_path_for gives the name for it
      const std::string_view id = std::string_view(target).substr(0, target.size() - 5);
      if (target == kSettingsFileName || target == kHistoryFileName || is_uuid_v4(id))
        remove_leftover_temporary(it->path());
    }
  } catch (...) {
    // Out of memory while listing: what is left stays for the next start.
  }
}

}  // namespace

fs::path home_folder(const char* home_variable) {
  if (home_variable == nullptr || !is_valid_utf8(home_variable)) return ".";
  return fs::path(home_variable);
}

fs::path data_folder(const fs::path& home) { return home / ".quilvo-downloads"; }
fs::path download_folder(const fs::path& home) { return home / "Downloads"; }

Result<Unit> claim_data_folder(const fs::path& data_dir, uid_t user) noexcept {
  try {
    const Fd folder = open_fd(data_dir, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    struct stat st {};
    if (!folder.valid() || ::fstat(folder.get(), &st) != 0) return Unit{};
    if (st.st_uid != user) {
      return Error{"la carpeta de datos " + data_dir.string() + " pertenece a otro usuario (uid " +
                   std::to_string(st.st_uid) + "); el programa no se abre sobre ella"};
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      // Others could have put records there; from now on nobody else can, and the reader skips
      // every record file that is not the user's own (read_record_file).
      const bool tightened = ::fchmod(folder.get(), 0700) == 0;
      std::fprintf(stderr, "Quilvo Download Manager: la carpeta de datos %s tenía el modo %04o; %s\n", data_dir.c_str(),
                   static_cast<unsigned>(st.st_mode & 07777),
                   tightened ? "se dejó en 0700" : ("no se pudo dejar en 0700: " + errno_text(errno)).c_str());
    }
    return Unit{};
  } catch (...) {
    return Unit{};
  }
}

Application::~Application() { manager_.reset(); }

HistoryList& Application::history() noexcept { return persistence_->history(); }

void Application::save_all_blocking() noexcept {
  try {
    const auto deadline = std::chrono::steady_clock::now() + closing_wait_;
    wait_closing_runs(*manager_, deadline);
    quilvo::save_all_blocking(*manager_, persistence_->history());
    // A run that came to its end during the save writes its own files after it: let it, and save
    // again, so the records and the history the program leaves are its last ones.
    while (std::chrono::steady_clock::now() < deadline && wait_closing_runs(*manager_, deadline))
      quilvo::save_all_blocking(*manager_, persistence_->history());
  } catch (...) {
    quilvo::save_all_blocking(*manager_, persistence_->history());
  }
}

bool Application::wait_registered(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(registration_->mu);
  return registration_->cv.wait_for(lk, timeout, [&] { return registration_->pending == 0; });
}

std::unique_ptr<Application> start_application(StartupOptions options) {
  const fs::path home = options.home ? *options.home : home_folder(std::getenv("HOME"));
  std::unique_ptr<Application> app(new Application());
  app->closing_wait_ = options.closing_wait;
  ManagerOptions m;
  m.home_dir = home;
  m.download_dir = download_folder(home);
  m.data_dir = data_folder(home);
  remove_leftover_record_temporaries(m.data_dir);
  m.settings = load_settings(m.data_dir);
  RecordsFound found;
  app->persistence_ = std::make_shared<FilePersistence>(m.data_dir, load_history(m.data_dir, m.download_dir, &found));
  m.persistence = app->persistence_;
  if (options.events) m.events = std::move(options.events);
  m.trust = std::move(options.trust);
  m.stall_timeout = options.stall_timeout;
  app->manager_ = std::make_unique<DownloadManager>(std::move(m));
  app->registration_ = std::make_shared<StartupRegistration>();

  DownloadManager& manager = *app->manager_;
  HistoryList& history = app->history();
  auto restore = [&manager, &history, registration = app->registration_, poll = options.auto_resume_poll,
                  records = std::move(found.task_states)](std::stop_token stop) mutable {
    RegisteredOnExit registered(registration);
    restore_saved_downloads(manager, std::move(records), &history);
    registered.finish();
    auto_resume(manager, stop, poll);
  };
  auto import = [&manager, &history, registration = app->registration_,
                 records = std::move(found.completed_sidecars)](std::stop_token) mutable {
    RegisteredOnExit registered(registration);
    import_completed_sidecars(manager, std::move(records), &history);
  };
  // A job that gets no thread has registered nothing, and will not.
  if (!manager.start_background_job(std::move(restore)).ok()) app->registration_->done();
  if (!manager.start_background_job(std::move(import)).ok()) app->registration_->done();
  return app;
}

}  // namespace quilvo
