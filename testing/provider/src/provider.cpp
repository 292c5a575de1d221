/*
 * Runs an in-process RPC server on its own thread and io_context that answers the auth, discovery,
 * gateway, info and pay methods for tests, with per-method scripts that can delay, hold, fail or
 * drop a call. ProviderSource accepts TCP connections, optionally completes a TLS handshake with a
 * certificate issued by the provider's own CA, wraps each stream so it can be closed later, and
 * hands connections to rpc::Server, which dispatches through ProviderService to Handlers. Every
 * handler first records the call and takes its script through Impl. It then falls back to built-in
 * behaviour: a two-step proof-of-work login, token issue and refresh, and bearer-token checks. The
 * state shared between the test thread and the provider thread sits in Impl behind one mutex. The
 * constructor starts serving at once, and stop(), also run by the destructor, must finish before
 * Impl is released.
 */
#include "qorvane/testing/provider.hpp"

#include "qorvane/testing/tls_server.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "qorvane/proto/auth_v1.hpp"
#include "qorvane/rpc/blocking_pool.hpp"
#include "qorvane/proto/disco_v1.hpp"
#include "qorvane/proto/gateway_v1.hpp"
#include "qorvane/proto/info_v1.hpp"
#include "qorvane/proto/pay_v1.hpp"
#include "qorvane/rpc/asio_stream.hpp"
#include "qorvane/rpc/server.hpp"
#include "qorvane/rpc/service.hpp"
#include "qorvane/stubs/unary.hpp"
#include "qorvane/testing/test_ca.hpp"

namespace qorvane::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Attached to each accepted connection as an extension; handlers read the client's IP and whether
// the connection came over TLS from it.
struct PeerInfo {
  std::string ip;
  bool tls = false;
};

// Draws `bytes` random bytes from OpenSSL and writes each as two lowercase hex digits, so 8 bytes
// give a 16-character string.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  RAND_bytes(buf.data(), static_cast<int>(buf.size()));
  std::string out;
  for (unsigned char c : buf) out += fmt::format("{:02x}", c);
  return out;
}

// Wall-clock seconds since the Unix epoch, the unit that every token expiry in this file is stored
// and compared in.
std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A stream the provider can close from a handler ("dropped connection").
class TrackedStream final : public rpc::ByteStream {
 public:
  explicit TrackedStream(std::shared_ptr<rpc::ByteStream> inner) : inner_(std::move(inner)) {}
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  asio::awaitable<rpc::IoResult> read_some(std::span<std::uint8_t> buffer) override {
    return inner_->read_some(buffer);
  }
  asio::awaitable<rpc::IoResult> write_all(std::span<const std::uint8_t> data) override {
    return inner_->write_all(data);
  }
  std::optional<rpc::IoResult> try_write(std::span<const std::uint8_t> data) override {
    return inner_->try_write(data);
  }
  void close() noexcept override { inner_->close(); }

 private:
  // Shared rather than owned, so Impl::streams can keep a weak_ptr to the same stream and close it
  // from outside the server.
  std::shared_ptr<rpc::ByteStream> inner_;
};

}  // namespace

// The fields from mu down are shared between the test thread and the provider thread, and are read
// or written only with mu held.
struct TestProvider::Impl {
  explicit Impl(ProviderOptions o) : options(std::move(o)), ssl_ctx(asio::ssl::context::tls_server) {}

  ProviderOptions options;
  TestCa ca;
  std::string ca_pem;
  std::filesystem::path ca_path;
  // The concurrency hint of 1 matches its single run() thread, and ProviderSource's unlocked state
  // relies on every handler and accept coroutine running on that one thread.
  asio::io_context ioc{1};
  asio::ssl::context ssl_ctx;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<rpc::Server> server;
  std::thread thread;
  std::uint16_t port = 0;
  // Set by the first stop(); the accept loop reads it to tell a shutdown error from an accept
  // failure it should report and go past.
  std::atomic<bool> stopped{false};
  // Fulfilled once server->serve returns or throws; stop() waits on it before stopping the
  // io_context.
  std::promise<void> served;

