/*
 * Tests create_new_file, which makes a file that must not exist yet and returns its descriptor, or
 * -1 with ec set. SystemAndAdministrators access gives 0600 whatever the umask, while Ordinary
 * access follows the umask. Each test runs in a fresh directory under /tmp that is removed
 * afterwards.
 */
#include "qorvane/platform/file_access.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace qorvane::platform {
namespace {

class FileAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the created directory's path.
    std::string pattern = "/tmp/qv-platform-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

mode_t mode_of_fd(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  // Drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
  return st.st_mode & 07777;
}

TEST_F(FileAccessTest, ModesWhateverTheUmask) {
  struct Case {
    mode_t umask;
    FileAccess access;
    mode_t expected;
  };
  const Case cases[] = {
      {0, FileAccess::SystemAndAdministrators, 0600},
      {077, FileAccess::SystemAndAdministrators, 0600},
      {022, FileAccess::Ordinary, 0644},
      {077, FileAccess::Ordinary, 0600},  // the ordinary access follows the umask
  };
  int i = 0;
  for (const Case& c : cases) {
    // The umask is changed only around the call and restored before the assert, so a failing case
    // still leaves the process umask as it was.
    const mode_t old = ::umask(c.umask);
    std::error_code ec;
    const int fd = create_new_file(dir_ / std::to_string(i++), c.access, ec);
    ::umask(old);
    ASSERT_GE(fd, 0) << ec.message();
    EXPECT_EQ(mode_of_fd(fd), c.expected);
    ::close(fd);
  }
}

TEST_F(FileAccessTest, RefusesAnythingAlreadyThere) {
  std::error_code ec;
  const auto target = dir_ / "target";
  // A dangling link counts as already there: the call must neither follow it nor create its
  // target, which the check below confirms.
  std::filesystem::create_symlink(dir_ / "elsewhere", target);  // a dangling link
  EXPECT_EQ(create_new_file(target, FileAccess::SystemAndAdministrators, ec), -1);
  EXPECT_EQ(ec, std::errc::file_exists);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere"));
}

}  // namespace
}  // namespace qorvane::platform
