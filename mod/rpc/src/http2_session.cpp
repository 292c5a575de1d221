/*
 * Wraps an nghttp2 session that works on memory buffers: receive feeds incoming bytes, nghttp2
 * calls back into Callbacks during that call, and those pass headers, data, stream closes, pings
 * and GOAWAY on to the Events object. Header fields are held by reference count until their block
 * is complete, then handed on as views and released. Each outgoing body is kept in an OutStream
 * keyed by stream id, which read_body drains as nghttp2 writes frames, deferring when empty until
 * send_data or end_body resumes it. collect_output drains the frames nghttp2 has ready.
 */
#include "qorvane/rpc/http2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

#include "block_cache.hpp"
#include "qorvane/common/log.hpp"

namespace qorvane::rpc::http2 {

namespace {
constexpr std::string_view kLog = "rpc::http2";

// nghttp2_nv takes non-const pointers, hence the casts; NO_INDEX keeps the field out of the HPACK
// dynamic table.
nghttp2_nv nv_of(std::string_view name, std::string_view value, bool never_index) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    static_cast<std::uint8_t>(never_index ? NGHTTP2_NV_FLAG_NO_INDEX : NGHTTP2_NV_FLAG_NONE)};
}

// The name-value array nghttp2 takes (and copies) for one header block: on
// the stack for a block of usual size.
class NvArray {
 public:
  // Up to 16 fields go into fixed_; larger blocks go to heap_, and data() picks the same storage
  // by testing size_.
  template <class Fields>
  explicit NvArray(const Fields& fields) : size_(fields.size()) {
    nghttp2_nv* out = fixed_;
    if (size_ > kFixed) {
      heap_.resize(size_);
      out = heap_.data();
    }
    for (std::size_t i = 0; i < size_; ++i) out[i] = nv_of(fields[i].name, fields[i].value, fields[i].never_index);
  }
  NvArray(const NvArray&) = delete;
  NvArray& operator=(const NvArray&) = delete;

  const nghttp2_nv* data() const noexcept { return size_ > kFixed ? heap_.data() : fixed_; }
  std::size_t size() const noexcept { return size_; }

 private:
  static constexpr std::size_t kFixed = 16;
  std::size_t size_;
  nghttp2_nv fixed_[kFixed];
  std::vector<nghttp2_nv> heap_;
};

// The views point into `headers`, which must outlive them.
std::vector<HeaderView> views_of(const Headers& headers) {
  std::vector<HeaderView> out;
  out.reserve(headers.size());
  for (const auto& h : headers) out.push_back({h.name, h.value, h.never_index});
  return out;
}

// The view is valid only while a reference to `buf` is held.
std::string_view view_of(nghttp2_rcbuf* buf) {
  nghttp2_vec v = nghttp2_rcbuf_get_buf(buf);
  return {reinterpret_cast<const char*>(v.base), v.len};
}
}  // namespace

