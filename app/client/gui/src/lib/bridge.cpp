/*
 * Receives messages from the page's injected script, checks them and hands accepted invocations to
 * the command dispatcher; every message gets one JSON envelope back. handle checks, in a fixed
 * order, the token, the size, the nesting depth, the shape, the caller's permission and the
 * shell-plugin prefix, and only then takes out the payload. Its Wiped guard overwrites the message
 * and the parsed tree on every return. make_bridge_token makes the token, and bridge_script embeds
 * it with the handler name; the script's invoke posts {token, text} and unpacks the envelopes
 * built by ok_envelope and error_envelope.
 */
#include "bridge.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <string.h>

#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qorvane::gui {

namespace {

// Recurses through arrays and objects and overwrites every string value; object keys and numbers
// stay as they are.
void wipe_json(nlohmann::json& value) noexcept {
  if (value.is_string()) {
    wipe(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& child : value) wipe_json(child);
  }
}

bool same_token(std::string_view a, std::string_view b) {
  // Lengths are compared first; tokens of equal length are compared with CRYPTO_memcmp, whose
  // running time does not depend on where the bytes differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Bridge::Bridge(CommandDispatcher& dispatcher, std::string token, Caller caller)
    : dispatcher_(dispatcher), token_(std::move(token)), caller_(caller) {}

void Bridge::handle(std::string_view token, std::string& message, Reply reply) {
  // The guard's destructor runs on every return below, the early refusals included, so the message
  // and any parsed copy are overwritten in all cases.
  struct Wiped {
    std::string& text;
    nlohmann::json parsed;
    ~Wiped() {
      wipe(text);
      wipe_json(parsed);
    }
  } scope{message, {}};

  if (!same_token(token, token_)) {
    reply(error_envelope(json_string("Bridge refused the message: it does not carry this window's token")));
    return;
  }
  // The size is checked before any parsing, so oversized text is never parsed.
  if (message.size() > kMaxMessageBytes) {
    reply(error_envelope(json_string("Bridge refused the message: it is larger than 1 MiB")));
    return;
  }
  // The invocation object is one level above its arguments.
  if (json_nesting_exceeds(message, kMaxArgumentDepth + 1)) {
    reply(error_envelope(json_string(
        fmt::format("Bridge refused the message: its arguments are nested more than {} levels deep", kMaxArgumentDepth))));
    return;
  }
  auto& parsed = scope.parsed;
  // Parsing without exceptions gives a discarded value for bad text, which fails the object check
  // below.
  parsed = nlohmann::json::parse(message, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
    reply(error_envelope(json_string("Bridge refused the message: it is not an invocation")));
    return;
  }
  const std::string name = parsed["cmd"].get<std::string>();
  // check_invocation gives a refusal text for a command this caller may not use, and the
  // dispatcher is then never reached.
  if (auto refusal = check_invocation(name, caller_)) {
    reply(error_envelope(json_string(*refusal)));
    return;
  }
  // Built once and used both for the plugin prefix and for a name the dispatcher does not know.
  const std::string not_found = error_envelope(json_string(fmt::format("Command {} not found", name)));
  // The shell's own operations that the permission set lets through have no
  // implementation in this program.
  if (name.starts_with(kPluginPrefix)) {
    reply(not_found);
    return;
  }

  BridgePayload payload;
  const auto raw = parsed.find("raw");
  // Only a literal true counts; a missing or non-boolean raw member gives false.
  payload.raw = raw != parsed.end() && raw->is_boolean() && raw->get<bool>();
  const auto args = parsed.find("args");
  if (!payload.raw && args != parsed.end()) {
    // Only the args member is serialized again; with no args, or a raw payload, the payload text
    // stays empty. Invalid UTF-8 is replaced rather than raising an exception.
    payload.json = args->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  // Overwritten now rather than only at scope exit, so only payload.json still holds the arguments
  // while the command runs.
  wipe_json(parsed);
  wipe(message);

  // `reply` is copied into the lambda because the answer may come after handle has returned; an
  // empty answer becomes null so the envelope stays valid JSON.
  auto complete = [reply](bool ok, std::string json_text) {
    if (json_text.empty()) json_text = "null";
    reply(ok ? ok_envelope(json_text) : error_envelope(json_text));
  };
  // false means no command of that name, and it is answered here with the not-found envelope.
  if (!dispatcher_.dispatch(name, std::move(payload), std::move(complete))) reply(not_found);
}

// Counts brackets outside strings, with escapes honoured, so deeply nested text is refused before
// the recursive parser sees it. With limit 2, {"a":[{}]} reaches depth 3 and exceeds the limit.
bool json_nesting_exceeds(std::string_view text, std::size_t limit) noexcept {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        // Unmatched closing brackets never take the depth below zero.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

std::string make_bridge_token() {
  unsigned char bytes[32];
  // Failing to get random bytes throws instead of returning a token.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for the bridge token");
  std::string out;
  // 32 bytes become 64 lowercase hex characters.
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Both values are inserted as JSON string literals, which also serve as JavaScript string
// literals; the doubled braces are fmt's escapes for literal braces in the script.
std::string bridge_script(std::string_view handler_name, std::string_view token) {
  // The token and the handler are captured before any page script runs; the
  // page reads neither. Undefined members drop out of the JSON text, and
  // bytes travel as the raw flag (no command reads them).
  return fmt::format(R"js((() => {{
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[{0}];
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const token = {1};
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const invoke = (cmd, args = {{}}, options) => {{
    const raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    let text;
    try {{
      text = stringify({{ cmd, args: raw ? undefined : args, raw }});
    }} catch (e) {{
      return Promise.reject(String(e));
    }}
    return post({{ token, text }}).then((answer) => {{
      const envelope = parse(answer);
      if (envelope.ok) return envelope.value;
      throw envelope.error;
    }});
  }};
  Object.defineProperty(window, "__qorvane", {{
    value: Object.freeze({{ invoke }}),
    writable: false,
    configurable: false,
  }});
}})();
)js",
                     json_string(handler_name), json_string(token));
}

std::string ok_envelope(std::string_view value_json) {
  // value_json is inserted verbatim, so it must already be valid JSON text.
  return fmt::format(R"({{"ok":true,"value":{}}})", value_json);
}

std::string error_envelope(std::string_view error_json) {
  return fmt::format(R"({{"ok":false,"error":{}}})", error_json);
}

std::string json_string(std::string_view text) {
  // A quoted, escaped JSON string, with invalid UTF-8 replaced instead of raising an exception.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void wipe(std::string& text) noexcept {
  // OPENSSL_cleanse overwrites the bytes in a way the compiler does not remove, and clear then
  // empties the string.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

}  // namespace qorvane::gui
