#pragma once
// The command bridge between the page and the program's commands, apart from
// the web view that carries its messages.
//
// The page's injected script posts {cmd, args, raw} as JSON text together with
// this process's token; the answer is one envelope text,
// {"ok":true,"value":<json>} or {"ok":false,"error":<object or string>}.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "permissions.hpp"

namespace qorvane::gui {

// Arguments of one invocation: JSON text ("{}" when none); `raw` when the page sent bytes.
struct BridgePayload {
  std::string json = "{}";
  bool raw = false;
};

// Settles one invocation: ok with the result's JSON text, or failed with the
// error's JSON text (an object, or a string for the bridge's own refusals).
using Complete = std::function<void(bool ok, std::string json_text)>;

// The program's commands, by name.
class CommandDispatcher {
 public:
  virtual ~CommandDispatcher() = default;
  // False when `name` is not a command (the invocation is then answered
  // "Command {name} not found"); else `complete` is called exactly once, inline
  // or later on another thread.
  virtual bool dispatch(std::string_view name, BridgePayload payload, Complete complete) = 0;
};

// The dispatcher linked when the command layer is not part of the build: it knows no command.
class NoCommands final : public CommandDispatcher {
 public:
  bool dispatch(std::string_view, BridgePayload, Complete) override { return false; }
};

// A message larger than this is refused unread.
inline constexpr std::size_t kMaxMessageBytes = 1 << 20;
// Arguments nested deeper than this (the argument object itself is level 1)
// are refused before the message is parsed: no command reads more than two
// levels, and reading, copying and wiping a value walk it recursively.
inline constexpr std::size_t kMaxArgumentDepth = 8;

// Whether the arrays and objects of the JSON text `text` nest deeper than
// `limit` levels; counted in one pass without recursion, strings skipped.
// Text that is not JSON is judged by its brackets alone.
bool json_nesting_exceeds(std::string_view text, std::size_t limit) noexcept;

class Bridge {
 public:
  // Receives the envelope text of one invocation, exactly once, on whatever
  // thread the command answered on.
  using Reply = std::function<void(std::string envelope)>;

  Bridge(CommandDispatcher& dispatcher, std::string token, Caller caller);

  // Handles one message. Only a message carrying this process's token runs a
  // command. The message text (and everything parsed from it) is wiped once
  // the command has its own copy of the arguments.
  void handle(std::string_view token, std::string& message, Reply reply);

  const std::string& token() const noexcept { return token_; }

 private:
  CommandDispatcher& dispatcher_;
  std::string token_;
  Caller caller_;
};

// A fresh random token (64 hexadecimal digits).
std::string make_bridge_token();

// The script injected into the page at document start: defines
// window.__qorvane.invoke(name, args = {}, options), posting to the script
// message handler `handler_name` with `token`.
std::string bridge_script(std::string_view handler_name, std::string_view token);

std::string ok_envelope(std::string_view value_json);
std::string error_envelope(std::string_view error_json);
// `text` as a JSON string.
std::string json_string(std::string_view text);

// Overwrites the bytes of `text`, then empties it.
void wipe(std::string& text) noexcept;

}  // namespace qorvane::gui