// Static functions handed to nghttp2; the user pointer is the Session, registered as `this` when
// the session is created.
struct Session::Callbacks {
  static Session& self(void* user) { return *static_cast<Session*>(user); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame*, void* user) {
    Session& s = self(user);
    // A block cut off (its stream reset) is dropped here.
    s.release_pending_headers();
    // Starts the size count of the new block at zero.
    s.pending_header_bytes_ = 0;
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame*, nghttp2_rcbuf* name, nghttp2_rcbuf* value, std::uint8_t,
                       void* user) {
    Session& s = self(user);
    const std::size_t name_len = nghttp2_rcbuf_get_buf(name).len;
    const std::size_t value_len = nghttp2_rcbuf_get_buf(value).len;
    // Each field counts its size plus 32, as HTTP/2 measures header lists.
    s.pending_header_bytes_ += name_len + value_len + 32;
    if (s.pending_header_bytes_ > s.settings_.max_header_list_size) {
      log::debug(kLog, "header block larger than {} bytes; resetting the stream", s.settings_.max_header_list_size);
      // Returning this makes nghttp2 reset only this stream, not the connection.
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    // The field stays where the decoder put it until the block is handed on.
    s.pending_headers_.reserve(8);
    // The extra references keep both buffers alive after the callback returns;
    // release_pending_headers gives them back.
    nghttp2_rcbuf_incref(name);
    nghttp2_rcbuf_incref(value);
    s.pending_headers_.emplace_back(name, value);
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Session& s = self(user);
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS: {
        HeaderKind kind;
        switch (frame->headers.cat) {
          case NGHTTP2_HCAT_REQUEST:
            kind = HeaderKind::Request;
            break;
          case NGHTTP2_HCAT_RESPONSE:
            kind = HeaderKind::Response;
            break;
          case NGHTTP2_HCAT_HEADERS:
            kind = HeaderKind::Trailers;
            break;
          default:
            return 0;  // pushed responses are never enabled
        }
        // The views point into the held buffers, so they are built only now and cleared before
        // those buffers are released.
        s.pending_views_.clear();
        for (const auto& [name, value] : s.pending_headers_) s.pending_views_.push_back({view_of(name), view_of(value)});
        s.pending_header_bytes_ = 0;
        s.events_.on_headers(frame->hd.stream_id, kind, s.pending_views_, end_stream);
        s.pending_views_.clear();
        s.release_pending_headers();
        break;
      }
      case NGHTTP2_DATA:
        // The data itself arrives in on_data_chunk; here only the stream's end is reported.
        if (end_stream) s.events_.on_end_stream(frame->hd.stream_id);
        break;
      case NGHTTP2_PING:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) s.events_.on_ping_ack();
        break;
      case NGHTTP2_SETTINGS:
        // Only a SETTINGS frame that is not an ACK comes from the peer, so it sets
        // preface_received_.
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) s.preface_received_ = true;
        break;
      case NGHTTP2_GOAWAY:
        log::debug(kLog, "GOAWAY received: last_stream_id={}, error_code={}", frame->goaway.last_stream_id,
                   frame->goaway.error_code);
        s.events_.on_goaway(frame->goaway.last_stream_id, frame->goaway.error_code);
        break;
      default:
        break;
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream, const std::uint8_t* data,
                           std::size_t len, void* user) {
    // With consume_explicitly set, this data is not credited back to the flow-control windows
    // until consume is called.
    self(user).events_.on_data(stream, std::span<const std::uint8_t>(data, len));
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream, std::uint32_t error_code, void* user) {
    Session& s = self(user);
    // The body buffer goes first, so its unsent bytes leave queued_bytes_ before the events run.
    s.drop_out_stream(stream);
    s.events_.on_stream_close(stream, error_code);
    return 0;
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    Session& s = self(user);
    // A server that has answered before the request ended tells the client
    // to stop sending; the answer itself is complete.
    if (s.role_ == Role::Server && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 &&
        (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) == 0 &&
        nghttp2_session_find_stream(session, frame->hd.stream_id) != nullptr) {
      // RST_STREAM with NO_ERROR is sent after the final frame has gone out.
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static bool submit_trailer(nghttp2_session* session, std::int32_t stream_id, const NvArray& nv) {
    return nghttp2_submit_trailer(session, stream_id, nv.data(), nv.size()) == 0;
  }

  // Copies at most `length` bytes from buf at off into nghttp2's frame; for example with 10
  // buffered bytes, off 4 and length 3, it copies 3 and off becomes 7.
  static ssize_t read_body(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void* user) {
    Session& s = self(user);
    auto* os = static_cast<OutStream*>(source->ptr);
    std::size_t avail = os->buf.size() - os->off;
    std::size_t n = std::min(avail, length);
    if (n > 0) {
      std::memcpy(buf, os->buf.data() + os->off, n);
      os->off += n;
      s.queued_bytes_ -= n;
    }
    // Once drained, the buffer is reset so that send_data can move the next chunk in.
    if (os->off == os->buf.size()) {
      os->buf.clear();
      os->off = 0;
      if (os->end) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        if (os->trailers || !os->fixed_trailers.empty()) {
          const bool sent = os->trailers ? submit_trailer(session, stream_id, NvArray(*os->trailers))
                                         : submit_trailer(session, stream_id, NvArray(os->fixed_trailers));
          // With trailers submitted, END_STREAM goes on the trailer HEADERS frame instead of the
          // last DATA frame.
          if (sent) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        }
      } else if (n == 0) {
        os->deferred = true;
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    return static_cast<ssize_t>(n);
  }
};

// Makes owned copies, so the result does not depend on what the views point to.
Headers copy_headers(HeaderViews headers) {
  Headers out;
  out.reserve(headers.size());
  for (const auto& h : headers) out.push_back(Header{std::string(h.name), std::string(h.value), h.never_index});
  return out;
}

Session::Session(Role role, Events& events, const Settings& settings)
    : role_(role), events_(events), settings_(settings) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback2(cbs, &Callbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Callbacks::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Callbacks::on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Callbacks::on_frame_send);

  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Ours is a local peer: do not hold back a cap before its SETTINGS arrive.
  nghttp2_option_set_peer_max_concurrent_streams(opt, 1u << 20);
  // Closed streams are not kept for the priority tree: with no stream limit
  // a long-lived connection would keep every stream it ever carried.
  nghttp2_option_set_no_closed_streams(opt, 1);
  // Limits how fast a peer may reset streams on the server side, using the burst and rate from
  // settings.
  if (role == Role::Server) nghttp2_option_set_stream_reset_rate_limit(opt, settings.reset_burst, settings.reset_rate);
  // With automatic window updates off, received data is credited back only through consume.
  if (settings.consume_explicitly) nghttp2_option_set_no_auto_window_update(opt, 1);

  // nghttp2's own blocks come from the thread's small cache (block_cache.hpp).
  nghttp2_mem mem{nullptr, &detail::block_alloc, &detail::block_free, &detail::block_calloc, &detail::block_realloc};
  if (role == Role::Server) {
    nghttp2_session_server_new3(&session_, cbs, this, opt, &mem);
  } else {
    nghttp2_session_client_new3(&session_, cbs, this, opt, &mem);
  }
  // nghttp2 copies the options and callbacks into the new session, so both can be freed here.
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);

  std::vector<nghttp2_settings_entry> iv;
  iv.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings.initial_window_size});
  iv.push_back({NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, settings.max_header_list_size});
  if (settings.max_concurrent_streams)
    iv.push_back({NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, *settings.max_concurrent_streams});
  // A client turns push off, which is why pushed responses are never seen in on_frame_recv.
  if (role == Role::Client) iv.push_back({NGHTTP2_SETTINGS_ENABLE_PUSH, 0});
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
  // Stream 0 is the connection; its window starts at 65535 and is changed here only to make it
  // larger.
  if (settings.connection_window_size > 65535) {
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                          static_cast<std::int32_t>(settings.connection_window_size));
  }
}

