// The process-wide logger, exercised in forked children whose standard error
// goes to a file.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log_subprocess.hpp"
#include "counted_format.hpp"
#include "qorvane/common/fatal.hpp"
#include "qorvane/common/log.hpp"
#include "qorvane/common/logger.hpp"

namespace {

using qorvane::test::count_of;
using qorvane::test::exited_with;
using qorvane::test::killed_by;
using qorvane::test::Subprocess;
namespace log = qorvane::log;

using qorvane::test::Counted;

// Sets the filter variable (nullptr: unset) in the child, before init.
void set_filter(const char* value) {
  if (value) {
    ::setenv("QORVANE_LOG", value, 1);
  } else {
    ::unsetenv("QORVANE_LOG");
  }
}

// Matches the opening bracket and time stamp of every line. The digits come from the live clock,
// so only their shape is checked.
const std::string kTimeStamp = R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )";

// Each test runs in a forked child, so init_logging, which may run only once per process, and the
// environment variable start fresh there. The child's standard error goes to a file that
// stderr_text() reads after the child exits.
TEST(LogProcess, UnsetVariableWritesInfoAndCapsTheHttpLayers) {
  auto child = Subprocess::start([](Subprocess::Ready&) {
    set_filter(nullptr);
    log::init_logging("clientd");
    log::info("qorvane_clientd::daemon::app", "Daemon ready, waiting for connections...");
    log::debug("qorvane_clientd::daemon::app", "not written");
    log::info("rpc::http2", "not written either");
    log::warn("rpc::http2", "stream reset");
    return 0;
  });
  ASSERT_TRUE(exited_with(child.wait(), 0));
  const std::string err = child.stderr_text();
  // The output must be exactly these two lines: the debug record and the info record for the
  // capped rpc::http2 are absent.
  const std::regex expected(
      kTimeStamp + "\x1b\\[32mINFO\x1b\\[39m \x1b\\[90mclientd\x1b\\[39m \x1b\\[90mqorvane_clientd::daemon::app\x1b\\[39m\\] "
                   "Daemon ready, waiting for connections...\n" +
      kTimeStamp + "\x1b\\[33mWARN\x1b\\[39m \x1b\\[90mclientd\x1b\\[39m \x1b\\[90mrpc::http2\x1b\\[39m\\] stream reset\n");
  EXPECT_TRUE(std::regex_match(err, expected)) << err;
}

TEST(LogProcess, EmptyVariableLeavesOnlyTheCappedLayers) {
  auto child = Subprocess::start([](Subprocess::Ready&) {
    set_filter("");
    log::init_logging("client");
    log::error("qorvane_client", "not written");
    log::error("rpc::conn", "connection lost");
    log::info("rpc::conn", "not written");
    return 0;
  });
  ASSERT_TRUE(exited_with(child.wait(), 0));
  const std::string err = child.stderr_text();
  // Exactly one newline means exactly one line was written, which is the error for the capped
  // rpc::conn.
  EXPECT_EQ(count_of(err, "\n"), 1) << err;
  EXPECT_NE(err.find("] connection lost\n"), std::string::npos) << err;
}

// Warnings from parsing the variable are printed in order before any log line, and the valid
// "debug" item still takes effect.
TEST(LogProcess, WarningsGoStraightToStandardErrorAtInit) {
  auto child = Subprocess::start([](Subprocess::Ready&) {
    set_filter("a=b=c,debug,x=loud");
    log::init_logging("clientd");
    log::debug("t", "still debug");
    return 0;
  });
  ASSERT_TRUE(exited_with(child.wait(), 0));
  const std::string err = child.stderr_text();
  const std::string warnings =
      "warning: invalid logging spec 'a=b=c', ignoring it\n"
      "warning: invalid logging spec 'loud', ignoring it\n";
  ASSERT_EQ(err.substr(0, warnings.size()), warnings) << err;
  EXPECT_TRUE(err.ends_with("] still debug\n")) << err;
}

// Records logged before init_logging are dropped without formatting their arguments. After init
// the same counter reaches 1, which appears in the line as "late 1". The child returns a different
// code for each failed check.
TEST(LogProcess, RecordsBeforeInitAreDroppedUnformatted) {
  auto child = Subprocess::start([](Subprocess::Ready&) {
    set_filter("trace");
    int count = 0;
    log::error("t", "early {}", Counted{&count});
    if (count != 0) return 1;
    log::init_logging("clientd");
    log::info("t", "late {}", Counted{&count});
    return count == 1 ? 0 : 2;
  });
  ASSERT_TRUE(exited_with(child.wait(), 0));
  const std::string err = child.stderr_text();
  EXPECT_EQ(err.find("early"), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("] late 1\n")) << err;
}

