/*
 * Tests the mapping of Windows-style names "\\.\pipe\..." onto Unix socket paths under a pipe
 * directory, taken from QORVANE_PIPE_DIR or /run/pipe when that is unset or empty. Failures come
 * back as std::error_code values built by win_error from Windows error codes. The tests cover
 * creating the first listener, connecting and accepting clients, reading the listen queue,
 * refusing unsafe folders and naming whatever blocks a pipe path. The fixture points
 * QORVANE_PIPE_DIR at a fresh temp folder and puts back its former value, or unsets it, in
 * TearDown.
 */
#include "qorvane/platform/named_pipe.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

namespace qorvane::platform {
namespace {

class NamedPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/qv-pipe-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // The former value and whether there was one are kept apart, so TearDown can tell an unset
    // variable from an empty one.
    const char* old = std::getenv("QORVANE_PIPE_DIR");
    if (old != nullptr) old_ = old;
    had_old_ = old != nullptr;
    ::setenv("QORVANE_PIPE_DIR", (dir_ / "pipes").c_str(), 1);
  }
  void TearDown() override {
    if (had_old_) {
      ::setenv("QORVANE_PIPE_DIR", old_.c_str(), 1);
    } else {
      ::unsetenv("QORVANE_PIPE_DIR");
    }
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::string old_;
  bool had_old_ = false;
};

// lstat reports a link itself rather than its target, so a planted link cannot pass for a real
// socket or folder.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(NamedPipeTest, NameMapping) {
  const auto base = dir_ / "pipes";
  struct Case {
    std::string name;
    std::filesystem::path expected;  // empty: invalid name
  };
  // Valid names map backslash segments to folders, and the "pipe" prefix matches in any case.
  // Empty, dot or dot-dot segments, forward slashes, an embedded NUL, plain paths, drive paths,
  // server names and the empty string are all invalid.
  const Case cases[] = {
      {R"(\\.\pipe\qorvane\clientd)", base / "qorvane" / "clientd"},
      {R"(\\.\pipe\single)", base / "single"},
      {R"(\\.\PIPE\x)", base / "x"},
      {R"(\\.\pipe\)", {}},
      {R"(\\.\pipe\a\\b)", {}},
      {R"(\\.\pipe\a\)", {}},
      {R"(\\.\pipe\..\etc)", {}},
      {R"(\\.\pipe\a\.\b)", {}},
      {R"(\\.\pipe\a/b)", {}},
      {std::string("\\\\.\\pipe\\a\0b", 12), {}},
      {"/tmp/some.sock", {}},
      {R"(C:\tmp\x)", {}},
      {R"(\\server\pipe\x)", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    auto got = pipe_socket_path(c.name, ec);
    if (c.expected.empty()) {
      EXPECT_EQ(ec, win_error(win::ERROR_INVALID_NAME)) << c.name;
      // On an invalid name the returned path is empty, so it can never be used by mistake.
      EXPECT_TRUE(got.empty()) << c.name;
    } else {
      EXPECT_FALSE(ec) << c.name << ": " << ec.message();
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
}

TEST_F(NamedPipeTest, DefaultFolderAndOverlongName) {
  ::unsetenv("QORVANE_PIPE_DIR");
  // An unset variable and an empty one both fall back to the default folder.
  EXPECT_EQ(pipe_dir(), "/run/pipe");
  ::setenv("QORVANE_PIPE_DIR", "", 1);
  EXPECT_EQ(pipe_dir(), "/run/pipe");
  std::error_code ec;
  // Only the error is checked here; an overlong name must fail with ERROR_FILENAME_EXCED_RANGE.
  pipe_socket_path(std::string(R"(\\.\pipe\)") + std::string(200, 'a'), ec);
  EXPECT_EQ(ec, win_error(win::ERROR_FILENAME_EXCED_RANGE));
}

TEST_F(NamedPipeTest, ErrorTexts) {
  // The display form appends the numeric Windows code: 5 for access denied, 123 for an invalid
  // name.
  EXPECT_EQ(os_error_display(win_error(win::ERROR_ACCESS_DENIED)), "Access is denied. (os error 5)");
  EXPECT_EQ(os_error_display(win_error(win::ERROR_INVALID_NAME)),
            "The filename, directory name, or volume label syntax is incorrect. (os error 123)");
  EXPECT_EQ(win_error(win::ERROR_PIPE_BUSY).message(), "All pipe instances are busy.");
  EXPECT_EQ(win_error(win::ERROR_FILE_NOT_FOUND).message(), "The system cannot find the file specified.");
}

TEST_F(NamedPipeTest, ListenerModesAndClientRoundTrip) {
  const std::string name = R"(\\.\pipe\qorvane\clientd)";
  std::error_code ec;
  ::umask(077);
  int lfd = create_pipe_first_instance(name, ec);
  ::umask(022);
  ASSERT_GE(lfd, 0) << ec.message();
  const auto sock = dir_ / "pipes" / "qorvane" / "clientd";
  EXPECT_EQ(mode_of(sock), 0666u);
  EXPECT_EQ(mode_of(dir_ / "pipes"), 0755u);
  EXPECT_EQ(mode_of(dir_ / "pipes" / "qorvane"), 0755u);
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  // The socket belongs to the effective user of the creating process.
  EXPECT_EQ(st.st_uid, ::geteuid());

  // No client yet: pending.
  EXPECT_LT(accept_pipe_client(lfd, ec), 0);
  EXPECT_EQ(ec, win_error(win::ERROR_IO_PENDING));

  int cfd = open_pipe_client(name, ec);
  ASSERT_GE(cfd, 0) << ec.message();
  int sfd = accept_pipe_client(lfd, ec);
  ASSERT_GE(sfd, 0) << ec.message();
  // Accepted descriptors are close-on-exec, so a started program does not inherit them.
  EXPECT_NE(::fcntl(sfd, F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_EQ(::write(cfd, "ping", 4), 4);
  char buf[8] = {};
  ASSERT_EQ(::read(sfd, buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  ::close(cfd);
  ::close(sfd);

  // A second first instance is refused while the first listens.
  EXPECT_LT(create_pipe_first_instance(name, ec), 0);
  EXPECT_EQ(ec, win_error(win::ERROR_ACCESS_DENIED));
  EXPECT_EQ(mode_of(sock), 0666u);  // the live one is untouched
  cfd = open_pipe_client(name, ec);
  EXPECT_GE(cfd, 0) << ec.message();
  if (cfd >= 0) ::close(cfd);

  // Once the listener is gone the stale file is replaced.
  ::close(lfd);
  // With the listener closed, the socket file still exists but a connect fails with
  // ERROR_FILE_NOT_FOUND, and a new first instance may replace it.
  EXPECT_LT(open_pipe_client(name, ec), 0);
  EXPECT_EQ(ec, win_error(win::ERROR_FILE_NOT_FOUND));
  lfd = create_pipe_first_instance(name, ec);
  ASSERT_GE(lfd, 0) << ec.message();
  ::close(lfd);
}

// A pipe for the administrators only: mode 0600, owned by this process's
// user, with the descriptor a Windows backend would give it.
TEST_F(NamedPipeTest, AdministratorsPipeMode) {
  // Only the descriptor strings are compared here; on this platform the access choice shows up in
  // the socket's mode.
  EXPECT_EQ(pipe_sddl(PipeAccess::everyone), "D:(A;;GA;;;BA)(A;;GRGW;;;AU)");
  EXPECT_EQ(pipe_sddl(PipeAccess::administrators), "D:P(A;;GA;;;BA)(A;;GA;;;SY)");
  std::error_code ec;
  const std::string name = R"(\\.\pipe\qorvane\clientd.admin)";
  const int lfd = create_pipe_first_instance(name, ec, PipeAccess::administrators);
  ASSERT_GE(lfd, 0) << ec.message();
  const auto sock = dir_ / "pipes" / "qorvane" / "clientd.admin";
  EXPECT_EQ(mode_of(sock), 0600u);
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  const int cfd = open_pipe_client(name, ec);
  EXPECT_GE(cfd, 0) << ec.message();
  if (cfd >= 0) ::close(cfd);
  ::close(lfd);
}

// The queue of waiting clients is read back as it fills; past its limit a
// client is refused as busy.
TEST_F(NamedPipeTest, ListenerQueueLengthAndLimit) {
  std::error_code ec;
  const std::string name = R"(\\.\pipe\qorvane\queue)";
  int lfd = create_pipe_first_instance(name, ec);
  ASSERT_GE(lfd, 0) << ec.message();
  // Calling listen again on the listener sets a backlog of 3, which pipe_queue then reports as the
  // limit.
  ASSERT_EQ(::listen(lfd, 3), 0);  // a small queue
  auto queue = pipe_queue(lfd);
  ASSERT_TRUE(queue.has_value());
  EXPECT_EQ(queue->waiting, 0u);
  EXPECT_EQ(queue->limit, 3u);

  std::vector<int> clients;
  // Clients connect until one is refused; the size check stops a listener that would never refuse.
  for (;;) {
    const int fd = open_pipe_client(name, ec);
    if (fd < 0) break;
    clients.push_back(fd);
    ASSERT_LT(clients.size(), 100u);
  }
  EXPECT_EQ(ec, win_error(win::ERROR_PIPE_BUSY));
  queue = pipe_queue(lfd);
  ASSERT_TRUE(queue.has_value());
  EXPECT_EQ(queue->waiting, clients.size());
  // More clients get queued than the reported limit before one is refused as busy, so waiting is
  // checked to be above the limit, not equal to it.
  EXPECT_GT(queue->waiting, queue->limit);

  int unrelated[2];
  ASSERT_EQ(::pipe(unrelated), 0);
  // A descriptor that is not a listening socket yields no queue at all.
  EXPECT_FALSE(pipe_queue(unrelated[0]).has_value());
  ::close(unrelated[0]);
  ::close(unrelated[1]);
  for (int fd : clients) ::close(fd);
  ::close(lfd);
}

// A pipe folder another user could change is refused, and nothing is bound in it.
TEST_F(NamedPipeTest, UnsafePipeFoldersAreRefused) {
  const std::string name = R"(\\.\pipe\qorvane\clientd)";
  const auto pipes = dir_ / "pipes";
  const auto folder = pipes / "qorvane";
  struct Case {
    const char* what;
    std::function<void()> set_up;
    std::string problem;  // empty: accepted
  };
  // Chowning the folder to user 65534 and the expected "user 0" text mean the test runs as root.
  // Each case breaks one thing: the owner, world or group write access, or a link in place of the
  // folder. A sticky world-writable pipe dir, last, is accepted.
  const Case cases[] = {
      {"folder of another user", [&] { ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0); },
       "Pipe folder " + folder.string() + " is owned by user 65534, not by user 0"},
      {"folder writable by all", [&] { ASSERT_EQ(::chmod(folder.c_str(), 0777), 0); },
       "Pipe folder " + folder.string() + " may be written by other users"},
      {"pipe dir writable by its group", [&] { ASSERT_EQ(::chmod(pipes.c_str(), 0775), 0); },
       "Pipe folder " + pipes.string() + " may be written by other users"},
      {"folder is a link",
       [&] {
         std::filesystem::remove(folder);
         std::filesystem::create_directories(dir_ / "elsewhere");
         std::filesystem::create_directory_symlink(dir_ / "elsewhere", folder);
       },
       "Pipe folder " + folder.string() + " is not a folder"},
      {"sticky pipe dir writable by all", [&] { ASSERT_EQ(::chmod(pipes.c_str(), 01777), 0); }, ""},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh tree with both folders at 0755, so only its own set_up
    // differs.
    std::filesystem::remove_all(pipes);
    std::filesystem::remove_all(dir_ / "elsewhere");
    std::filesystem::create_directories(folder);
    ::chmod(pipes.c_str(), 0755);
    ::chmod(folder.c_str(), 0755);
    c.set_up();
    std::error_code ec;
    const int fd = create_pipe_first_instance(name, ec);
    // pipe_folder_problem gives the same verdict as the create call, as text, and is empty when
    // the folders are accepted.
    EXPECT_EQ(pipe_folder_problem(name), c.problem) << c.what;
    if (c.problem.empty()) {
      EXPECT_GE(fd, 0) << c.what;
    } else {
      EXPECT_LT(fd, 0) << c.what;
      EXPECT_EQ(ec, win_error(win::ERROR_ACCESS_DENIED)) << c.what;
      // A refusal binds nothing, neither in the folder nor through the link into elsewhere.
      EXPECT_FALSE(std::filesystem::exists(folder / "clientd")) << c.what;
      EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere" / "clientd")) << c.what;
    }
    if (fd >= 0) ::close(fd);
  }
}

// Folders below the pipe dir are made one at a time, each checked before the
// next is made in it: a link planted in a world-writable (sticky) pipe dir
// leads nothing anywhere, and a name whose folders are all missing gets
// them, 0755 whatever the umask.
TEST_F(NamedPipeTest, NoFolderIsMadeThroughALink) {
  const auto pipes = dir_ / "pipes";
  const auto elsewhere = dir_ / "elsewhere";
  std::filesystem::create_directories(pipes);
  std::filesystem::create_directories(elsewhere);
  ASSERT_EQ(::chmod(pipes.c_str(), 01777), 0);
  std::filesystem::create_directory_symlink(elsewhere, pipes / "qorvane");
  // lchown changes the link itself, making it another user's link planted in the shared sticky
  // dir.
  ASSERT_EQ(::lchown((pipes / "qorvane").c_str(), 65534, 65534), 0);

  const std::string name = R"(\\.\pipe\qorvane\deeper\clientd)";
  std::error_code ec;
  EXPECT_LT(create_pipe_first_instance(name, ec), 0);
  EXPECT_EQ(ec, win_error(win::ERROR_ACCESS_DENIED));
  // The missing deeper folder was not made inside the link's target.
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "deeper"));
  EXPECT_EQ(pipe_folder_problem(name), "Pipe folder " + (pipes / "qorvane").string() + " is not a folder");

  // The umask is 0077, yet both missing folders are made 0755.
  const mode_t mask = ::umask(0077);
  const int fd = create_pipe_first_instance(R"(\\.\pipe\a\b\clientd)", ec);
  ::umask(mask);
  ASSERT_GE(fd, 0) << ec.message();
  ::close(fd);
  for (const auto& folder : {pipes / "a", pipes / "a" / "b"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
  }
}

// What stands at a pipe's path in the way of its listener is named.
TEST_F(NamedPipeTest, WhatStandsAtAPipePath) {
  const auto pipes = dir_ / "pipes";
  std::filesystem::create_directories(pipes);
  const std::string name = R"(\\.\pipe\taken)";
  const auto path = pipes / "taken";
  const std::string at = "The pipe path " + path.string();
  // An empty result means nothing stands in the way.
  EXPECT_EQ(pipe_path_occupant(name), "");

  std::error_code ec;
  const int live = create_pipe_first_instance(name, ec);
  ASSERT_GE(live, 0) << ec.message();
  // A live listener is named by the process serving it and that process's effective user.
  EXPECT_EQ(pipe_path_occupant(name),
            at + " is served by process " + std::to_string(::getpid()) + " of user " + std::to_string(::geteuid()));
  ::close(live);
  EXPECT_EQ(pipe_path_occupant(name), "");  // a stale socket is replaced, not in the way

  struct Case {
    std::function<void()> make;
    std::string occupant;
  };
  // Every other kind of entry is named by its kind and makes the first instance fail.
  const Case cases[] = {
      {[&] { std::ofstream(path) << "x"; }, at + " is a file"},
      {[&] { std::filesystem::create_directory(path); }, at + " is a folder"},
      {[&] { std::filesystem::create_symlink(dir_ / "nowhere", path); }, at + " is a symbolic link"},
      {[&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, at + " is a special file"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(path);
    c.make();
    EXPECT_EQ(pipe_path_occupant(name), c.occupant);
    EXPECT_LT(create_pipe_first_instance(name, ec), 0) << c.occupant;
  }
}

TEST_F(NamedPipeTest, ForeignFileAndMissingPipe) {
  std::error_code ec;
  // A name outside the pipe namespace is invalid for clients and listeners alike, as opposed to a
  // valid pipe name with no listener.
  EXPECT_LT(open_pipe_client(R"(\\.\pipe\nobody)", ec), 0);
  EXPECT_EQ(ec, win_error(win::ERROR_FILE_NOT_FOUND));
  EXPECT_LT(open_pipe_client("/tmp/x.sock", ec), 0);
  EXPECT_EQ(ec, win_error(win::ERROR_INVALID_NAME));
  EXPECT_LT(create_pipe_first_instance("/tmp/x.sock", ec), 0);
  EXPECT_EQ(ec, win_error(win::ERROR_INVALID_NAME));

  std::filesystem::create_directories(dir_ / "pipes");
  { std::ofstream(dir_ / "pipes" / "plain") << "keep"; }
  // A regular file at the pipe path is refused with ERROR_ACCESS_DENIED and left unchanged, as the
  // read-back of its content shows.
  EXPECT_LT(create_pipe_first_instance(R"(\\.\pipe\plain)", ec), 0);
  EXPECT_EQ(ec, win_error(win::ERROR_ACCESS_DENIED));
  std::ifstream in(dir_ / "pipes" / "plain");
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
}

}  // namespace
}  // namespace qorvane::platform
