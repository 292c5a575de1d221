#pragma once
// The message codec's public face. Every message type M of the six protocol
// packages supports these operations (function templates over M, declared
// below); the gRPC layer and the stubs use nothing else.
//
//   std::size_t encoded_len(const M&)
//   void encode(const M&, Buffer& out)            // appends; cannot fail
//   DecodeResult<M> decode<M>(std::span<const std::uint8_t>)
//   std::string debug_text(const M&)              // one line, for the request log
//   void append_debug_text(const M&, std::string& out)  // the same, appended
//                                                 // (local control messages only)
//
// The records themselves live in one header per package (client_v1.hpp,
// auth_v1.hpp, gateway_v1.hpp, disco_v1.hpp, info_v1.hpp, pay_v1.hpp). The
// engine behind the operations is table driven and private to the library
// (src/engine.hpp): each message declares its fields once, in a table.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "qorvane/common/error.hpp"

namespace qorvane::proto {

using Buffer = std::vector<std::uint8_t>;

// The in-memory form of a `bytes` field.
using Bytes = std::vector<std::uint8_t>;

// A decode failure: the description and the message levels it passed
// through, innermost first. `text()` is the complete status message:
// "failed to decode Protobuf message: " + "{msg}.{field}: " per level + description.
struct DecodeError {
  struct Level {
    std::string_view message;
    std::string_view field;
    bool operator==(const Level&) const = default;
  };
  std::string description;
  std::vector<Level> levels;  // innermost first

  std::string text() const;
};

template <class M>
using DecodeResult = common::Result<M, DecodeError>;

// True for every message record of the six packages, and for the local
// control messages that have a debug text (set by the package headers).
template <class M>
struct is_message : std::false_type {};
template <class M>
struct is_logged_message : std::false_type {};

template <class M>
concept Message = is_message<M>::value;
template <class M>
concept LoggedMessage = Message<M> && is_logged_message<M>::value;

// The operations are templates, declared here and instantiated once per
// message inside the library, so that generic code that includes only this
// header can call them (qualified or not) for any message.

// The number of bytes that `encode` appends.
template <Message M>
std::size_t encoded_len(const M& m);

// Appends the wire form of `m` to `out`; cannot fail.
template <Message M>
void encode(const M& m, Buffer& out);

// Decodes a whole message from `bytes`. Stops at the first failure; no partial
// message is returned.
template <Message M>
DecodeResult<M> decode(std::span<const std::uint8_t> bytes);

// The one-line text that the request log shows.
template <LoggedMessage M>
std::string debug_text(const M& m);

// The same text appended to `out` (a buffer that keeps its room).
template <LoggedMessage M>
void append_debug_text(const M& m, std::string& out);

}  // namespace qorvane::proto

// Declares one message record to the codec; used by the package headers at
// namespace scope (outside any namespace).
#define QV_PROTO_DECLARE_MESSAGE(Type)                                                  \
  template <>                                                                           \
  struct qorvane::proto::is_message<Type> : std::true_type {};                          \
  namespace qorvane::proto {                                                            \
  extern template std::size_t encoded_len<Type>(const Type&);                           \
  extern template void encode<Type>(const Type&, Buffer&);                              \
  extern template DecodeResult<Type> decode<Type>(std::span<const std::uint8_t>);       \
  }

// A message that also has a debug text (messages that are logged).
#define QV_PROTO_DECLARE_LOGGED_MESSAGE(Type)                             \
  QV_PROTO_DECLARE_MESSAGE(Type)                                          \
  template <>                                                             \
  struct qorvane::proto::is_logged_message<Type> : std::true_type {};     \
  namespace qorvane::proto {                                              \
  extern template std::string debug_text<Type>(const Type&);              \
  extern template void append_debug_text<Type>(const Type&, std::string&); \
  }
