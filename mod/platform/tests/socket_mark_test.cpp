#include "qorvane/platform/socket_mark.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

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

// What a program that never sets a mark gives its sockets, read in a fresh
// process of this program (run again from its start, this test alone): no
// mark, and the socket is left as it is.
int mark_at_start() {
  if (own_socket_mark()) return 1;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 2;
  const int marked = mark_own_socket(fd);
  unsigned int value = 0;
  socklen_t size = sizeof value;
  const int read = ::getsockopt(fd, SOL_SOCKET, SO_MARK, &value, &size);
  ::close(fd);
  if (marked != 0) return 3;
  if (read != 0) return 4;
  return value == 0 ? 0 : 5;
}

TEST(SocketMark, NoMarkIsGivenUntilTheProgramSetsOne) {
  // "threadsafe": the child process is this program started again, not a
  // copy of this one with whatever earlier tests set.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 1: a mark is set; 2: no socket; 3: the socket was touched; 4: its mark
  // cannot be read; 5: it carries one.
  EXPECT_EXIT(std::_Exit(mark_at_start()), ::testing::ExitedWithCode(0), "");

  // In this process: none once cleared, the one set once set.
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
