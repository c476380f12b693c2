/*
 * Turns GLib main-loop callbacks into a small state machine for each connection. The listener's
 * callback drains pending connections and gives each admitted one a heap record with a read watch
 * and a timer. Whichever of the two finishes the record first goes through drop, which cancels the
 * other source and frees the record. The list has no lock because these callbacks run on the one
 * loop.
 */
#include "window_backend/show_requests.h"

#include <glib-unix.h>
#include <glib.h>

#include <list>
#include <memory>

#include "shell/callback_guard.h"
#include "startup/instance_socket.h"

namespace quilvo {
namespace {

constexpr guint kAskerSeconds = 5;
constexpr std::size_t kMaxAskers = 4;

class ShowRequests {
 public:
  ShowRequests(Fd listener, std::function<bool(const std::string&)> present)
      : listener_(std::move(listener)), present_(std::move(present)) {
    g_unix_fd_add(listener_.get(), G_IO_IN, &ShowRequests::on_listener, this);
  }

 private:
  struct Asker {
    ShowRequests* owner = nullptr;
    Fd connection;
    ShowRequest request;
    guint watch = 0;
    guint timeout = 0;
  };

  static gboolean on_listener(gint, GIOCondition, gpointer data) {
    shell::guard_callback("accepting a later start", [&] { static_cast<ShowRequests*>(data)->accept_all(); });
    return G_SOURCE_CONTINUE;
  }

  void accept_all() {
    for (;;) {
      AcceptedAsker asker = accept_asker(listener_);
      if (asker.outcome == AcceptOutcome::NonePending) return;
      // Past the cap the loop still accepts: with four askers held, a fifth connection is taken
      // and closed as this iteration's local ends, so it does not stay pending and wake the
      // listener again.
      if (asker.outcome == AcceptOutcome::Refused || askers_.size() >= kMaxAskers) continue;
      // GLib keeps the raw Asker pointer as callback data, so the record needs an address that
      // stays put until both sources are gone.
      auto& added = askers_.emplace_back(std::make_unique<Asker>());
      added->owner = this;
      added->connection = std::move(asker.connection);
      added->watch = g_unix_fd_add(added->connection.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                   &ShowRequests::on_asker, added.get());
      added->timeout = g_timeout_add_seconds(kAskerSeconds, &ShowRequests::on_asker_late, added.get());
    }
  }

  static gboolean on_asker(gint, GIOCondition, gpointer data) {
    auto* asker = static_cast<Asker*>(data);
    // If read throws, this stays true: the watch survives and the timer still bounds the asker's
    // life.
    bool keep = true;
    shell::guard_callback("reading a later start", [&] { keep = asker->owner->read(*asker); });
    return keep ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }

  static gboolean on_asker_late(gpointer data) {
    auto* asker = static_cast<Asker*>(data);
    asker->timeout = 0;  // this source ends by returning G_SOURCE_REMOVE
    shell::guard_callback("dropping a silent later start", [&] { asker->owner->drop(asker); });
    return G_SOURCE_REMOVE;
  }

  // False once the asker is done with (its watch then ends by returning G_SOURCE_REMOVE).
  bool read(Asker& asker) {
    switch (asker.request.read_from(asker.connection)) {
      case ShowRequest::Progress::NeedMore: return true;
      case ShowRequest::Progress::Complete:
        if (present_(asker.request.startup_token())) answer_shown(asker.connection);
        break;
      case ShowRequest::Progress::Broken: break;
    }
    // Zeroed first so drop leaves the running watch to end by its return value; after drop the
    // reference dangles.
    asker.watch = 0;
    drop(&asker);
    return false;
  }

  void drop(Asker* asker) {
    // Sources go before the record, or a later callback would get a freed pointer; zero means
    // already ending.
    if (asker->watch != 0) g_source_remove(asker->watch);
    if (asker->timeout != 0) g_source_remove(asker->timeout);
    askers_.remove_if([&](const std::unique_ptr<Asker>& a) { return a.get() == asker; });
  }

  Fd listener_;
  std::function<bool(const std::string&)> present_;
  std::list<std::unique_ptr<Asker>> askers_;
};

}  // namespace

void serve_show_requests(Fd listener, std::function<bool(const std::string&)> present) {
  // Never destroyed: it serves until the process ends, which happens inside the main loop.
  new ShowRequests(std::move(listener), std::move(present));
}

}  // namespace quilvo
