/*
 * Checks the error type: how report() lays out a chain of context messages, how find<T>() reaches
 * a payload attached at the root through later context, and how Result holds either a value or an
 * Error, with a default Result<void> counting as success.
 */
#include "qorvane/common/error.hpp"

#include <gtest/gtest.h>

using qorvane::common::Error;
using qorvane::common::Result;

namespace {

struct Tag {
  int code;
};

TEST(Error, ReportFormsOfTheCauseChain) {
  struct Case {
    Error error;
    std::string report;
  };
  // With one cause, the report indents it by four spaces. With two or more, each cause gets an
  // index, and later lines of a multi-line cause line up under the text after the index.
  Case cases[] = {
      {Error("A"), "A"},
      {Error("B").context("A"), "A\n\nCaused by:\n    B"},
      {Error("C").context("B").context("A"), "A\n\nCaused by:\n    0: B\n    1: C"},
      {Error("line1\nline2").context("A"), "A\n\nCaused by:\n    line1\n    line2"},
      {Error("x\ny").context("B").context("A"), "A\n\nCaused by:\n    0: B\n    1: x\n       y"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.report(), c.report);
}

TEST(Error, PayloadIsFoundAnywhereInTheChain) {
  Error e = Error::with_payload(Tag{7}, "root").context("middle").context("outer");
  ASSERT_NE(e.find<Tag>(), nullptr);
  EXPECT_EQ(e.find<Tag>()->code, 7);
  EXPECT_EQ(e.find<int>(), nullptr);
  EXPECT_EQ(e.message(), "outer");
  EXPECT_EQ(e.chain_text(), "outer: middle: root");
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 5;
  Result<int> bad = Error("nope");
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
  Result<void> v;
  EXPECT_TRUE(v.ok());
}

}  // namespace