  mutable std::mutex mu;
  // Keyed by the short method name such as "Login", not the full path; begin_call takes each
  // queue's front first.
  std::map<std::string, std::deque<Script>> scripts;
  std::vector<ReceivedCall> received;
  // Also keyed by the short name, and counted whether or not a script applies.
  std::map<std::string, int> call_counts;
  int connection_count = 0;
  LoginQuirk quirk = LoginQuirk::None;
  bool refresh_without_tokens = false;
  // A pending proof-of-work challenge from the first Login step, keyed by session id; the second
  // step erases it whether or not the proof passes.
  struct Session {
    std::string challenge;
    std::string username;
    std::uint32_t difficulty = 0;
  };
  std::map<std::string, Session> sessions;
  // expires_at is in epoch seconds. A token is accepted up to and including that second, since the
  // checks reject only expires_at < now.
  struct Grant {
    std::string username;
    std::int64_t expires_at = 0;
  };
  std::map<std::string, Grant> access_tokens;
  std::map<std::string, Grant> refresh_tokens;
  // The executor and a weak reference for each admitted connection's inner stream, so
  // drop_connections can close streams the server still owns without keeping destroyed ones alive.
  std::vector<std::pair<asio::any_io_executor, std::weak_ptr<rpc::ByteStream>>> streams;

  // Records the call and takes its script, if any.
  std::optional<Script> begin_call(std::string_view method, const rpc::Metadata& metadata,
                                   const rpc::Extensions& ext) {
    // The returned Script is a copy taken before the countdown, so it still carries its original
    // times. A script with times above 0 serves that many calls and is then removed: times 2
    // serves two calls. A script with times 0 or less stays at the front for every later call, and
    // the scripts queued behind it wait.
    std::lock_guard lock(mu);
    const PeerInfo* peer = ext.get<PeerInfo>();
    // The full path is used only for the recorded ReceivedCall; the script and count lookups below
    // use the short name.
    std::string path = method_path(method);
    // tls is recorded as false when the request carries no PeerInfo.
    received.push_back(ReceivedCall{path, metadata, peer != nullptr && peer->tls});
    ++call_counts[std::string(method)];
    auto it = scripts.find(std::string(method));
    if (it == scripts.end() || it->second.empty()) return std::nullopt;
    Script s = it->second.front();
    if (it->second.front().times > 0 && --it->second.front().times == 0) it->second.pop_front();
    return s;
  }

  static std::string method_path(std::string_view method) {
    // Any name not matched here, including an unknown one, maps to the subscription path.
    if (method == "Login" || method == "Refresh") return fmt::format("/qorvane.auth.v1.AuthService/{}", method);
    if (method == "ListGateways") return "/qorvane.disco.v1.DiscoService/ListGateways";
    if (method == "ConnectVpn" || method == "GetMyIp") return fmt::format("/qorvane.gateway.v1.GatewayService/{}", method);
    if (method == "GetProfile") return "/qorvane.info.v1.InfoService/GetProfile";
    return "/qorvane.pay.v1.PayService/GetActiveSubscription";
  }

  void drop_connections() {
    std::lock_guard lock(mu);
    // Each close is posted onto the stream's own executor rather than run here, because stop()
    // calls this from the test thread. Streams already destroyed fail to lock and are skipped.
    for (auto& [ex, weak] : streams) {
      if (auto s = weak.lock()) asio::post(ex, [s] { s->close(); });
    }
  }

  // Runs the script: nullopt to go on with the normal answer.
  asio::awaitable<std::optional<rpc::Status>> run_script(std::optional<Script> script) {
    // The configured latency is added to every call, scripted or not, before any script step.
    if (options.latency.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, options.latency);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (!script) co_return std::nullopt;
    // arrived fires before hold and delay, so a test can learn that the call reached the provider
    // while the call is still held.
    if (script->arrived) script->arrived();
    if (script->hold) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // hold is polled every 20 ms on the provider thread until it returns true; a hold that never
      // returns true keeps this call pending.
      while (!script->hold()) {
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
    if (script->delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, script->delay);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (script->drop_connection) {
      drop_connections();
      // The closes are posted; this call's own connection closes before the
      // handler ends (an answer made at once would go out first).
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      co_return rpc::Status(rpc::Code::Unavailable, "connection dropped");
    }
    // A script with no status and no drop_connection returns nullopt here, so the handler goes on
    // to its normal answer after the waits above.
    co_return script->status;
  }

  // The user of a valid "authorization: Bearer ..." entry.
  std::optional<std::string> bearer_user(const rpc::Metadata& metadata) {
    // The prefix check is exact and case-sensitive, and everything after the seven characters of
    // "Bearer " is looked up verbatim as an access token.
    auto value = metadata.get("authorization");
    if (!value || value->substr(0, 7) != "Bearer ") return std::nullopt;
    // Takes mu itself, so it must not be called while the caller holds mu.
    std::lock_guard lock(mu);
    auto it = access_tokens.find(std::string(value->substr(7)));
    if (it == access_tokens.end() || it->second.expires_at < now_secs()) return std::nullopt;
    return it->second.username;
  }

  // Linear search of the configured users; it returns a pointer into options.users.
  const ProviderUser* find_user(const std::string& name) const {
    for (const auto& u : options.users) {
      if (u.username == name) return &u;
    }
    return nullptr;
  }

  // The caller must hold mu, since both token maps are written. The expiry times are absolute
  // epoch seconds and are stored with each grant for the later checks.
  auth::v1::AuthTokens issue(const std::string& username, std::int64_t access_at, std::int64_t refresh_at) {
    auth::v1::AuthTokens t;
    t.access_token = "at_" + random_hex(16);
    t.refresh_token = "rt_" + random_hex(16);
    t.access_expires_at = access_at;
    t.refresh_expires_at = refresh_at;
    t.user_info["username"] = username;
    access_tokens[t.access_token] = Grant{username, access_at};
    refresh_tokens[t.refresh_token] = Grant{username, refresh_at};
    return t;
  }

  // Lifetimes are read at the moment of issue, so set_token_lifetimes affects only tokens issued
  // afterwards.
  auth::v1::AuthTokens issue_now(const std::string& username) {
    const auto now = now_secs();
    return issue(username, now + options.access_lifetime.count(), now + options.refresh_lifetime.count());
  }

  std::string own_address() const {
    std::string host = options.listen_host.find(':') != std::string::npos ? "[" + options.listen_host + "]"
                                                                            : options.listen_host;
    return fmt::format("{}://{}:{}", options.tls ? "https" : "http", host, port);
  }
};

namespace {

using Impl = TestProvider::Impl;

// The five services' handlers.
class Handlers {
 public:
  // The provider outlives its handlers: it stops and joins its thread first.
  explicit Handlers(Impl* impl) : impl_(impl) {}

