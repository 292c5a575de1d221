#include "qorvane/client_common/atomic_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "qorvane/client_common/auth_store.hpp"
#include "qorvane/client_common/paths.hpp"
#include "qorvane/testing/temp_dir.hpp"

namespace qorvane::client_common {
namespace {

using testing::TempDir;

struct Utf8Case {
  std::string bytes;
  bool valid;
};

TEST(AtomicFile, Utf8Validation) {
  const std::vector<Utf8Case> cases{
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},  // 2, 3 and 4 bytes
      {"\xEF\xBB\xBF", true},                          // a BOM is UTF-8 (refused later, by the parser)
      {"\xF4\x8F\xBF\xBF", true},                      // U+10FFFF
      {"\xC3", false},                                 // cut short
      {"\xC0\x80", false},                             // overlong
      {"\xE0\x80\x80", false},                         // overlong
      {"\xED\xA0\x80", false},                         // surrogate
      {"\xF4\x90\x80\x80", false},                     // above U+10FFFF
      {"\xFF", false},
      {"a\x80", false},  // stray continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
}

TEST(AtomicFile, LinesArePerFile) {
  TempDir dir;
  auto a = PathSequence::for_path(dir / "a.json");
  EXPECT_EQ(a, PathSequence::for_path(dir / "x" / ".." / "a.json"));
  EXPECT_NE(a, PathSequence::for_path(dir / "b.json"));
}

TEST(AtomicFile, TurnsRunInTheOrderTaken) {
  auto seq = std::make_shared<PathSequence>();
  auto first = seq->take();
  auto dropped = seq->take();  // given up before its time
  auto third = seq->take();
  std::atomic<int> step{0};
  std::thread waiter([&] {
    third.wait();
    EXPECT_EQ(step.load(), 1);
    step = 2;
  });
  dropped.release();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(step.load(), 0);  // still behind `first`
  step = 1;
  first.release();
  waiter.join();
  EXPECT_EQ(step.load(), 2);
  third.release();
  auto next = seq->take();
  next.wait();  // nothing ahead any more
}

// A process killed at any moment of a save leaves a complete old or new
// file, never a damaged or empty one.
TEST(AtomicFile, SaveSurvivesBeingKilledAtAnyMoment) {
  TempDir dir;
  const auto file = dir / "qorvane" / "tokens.json";
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(0, 3000);
  bool saw_file = false;
  bool saw_tmp = false;
  // At least ten kills, however slow the machine (a sanitizer build on a busy
  // one saves a few times a second); more while the first two seconds last.
  const auto start = std::chrono::steady_clock::now();
  const auto more_while = start + std::chrono::seconds(2), give_up = start + std::chrono::seconds(120);
  int rounds = 0;
  for (; rounds < 200; ++rounds) {
    const auto now = std::chrono::steady_clock::now();
    if ((rounds >= 10 && now >= more_while) || now >= give_up) break;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      ::umask(0);  // the access of the files must not depend on it
      AuthStore store(file);
      AuthState state{"user", {std::string(4096, 'a'), std::string(4096, 'r'), 1, 2}};
      for (std::int64_t i = 0;; ++i) {
        state.tokens.access_expires_at = i;
        state.username = "user-" + std::to_string(i);
        if (!store.save_sync(state)) ::_exit(3);
        if (i == 0) (void)!::write(ready[1], "x", 1);  // saving in a loop from here on
      }
    }
    ::close(ready[1]);
    char byte;
    (void)!::read(ready[0], &byte, 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child failed: " << status;
    auto loaded = AuthStore(file).load_sync();
    ASSERT_TRUE(loaded) << "round " << rounds << ": " << loaded.error().chain_text();
    struct stat st {};
    if (::lstat(tmp_path(file).c_str(), &st) == 0) {
      saw_tmp = true;
      EXPECT_EQ(st.st_mode & 07777, 0600U) << "a temporary file of another access, size " << st.st_size;
    }
    if (loaded->has_value()) {
      EXPECT_EQ(::stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600U);
      saw_file = true;
      EXPECT_EQ((*loaded)->username, "user-" + std::to_string((*loaded)->tokens.access_expires_at));
    }
  }
  EXPECT_TRUE(saw_file);
  EXPECT_GE(rounds, 5);
  RecordProperty("rounds", rounds);
  RecordProperty("saw_tmp", saw_tmp);
}

TEST(AtomicFile, TemporaryFileIsOwnerOnlyBeforeAnyByte) {
  TempDir dir;
  const mode_t old = ::umask(0);
  std::error_code ec;
  const int fd = platform::create_new_file(tmp_path(dir / "tokens.json"), platform::FileAccess::SystemAndAdministrators, ec);
  ::umask(old);
  ASSERT_GE(fd, 0) << ec.message();
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  EXPECT_EQ(st.st_size, 0);
  ::close(fd);
}

TEST(AtomicFile, FoldersMadeForAFileAreOwnerWritableWhateverTheUmask) {
  TempDir dir;
  const std::filesystem::path kept = dir / "kept";
  ASSERT_EQ(::mkdir(kept.c_str(), 0700), 0);
  const mode_t old = ::umask(0);
  auto failed = replace_file_atomically(dir / "kept" / "made" / "deeper" / "settings.json", "{}",
                                        platform::FileAccess::Ordinary);
  ::umask(old);
  ASSERT_FALSE(failed) << failed->code.message();
  auto mode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode_of(kept), 0700U);  // an existing folder is left alone
  EXPECT_EQ(mode_of(kept / "made"), 0755U);
  EXPECT_EQ(mode_of(kept / "made" / "deeper"), 0755U);
}

// A folder this process may write and enter but not read: the file is
// replaced and removed, and both report success although the folder cannot
// be opened for its flush. Root reads every folder, so the writer then runs
// as an unprivileged user in a child process.
TEST(AtomicFile, FolderFlushIsBestEffort) {
  TempDir dir;
  const std::filesystem::path folder = dir / "write-only";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const bool root = ::geteuid() == 0;
  constexpr uid_t kNobody = 65534;
  if (root) {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(::chmod(folder.c_str(), 0300), 0);
  const std::filesystem::path file = folder / "settings.json";

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (root && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(10);
    if (::open(folder.c_str(), O_RDONLY | O_DIRECTORY) >= 0) ::_exit(11);  // the folder must be unreadable here
    if (replace_file_atomically(file, "{\"a\":1}", platform::FileAccess::Ordinary)) ::_exit(1);
    if (replace_file_atomically(file, "{\"a\":2}", platform::FileAccess::Ordinary)) ::_exit(2);
    if (replace_file_atomically(folder / "other.json", "{}", platform::FileAccess::Ordinary)) ::_exit(3);
    if (remove_file(folder / "other.json")) ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::chmod(folder.c_str(), 0700);
  EXPECT_EQ(testing::read_file(file), "{\"a\":2}");
}

}  // namespace
}  // namespace qorvane::client_common
