/*
 * Turns an HTTP/2 server session's stream events into gRPC calls and writes their answers back.
 * While receive feeds the session bytes, it calls on_headers, on_data, on_end_stream and
 * on_stream_close. A request is routed by its path, its body frames are checked and decoded, the
 * first message is held, and at end of stream the call is queued in ready_. The owner then takes
 * ready calls and abandoned ids, answers each with answer or fail, and drains bytes with
 * collect_output. Each received body byte stays counted in its stream, in held_ and in the budget
 * until release returns its window.
 */
#include "qorvane/rpc/server_core.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "header_list.hpp"
#include "qorvane/common/log.hpp"

namespace qorvane::rpc {

namespace {
constexpr std::string_view kLog = "rpc::server";
constexpr std::string_view kGrpcContentType = "application/grpc";
// The trailers of every answer that carries its message.
constexpr http2::HeaderView kOkTrailerFields[] = {{"grpc-status", "0"}};
constexpr http2::HeaderViews kOkTrailers(kOkTrailerFields);
}  // namespace

// Writes metadata first, then grpc-status. grpc-message is added only when the message is
// non-empty, and it is percent-encoded. Details go base64-encoded, and skip_details keeps a
// metadata copy of that trailer out.
void append_status_headers(http2::Headers& out, const Status& status) {
  append_metadata_headers(out, status.metadata(), !status.details().empty());
  out.push_back({"grpc-status", std::to_string(static_cast<int>(status.code()))});
  if (!status.message().empty()) out.push_back({"grpc-message", percent_encode_message(status.message())});
  if (!status.details().empty()) out.push_back({"grpc-status-details-bin", base64_encode(status.details())});
}

namespace detail {
// The frame prefix holds a 32-bit length, so anything larger is ResourceExhausted. Otherwise, a
// length over the limit is OutOfRange: length 5000 with limit 4096 fails, and with no limit it
// passes.
std::optional<Status> frame_length_failure(std::size_t length, std::optional<std::size_t> limit) {
  if (length > 0xffffffffu) {
    return Status(Code::ResourceExhausted,
                  fmt::format("Cannot return body with more than 4GB of data but got {} bytes", length));
  }
  if (limit && length > *limit) {
    return Status(Code::OutOfRange, fmt::format("Error, encoded message length too large: found {} bytes, the "
                                                "limit is: {} bytes",
                                                length, *limit));
  }
  return std::nullopt;
}
}  // namespace detail

namespace {
// Window is then returned only through session_.consume, in release or for unread data.
http2::Settings explicit_consumption(http2::Settings settings) {
  settings.consume_explicitly = true;
  return settings;
}
}  // namespace

ServerCore::ServerCore(std::shared_ptr<const Service> service, const http2::Settings& settings, RequestBudget* budget)
    : service_(std::move(service)),
      max_message_(service_->settings().max_decoding()),
      session_(http2::Role::Server, *this, explicit_consumption(settings)),
      budget_(budget) {}

// Bytes still held when the connection goes are taken back out of the shared budget.
ServerCore::~ServerCore() {
  if (budget_ != nullptr) budget_->remove(held_);
}

// Zero is a no-op. A null stream means the stream is already closing, so only held_ and the budget
// drop along with it.
void ServerCore::release(std::int32_t id, Stream* s, std::size_t bytes) {
  if (bytes == 0) return;
  if (s != nullptr) s->held -= bytes;
  held_ -= bytes;
  if (budget_ != nullptr) budget_->remove(bytes);
  // A closing stream gets no window update of its own.
  session_.consume(s != nullptr ? id : 0, bytes);
}

common::Result<void> ServerCore::receive(std::span<const std::uint8_t> bytes) { return session_.receive(bytes); }

common::Result<void> ServerCore::collect_output(Bytes& out, std::size_t max) {
  return session_.collect_output(out, max);
}

// Both forms empty ready_; the deque form appends to the caller's queue, keeping arrival order.
std::vector<ServerCore::Call> ServerCore::take_ready_calls() {
  std::vector<Call> out;
  out.swap(ready_);
  return out;
}

void ServerCore::take_ready_calls(std::deque<Call>& into) {
  for (auto& call : ready_) into.push_back(std::move(call));
  ready_.clear();
}

// Ids of streams the client closed after their call had been taken from ready_; the owner must
// cancel those handlers.
std::vector<std::int32_t> ServerCore::take_abandoned() {
  std::vector<std::int32_t> out;
  out.swap(abandoned_);
  return out;
}

const ServerMethod* ServerCore::route(std::string_view path) const {
  // One route per service: "/{service}/" followed by at least one character;
  // the service then matches the whole path exactly.
  std::string_view name = service_->name();
  // A service without a name serves several services' paths: its own lookup decides.
  if (name.empty()) return service_->find_method(path);
  // With name "pkg.Echo", "/pkg.Echo/Say" passes. "/pkg.Echo/" is too short because a method
  // character is required, and "/pkg.Echoes/Say" fails because the character after the name is not
  // '/'.
  if (path.size() <= name.size() + 2 || path[0] != '/' || path.substr(1, name.size()) != name ||
      path[name.size() + 1] != '/') {
    return nullptr;
  }
  return service_->find_method(path);
}

void ServerCore::on_headers(std::int32_t id, http2::HeaderKind kind, http2::HeaderViews headers, bool end_stream) {
  if (kind == http2::HeaderKind::Request) {
    on_request(id, headers, end_stream);
    return;
  }
  auto it = streams_.find(id);
  // Trailers only count while the body is still being read; pseudo-headers among them are skipped.
  if (it == streams_.end() || it->second.phase != Phase::Reading) return;
  // Trailers the client sent after its messages join the call's metadata.
  for (const auto& h : headers) {
    if (!h.name.empty() && h.name[0] != ':') it->second.metadata.append(h.name, std::string(h.value));
  }
  if (end_stream) end_of_body(id, it->second);
}

void ServerCore::on_request(std::int32_t id, http2::HeaderViews headers, bool end_stream) {
  std::string_view path;
  Metadata metadata;
  metadata.reserve(headers.size());
  std::optional<std::string_view> encoding;
  for (const auto& h : headers) {
    if (h.name == ":path") {
      path = h.value;
    } else if (!h.name.empty() && h.name[0] == ':') {
      continue;
    } else {
      // Only the first grpc-encoding counts, yet every copy, like every other non-pseudo header,
      // also enters the metadata.
      if (h.name == "grpc-encoding" && !encoding) encoding = h.value;
      metadata.append(h.name, std::string(h.value));
    }
  }
  // The query is cut off before routing. An empty path becomes "/", which a named service rejects
  // as too short.
  if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  if (path.empty()) path = "/";

  // The stream entry exists before routing, so a rejected request is marked Done and its later
  // DATA is consumed at once.
  Stream& s = stream_nodes_.try_emplace(streams_, id).first->second;
  s.method = route(path);
  if (s.method == nullptr) {
    log::debug(kLog, "stream {}: no method at the requested path", id);
    answer_status(id, &s, Status(Code::Unimplemented, ""));
    return;
  }
  // Only identity is accepted; the refusal advertises grpc-accept-encoding identity so the client
  // can retry uncompressed.
  if (encoding && *encoding != "identity") {
    Status st(Code::Unimplemented, fmt::format("Content is compressed with `{}` which isn't supported", *encoding));
    st.metadata().append("grpc-accept-encoding", "identity");
    answer_status(id, &s, st);
    return;
  }
  s.metadata = std::move(metadata);
  // A request that ends with its headers has no message and fails in end_of_body with "Missing
  // request message."
  if (end_stream) end_of_body(id, s);
}

void ServerCore::on_data(std::int32_t id, std::span<const std::uint8_t> data) {
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second.phase != Phase::Reading) {
    // Nobody reads it: its window goes back at once.
    session_.consume(it == streams_.end() ? 0 : id, data.size());
    return;
  }
  Stream& s = it->second;
  // The chunk is counted before it is fed: if a check below answers the stream, answer_status
  // releases s.held, this chunk included.
  s.held += data.size();
  held_ += data.size();
  if (budget_ != nullptr) budget_->add(data.size());
  s.reader.feed(
      data,
      [&](std::uint8_t flag, std::uint32_t len) {
        // The prefix is checked before any of the payload is awaited.
        if (flag == 1) {
          answer_status(id, &s,
                        Status(Code::Internal,
                               "protocol error: received message with compressed-flag but "
                               "no grpc-encoding was specified"));
          return FrameReader::Action::Stop;
        }
        if (flag != 0) {
          answer_status(id, &s,
                        Status(Code::Internal, fmt::format("protocol error: received message with invalid compression "
                                                           "flag: {} (valid flags are 0 and 1), while sending request",
                                                           flag)));
          return FrameReader::Action::Stop;
        }
        // With max_message_ 1024, a prefix declaring 2000 bytes is refused here, before any of the
        // 2000 bytes are held.
        if (len > max_message_) {
          answer_status(id, &s,
                        Status(Code::OutOfRange, fmt::format("Error, decoded message length too large: found {} bytes, "
                                                             "the limit is: {} bytes",
                                                             len, max_message_)));
          return FrameReader::Action::Stop;
        }
        return FrameReader::Action::Read;
      },
      [&](std::span<const std::uint8_t> payload) { return frame_complete(id, s, payload); });
}