// In the process-wide logger, both the published maximum level and the per-target directives are
// checked before any argument is formatted.
TEST(LogProcess, TargetIsCheckedBeforeFormatting) {
  auto child = Subprocess::start([](Subprocess::Ready&) {
    set_filter("common::config=debug");
    log::init_logging("clientd");
    int count = 0;
    log::trace("common::config", "{}", Counted{&count});  // above the published maximum
    log::debug("common::tls", "{}", Counted{&count});     // the target has no directive
    if (count != 0) return 1;
    log::debug("common::config", "{}", Counted{&count});
    return count == 1 ? 0 : 2;
  });
  EXPECT_TRUE(exited_with(child.wait(), 0));
}

// A second init_logging aborts the process after writing a message that names the mistake, so the
// child dies by SIGABRT instead of exiting.
TEST(LogProcess, SecondInitIsFatal) {
  auto child = Subprocess::start([](Subprocess::Ready&) {
    log::init_logging("clientd");
    log::init_logging("clientd");
    return 0;
  });
  EXPECT_TRUE(killed_by(child.wait(), SIGABRT));
  EXPECT_NE(child.stderr_text().find("init_logging called a second time"), std::string::npos);
}

// Closing standard error before a log call must not crash the child or change its exit status.
TEST(LogProcess, ClosedOrBrokenStandardErrorIsFine) {
  auto closed = Subprocess::start([](Subprocess::Ready&) {
    log::init_logging("clientd");
    ::close(STDERR_FILENO);
    log::error("t", "nowhere to go");
    return 0;
  });
  EXPECT_TRUE(exited_with(closed.wait(), 0));

  // With SIGPIPE as the program left it, and in a program that ignores it for good.
  for (const bool ignoring : {false, true}) {
    // Only the copy on standard error keeps the pipe's write end open, and nobody reads it, so
    // each write fails with a broken pipe. The child returns 2 if SIGPIPE is left pending. It
    // returns 3 if SIGPIPE's disposition afterwards differs from what the program set: ignored
    // only when ignore_sigpipe was called.
    auto broken = Subprocess::start([ignoring](Subprocess::Ready&) {
      int fds[2];
      if (::pipe(fds) != 0) return 1;
      ::dup2(fds[1], STDERR_FILENO);
      ::close(fds[0]);  // nobody reads: a write raises SIGPIPE unless the logger takes it
      ::close(fds[1]);
      if (ignoring) log::ignore_sigpipe();
      log::init_logging("clientd");
      log::error("t", "nobody listens");
      log::error("t", "still nobody");
      // The signal mask and the pending set are as they were.
      sigset_t pending;
      ::sigpending(&pending);
      if (sigismember(&pending, SIGPIPE)) return 2;
      // SIGPIPE stays ignored only where the program asked for it.
      struct sigaction now {};
      ::sigaction(SIGPIPE, nullptr, &now);
      return (now.sa_handler == SIG_IGN) == ignoring ? 0 : 3;
    });
    EXPECT_TRUE(exited_with(broken.wait(), 0)) << "ignoring SIGPIPE: " << ignoring;
  }
}

