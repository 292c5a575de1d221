// The command table and the frame every command runs in: arguments first
// (before any connection), then the body, then exactly one answer.

#include "qorvane/gui/commands.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>

#include "client/client.hpp"
#include "commands/args.hpp"
#include "qorvane/common/log.hpp"
#include "qorvane/platform/autostart.hpp"
#include "qorvane/sdk/app_error.hpp"

namespace qorvane::gui {

namespace asio = boost::asio;
using sdk::AppError;
using sdk::ErrorCode;

// Holds the pool that every task command's coroutine is spawned onto; it is owned through runtime_
// and stopped in the destructor.
struct CommandLayer::Runtime {
  explicit Runtime(std::size_t threads) : pool(threads) {}
  asio::thread_pool pool;
};

namespace {

constexpr std::string_view kLog = "client_gui::commands";

// The launch arguments of the start-on-sign-in entry: a hidden start.
const std::vector<std::string> kAutostartArguments{"--minimized"};

// One command's answer: `ok` picks the envelope, and `json` is already JSON text, either a value
// or an error.
struct Answer {
  bool ok = false;
  std::string json;
};

Answer failure(const AppError& error) { return {false, sdk::to_json_text(error)}; }
// Argument errors are plain text and become a JSON string, unlike daemon errors, which use the
// AppError's own JSON form.
Answer argument_failure(const std::string& text) { return {false, argument_error_json(text)}; }

template <class T>
Answer answer_of(const common::Result<T, AppError>& result) {
  if (!result.ok()) return failure(result.error());
  if constexpr (std::is_void_v<T>) {
    // A void success is answered with JSON null, so the page's promise resolves to null.
    return {true, "null"};
  } else {
    return {true, to_json_text(result.value())};
  }
}

template <class T>
asio::awaitable<Answer> answer_when_done(client::Outcome<T> body) {
  auto result = co_await std::move(body);
  co_return answer_of(result);
}

// These three take no arguments and never read the payload; they are not coroutines themselves but
// return the client's awaitable, which starts only when co_spawn runs it on the pool.
asio::awaitable<Answer> run_get_overview(Payload) { return answer_when_done(client::get_overview()); }
asio::awaitable<Answer> run_disconnect(Payload) { return answer_when_done(client::disconnect()); }
asio::awaitable<Answer> run_logout(Payload) { return answer_when_done(client::logout()); }

asio::awaitable<Answer> run_list_servers(Payload payload) {
  // The reader is a temporary, so its parsed object is destroyed before the daemon is contacted;
  // only `region` is kept.
  auto region = ArgReader("list_servers", std::move(payload)).optional_string("region");
  if (!region.ok()) co_return argument_failure(region.error());
  auto body = client::list_servers(std::move(region.value()));
  co_return co_await answer_when_done(std::move(body));
}

asio::awaitable<Answer> run_connect(Payload payload) {
  // The page's key is the camelCase serverId, passed on as server_id.
  auto server_id = ArgReader("connect", std::move(payload)).optional_string("serverId");
  if (!server_id.ok()) co_return argument_failure(server_id.error());
  auto body = client::connect(std::move(server_id.value()));
  co_return co_await answer_when_done(std::move(body));
}

asio::awaitable<Answer> run_login(Payload payload) {
  // Declared outside the block so the credentials outlive the ArgReader; moving into them
  // overwrites the copies held by the Results.
  Secret username;
  Secret password;
  {
    // The argument object (the password in it) is gone before the daemon is contacted.
    ArgReader args("login", std::move(payload));
    auto name = args.required_string("username");
    // An early return leaves the block, so the reader is destroyed with the failure answer and the
    // daemon is never contacted.
    if (!name.ok()) co_return argument_failure(name.error());
    auto secret = args.required_string("password");
    if (!secret.ok()) co_return argument_failure(secret.error());
    username = std::move(name.value());
    password = std::move(secret.value());
  }
  // Both Secrets are moved into the client call, which overwrites these locals.
  auto body = client::login(std::move(username), std::move(password));
  co_return co_await answer_when_done(std::move(body));
}

asio::awaitable<Answer> run_set_kill_switch(Payload payload) {
  // Both flags are required: a missing `allowLan` fails even when `enabled` is present, and then
  // nothing is sent to the daemon.
  ArgReader args("set_kill_switch", std::move(payload));
  auto enabled = args.required_bool("enabled");
  if (!enabled.ok()) co_return argument_failure(enabled.error());
  auto allow_lan = args.required_bool("allowLan");
  if (!allow_lan.ok()) co_return argument_failure(allow_lan.error());
  auto body = client::set_kill_switch(enabled.value(), allow_lan.value());
  co_return co_await answer_when_done(std::move(body));
}

struct TaskCommand {
  std::string_view name;
  asio::awaitable<Answer> (*run)(Payload);
};

// Every name here runs as a coroutine on the pool; a name found neither here nor in the autostart
// pair is left unanswered by dispatch.
constexpr TaskCommand kTaskCommands[] = {
    {"login", run_login},
    {"logout", run_logout},
    {"connect", run_connect},
    {"disconnect", run_disconnect},
    {"get_overview", run_get_overview},
    {"list_servers", run_list_servers},
    {"set_kill_switch", run_set_kill_switch},
};

// get_autostart, and set_autostart (which reads its argument first).
Answer run_autostart(bool set, Payload payload, const AppHandle& app, const std::string& entry_name) {
  // The entry is built from the application id, the configured entry name and this program's own
  // path, with the launch arguments above.
  const platform::Autostart autostart(app.application_id, entry_name, platform::own_program_path(),
                                      kAutostartArguments);
  if (set) {
    auto enabled = ArgReader("set_autostart", std::move(payload)).required_bool("enabled");
    if (!enabled.ok()) return argument_failure(enabled.error());
    // enable and disable return an optional error text; any text counts as failure and becomes an
    // internal AppError.
    auto failed = enabled.value() ? autostart.enable() : autostart.disable();
    if (failed) return failure(AppError{ErrorCode::internal, std::move(*failed)});
  } else {
    // get_autostart takes no arguments, but its payload is still overwritten.
    wipe(payload.json);
  }
  bool in_force = false;
  std::string ignored;
  // Both commands answer with is_enabled as read after any change, so set_autostart reports the
  // resulting state, not the value it was asked for.
  if (auto failed = autostart.is_enabled(in_force, &ignored)) {
    return failure(AppError{ErrorCode::internal, std::move(*failed)});
  }
  if (!ignored.empty()) {
    // Said once: the page asks at every start and whenever settings open.
    static std::atomic<bool> warned{false};
    // exchange returns the previous value, so one caller across all threads sees false and logs at
    // warn level; later ones log at debug.
    if (!warned.exchange(true)) {
      log::warn(kLog, "{}", ignored);
    } else {
      log::debug(kLog, "{}", ignored);
    }
  }
  // The answer is the bare JSON boolean text.
  return {true, in_force ? "true" : "false"};
}

}  // namespace

CommandLayer::CommandLayer(CommandLayerOptions options)
    : options_(std::move(options)), runtime_(std::make_unique<Runtime>(std::max<std::size_t>(options_.worker_threads, 1))) {}

CommandLayer::~CommandLayer() {
  runtime_->pool.stop();
  // join blocks until the pool's threads have exited, before the pool itself is destroyed with
  // runtime_.
  runtime_->pool.join();
}

bool CommandLayer::dispatch(std::string_view name, Payload payload, const AppHandle& app, Complete complete) {
  if (name == "get_autostart" || name == "set_autostart") {
    // The autostart pair runs synchronously on the caller's thread and answers before dispatch
    // returns.
    Answer answer = run_autostart(name == "set_autostart", std::move(payload), app, options_.autostart_name);
    complete(answer.ok, std::move(answer.json));
    return true;
  }
  for (const TaskCommand& command : kTaskCommands) {
    if (command.name != name) continue;
    // The command's coroutine is created here with the moved payload and run on the pool;
    // `complete` is called later from a pool thread.
    asio::co_spawn(runtime_->pool, command.run(std::move(payload)),
                   [complete = std::move(complete)](std::exception_ptr thrown, Answer answer) {
                     // An exception escaping the command still yields exactly one answer: its
                     // what() text, or a fixed text for a non-standard exception, as an internal
                     // error.
                     if (thrown) {
                       std::string what = "unexpected failure";
                       try {
                         std::rethrow_exception(thrown);
                       } catch (const std::exception& e) {
                         what = e.what();
                       } catch (...) {
                       }
                       answer = failure(AppError{ErrorCode::internal, std::move(what)});
                     }
                     complete(answer.ok, std::move(answer.json));
                   });
    // true means the command was accepted; the answer comes later through `complete`.
    return true;
  }
  // An unknown name gets no answer here; the payload is still overwritten, and false leaves the
  // answer to the caller.
  wipe(payload.json);
  return false;
}

}  // namespace qorvane::gui