bool ServerCore::frame_complete(std::int32_t id, Stream& s, std::span<const std::uint8_t> payload) {
  // Returning false stops the reader once a message fails to decode, and the stream has been
  // answered.
  auto decoded = s.method->decode(payload);
  if (!decoded.ok()) {
    answer_status(id, &s, Status(Code::Internal, std::move(decoded).error()));
    return false;
  }
  // The first message is the request, held until the call is answered;
  // later ones are checked and dropped, and their window goes back.
  if (!s.have_first) {
    s.first = std::move(decoded).value();
    s.have_first = true;
  } else {
    // A later message gives back its payload plus its prefix: a 100-byte message releases 100 +
    // kFramePrefixSize.
    release(id, &s, payload.size() + kFramePrefixSize);
  }
  return true;
}

void ServerCore::on_end_stream(std::int32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second.phase != Phase::Reading) return;
  end_of_body(id, it->second);
}

void ServerCore::end_of_body(std::int32_t id, Stream& s) {
  // A body that stops mid-frame, inside a prefix or payload, is answered Internal.
  if (s.reader.mid_frame()) {
    answer_status(id, &s, Status(Code::Internal, "Unexpected EOF decoding stream."));
    return;
  }
  if (!s.have_first) {
    answer_status(id, &s, Status(Code::Internal, "Missing request message."));
    return;
  }
  // The call copies service_ and takes the held request and metadata; running_ counts it until
  // answer, fail or close.
  s.phase = Phase::Running;
  ++running_;
  ready_.push_back(Call{id, service_, s.method, std::move(s.first), std::move(s.metadata)});
  s.first.reset();
}