  // Login has two steps. A request with no session_id gets a challenge and a stored Session. A
  // follow-up that names that session and user with a nonce gets tokens if the nonce proves the
  // work. Credentials are checked on both steps, and the LoginQuirk in force can change either
  // step's reply.
  asio::awaitable<rpc::UnaryResult<auth::v1::LoginResponse>> login(rpc::Request<auth::v1::LoginRequest> req) const {
    Impl* p = impl_;
    auto scripted = co_await p->run_script(p->begin_call("Login", req.metadata, req.extensions));
    if (scripted) co_return std::move(*scripted);
    const auth::v1::LoginRequest& m = req.message;
    // mu is held for the rest of the handler, which is why issue_now and find_user are called
    // directly below.
    std::lock_guard lock(p->mu);
    const ProviderUser* user = p->find_user(m.username);
    if (user == nullptr || user->password != m.password) {
      co_return rpc::Status(rpc::Code::Unauthenticated, "invalid username or password");
    }
    auth::v1::LoginResponse out;
    if (m.session_id.empty()) {
      switch (p->quirk) {
        case LoginQuirk::EmptyFirstReply:
          co_return rpc::Response<auth::v1::LoginResponse>{out, {}};
        case LoginQuirk::TokensOnFirstReply:
          out.result = p->issue_now(m.username);
          co_return rpc::Response<auth::v1::LoginResponse>{out, {}};
        default:
          break;
      }
      auth::v1::AuthChallenge challenge;
      challenge.session_id = "s_" + random_hex(8);
      // With ChallengeWithoutPow no Session is stored, so a follow-up naming this session id is
      // rejected as unknown.
      if (p->quirk != LoginQuirk::ChallengeWithoutPow) {
        auth::v1::PowChallenge pow;
        pow.challenge = "c_" + random_hex(8);
        pow.difficulty = p->options.pow_difficulty;
        pow.hint = "sha256";
        challenge.pow = pow;
        // The difficulty is copied into the session, so a later set_pow_difficulty does not change
        // what this challenge requires.
        p->sessions[challenge.session_id] = Impl::Session{pow.challenge, m.username, pow.difficulty};
      }
      out.result = std::move(challenge);
      co_return rpc::Response<auth::v1::LoginResponse>{out, {}};
    }
    auto it = p->sessions.find(m.session_id);
    if (it == p->sessions.end() || it->second.username != m.username) {
      co_return rpc::Status(rpc::Code::Unauthenticated, "unknown sign-in session");
    }
    Impl::Session session = it->second;
    // The session is erased before the proof is checked, so each challenge allows a single
    // attempt.
    p->sessions.erase(it);
    // The nonce must be a nonempty string of decimal digits. The hex SHA-256 of the challenge, a
    // colon and the nonce must then start with `difficulty` zero characters. With difficulty 3, a
    // digest starting "000a" passes and one starting "00a0" fails; difficulty 0 accepts any nonce
    // made of digits.
    const bool digits = !m.nonce.empty() && m.nonce.find_first_not_of("0123456789") == std::string::npos;
    const std::string digest = testing::sha256_hex(session.challenge + ":" + m.nonce);
    if (!digits || digest.compare(0, session.difficulty, std::string(session.difficulty, '0')) != 0) {
      co_return rpc::Status(rpc::Code::PermissionDenied, "proof of work rejected");
    }
    if (p->quirk == LoginQuirk::EmptySecondReply) co_return rpc::Response<auth::v1::LoginResponse>{out, {}};
    if (p->quirk == LoginQuirk::ChallengeAfterPow) {
      // The reply names session "s_again", which was never stored, so answering it fails as an
      // unknown session.
      out.result = auth::v1::AuthChallenge{"s_again", std::nullopt, std::nullopt};
      co_return rpc::Response<auth::v1::LoginResponse>{out, {}};
    }
    out.result = p->issue_now(m.username);
    co_return rpc::Response<auth::v1::LoginResponse>{out, {}};
  }

