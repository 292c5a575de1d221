/*
 * Turns a DecodeError into one line: a fixed prefix, then each recorded level as message.field
 * plus ": ", then the description.
 */
#include "qorvane/proto/codec.hpp"

namespace qorvane::proto {

std::string DecodeError::text() const {
  std::string out = "failed to decode Protobuf message: ";
  // merge_fields pushes a level each time a failure unwinds out of a message, so the innermost
  // message comes first: "inner.field: outer.field: description".
  for (const Level& level : levels) {
    out += level.message;
    out += '.';
    out += level.field;
    out += ": ";
  }
  out += description;
  return out;
}

}  // namespace qorvane::proto
