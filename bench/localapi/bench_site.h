#pragma once

// Set-up pieces shared by the in-process benchmarks that build a large mirrored site.

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "kiln/core/error.h"
#include "localapi/store_site.h"
#include "localauth/verifier.h"

namespace benchsite {

// Takes the bearer token as the subject, so a benchmark names its caller by the token it sends.
class Verifier final : public slot::localauth::TokenVerifier {
 public:
  kiln::Result<slot::localauth::Claims> Verify(const kiln::Context&, std::string_view token) override {
    slot::localauth::Claims c;
    c.Subject = std::string(token);
    return c;
  }
};

// Set-up failures end the benchmark at once: its figures would mean nothing.
inline void check(const kiln::Error& e) {
  if (e) {
    fprintf(stderr, "setup: %s\n", e.Text().c_str());
    std::abort();
  }
}

// Applies the rows as the sync would, in pages of 20,000.
inline void putAll(slot::localapi::testing::StoreSite& s, std::string_view table,
                   const std::vector<boost::json::object>& rows) {
  for (size_t at = 0; at < rows.size() || at == 0; at += 20000) {
    std::vector<boost::json::object> page(
        rows.begin() + static_cast<std::ptrdiff_t>(at),
        rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), at + 20000)));
    const bool last = at + 20000 >= rows.size();
    check(s.Store().ApplyPage(table, 1, last ? "" : "more", last, page));
    if (last) break;
  }
}

}  // namespace benchsite