  asio::awaitable<rpc::UnaryResult<auth::v1::RefreshResponse>> refresh(
      rpc::Request<auth::v1::RefreshRequest> req) const {
    Impl* p = impl_;
    std::optional<Script> script = p->begin_call("Refresh", req.metadata, req.extensions);
    // As a real provider does, the token is spent (and the new one issued)
    // when the request arrives; a scripted delay or hold then only holds the
    // answer, which is lost if the caller goes away meanwhile.
    const bool answers = !script || (!script->status && !script->drop_connection);
    // answer stays empty only when answers is false. In that case run_script returns either the
    // script's status or the drop error, so the final dereference is reached only when answer
    // holds a value.
    std::optional<rpc::UnaryResult<auth::v1::RefreshResponse>> answer;
    if (answers) {
      std::lock_guard lock(p->mu);
      auto it = p->refresh_tokens.find(req.message.refresh_token);
      // An unknown or expired refresh token gets Unauthenticated and is not removed.
      if (it == p->refresh_tokens.end() || it->second.expires_at < now_secs()) {
        answer = rpc::Status(rpc::Code::Unauthenticated, "invalid refresh token");
      } else {
        auth::v1::RefreshResponse out;
        // With refresh_without_tokens on, the old refresh token stays valid and the response
        // carries no tokens.
        if (!p->refresh_without_tokens) {
          std::string user = it->second.username;
          // The presented refresh token is spent, so using it again fails; the old access token
          // stays valid until it expires.
          p->refresh_tokens.erase(it);
          out.tokens = p->issue_now(user);
        }
        answer = rpc::Response<auth::v1::RefreshResponse>{out, {}};
      }
    }
    auto scripted = co_await p->run_script(std::move(script));
    if (scripted) co_return std::move(*scripted);
    co_return std::move(*answer);
  }

  asio::awaitable<rpc::UnaryResult<disco::v1::ListGatewaysResponse>> list_gateways(
      rpc::Request<disco::v1::ListGatewaysRequest> req) const {
    Impl* p = impl_;
    auto scripted = co_await p->run_script(p->begin_call("ListGateways", req.metadata, req.extensions));
    if (scripted) co_return std::move(*scripted);
    disco::v1::ListGatewaysResponse out;
    // mu is held while own_address is called too; own_address does not lock.
    std::lock_guard lock(p->mu);
    for (const auto& s : p->options.servers) {
      // An empty region matches every server, and a server's capacity must be at least
      // min_capacity.
      if (!req.message.region.empty() && s.region != req.message.region) continue;
      if (s.capacity < req.message.min_capacity) continue;
      disco::v1::GatewaySummary g;
      g.gateway_id = s.gateway_id;
      g.region = s.region;
      g.capacity = s.capacity;
      g.status = s.status;
      // A server with no address points clients back at this provider.
      g.public_api_address = s.public_api_address.empty() ? p->own_address() : s.public_api_address;
      out.gateways.push_back(std::move(g));
    }
    co_return rpc::Response<disco::v1::ListGatewaysResponse>{out, {}};
  }

