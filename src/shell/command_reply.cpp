/*
 * Copies of a CommandReply share one State, which hands the first resolve or reject to `deliver`,
 * on the thread that made it, and ignores later ones.
 */
#include <atomic>

#include "shell/shell_backend.h"

namespace quilvo::shell {

struct CommandReply::State {
  std::string command;
  Deliver deliver;
  std::atomic<bool> answered{false};

  void answer(bool ok, std::string text) {
    // The exchange tests and sets in one step, so of two threads answering at once only one
    // delivers.
    if (answered.exchange(true)) return;
    deliver(ok, std::move(text));
  }

  // Runs when the last copy goes, so a forgotten call still gets a rejection.
  ~State() {
    if (!answered.load()) answer(false, "Command " + command + " was dropped without an answer");
  }
};

CommandReply::CommandReply(std::string command, Deliver deliver) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->deliver = std::move(deliver);
}

const std::string& CommandReply::command() const { return state_->command; }
void CommandReply::resolve(std::string json) const { state_->answer(true, std::move(json)); }
void CommandReply::reject(std::string text) const { state_->answer(false, std::move(text)); }
bool CommandReply::answered() const { return state_->answered.load(); }

}  // namespace quilvo::shell
