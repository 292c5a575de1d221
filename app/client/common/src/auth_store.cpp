/*
 * Stores the signed-in username and tokens as one JSON file. json_record parses it strictly and
 * writes exact text, replace_file_atomically writes it with system-and-administrators access, and
 * remove_file deletes it. Saves and removals take turns through the PathSequence that for_path
 * returns for this path, either via start_in_line on the pool or by blocking in the _sync methods;
 * loads take no turn. The asynchronous methods need the constructor that takes a pool.
 */
#include "qorvane/client_common/auth_store.hpp"

#include <fmt/format.h>

#include <cassert>

#include "json_record.hpp"
#include "qorvane/common/blocking.hpp"
#include "qorvane/client_common/atomic_file.hpp"
#include "store_support.hpp"

namespace qorvane::client_common {

namespace {

namespace jr = json_record;
using store_support::system_error;

constexpr store_support::Messages kMessages{
    "Failed to read token file",
    "Failed to parse token file",
    "Failed to write token file",
    "Failed to replace token file",
};

// Each of the four fields must exist with its exact type; the first failure, checked in
// declaration order, is returned.
common::Result<StoredTokens> stored_tokens_from(const nlohmann::json& v) {
  if (auto s = jr::expect_record(v, "StoredTokens"); !s) return std::move(s).error();
  StoredTokens t;
  auto access = jr::string_field(v, "access_token");
  if (!access) return std::move(access).error();
  auto refresh = jr::string_field(v, "refresh_token");
  if (!refresh) return std::move(refresh).error();
  auto access_exp = jr::int64_field(v, "access_expires_at");
  if (!access_exp) return std::move(access_exp).error();
  auto refresh_exp = jr::int64_field(v, "refresh_expires_at");
  if (!refresh_exp) return std::move(refresh_exp).error();
  t.access_token = std::move(access).value();
  t.refresh_token = std::move(refresh).value();
  t.access_expires_at = *access_exp;
  t.refresh_expires_at = *refresh_exp;
  return t;
}

// A missing file gives an empty optional, because read_utf8_file maps ENOENT to no value; text
// that is not UTF-8 fails as a read error, and a bad document fails as a parse error.
common::Result<std::optional<AuthState>> load_now(const std::filesystem::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return system_error(text.error()).context(kMessages.read);
  if (!text->has_value()) return std::optional<AuthState>();
  auto state = auth_state_from_json(**text);
  if (!state) return std::move(state).error().context(kMessages.parse);
  return std::optional<AuthState>(std::move(state).value());
}

common::Status save_now(const std::filesystem::path& path, const AuthState& state) {
  if (auto f = replace_file_atomically(path, to_json(state), platform::FileAccess::SystemAndAdministrators)) {
    return store_support::write_failure(*f, kMessages);
  }
  return {};
}

// Removing a file that is already gone succeeds, since remove_file ignores ENOENT.
common::Status remove_now(const std::filesystem::path& path) {
  if (auto ec = remove_file(path)) return system_error(ec).context("Failed to remove token file");
  return {};
}


}  // namespace

StoredTokens StoredTokens::from_auth_tokens(const auth::v1::AuthTokens& tokens) {
  return StoredTokens{tokens.access_token, tokens.refresh_token, tokens.access_expires_at,
                      tokens.refresh_expires_at};
}

auth::v1::AuthTokens StoredTokens::to_auth_tokens() const {
  auth::v1::AuthTokens out;
  out.access_token = access_token;
  out.refresh_token = refresh_token;
  out.access_expires_at = access_expires_at;
  out.refresh_expires_at = refresh_expires_at;
  return out;
}

// Written by hand so key order and layout are fixed; the doubled braces in the format string are
// literal and close the tokens object and the root. append_string makes any username or token
// bytes read back.
std::string to_json(const AuthState& state) {
  std::string out = "{\n  \"username\": ";
  jr::append_string(out, state.username);
  out += ",\n  \"tokens\": {\n    \"access_token\": ";
  jr::append_string(out, state.tokens.access_token);
  out += ",\n    \"refresh_token\": ";
  jr::append_string(out, state.tokens.refresh_token);
  out += fmt::format(",\n    \"access_expires_at\": {},\n    \"refresh_expires_at\": {}\n  }}\n}}",
                     state.tokens.access_expires_at, state.tokens.refresh_expires_at);
  return out;
}

// Duplicate keys are refused only in the root and under "tokens"; fields not named here are
// ignored.
common::Result<AuthState> auth_state_from_json(std::string_view text) {
  auto doc = jr::parse(text, {"tokens"});
  if (!doc) return std::move(doc).error();
  if (auto s = jr::expect_record(*doc, "AuthState"); !s) return std::move(s).error();
  auto username = jr::string_field(*doc, "username");
  if (!username) return std::move(username).error();
  auto it = doc->find("tokens");
  if (it == doc->end()) return common::Error("missing field `tokens`");
  auto tokens = stored_tokens_from(*it);
  if (!tokens) return std::move(tokens).error();
  return AuthState{std::move(username).value(), std::move(tokens).value()};
}

AuthStore::AuthStore(std::filesystem::path path)
    : path_(std::move(path)), sequence_(PathSequence::for_path(path_)) {}

AuthStore::AuthStore(std::filesystem::path path, boost::asio::thread_pool& pool)
    : path_(std::move(path)), pool_(&pool), sequence_(PathSequence::for_path(path_)) {}

// Runs without a turn, so it may overlap a save; the rename in replace_file_atomically means it
// finds either the old or the new file whole.
boost::asio::awaitable<common::Result<std::optional<AuthState>>> AuthStore::load() const {
  assert(pool_ != nullptr && "this store was made without a blocking pool");
  // Named, not a temporary inside the co_await expression (GCC 12 destroys
  // such temporaries twice).
  auto read = [path = path_] { return load_now(path); };
  co_return co_await common::run_blocking(*pool_, std::move(read));
}

// The state is moved into the job, which start_in_line queues behind earlier turns on this path;
// save returns before that turn comes, so the parameter itself would be gone.
boost::asio::awaitable<common::Status> AuthStore::save(AuthState state) const {
  return store_support::start_in_line(*sequence_, pool_,
                                      [path = path_, state = std::move(state)] { return save_now(path, state); });
}

boost::asio::awaitable<common::Status> AuthStore::remove() const {
  return store_support::start_in_line(*sequence_, pool_, [path = path_] { return remove_now(path); });
}

common::Result<std::optional<AuthState>> AuthStore::load_sync() const { return load_now(path_); }

common::Status AuthStore::save_sync(const AuthState& state) const {
  // The ticket is taken before blocking, so writes run in the order they called; the Turn's
  // destructor releases it on return and wakes the next one.
  PathSequence::Turn turn = sequence_->take();
  turn.wait();
  return save_now(path_, state);
}

common::Status AuthStore::remove_sync() const {
  PathSequence::Turn turn = sequence_->take();
  turn.wait();
  return remove_now(path_);
}

}  // namespace qorvane::client_common