Session::~Session() {
  // The held header buffers are released before the session that made them is deleted.
  release_pending_headers();
  nghttp2_session_del(session_);
}

void Session::release_pending_headers() noexcept {
  for (const auto& [name, value] : pending_headers_) {
    nghttp2_rcbuf_decref(name);
    nghttp2_rcbuf_decref(value);
  }
  pending_headers_.clear();
}

common::Result<void> Session::receive(std::span<const std::uint8_t> bytes) {
  // All of `bytes` is processed here, and every callback runs within this call; a negative result
  // is a fatal session error.
  ssize_t n = nghttp2_session_mem_recv(session_, bytes.data(), bytes.size());
  if (n < 0) {
    const char* what = nghttp2_strerror(static_cast<int>(n));
    log::debug(kLog, "HTTP/2 receive failed: {}", what);
    return common::Error(what);
  }
  return {};
}

common::Result<void> Session::collect_output(Bytes& out, std::size_t max) {
  // The limit is checked only before each chunk, so out can pass max by up to one chunk: for
  // example with max 16384, 16000 bytes held and a 9000-byte chunk, it ends at 25000.
  while (out.size() < max) {
    const std::uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      const char* what = nghttp2_strerror(static_cast<int>(n));
      log::debug(kLog, "HTTP/2 send failed: {}", what);
      return common::Error(what);
    }
    if (n == 0) break;
    out.insert(out.end(), data, data + n);
  }
  return {};
}

std::size_t Session::queued_frames() const noexcept { return nghttp2_session_get_outbound_queue_size(session_); }

bool Session::wants_read() const noexcept { return nghttp2_session_want_read(session_) != 0; }
bool Session::wants_write() const noexcept { return nghttp2_session_want_write(session_) != 0; }

std::int32_t Session::submit_request(HeaderViews headers, bool has_body) {
  NvArray nv(headers);
  // A request with no body gets no OutStream, so send_data on its stream returns false.
  if (!has_body) return nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), nullptr, nullptr);
  // Stream ids are odd: 0 is never one, and holds the new stream's data
  // until nghttp2 has given it its id.
  auto it = out_stream_nodes_.try_emplace(out_streams_, 0).first;
  nghttp2_data_provider prd;
  prd.source.ptr = &it->second;
  prd.read_callback = &Callbacks::read_body;
  std::int32_t id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), &prd, nullptr);
  // The node is re-keyed from 0 to the real id; extracting moves the node itself, so the pointer
  // given to nghttp2 stays valid. When no id was given, the extracted node is dropped here.
  auto node = out_streams_.extract(it);
  if (id > 0) {
    node.key() = id;
    node.mapped().id = id;
    out_streams_.insert(std::move(node));
  }
  return id;
}

std::int32_t Session::submit_request(const Headers& headers, bool has_body) {
  return submit_request(views_of(headers), has_body);
}