void ServerCore::on_stream_close(std::int32_t id, std::uint32_t error_code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  // All bytes still held are released with a null stream, so only the connection window comes
  // back.
  release(id, nullptr, it->second.held);
  if (it->second.phase == Phase::Running) {
    log::debug(kLog, "stream {}: client went away while its call ran (error_code={})", id, error_code);
    --running_;
    // A call still waiting in `ready_` is dropped there; a started one is
    // abandoned by the caller.
    auto r = std::find_if(ready_.begin(), ready_.end(), [id](const Call& c) { return c.stream == id; });
    // If the owner has not taken the call yet it is dropped here; otherwise the owner learns of it
    // through take_abandoned.
    if (r != ready_.end()) {
      ready_.erase(r);
    } else {
      abandoned_.push_back(id);
    }
  }
  stream_nodes_.erase(streams_, it);
}

// Answers with status alone, right after :status and content-type, with nothing sent after it. The
// stream, if known, is marked Done so later data is consumed unread.
void ServerCore::answer_status(std::int32_t id, Stream* s, const Status& status) {
  if (s != nullptr) {
    s->phase = Phase::Done;
    release(id, s, s->held);
  }
  log::debug(kLog, "stream {}: answering status {}", id, static_cast<int>(status.code()));
  http2::Headers h;
  h.reserve(4 + status.metadata().size());
  h.push_back({":status", "200"});
  h.push_back({"content-type", std::string(kGrpcContentType)});
  append_status_headers(h, status);
  session_.submit_response(id, h, false);
}

void ServerCore::answer(std::int32_t id, Reply reply) {
  auto it = streams_.find(id);
  // Ids of streams that closed or were already answered are ignored, so a late handler result does
  // nothing.
  if (it == streams_.end() || it->second.phase != Phase::Running) return;
  it->second.phase = Phase::Done;
  --running_;
  // Releases the request's bytes first; the Status path then calls answer_status, whose release
  // sees zero held and returns early.
  release(id, &it->second, it->second.held);
  if (auto* st = std::get_if<Status>(&reply)) {
    answer_status(id, &it->second, *st);
    return;
  }
  auto& resp = std::get<EncodedResponse>(reply);
  HeaderList h;
  h.push_back({":status", "200"});
  append_metadata_headers(h, resp.metadata);
  h.push_back({"content-type", kGrpcContentType});
  // If the response headers cannot be submitted, no data or trailers follow.
  if (!session_.submit_response(id, views(h), true)) return;
  // A failed encoding sends headers and then status trailers, with no message.
  if (resp.failed) {
    http2::Headers trailers;
    append_status_headers(trailers, *resp.failed);
    session_.send_trailers(id, std::move(trailers));
    return;
  }
  session_.send_data(id, std::move(resp.frame), false);
  session_.send_fixed_trailers(id, kOkTrailers);
}

// Returns false for unknown or finished streams, such as abandoned ones already erased, so the
// caller logs only real handler failures.
bool ServerCore::fail(std::int32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second.phase != Phase::Running) return false;
  it->second.phase = Phase::Done;
  --running_;
  release(id, &it->second, it->second.held);
  session_.reset_stream(id, http2::kInternalError);
  return true;
}

}  // namespace qorvane::rpc
