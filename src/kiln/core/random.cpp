#include "kiln/core/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>
#include <vector>

namespace kiln {
namespace {

class OpenSSLRandom : public Random {
 public:
  Error Fill(std::span<uint8_t> out) override {
    // RAND_bytes takes an int length; fill large requests in pieces.
    while (!out.empty()) {
      const size_t n = out.size() < static_cast<size_t>(INT_MAX) ? out.size() : INT_MAX;
      if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
        const unsigned long code = ERR_get_error();
        char buf[256] = "unknown error";
        if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
        return Error::New(std::string("secure random source failed: ") + buf, ErrorKind::kIO);
      }
      out = out.subspan(n);
    }
    return {};
  }
};

}  // namespace

Random& SecureRandom() {
  static OpenSSLRandom rng;
  return rng;
}

Result<std::string> RandomBytes(size_t n, Random& rng) {
  std::string out(n, '\0');
  if (Error err = rng.Fill({reinterpret_cast<uint8_t*>(out.data()), out.size()})) return err;
  return out;
}

Result<std::string> RandomString(size_t n, std::string_view alphabet, Random& rng) {
  if (alphabet.empty() || alphabet.size() > 256) {
    return Error::New("random alphabet must hold 1 to 256 characters", ErrorKind::kInvalid);
  }
  // Bytes at or above the largest multiple of the alphabet size are drawn again, so every
  // character is equally likely.
  const size_t k = alphabet.size();
  const size_t limit = 256 - 256 % k;
  std::string out;
  out.reserve(n);
  std::vector<uint8_t> buf;
  while (out.size() < n) {
    // Ask for a little more than needed to make a second round rare.
    const size_t want = (n - out.size()) + (n - out.size()) / 4 + 8;
    buf.resize(want);
    if (Error err = rng.Fill(buf)) return err;
    for (uint8_t b : buf) {
      if (b >= limit) continue;
      out.push_back(alphabet[b % k]);
      if (out.size() == n) break;
    }
  }
  return out;
}

}  // namespace kiln
