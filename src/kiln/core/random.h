#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kiln/core/result.h"

namespace kiln {

// A source of random bytes. Production code uses SecureRandom(); tests may pass a fixed source.
class Random {
 public:
  virtual ~Random() = default;
  // Fills `out` completely or fails.
  virtual Error Fill(std::span<uint8_t> out) = 0;
};

// The operating system's cryptographically secure generator (through OpenSSL's RAND_bytes).
Random& SecureRandom();

// `n` random bytes.
Result<std::string> RandomBytes(size_t n, Random& rng = SecureRandom());

// `n` characters drawn uniformly from `alphabet` (1 to 256 distinct bytes) without modulo bias.
Result<std::string> RandomString(size_t n, std::string_view alphabet, Random& rng = SecureRandom());

// The alphabet of generated ids: a to z and 0 to 9.
inline constexpr std::string_view kIdAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace kiln
