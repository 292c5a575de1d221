/*
 * Runs unary gRPC calls over one client HTTP/2 session: start_call sends each request as a single
 * header block and one body frame, and the session's event callbacks then fill a per-call record
 * with response headers, the first message and trailers. A call ends when its stream closes, when
 * a response carries a non-OK status or a bad frame, or when it is cancelled or failed. Each ended
 * call is queued in finished_ with its reply or status, and the owner collects the queue with
 * take_finished after driving receive and collect_output. After a GOAWAY the existing calls go on,
 * but new calls are refused.
 */
#include "qorvane/rpc/client_core.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "qorvane/common/log.hpp"

namespace qorvane::rpc {

namespace {
constexpr std::string_view kLog = "rpc::client";

// Used only when the trailers carry no grpc-status and the HTTP status is not 200; any status
// without a case here, such as 500, gives Unknown.
Code code_for_http_status(int status) {
  switch (status) {
    case 400:
      return Code::Internal;
    case 401:
      return Code::Unauthenticated;
    case 403:
      return Code::PermissionDenied;
    case 404:
      return Code::Unimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return Code::Unavailable;
    default:
      return Code::Unknown;
  }
}

// Turns an RST_STREAM error code into the status of a call that ended without trailers; any code
// with no case here, such as PROTOCOL_ERROR, gives Internal.
Code code_for_reset(std::uint32_t error_code) {
  switch (error_code) {
    case http2::kRefusedStream:
      return Code::Unavailable;
    case http2::kCancel:
      return Code::Cancelled;
    case 0xb:
      return Code::ResourceExhausted;  // ENHANCE_YOUR_CALM
    case 0xc:
      return Code::PermissionDenied;  // INADEQUATE_SECURITY
    default:
      return Code::Internal;
  }
}

// These three fields make up the status itself, so they are kept out of the metadata handed back
// to the caller.
bool is_status_header(std::string_view n) {
  return n == "grpc-status" || n == "grpc-message" || n == "grpc-status-details-bin";
}

// The code of the status a header block carries, if it has "grpc-status".
std::optional<Code> status_code_of(const Metadata& block) {
  auto code_text = block.get("grpc-status");
  if (!code_text) return std::nullopt;
  // Text that is empty, longer than nine characters or has a non-digit leaves value at -1, which
  // goes to code_from_int unchanged; nine digits cannot overflow int64, so from_chars always
  // succeeds here. For example "14" becomes 14.
  std::int64_t value = -1;
  if (!code_text->empty() && code_text->size() <= 9 &&
      std::all_of(code_text->begin(), code_text->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::from_chars(code_text->data(), code_text->data() + code_text->size(), value);
  }
  return code_from_int(value);
}

// The whole status of a block whose code is `code`.
Status status_from_block(const Metadata& block, Code code) {
  std::string message;
  if (auto m = block.get("grpc-message")) message = percent_decode_message(*m);
  std::string details;
  // get_bin yields the decoded value of the binary field, which is moved into the status.
  if (auto d = block.get_bin("grpc-status-details-bin")) details = std::move(*d);
  Metadata md;
  for (const auto& [name, v] : block) {
    if (!is_status_header(name)) md.append(name, v);
  }
  return Status(code, std::move(message), std::move(details), std::move(md));
}

// The status a header block carries when it is not OK.
std::optional<Status> failure_from_block(const Metadata& block) {
  auto code = status_code_of(block);
  if (!code || *code == Code::Ok) return std::nullopt;
  return status_from_block(block, *code);
}
}  // namespace

// The session reports frames back through this object's on_headers, on_data, on_stream_close and
// on_goaway.
ClientCore::ClientCore(const http2::Settings& settings) : session_(http2::Role::Client, *this, settings) {}

ClientCore::~ClientCore() = default;

common::Result<void> ClientCore::receive(std::span<const std::uint8_t> bytes) { return session_.receive(bytes); }

common::Result<void> ClientCore::collect_output(Bytes& out, std::size_t max) {
  return session_.collect_output(out, max);
}

// The views refer into `headers`, which stays alive for the whole forwarded call, while the
// session copies the fields.
common::Result<std::int32_t, Status> ClientCore::start_call(const http2::Headers& headers, Bytes frame,
                                                            std::size_t max_message) {
  std::vector<http2::HeaderView> views;
  views.reserve(headers.size());
  for (const auto& h : headers) views.push_back({h.name, h.value, h.never_index});
  return start_call(views, std::move(frame), max_message);
}

common::Result<std::int32_t, Status> ClientCore::start_call(http2::HeaderViews headers, Bytes frame,
                                                            std::size_t max_message) {
  if (goaway_) return Status(Code::Unavailable, "the server is going away");
  // The request body follows, so the session keeps a body buffer for the stream; a negative id
  // means no stream was opened and no record is made.
  const std::int32_t id = session_.submit_request(headers, true);
  if (id < 0) return Status(Code::Unavailable, "no stream can be opened on the connection");
  // The whole request is one frame with end set, so the stream's sending side closes once it has
  // been written out.
  session_.send_data(id, std::move(frame), true);
  Call& call = call_nodes_.try_emplace(calls_, id).first->second;
  call.max_message = max_message;
  return id;
}

// Unknown or finished ids are ignored; a cancelled call is not put in finished_.
void ClientCore::cancel_call(std::int32_t id) {
  if (call_nodes_.erase(calls_, id) == 0) return;
  session_.reset_stream(id, http2::kCancel);
}

std::vector<ClientCore::Finished> ClientCore::take_finished() {
  std::vector<Finished> out;
  out.swap(finished_);
  return out;
}

// The caller's vector is emptied and swapped in, so its capacity goes back to finished_ and the
// two buffers take turns without new allocation.
void ClientCore::take_finished(std::vector<Finished>& out) {
  out.clear();
  out.swap(finished_);
}

// Every open call ends with the same status; the streams are left as they are in the session, and
// later events for them find no record and are ignored.
void ClientCore::fail_all(const Status& status) {
  // Moving calls_ out leaves it in an unspecified state, so it is cleared before reuse.
  auto calls = std::move(calls_);
  calls_.clear();
  for (auto& [id, call] : calls) finished_.push_back(Finished{id, status});
}

// The record is erased first, so the stream close that follows the reset finds no call and the
// outcome is reported only once.
void ClientCore::end_call(std::int32_t id, UnaryOutcome outcome) {
  if (call_nodes_.erase(calls_, id) == 0) return;
  session_.reset_stream(id, http2::kCancel);
  finished_.push_back(Finished{id, std::move(outcome)});
}

// Blocks for streams that have no call record, such as those already ended or cancelled, are
// ignored.
void ClientCore::on_headers(std::int32_t id, http2::HeaderKind kind, http2::HeaderViews headers, bool end_stream) {
  auto it = calls_.find(id);
  if (it == calls_.end()) return;
  Call& call = it->second;
  Metadata block;
  block.reserve(headers.size());
  int http_status = 0;
  for (const auto& h : headers) {
    if (h.name == ":status") {
      // nghttp2 lets through only three digits here.
      std::from_chars(h.value.data(), h.value.data() + h.value.size(), http_status);
    } else if (!h.name.empty() && h.name[0] != ':') {
      block.append(h.name, std::string(h.value));
    }
  }
  // Only the first Response block is the head; a Trailers block, or any later block, takes the
  // trailer branch below.
  if (kind == http2::HeaderKind::Response && !call.got_head) {
    call.got_head = true;
    call.http_status = http_status;
    // Its status is read when the stream closes, in outcome_of, which then sees no head, so a
    // trailers-only reply keeps empty head metadata.
    if (end_stream) {
      call.trailers = std::move(block);  // a trailers-only answer
      return;
    }
    // A head that carries a non-OK status ends the call with it, whatever
    // else the stream would bring.
    if (auto st = failure_from_block(block)) {
      end_call(id, std::move(*st));
      return;
    }
    call.head = std::move(block);
    return;
  }
  // A later block replaces any trailers kept before.
  call.trailers = std::move(block);
}

void ClientCore::on_data(std::int32_t id, std::span<const std::uint8_t> data) {
  auto it = calls_.find(id);
  if (it == calls_.end()) return;
  Call& call = it->second;
  std::optional<Status> failure;
  // The first callback checks each frame header (flag, length) and picks what to do with the
  // frame; the second gets the payload of a frame chosen for Read.
  call.reader.feed(
      data,
      [&](std::uint8_t flag, std::uint32_t len) {
        if (flag == 1) {
          failure = Status(Code::Internal,
                           "protocol error: received message with compressed-flag but no "
                           "grpc-encoding was specified");
          return FrameReader::Action::Stop;
        }
        if (flag != 0) {
          failure = Status(Code::Internal, fmt::format("protocol error: received message with invalid compression "
                                                       "flag: {} (valid flags are 0 and 1), while receiving response",
                                                       flag));
          return FrameReader::Action::Stop;
        }
        if (len > call.max_message) {
          failure = Status(Code::OutOfRange, fmt::format("Error, decoded message length too large: found {} bytes, "
                                                         "the limit is: {} bytes",
                                                         len, call.max_message));
          return FrameReader::Action::Stop;
        }
        // The first message is kept; later ones are read and dropped.
        return call.have_first ? FrameReader::Action::Skip : FrameReader::Action::Read;
      },
      [&](std::span<const std::uint8_t> payload) {
        call.first.assign(payload.begin(), payload.end());
        call.have_first = true;
        return true;
      });
  // The call is ended only after feed returns, because end_call erases the record that both
  // callbacks still refer to.
  if (failure) end_call(id, std::move(*failure));
}

void ClientCore::on_stream_close(std::int32_t id, std::uint32_t error_code) {
  auto it = calls_.find(id);
  if (it == calls_.end()) return;
  // The record is moved out before the erase, because outcome_of still needs it.
  Call call = std::move(it->second);
  call_nodes_.erase(calls_, it);
  UnaryOutcome outcome = Status();
  if (call.trailers) {
    // Trailers take precedence, so a reset stream that already sent trailers ends by what they
    // say.
    outcome = outcome_of(call);
  } else if (error_code != http2::kNoError) {
    outcome = Status(code_for_reset(error_code), fmt::format("stream reset by the server: error code {}", error_code));
  } else {
    outcome = Status(Code::Internal, "server closed the stream without sending trailers");
  }
  finished_.push_back(Finished{id, std::move(outcome)});
}

// Only the flag is kept; calls already open go on until their streams close.
void ClientCore::on_goaway(std::int32_t, std::uint32_t error_code) {
  log::debug(kLog, "server sent GOAWAY (error_code={}); new calls use a new connection", error_code);
  goaway_ = true;
}

// With grpc-status 0, the checks below still apply: for example a trailers-only answer with code 0
// and no data gives "Missing response message."
UnaryOutcome ClientCore::outcome_of(Call& call) {
  Metadata trailers = call.trailers ? std::move(*call.trailers) : Metadata{};
  if (auto code = status_code_of(trailers)) {
    if (*code != Code::Ok) return status_from_block(trailers, *code);
  } else {
    if (call.http_status != 200) {
      return Status(code_for_http_status(call.http_status), fmt::format("HTTP status code {}", call.http_status));
    }
    return Status(Code::Unknown, "response ended without a gRPC status");
  }
  // The stream ended partway through a length-prefixed frame.
  if (call.reader.mid_frame()) return Status(Code::Internal, "Unexpected EOF decoding stream.");
  if (!call.have_first) return Status(Code::Internal, "Missing response message.");
  UnaryReply reply;
  reply.metadata = std::move(call.head);
  for (auto& [name, value] : trailers) {
    if (!is_status_header(name)) reply.metadata.append(name, std::move(value));
  }
  reply.message = std::move(call.first);
  return reply;
}

}  // namespace qorvane::rpc