bool Session::submit_response(std::int32_t stream, HeaderViews headers, bool has_body) {
  NvArray nv(headers);
  // No OutStream for a bodiless response, as in submit_request.
  if (!has_body) return nghttp2_submit_response(session_, stream, nv.data(), nv.size(), nullptr) == 0;
  auto [it, fresh] = out_stream_nodes_.try_emplace(out_streams_, stream);
  // A stream is answered once.
  if (!fresh) return false;
  it->second.id = stream;
  nghttp2_data_provider prd;
  prd.source.ptr = &it->second;
  prd.read_callback = &Callbacks::read_body;
  if (nghttp2_submit_response(session_, stream, nv.data(), nv.size(), &prd) != 0) {
    // When nghttp2 refuses the response, the buffer is removed so the stream can be answered
    // again.
    out_stream_nodes_.erase(out_streams_, it);
    return false;
  }
  return true;
}

bool Session::submit_response(std::int32_t stream, const Headers& headers, bool has_body) {
  return submit_response(stream, views_of(headers), has_body);
}

Session::OutStream* Session::out_stream(std::int32_t stream) {
  auto it = out_streams_.find(stream);
  return it == out_streams_.end() ? nullptr : &it->second;
}

void Session::drop_out_stream(std::int32_t stream) {
  auto it = out_streams_.find(stream);
  if (it == out_streams_.end()) return;
  // Unsent bytes of the stream leave the total along with its buffer.
  queued_bytes_ -= it->second.buf.size() - it->second.off;
  out_stream_nodes_.erase(out_streams_, it);
}

bool Session::send_data(std::int32_t stream, Bytes data, bool end) {
  OutStream* os = out_stream(stream);
  // Fails for streams without a body buffer and for bodies already ended.
  if (os == nullptr || os->end) return false;
  queued_bytes_ += data.size();
  if (os->buf.empty()) {
    os->buf = std::move(data);
    os->off = 0;
  } else {
    // When bytes are still waiting, the new data goes after them, keeping the send order.
    os->buf.insert(os->buf.end(), data.begin(), data.end());
  }
  os->end = end;
  // A stream that read_body deferred sends nothing more until it is resumed here.
  if (os->deferred) {
    os->deferred = false;
    nghttp2_session_resume_data(session_, stream);
  }
  return true;
}

bool Session::send_trailers(std::int32_t stream, Headers trailers) {
  return end_body(stream, [&](OutStream& os) { os.trailers = std::move(trailers); });
}

bool Session::send_fixed_trailers(std::int32_t stream, HeaderViews trailers) {
  // Only the views are stored, so the fields they refer to must outlive the trailers' submission
  // in read_body.
  return end_body(stream, [&](OutStream& os) { os.fixed_trailers = trailers; });
}

// Ends a body without adding data; resuming a deferred stream lets read_body reach EOF and submit
// the trailers.
template <class SetTrailers>
bool Session::end_body(std::int32_t stream, SetTrailers&& set_trailers) {
  OutStream* os = out_stream(stream);
  if (os == nullptr || os->end) return false;
  os->end = true;
  set_trailers(*os);
  if (os->deferred) {
    os->deferred = false;
    nghttp2_session_resume_data(session_, stream);
  }
  return true;
}

void Session::reset_stream(std::int32_t stream, std::uint32_t error_code) {
  // Streams nghttp2 no longer knows are skipped, so no RST_STREAM is queued for them.
  if (nghttp2_session_find_stream(session_, stream) == nullptr) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, error_code);
}

void Session::consume(std::int32_t stream, std::size_t bytes) {
  // A no-op unless windows are credited explicitly.
  if (!settings_.consume_explicitly || bytes == 0) return;
  // Data of a stream that is gone still counts against the connection's window.
  if (stream <= 0 || nghttp2_session_find_stream(session_, stream) == nullptr) {
    nghttp2_session_consume_connection(session_, bytes);
  } else {
    nghttp2_session_consume(session_, stream, bytes);
  }
}

void Session::ping() { nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr); }

void Session::shutdown() {
  // A server names the last stream it processed, so streams up to it finish; a client gives 0.
  std::int32_t last = role_ == Role::Server ? nghttp2_session_get_last_proc_stream_id(session_) : 0;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, last, NGHTTP2_NO_ERROR, nullptr, 0);
}

// nghttp2 sends GOAWAY with this code and then stops the session.
void Session::terminate(std::uint32_t error_code) { nghttp2_session_terminate_session(session_, error_code); }

bool Session::stream_exists(std::int32_t stream) const noexcept {
  return nghttp2_session_find_stream(session_, stream) != nullptr;
}

bool Session::remote_closed(std::int32_t stream) const noexcept {
  return nghttp2_session_get_stream_remote_close(session_, stream) != 0;
}

}  // namespace qorvane::rpc::http2
