// The engine's commit hook: the enforcer sees the set a commit is about to
// make the committed one, and a refusal fails the commit with its own status
// and leaves the committed set as it was.

#include <gtest/gtest.h>

#include <vector>

#include "qorvane/platform/wfp_engine.hpp"
#include "qorvane/testing/env.hpp"
#include "qorvane/testing/temp_dir.hpp"

namespace qorvane::platform::wfp {
namespace {

const Guid kProvider{0xBBBB0001, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};

class CommitEnforcerTest : public ::testing::Test {
 protected:
  CommitEnforcerTest() {
    EXPECT_EQ(engine_open(kAuthnWinNt, &handle), kSuccess);
    set_commit_enforcer([this](const ObjectSet& next) {
      seen.push_back(next.providers.size());
      return refuse ? kEnforcementFailure : kSuccess;
    });
  }
  ~CommitEnforcerTest() override {
    set_commit_enforcer({});
    (void)engine_close(handle);
  }

  std::size_t committed_providers() {
    ObjectSet s;
    EXPECT_EQ(read_committed_objects(&s), kSuccess);
    return s.providers.size();
  }

  testing::TempDir tmp;
  testing::ScopedEnv state_env{"QORVANE_PLATFORM_DIR", (tmp / "state").string()};
  testing::ScopedEnv run_env{"QORVANE_PLATFORM_RUN_DIR", (tmp / "run").string()};
  EngineHandle handle = 0;
  bool refuse = false;
  std::vector<std::size_t> seen;
};

TEST_F(CommitEnforcerTest, RefusalFailsTheCommitAndKeepsTheCommittedSet) {
  ASSERT_EQ(transaction_begin(handle, 0), kSuccess);
  ASSERT_EQ(provider_add(handle, Provider{kProvider, u"p", u"p", FWPM_PROVIDER_FLAG_PERSISTENT}), kSuccess);
  ASSERT_EQ(transaction_commit(handle), kSuccess);
  EXPECT_EQ(seen, (std::vector<std::size_t>{1}));

  refuse = true;
  ASSERT_EQ(transaction_begin(handle, 0), kSuccess);
  ASSERT_EQ(provider_delete_by_key(handle, kProvider), kSuccess);
  EXPECT_EQ(transaction_commit(handle), kEnforcementFailure);
  EXPECT_EQ(committed_providers(), 1u);
  // The transaction is gone: the engine takes the next one.
  EXPECT_EQ(transaction_commit(handle), FWP_E_NO_TXN_IN_PROGRESS);
  // A call outside a transaction is its own commit, enforced the same way.
  EXPECT_EQ(provider_delete_by_key(handle, kProvider), kEnforcementFailure);
  EXPECT_EQ(committed_providers(), 1u);

  refuse = false;
  seen.clear();
  EXPECT_EQ(enforce_committed(), kSuccess);
  EXPECT_EQ(seen, (std::vector<std::size_t>{1}));
}

}  // namespace
}  // namespace qorvane::platform::wfp
