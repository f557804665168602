/*
 * Errors keep their ErrorId identity, payloads, and the kind and code of their outermost
 * classified identity through wrapping, and Result carries either a value or an Error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace fwk {
namespace {

// These identities carry no kind, so Kind and Code fall back to internal for them.
const ErrorId kGone{"gone"};
const ErrorId kOther{"other"};

TEST(Error, IdentitySurvivesTwoWraps) {
  // Wrap joins texts with ": " from the outside in.
  Error e = Wrap("outer", Wrap("inner", Error(kGone)));
  EXPECT_EQ(e.Text(), "outer: inner: gone");
  EXPECT_TRUE(e.Is(kGone));
  EXPECT_FALSE(e.Is(kOther));
  // Same text without the identity is not the sentinel.
  EXPECT_FALSE(Error("gone").Is(kGone));
}

// Given its own text, an error shows that text instead of the identity's name, yet Is still finds
// the identity through a wrap.
TEST(Error, IdentityUnderOwnText) {
  Error e(kGone, "the thing is gone");
  EXPECT_TRUE(Wrap("ctx", e).Is(kGone));
  EXPECT_EQ(e.Text(), "the thing is gone");
}

TEST(Error, PayloadFoundThroughWrapping) {
  struct Entry {
    int version;
  };
  // Payload<T> is looked up by type through the wrap; asking for another type gives nullptr.
  Error e = Wrap("read", Error(kGone).WithPayload(Entry{7}));
  ASSERT_NE(e.Payload<Entry>(), nullptr);
  EXPECT_EQ(e.Payload<Entry>()->version, 7);
  EXPECT_EQ(e.Payload<int>(), nullptr);
}

const ErrorId kMissing{"missing", ErrorKind::kNotFound, "missing"};
const ErrorId kUnreachable{"unreachable", ErrorKind::kOffline, "unreachable"};

// Kind and Code come from the first identity that has a kind, searched from the outside in; with
// none the result is internal.
TEST(Error, KindAndCodeComeFromTheOutermostClassifiedIdentity) {
  struct Case {
    const char* name;
    Error err;
    ErrorKind kind;
    std::string code;
  };
  const Case cases[] = {
      {"plain text", Error("odd"), ErrorKind::kInternal, "internal"},
      {"identity without a kind", Wrap("ctx", Error(kGone)), ErrorKind::kInternal, "internal"},
      {"through wrapping", Wrap("outer", Wrap("inner", Error(kMissing))), ErrorKind::kNotFound, "missing"},
      {"under its own text", Error(kUnreachable, "no route"), ErrorKind::kOffline, "unreachable"},
      // An unclassified identity in front does not hide the meaning behind it.
      {"behind an unclassified identity", Error(kGone).WithCause(Error(kMissing)), ErrorKind::kNotFound, "missing"},
      // The outer word wins: a piece not found locally means its owner is out of reach.
      {"outer over inner", Error(kUnreachable).WithCause(Error(kMissing)), ErrorKind::kOffline, "unreachable"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Kind(), c.kind) << c.name;
    EXPECT_EQ(c.err.Code(), c.code) << c.name;
  }
}

Result<int> Half(int x) {
  // An odd input returns the error as a failed Result with the kOther identity.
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
