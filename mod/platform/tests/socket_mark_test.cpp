#include "qorvane/platform/socket_mark.hpp"

#include <gtest/gtest.h>

namespace qorvane::platform {
namespace {

TEST(SocketMark, TheSettingsTextNamesAMarkOrSaysWhyNot) {
  struct Row {
    const char* text;
    std::optional<SocketMark> mark;
  };
  const Row rows[] = {
      {"0x51000000/0xff000000", SocketMark{0x51000000u, 0xff000000u}},
      {"0x1/0x1", SocketMark{1, 1}},
      {"1024", SocketMark{1024, 0xffffffffu}},
      {"0XABC/0XFFF", SocketMark{0xabc, 0xfff}},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"0x0/0xff", std::nullopt},
      {"0x100/0xff", std::nullopt},
      {"0x1/", std::nullopt},
      {"0x100000000", std::nullopt},
      {"12ab", std::nullopt},
      {"-1", std::nullopt},
  };
  for (const Row& row : rows) {
    std::string why;
    EXPECT_EQ(parse_socket_mark(row.text, &why), row.mark) << row.text;
    EXPECT_EQ(why.empty(), row.mark.has_value()) << row.text << ": " << why;
  }
}

TEST(SocketMark, NoMarkIsGivenUntilTheProgramSetsOne) {
  set_own_socket_mark(std::nullopt);
  EXPECT_FALSE(own_socket_mark());
  EXPECT_EQ(mark_own_socket(-1), 0);  // nothing to do: the fd is never touched
  set_own_socket_mark(kDefaultSocketMark);
  EXPECT_EQ(own_socket_mark(), kDefaultSocketMark);
  EXPECT_NE(mark_own_socket(-1), 0);
  set_own_socket_mark(std::nullopt);
}

}  // namespace
}  // namespace qorvane::platform
