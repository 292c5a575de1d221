/*
 * Renders an Error and its cause chain as text. The first message is followed by "Caused by:". A
 * single cause is indented four spaces. Several causes are numbered from 0 with right-aligned
 * indexes, and the continuation lines of multi-line messages line up under their text.
 */
#include "qorvane/common/error.hpp"

#include <fmt/format.h>

namespace qorvane::common {

namespace {
void append_indented(std::string& out, const std::string& message, std::size_t indent) {
  std::size_t start = 0;
  bool first = true;
  while (true) {
    std::size_t nl = message.find('\n', start);
    std::string_view line(message.data() + start, (nl == std::string::npos ? message.size() : nl) - start);
    if (!first) out.append("\n").append(indent, ' ');
    out.append(line);
    first = false;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}
}  // namespace

std::string Error::report() const {
  std::vector<std::string> msgs = chain();
  std::string out = msgs.front();
  if (msgs.size() == 1) return out;
  out += "\n\nCaused by:";
  if (msgs.size() == 2) {
    out += "\n    ";
    append_indented(out, msgs[1], 4);
    return out;
  }
  for (std::size_t i = 1; i < msgs.size(); ++i) {
    // "{:>5}: " spans seven columns, which matches the indent of 7 given to `append_indented`.
    out += fmt::format("\n{:>5}: ", i - 1);
    append_indented(out, msgs[i], 7);
  }
  return out;
}

}  // namespace qorvane::common
