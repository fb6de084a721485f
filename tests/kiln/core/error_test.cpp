#include "kiln/core/error.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "kiln/core/result.h"

namespace kiln {
namespace {

struct HttpFailure {
  int status;
};

TEST(Error, IdentityAndPayloadSurviveThreeWraps) {
  const Error sentinel = Error::New("no rows", ErrorKind::kNoRows);
  const Error other = Error::New("no rows");
  Error e = Wrap("c", Wrap("b", Wrap("a", sentinel)));
  EXPECT_EQ(e.Text(), "c: b: a: no rows");
  EXPECT_TRUE(e.Is(sentinel));
  EXPECT_FALSE(e.Is(other));  // same text, other identity
  EXPECT_TRUE(e.Is(ErrorKind::kNoRows));
  EXPECT_EQ(e.Kind(), ErrorKind::kNoRows);

  Error typed = Wrap("outer", Error::WithPayload("QEVA HTTP 404: x", HttpFailure{404}));
  ASSERT_NE(typed.As<HttpFailure>(), nullptr);
  EXPECT_EQ(typed.As<HttpFailure>()->status, 404);
  EXPECT_EQ(e.As<HttpFailure>(), nullptr);
}

// Fixed errors are still usable while statics are destroyed at exit: this object is destroyed
// after every function-local static made during the tests.
struct UsesFixedErrorsAtExit {
  ~UsesFixedErrorsAtExit() {
    Error copy = ErrCanceled();
    Error wrapped = Wrap("exit", ErrDeadlineExceeded());
    if (!copy.Is(ErrCanceled()) || !wrapped.Is(ErrDeadlineExceeded())) std::abort();
  }
} usesFixedErrorsAtExit;

TEST(Error, FixedErrorsAreUsedDuringTests) {
  EXPECT_EQ(ErrCanceled().Text(), "context canceled");
  EXPECT_EQ(ErrDeadlineExceeded().Text(), "context deadline exceeded");
}

TEST(Error, WrapOfNothingIsNothing) {
  EXPECT_FALSE(Wrap("ctx", Error{}));
  Result<int> r = 5;
  EXPECT_TRUE(r.ok());
  Result<int> f = Error::New("bad");
  EXPECT_FALSE(f.ok());
  EXPECT_EQ(f.error().Text(), "bad");
}

}  // namespace
}  // namespace kiln