  asio::awaitable<rpc::UnaryResult<gateway::v1::ConnectVpnResponse>> connect_vpn(
      rpc::Request<gateway::v1::ConnectVpnRequest> req) const {
    Impl* p = impl_;
    auto scripted = co_await p->run_script(p->begin_call("ConnectVpn", req.metadata, req.extensions));
    if (scripted) co_return std::move(*scripted);
    // Only the token's validity is checked; the user it names is not used.
    if (!p->bearer_user(req.metadata)) co_return rpc::Status(rpc::Code::Unauthenticated, "invalid access token");
    if (req.message.public_key.size() != 32) {
      co_return rpc::Status(rpc::Code::InvalidArgument, "public key must be 32 bytes");
    }
    gateway::v1::WireGuardConfig wg;
    if (p->options.real_gateway) {
      // The gateway settings and the key are copied into the closure, so they stay valid wherever
      // run_blocking runs it; admit_peer waits on an external process.
      const RealGateway gw = *p->options.real_gateway;
      auto admit = [gw, key = req.message.public_key] { return admit_peer(gw, key); };
      auto admitted = co_await rpc::run_blocking(req.extensions, std::move(admit));
      if (!admitted.ok()) co_return rpc::Status(rpc::Code::Unavailable, admitted.error());
      // The client gets the gateway's configured address and endpoint; only the server public key
      // comes from the wg tool.
      wg.address.assign(gw.assigned.begin(), gw.assigned.end());
      wg.pubkey = std::move(admitted).value();
      wg.endpoint_address = gw.endpoint_address;
      wg.endpoint_port = gw.endpoint_port;
    } else {
      // Without a real gateway, every caller gets this same fixed config.
      wg.address = {10, 8, 0, 2};
      wg.pubkey.assign(32, 0x42);
      wg.endpoint_address = "127.0.0.1";
      wg.endpoint_port = 51820;
    }
    gateway::v1::ConnectVpnResponse out;
    out.wg_config = std::move(wg);
    co_return rpc::Response<gateway::v1::ConnectVpnResponse>{out, {}};
  }

  asio::awaitable<rpc::UnaryResult<gateway::v1::GetMyIpResponse>> get_my_ip(
      rpc::Request<gateway::v1::GetMyIpRequest> req) const {
    Impl* p = impl_;
    auto scripted = co_await p->run_script(p->begin_call("GetMyIp", req.metadata, req.extensions));
    if (scripted) co_return std::move(*scripted);
    gateway::v1::GetMyIpResponse out;
    // ip stays empty if the connection has no PeerInfo or its remote endpoint could not be read.
    if (const PeerInfo* peer = req.extensions.get<PeerInfo>()) out.ip = peer->ip;
    co_return rpc::Response<gateway::v1::GetMyIpResponse>{out, {}};
  }

  asio::awaitable<rpc::UnaryResult<info::v1::GetProfileResponse>> get_profile(
      rpc::Request<info::v1::GetProfileRequest> req) const {
    Impl* p = impl_;
    auto scripted = co_await p->run_script(p->begin_call("GetProfile", req.metadata, req.extensions));
    if (scripted) co_return std::move(*scripted);
    auto name = p->bearer_user(req.metadata);
    if (!name) co_return rpc::Status(rpc::Code::Unauthenticated, "invalid access token");
    info::v1::GetProfileResponse out;
    // A valid token for a name that is not in options.users gets an OK reply with no profile.
    if (const ProviderUser* user = p->find_user(*name)) {
      out.profile = info::v1::Profile{user->email, user->display_name, "{}"};
    }
    co_return rpc::Response<info::v1::GetProfileResponse>{out, {}};
  }

  asio::awaitable<rpc::UnaryResult<pay::v1::GetActiveSubscriptionResponse>> get_active_subscription(
      rpc::Request<pay::v1::GetActiveSubscriptionRequest> req) const {
    Impl* p = impl_;
    auto scripted = co_await p->run_script(p->begin_call("GetActiveSubscription", req.metadata, req.extensions));
    if (scripted) co_return std::move(*scripted);
    auto name = p->bearer_user(req.metadata);
    if (!name) co_return rpc::Status(rpc::Code::Unauthenticated, "invalid access token");
    pay::v1::GetActiveSubscriptionResponse out;
    const ProviderUser* user = p->find_user(*name);
    // Unknown users and users without a subscription get a response with has_subscription false
    // and the other fields left at their defaults.
    if (user != nullptr && user->has_subscription) {
      out.has_subscription = true;
      out.subscription_id = "sub_1";
      out.variant_id = "plan_pro";
      out.provider = "stand-in";
      out.status = "active";
      // The period ends 30 days, or 2,592,000 seconds, from now.
      out.current_period_end = now_secs() + 30 * 24 * 3600;
      out.is_recurring = true;
      out.variant_name = "Pro";
    }
    co_return rpc::Response<pay::v1::GetActiveSubscriptionResponse>{out, {}};
  }

