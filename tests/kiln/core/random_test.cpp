/*
 * Checks the random string and byte helpers against their default source and against
 * ScriptedRandom, which hands out a fixed list of bytes. With a script the expected string can be
 * worked out by hand, and a script that is empty shows that an error from the source reaches the
 * caller.
 */
#include "kiln/core/random.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <array>
#include <deque>

namespace kiln {
namespace {

// Replays a fixed byte sequence.
class ScriptedRandom : public Random {
 public:
  explicit ScriptedRandom(std::initializer_list<uint8_t> bytes) : bytes_(bytes) {}
  Error Fill(std::span<uint8_t> out) override {
    for (auto& b : out) {
      // Running dry is an error and not a replay from the start; bytes written to out before that
      // stay consumed.
      if (bytes_.empty()) return Error::New("script exhausted");
      b = bytes_.front();
      bytes_.pop_front();
    }
    return {};
  }

 private:
  std::deque<uint8_t> bytes_;
};

TEST(Random, IdsUseTheAlphabet) {
  for (int i = 0; i < 50; ++i) {
    auto id = RandomString(15, kIdAlphabet);
    ASSERT_TRUE(id.ok());
    EXPECT_TRUE(RE2::FullMatch(*id, "[a-z0-9]{15}")) << *id;
  }
  auto bytes = RandomBytes(32);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->size(), 32u);
  EXPECT_NE(*bytes, *RandomBytes(32));
  EXPECT_EQ(RandomBytes(0)->size(), 0u);
}

TEST(Random, BytesThatWouldBiasAreDrawnAgain) {
  // With 36 characters only bytes below 252 are used: 252..255 are skipped.
  ScriptedRandom rng{255, 252, 0, 35, 251, 36, 253, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto s = RandomString(4, kIdAlphabet, rng);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  // 0 -> "a", 35 -> "9", 251 -> 251 % 36 = 35 -> "9", 36 -> 0 -> "a".
  EXPECT_EQ(*s, "a99a");
}

TEST(Random, Uniformity) {
  // Every character of a 36-character alphabet shows up about equally often.
  std::array<int, 36> counts{};
  auto s = RandomString(36000, kIdAlphabet);
  ASSERT_TRUE(s.ok());
  for (char c : *s) counts[kIdAlphabet.find(c)]++;
  for (int c : counts) {
    // The expected count is 36000 / 36 = 1000 with a standard deviation near 31, so limits 300
    // away practically never fail by chance.
    EXPECT_GT(c, 700);
    EXPECT_LT(c, 1300);
  }
}

TEST(Random, RefusesBadAlphabetsAndPassesFailures) {
  EXPECT_FALSE(RandomString(3, "").ok());
  // One byte has 256 values and could not reach every position of 257 characters.
  EXPECT_FALSE(RandomString(3, std::string(257, 'a')).ok());
  ScriptedRandom empty{};
  EXPECT_FALSE(RandomString(3, kIdAlphabet, empty).ok());
  EXPECT_FALSE(RandomBytes(3, empty).ok());
}

}  // namespace
}  // namespace kiln
