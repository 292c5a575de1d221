#pragma once
// Invoking a command of the layer as the shell does, and waiting for its answer.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "qorvane/gui/commands.hpp"

namespace qorvane::gui::test {

inline const AppHandle kApp{"net.example.client.gui"};

// The JSON a failed command answers with.
inline std::string app_error(std::string_view code, std::string_view message) {
  return nlohmann::json{{"code", code}, {"message", message}}.dump();
}

struct Reply {
  bool handled = false;   // dispatch took the name
  bool answered = false;  // an answer came (within the limit)
  bool ok = false;
  std::string json;
  bool before_return = false;  // answered before dispatch returned
  bool on_caller_thread = false;
  int answers = 0;             // how many times complete was called
};

// The answer of one invocation, shared with the layer's completion.
class PendingReply {
 public:
  Complete completion() {
    auto self = state_;
    return [self](bool ok, std::string json) {
      std::lock_guard lock(self->mutex);
      ++self->reply.answers;
      self->reply.answered = true;
      self->reply.ok = ok;
      self->reply.json = std::move(json);
      self->reply.on_caller_thread = std::this_thread::get_id() == self->caller;
      self->done.notify_all();
    };
  }
  void returned(bool handled) {
    std::lock_guard lock(state_->mutex);
    state_->reply.handled = handled;
    state_->reply.before_return = state_->reply.answered;
  }
  // Waits for the answer, up to a generous limit.
  Reply wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(state_->mutex);
    state_->done.wait_for(lock, limit, [&] { return state_->reply.answered; });
    return state_->reply;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    Reply reply;
    std::thread::id caller = std::this_thread::get_id();
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

inline PendingReply start(CommandLayer& layer, std::string_view name, std::string json = "{}", bool raw = false,
                          const AppHandle& app = kApp) {
  PendingReply pending;
  const bool handled = layer.dispatch(name, Payload{std::move(json), raw}, app, pending.completion());
  pending.returned(handled);
  return pending;
}

// Dispatches and waits for the answer.
inline Reply invoke(CommandLayer& layer, std::string_view name, std::string json = "{}", bool raw = false,
                    const AppHandle& app = kApp) {
  return start(layer, name, std::move(json), raw, app).wait();
}

}  // namespace qorvane::gui::test
