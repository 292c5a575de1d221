#pragma once
// The desktop program's native command layer: the nine commands its web page
// invokes through the shell's command bridge, and the runtime the seven daemon
// commands run on.
//
//   command          runs     arguments (JSON keys)                answer on success
//   login            worker   username: string, password: string   {"accessExpiresAt","refreshExpiresAt"}
//   logout           worker   -                                    null
//   connect          worker   serverId: string or null (optional)  {"serverId","assignedIp","externalIp"}
//   disconnect       worker   -                                    null
//   get_overview     worker   -                                    {"daemon","connection","auth","account","killSwitch"}
//   list_servers     worker   region: string or null (optional)    [{"id","region","status","capacity","publicApiAddress"}]
//   get_autostart    inline   -                                    true / false
//   set_autostart    inline   enabled: boolean                     true / false (the state read back)
//   set_kill_switch  worker   enabled: boolean, allowLan: boolean  {"enabled","allowLan"}
//
// A failed command answers its error record {"code","message"}; arguments that
// cannot be taken answer a JSON string that names the key, the command and the
// reason (the value received is described by its JSON type only). Every daemon
// command opens a daemon connection of its own (the "client" configuration's
// `socket_path`, read again for every command), makes its calls without time
// limit or retry and releases the connection before it answers.
//
// No Asio here: the shell includes this header only.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qorvane::gui {

// What the autostart commands need from the shell.
struct AppHandle {
  std::string application_id;  // names the start-on-sign-in entry
};

// The arguments of one invocation: the JSON object as text ("{}" when none).
// `raw`: the page sent raw bytes instead, which no command that reads an
// argument accepts. The layer owns its copy and overwrites the text once it
// has read it (a command without arguments drops it unread).
struct Payload {
  std::string json;
  bool raw = false;
};

// Receives the one answer of an invocation: `ok` with the result's JSON text,
// or not `ok` with the error's JSON value (the error record, or a JSON string).
using Complete = std::function<void(bool ok, std::string json_text)>;

struct CommandLayerOptions {
  // Threads of the runtime the daemon commands run on (at least 1).
  std::size_t worker_threads = 2;
  // The start-on-sign-in entry's name in the desktop's session settings.
  std::string autostart_name = "qorvane Client GUI";
};

class CommandLayer {
 public:
  // Starts the layer's runtime (its worker threads).
  explicit CommandLayer(CommandLayerOptions options = {});
  // Stops the runtime. Commands still waiting on the daemon are abandoned
  // without an answer (the program is ending).
  ~CommandLayer();
  CommandLayer(const CommandLayer&) = delete;
  CommandLayer& operator=(const CommandLayer&) = delete;

  // false: `name` is not one of the nine commands (compared exactly); nothing
  // runs and `complete` is not called. Otherwise `complete` is called exactly
  // once: get_autostart and set_autostart answer on the calling thread before
  // dispatch returns; the seven daemon commands answer later on a worker
  // thread, any number at once, in the order they finish.
  bool dispatch(std::string_view name, Payload payload, const AppHandle& app, Complete complete);

 private:
  struct Runtime;
  CommandLayerOptions options_;
  std::unique_ptr<Runtime> runtime_;
};

}  // namespace qorvane::gui
