#pragma once
// The token store: the signed-in user's name and the provider's tokens in
// tokens.json, kept owner-only so that no other account can read them.
//
// Nothing here ever writes a token into a log line or an error message.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qorvane/common/error.hpp"
#include "qorvane/proto/auth_v1.hpp"

namespace boost::asio {
class thread_pool;
}

namespace qorvane::client_common {

class PathSequence;

// The provider's two tokens and their expiry times (Unix seconds).
struct StoredTokens {
  std::string access_token;
  std::string refresh_token;
  std::int64_t access_expires_at = 0;
  std::int64_t refresh_expires_at = 0;

  // The two tokens and their expiry times of the provider's token set
  // (`user_info` is dropped), and back (with an empty `user_info`).
  static StoredTokens from_auth_tokens(const auth::v1::AuthTokens& tokens);
  auth::v1::AuthTokens to_auth_tokens() const;

  friend bool operator==(const StoredTokens&, const StoredTokens&) = default;
};

// The whole token file: who is signed in, and the tokens.
struct AuthState {
  std::string username;
  StoredTokens tokens;

  friend bool operator==(const AuthState&, const AuthState&) = default;
};

// The exact text the store writes: two-space indent, keys in field order,
// no line break after the closing brace.
std::string to_json(const AuthState& state);

// Reads the text of a token file. Unknown keys are skipped; a key given
// twice, a missing key, a wrong JSON type, a byte-order mark or anything
// after the value fails with the parser's message.
common::Result<AuthState> auth_state_from_json(std::string_view text);

class AuthStore {
 public:
  // A store of the file `path` (normally tokens_path()). The asynchronous
  // operations run their file work on `pool`, which must outlive every
  // operation started on it; a store made without one has
  // only the synchronous operations.
  explicit AuthStore(std::filesystem::path path);
  AuthStore(std::filesystem::path path, boost::asio::thread_pool& pool);

  const std::filesystem::path& path() const { return path_; }

  // None when there is no file (signed out). Errors: "Failed to read token
  // file" (the system error as cause), "Failed to parse token file" (the
  // parser's message as cause).
  boost::asio::awaitable<common::Result<std::optional<AuthState>>> load() const;

  // Replaces the file atomically (owner-only from its first byte). Errors:
  // the bare system error when the folder cannot be created, "Failed to
  // write token file", "Failed to replace token file".
  //
  // Saves and removals of one file run one at a time, in the order they were
  // called: each takes its place in the file's line at the call and runs on
  // the pool whether or not the result is awaited (a change asked for is
  // made). So a removal asked for after a save always wins over it.
  boost::asio::awaitable<common::Status> save(AuthState state) const;

  // Deletes the file; a missing file counts as deleted. Error: "Failed to
  // remove token file". Ordered with saves like `save`.
  boost::asio::awaitable<common::Status> remove() const;

  // The same operations on the calling thread.
  common::Result<std::optional<AuthState>> load_sync() const;
  common::Status save_sync(const AuthState& state) const;
  common::Status remove_sync() const;

 private:
  std::filesystem::path path_;
  boost::asio::thread_pool* pool_ = nullptr;
  std::shared_ptr<PathSequence> sequence_;
};

}  // namespace qorvane::client_common
