/*
 * Runs one set of checks against both the in-memory environment and the real one of the process,
 * so that either can stand in for the other. Lookup tells absent from empty, while Get gives an
 * empty string for both.
 */
#include "kiln/core/env.h"

#include <gtest/gtest.h>

namespace kiln {
namespace {

// Both implementations keep absent apart from empty.
void checkAbsentDiffersFromEmpty(Env& env, const std::string& name) {
  ASSERT_FALSE(env.Unset(name));
  EXPECT_EQ(env.Lookup(name), std::nullopt);
  ASSERT_FALSE(env.Set(name, ""));
  EXPECT_EQ(env.Lookup(name), std::optional<std::string>(""));
  ASSERT_FALSE(env.Set(name, "a=b \"c\" 值"));
  EXPECT_EQ(env.Lookup(name), std::optional<std::string>("a=b \"c\" 值"));
  EXPECT_EQ(env.Get(name), "a=b \"c\" 值");
  ASSERT_FALSE(env.Unset(name));
  EXPECT_EQ(env.Lookup(name), std::nullopt);
  EXPECT_EQ(env.Get(name), "");
  EXPECT_FALSE(env.Unset(name));  // unsetting an absent variable is fine

  // An Error that tests true means refusal: a name may not be empty or contain "=", which
  // separates name and value in the process environment.
  EXPECT_TRUE(env.Set("", "x"));
  EXPECT_TRUE(env.Set("A=B", "x"));
  EXPECT_EQ(env.Lookup(""), std::nullopt);
}

TEST(Env, MemoryEnv) {
  MemoryEnv env{{"PRESET", "1"}};
  EXPECT_EQ(env.Lookup("PRESET"), std::optional<std::string>("1"));
  checkAbsentDiffersFromEmpty(env, "KILN_ENV_TEST");
}

TEST(Env, OsEnv) { checkAbsentDiffersFromEmpty(OsEnv(), "KILN_ENV_TEST_OS_VARIABLE"); }

}  // namespace
}  // namespace kiln
