#include "base/error.h"

#include <gtest/gtest.h>

namespace pointwell {
namespace {

TEST(Error, RendersChainOnOneLineAndAsReport) {
  Error leaf("missing field `port` at line 5 column 1");
  EXPECT_EQ(leaf.render(), "missing field `port` at line 5 column 1");
  EXPECT_EQ(leaf.report(), "Error: missing field `port` at line 5 column 1\n");

  Error one = Error("No such file or directory (os error 2)").context("reading /x/config.json");
  EXPECT_EQ(one.render(), "reading /x/config.json: No such file or directory (os error 2)");
  EXPECT_EQ(one.report(), "Error: reading /x/config.json\n\nCaused by:\n    No such file or directory (os error 2)\n");

  Error two = Error("Address already in use (os error 98)").context("binding 0.0.0.0:1978").context("server");
  EXPECT_EQ(two.render(), "server: binding 0.0.0.0:1978: Address already in use (os error 98)");
  EXPECT_EQ(two.report(),
            "Error: server\n\nCaused by:\n    0: binding 0.0.0.0:1978\n    1: Address already in use (os error 98)\n");
  EXPECT_EQ(two.causes().size(), 2u);
}

Result<int> half(int v) {
  if (v % 2) return Error("odd: " + std::to_string(v));
  return v / 2;
}

Status quarter_into(int v, int& out) {
  auto h = half(v);
  PW_TRY(std::move(h).context("first half"));
  auto q = half(*h);
  PW_TRY(std::move(q).context("second half"));
  out = *q;
  return {};
}

TEST(Error, ResultPropagatesWithContext) {
  int out = 0;
  EXPECT_TRUE(quarter_into(8, out).ok());
  EXPECT_EQ(out, 2);
  auto bad = quarter_into(6, out);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().render(), "second half: odd: 3");
  auto ok = half(4).context("unused");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 2);
}

}  // namespace
}  // namespace pointwell
