#include "base/error.h"

#include <gtest/gtest.h>

namespace fwk {
namespace {

const ErrorId kGone{"gone"};
const ErrorId kOther{"other"};

TEST(Error, IdentitySurvivesTwoWraps) {
  Error e = Wrap("outer", Wrap("inner", Error(kGone)));
  EXPECT_EQ(e.Text(), "outer: inner: gone");
  EXPECT_TRUE(e.Is(kGone));
  EXPECT_FALSE(e.Is(kOther));
  // Same text without the identity is not the sentinel.
  EXPECT_FALSE(Error("gone").Is(kGone));
}

TEST(Error, IdentityUnderOwnText) {
  Error e(kGone, "the thing is gone");
  EXPECT_TRUE(Wrap("ctx", e).Is(kGone));
  EXPECT_EQ(e.Text(), "the thing is gone");
}

TEST(Error, PayloadFoundThroughWrapping) {
  struct Entry {
    int version;
  };
  Error e = Wrap("read", Error(kGone).WithPayload(Entry{7}));
  ASSERT_NE(e.Payload<Entry>(), nullptr);
  EXPECT_EQ(e.Payload<Entry>()->version, 7);
  EXPECT_EQ(e.Payload<int>(), nullptr);
}

Result<int> Half(int x) {
  if (x % 2 != 0) return Fail(Error(kOther, "odd"));
  return x / 2;
}

TEST(Error, ResultCarriesValueOrError) {
  EXPECT_EQ(*Half(4), 2);
  auto r = Half(3);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kOther));
}

}  // namespace
}  // namespace fwk