 private:
  Impl* impl_;
};

// Every method of the five services behind one nameless service.
class ProviderService final : public rpc::Service {
 public:
  // All seven methods share one Handlers instance; each entry pairs a full path with the Handlers
  // member that answers it.
  explicit ProviderService(std::shared_ptr<const Handlers> h) {
    add<auth::v1::LoginRequest, auth::v1::LoginResponse>("/qorvane.auth.v1.AuthService/Login", h, &Handlers::login);
    add<auth::v1::RefreshRequest, auth::v1::RefreshResponse>("/qorvane.auth.v1.AuthService/Refresh", h,
                                                             &Handlers::refresh);
    add<disco::v1::ListGatewaysRequest, disco::v1::ListGatewaysResponse>("/qorvane.disco.v1.DiscoService/ListGateways",
                                                                         h, &Handlers::list_gateways);
    add<gateway::v1::ConnectVpnRequest, gateway::v1::ConnectVpnResponse>(
        "/qorvane.gateway.v1.GatewayService/ConnectVpn", h, &Handlers::connect_vpn);
    add<gateway::v1::GetMyIpRequest, gateway::v1::GetMyIpResponse>("/qorvane.gateway.v1.GatewayService/GetMyIp", h,
                                                                   &Handlers::get_my_ip);
    add<info::v1::GetProfileRequest, info::v1::GetProfileResponse>("/qorvane.info.v1.InfoService/GetProfile", h,
                                                                   &Handlers::get_profile);
    add<pay::v1::GetActiveSubscriptionRequest, pay::v1::GetActiveSubscriptionResponse>(
        "/qorvane.pay.v1.PayService/GetActiveSubscription", h, &Handlers::get_active_subscription);
  }
  // The name is empty; routing relies on the full paths registered in the constructor.
  std::string_view name() const override { return {}; }
  const rpc::ServiceSettings& settings() const override { return settings_; }
  // Linear scan over the registered methods; a path that matches none returns nullptr.
  const rpc::ServerMethod* find_method(std::string_view path) const override {
    for (const auto& m : methods_) {
      if (m->path() == path) return m.get();
    }
    return nullptr;
  }

 private:
  template <class Req, class Resp>
  void add(std::string path, const std::shared_ptr<const Handlers>& h,
           typename stubs::UnaryMethod<Handlers, Req, Resp>::Fn fn) {
    methods_.push_back(std::make_unique<stubs::UnaryMethod<Handlers, Req, Resp>>(std::move(path), h, fn, std::nullopt));
  }
  rpc::ServiceSettings settings_;
  std::vector<std::unique_ptr<rpc::ServerMethod>> methods_;
};

// Accepts on its own and gives each connection's TLS handshake a coroutine
// of its own, as a real server does: a client that went away silently in the
// middle of its handshake (its packets dropped on the way, a tunnel that
// went) holds up only itself, until its limit, never the connections after
// it. next() hands out the connections in the order their handshakes ended.
class ProviderSource final : public rpc::ConnectionSource, public std::enable_shared_from_this<ProviderSource> {
 public:
  // wake_ starts at the maximum time point, so a wait on it ends only through a cancel.
  explicit ProviderSource(Impl* impl) : impl_(impl), wake_(impl->ioc, asio::steady_timer::time_point::max()) {}

  // The first next() call starts the accept loop, not the constructor, and the loop holds a
  // shared_ptr to this source so the source lives as long as the loop does. Connections queued
  // before the acceptor ended are still returned before ended_ is thrown.
  asio::awaitable<common::Result<rpc::IncomingConnection>> next() override {
    if (!accepting_) {
      accepting_ = true;
      asio::co_spawn(impl_->ioc, accept_loop(shared_from_this()), asio::detached);
    }
    while (ready_.empty() && !ended_) {
      woken_ = false;
      // Re-armed on each pass, because hand_out's cancel ends only the wait that is pending at
      // that time.
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      // Not woken by a connection or the acceptor's end: the server (its stop) cancelled the wait.
      if (!woken_) throw boost::system::system_error(asio::error::operation_aborted);
    }
    // Reached only after the acceptor has ended and ready_ is drained; the stored error code is
    // thrown.
    if (ready_.empty()) throw boost::system::system_error(*ended_);
    common::Result<rpc::IncomingConnection> out = std::move(ready_.front());
    ready_.pop_front();
    co_return out;
  }

 private:
  // Runs on the provider thread, as next() does, so ready_ and the flags need no lock. Setting
  // woken_ before the cancel is what lets next() tell this wake-up from a cancel by the server.
  void hand_out(common::Result<rpc::IncomingConnection> conn) {
    ready_.push_back(std::move(conn));
    woken_ = true;
    wake_.cancel();
  }