// Eight threads each write 400 lines, each longer than a pipe's atomic write size. Every line must
// come out whole and on its own, so that splitting the output on newlines recovers each one.
TEST(LogProcess, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  auto child = Subprocess::start([](Subprocess::Ready&) {
    set_filter("info");
    log::init_logging("clientd");
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    // Each thread waits on go until all are created, so their writes overlap instead of running
    // one after another.
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &go] {
        while (!go.load()) std::this_thread::yield();
        // Long enough that a line does not fit a pipe's atomic write size.
        const std::string filler(5000 + t * 10, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) log::info("stress", "thread={} line={} {}", t, i, filler);
      });
    }
    go = true;
    for (auto& th : threads) th.join();
    return 0;
  });
  ASSERT_TRUE(exited_with(child.wait(), 0));
  const std::string err = child.stderr_text();

  const std::regex line_re(kTimeStamp +
                           "\x1b\\[32mINFO\x1b\\[39m \x1b\\[90mclientd\x1b\\[39m \x1b\\[90mstress\x1b\\[39m\\] "
                           "thread=(\\d) line=(\\d+) ");
  std::map<int, int> next_line;
  std::size_t pos = 0;
  int total = 0;
  // Each line is checked in two parts. The head, up to the space after "line=N", is matched
  // against the regex. The filler is compared directly with the string thread t used: 5000 + 10·t
  // copies of one letter.
  while (pos < err.size()) {
    const auto end = err.find('\n', pos);
    ASSERT_NE(end, std::string::npos) << "unterminated last line";
    const std::string line = err.substr(pos, end - pos);
    pos = end + 1;
    // The head by expression, the long tail by comparison (faster).
    const auto tail_at = line.find("] thread=");
    ASSERT_NE(tail_at, std::string::npos) << "broken line " << total << ": " << line.substr(0, 200);
    const auto filler_at = line.find(' ', line.find("line=", tail_at)) + 1;
    std::smatch m;
    const std::string head = line.substr(0, filler_at);
    ASSERT_TRUE(std::regex_match(head, m, line_re)) << "broken line " << total << ": " << head;
    const int t = std::stoi(m[1]);
    // next_line starts at 0 for each thread, so a thread's line numbers must appear as 0, 1, 2 and
    // so on. A lost, repeated or reordered line fails here.
    EXPECT_EQ(std::stoi(m[2]), next_line[t]++);
    ASSERT_EQ(line.substr(filler_at), std::string(5000 + t * 10, static_cast<char>('a' + t))) << "line " << total;
    ++total;
  }
  // Every line written must be present: 8 × 400 = 3200.
  EXPECT_EQ(total, kThreads * kLines);
}

// Bytes written to standard error so far.
long written_to_stderr() {
  // The size of the file behind standard error shows whether anything has been written yet; -1
  // means fstat failed.
  struct stat st {};
  return ::fstat(STDERR_FILENO, &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// While a HeldLines object lives, lines logged on its thread wait in a buffer. Nested holds write
// only when the outermost one ends, in the order the lines were logged. Lines from other threads
// go out at once, which is why "beside" comes first in the file.
TEST(LogProcess, HeldLinesGoOutWhenTheOutermostHoldEndsInTheirOrder) {
  auto child = Subprocess::start([](Subprocess::Ready&) {
    set_filter("info");
    log::init_logging("clientd");
    {
      log::HeldLines outer;
      log::info("t", "first");
      {
        log::HeldLines inner;
        log::info("t", "second");
      }
      if (written_to_stderr() != 0) return 2;  // the inner hold's end writes nothing
      // Lines from another thread are not held.
      std::thread([] { log::info("other", "beside"); }).join();
      if (written_to_stderr() == 0) return 3;
      log::info("t", "third");
    }
    // The file size after the first hold, used as the base for the limit checks below.
    const long after_hold = written_to_stderr();
    // What would take the held text over its limit writes what waits first.
    {
      // One 40 KiB message fits in the held text, so nothing is written. The second would take it
      // past the limit, so the waiting text is written before the hold ends.
      log::HeldLines hold;
      const std::string big(40 * 1024, 'x');
      log::info("t", "big one {}", big);
      if (written_to_stderr() != after_hold) return 4;
      log::info("t", "big two {}", big);
      if (written_to_stderr() <= after_hold) return 5;
    }
    return 0;
  });
  ASSERT_TRUE(exited_with(child.wait(), 0));
  const std::string err = child.stderr_text();
  std::vector<std::string> messages;
  for (std::size_t pos = 0; pos < err.size();) {
    const auto end = err.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    const std::string line = err.substr(pos, end - pos);
    // Takes up to seven characters after "] ", enough to tell "big one" from "big two". Shorter
    // messages are taken whole because the line has no newline.
    messages.push_back(line.substr(line.find("] ") + 2, 7));
    pos = end + 1;
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"beside", "first", "second", "third", "big one", "big two"}));
}

// The child has no return after fatal_error and is expected to exit with kFatalExitStatus. The
// held line must appear before the fatal message.
TEST(LogProcess, AFatalErrorUnderAHoldWritesTheHeldLinesBeforeIt) {
  auto child = Subprocess::start([](Subprocess::Ready&) -> int {
    set_filter("info");
    log::init_logging("clientd");
    log::HeldLines hold;
    log::info("t", "what led to it");
    qorvane::common::fatal_error("it went wrong");
  });
  EXPECT_TRUE(exited_with(child.wait(), qorvane::common::kFatalExitStatus));
  const std::string err = child.stderr_text();
  const auto cause = err.find("what led to it\n");
  ASSERT_NE(cause, std::string::npos) << err;
  // Searching from the cause's position checks that the fatal message comes after it.
  EXPECT_NE(err.find("fatal error: it went wrong\n", cause), std::string::npos) << err;
}

}  // namespace