  // The loop ends on operation_aborted or after stop(). Any other accept error is queued as a
  // failed result and accepting goes on. Each accepted socket gets its own admit coroutine, so a
  // slow handshake does not delay the next accept.
  static asio::awaitable<void> accept_loop(std::shared_ptr<ProviderSource> self) {
    Impl* impl = self->impl_;
    for (;;) {
      auto [ec, socket] = co_await impl->acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == asio::error::operation_aborted || impl->stopped) {
          self->ended_ = ec;
          self->woken_ = true;
          self->wake_.cancel();
          co_return;
        }
        self->hand_out(common::Error(fmt::format("accept failed: {}", ec.message())));
        continue;
      }
      asio::co_spawn(impl->ioc, admit(self, std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<void> admit(std::shared_ptr<ProviderSource> self, tcp::socket socket) {
    Impl* impl = self->impl_;
    PeerInfo peer;
    boost::system::error_code pec;
    // remote_endpoint can fail if the peer has already gone, and ip is then left empty.
    auto remote = socket.remote_endpoint(pec);
    if (!pec) peer.ip = remote.address().to_string();
    peer.tls = impl->options.tls;
    std::shared_ptr<rpc::ByteStream> inner;
    if (impl->options.tls) {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), impl->ssl_ctx);
      // (The provider runs on one thread: the handshake is still under way
      // whenever the timer's handler finds `done` false.)
      auto done = std::make_shared<bool>(false);
      // If the handshake has not finished within handshake_limit, the timer closes the socket,
      // which makes async_handshake fail with an error.
      asio::steady_timer limit(co_await asio::this_coro::executor, impl->options.handshake_limit);
      // The handler holds the stream by reference but touches it only while done is false, and
      // done is false only while this coroutine is still suspended in the handshake.
      limit.async_wait([done, &stream](boost::system::error_code cancelled) {
        boost::system::error_code ignored;
        if (!cancelled && !*done) stream.lowest_layer().close(ignored);
      });
      auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      *done = true;
      limit.cancel();
      // A failed or timed-out handshake is handed out as an error result and is not counted in
      // connection_count.
      if (hec) {
        self->hand_out(common::Error(fmt::format("TLS handshake failed: {}", hec.message())));
        co_return;
      }
      inner = std::make_shared<rpc::AsioStream<asio::ssl::stream<tcp::socket>>>(std::move(stream));
    } else {
      inner = std::make_shared<rpc::AsioStream<tcp::socket>>(std::move(socket));
    }
    {
      // Counted only once the connection is ready to hand to the server.
      std::lock_guard lock(impl->mu);
      ++impl->connection_count;
      impl->streams.emplace_back(inner->get_executor(), inner);
    }
    rpc::IncomingConnection conn;
    // The server gets the wrapper, while Impl::streams keeps only a weak reference to the inner
    // stream.
    conn.stream = std::make_unique<TrackedStream>(std::move(inner));
    conn.extensions.insert(peer);
    self->hand_out(std::move(conn));
  }

  Impl* impl_;
  asio::steady_timer wake_;  // next() sleeps on it until something is handed out
  std::deque<common::Result<rpc::IncomingConnection>> ready_;
  std::optional<boost::system::error_code> ended_;
  bool accepting_ = false;
  bool woken_ = false;
};

}  // namespace

// The CA is created with Impl, its certificate is optionally written to ca_dir/ca.pem, the TLS
// context is loaded and the socket is bound, all before the thread starts, so a failure throws
// with no thread running.
TestProvider::TestProvider(ProviderOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  Impl& p = *impl_;
  p.ca_pem = p.ca.cert_pem();
  if (!p.options.ca_dir.empty()) {
    std::filesystem::create_directories(p.options.ca_dir);
    p.ca_path = p.options.ca_dir / "ca.pem";
    std::ofstream out(p.ca_path, std::ios::binary | std::ios::trunc);
    out << p.ca_pem;
    // A failed write throws from the constructor.
    if (!out) throw std::runtime_error("test provider: cannot write " + p.ca_path.string());
  }
  if (p.options.tls) {
    // The server certificate comes from this provider's CA for the configured DNS names and IP
    // addresses, so clients that trust ca_pem can verify it.
    IssuedCert cert = p.ca.issue_server(p.options.cert_dns_names, p.options.cert_ip_addresses);
    p.ssl_ctx.use_certificate_chain(asio::buffer(cert.cert_pem));
    p.ssl_ctx.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    testing::select_h2_alpn(p.ssl_ctx.native_handle());
  }
  tcp::endpoint endpoint(asio::ip::make_address(p.options.listen_host), p.options.port);
  // The true argument sets reuse_address. With port 0 the system picks a free port, which is read
  // back into p.port for address().
  p.acceptor = std::make_unique<tcp::acceptor>(p.ioc, endpoint, true);
  p.port = p.acceptor->local_endpoint().port();

  // Nothing that runs on the provider's thread owns the provider: pending
  // work left at stop is dropped with the io_context, not kept in a cycle.
  Impl* raw = impl_.get();
  auto handlers = std::make_shared<const Handlers>(raw);
  auto service = std::make_shared<const ProviderService>(handlers);
  p.server = std::make_unique<rpc::Server>(p.ioc.get_executor(), service);
  auto source = std::make_shared<ProviderSource>(raw);
  Impl* impl = raw;
  asio::co_spawn(
      p.ioc,
      [impl, source]() -> asio::awaitable<void> {
        try {
          // Exceptions from serve are swallowed, including the operation_aborted that next()
          // throws when the server stops, so served is always fulfilled.
          co_await impl->server->serve(*source);
        } catch (...) {
        }
        impl->served.set_value();
      },
      asio::detached);
  p.thread = std::thread([impl] {
    // The work guard keeps run() from returning while the server is idle between connections; only
    // ioc.stop() ends it.
    auto guard = asio::make_work_guard(impl->ioc);
    impl->ioc.run();
  });
}

TestProvider::~TestProvider() { stop(); }

// Only the first call does the work. The server is told to stop, the acceptor close is posted so
// it runs on the provider thread, and open connections are closed. The serve coroutine then gets
// up to five seconds to finish before the io_context is stopped and the thread joined.
void TestProvider::stop() {
  Impl& p = *impl_;
  if (p.stopped.exchange(true)) return;
  p.server->stop();
  Impl* impl = impl_.get();
  asio::post(p.ioc, [impl] {
    boost::system::error_code ec;
    impl->acceptor->close(ec);
  });
  // The wait result is ignored: after five seconds the io_context is stopped anyway, and leftover
  // work is dropped with it.
  p.drop_connections();
  (void)p.served.get_future().wait_for(std::chrono::seconds(5));
  p.ioc.stop();
  if (p.thread.joinable()) p.thread.join();
}

std::uint16_t TestProvider::port() const { return impl_->port; }
std::string TestProvider::address() const { return impl_->own_address(); }
// The host is used verbatim, so an IPv6 literal must be passed already bracketed.
std::string TestProvider::address_as(std::string_view host) const {
  return fmt::format("{}://{}:{}", impl_->options.tls ? "https" : "http", host, impl_->port);
}
const std::string& TestProvider::ca_pem() const { return impl_->ca_pem; }
std::filesystem::path TestProvider::ca_path() const { return impl_->ca_path; }

// Scripts for the same method queue in the order given; method is the short name, such as
// "Refresh".
void TestProvider::script(const std::string& method, Script s) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[method].push_back(std::move(s));
}
// Empties every method's queue; scripts already taken by calls in progress still run.
void TestProvider::clear_scripts() {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.clear();
}
void TestProvider::set_login_quirk(LoginQuirk quirk) {
  std::lock_guard lock(impl_->mu);
  impl_->quirk = quirk;
}
void TestProvider::set_refresh_without_tokens(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->refresh_without_tokens = on;
}
// Only challenges issued after this call use the new difficulty.
void TestProvider::set_pow_difficulty(std::uint32_t difficulty) {
  std::lock_guard lock(impl_->mu);
  impl_->options.pow_difficulty = difficulty;
}
void TestProvider::set_token_lifetimes(std::chrono::seconds access, std::chrono::seconds refresh) {
  std::lock_guard lock(impl_->mu);
  impl_->options.access_lifetime = access;
  impl_->options.refresh_lifetime = refresh;
}
// Every access and refresh token issued so far becomes invalid; pending login sessions are kept.
void TestProvider::revoke_tokens() {
  std::lock_guard lock(impl_->mu);
  impl_->access_tokens.clear();
  impl_->refresh_tokens.clear();
}

// The caller gives the expiry times as absolute epoch seconds, so a test can issue tokens that
// have already expired.
TestProvider::IssuedTokens TestProvider::issue_tokens(const std::string& username, std::int64_t access_expires_at,
                                                      std::int64_t refresh_expires_at) {
  std::lock_guard lock(impl_->mu);
  auto t = impl_->issue(username, access_expires_at, refresh_expires_at);
  return IssuedTokens{t.access_token, t.refresh_token, t.access_expires_at, t.refresh_expires_at};
}

// Returns a copy taken under the lock.
std::vector<ReceivedCall> TestProvider::received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

// method is the short name; a method never called gives 0.
int TestProvider::calls(const std::string& method) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->call_counts.find(method);
  return it == impl_->call_counts.end() ? 0 : it->second;
}

// Counts connections whose handshake finished over the provider's lifetime; closed ones are not
// subtracted.
int TestProvider::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connection_count;
}

}  // namespace qorvane::testing
