// Mutated documents: the reader must accept exactly what a reference parser accepts, never crash, and
// whatever it accepts must survive a write and a second parse unchanged.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "kiln/json/parse.h"
#include "kiln/json/record.h"
#include "kiln/json/write.h"

namespace kiln::json {
namespace {

// Equal documents, where doubles may differ in the last place: the reference parser does not round
// every long literal correctly, ours does.
bool sameDocument(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_double() && b.is_double()) {
    const double x = a.get_double();
    const double y = b.get_double();
    return x == y || std::fabs(x - y) <= 1e-15 * std::max(std::fabs(x), std::fabs(y));
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto& x = a.get_array();
    const auto& y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!sameDocument(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto& x = a.get_object();
    const auto& y = b.get_object();
    if (x.size() != y.size()) return false;
    for (const auto& kv : x) {
      const auto* other = y.if_contains(kv.key());
      if (other == nullptr || !sameDocument(kv.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

TEST(JsonRoundTrip, MutatedDocumentsAgreeWithReference) {
  const std::string seed =
      R"({"a":[1,-2.5e3,0,true,false,null,"x\"y\\z\u00e9\ud83d\ude00"],"b":{"c":{},"d":[]},"e":"<&>",)"
      R"("f":18446744073709551615,"g":-9223372036854775808,"h":0.000001,"i":"中文","j":[[[{"k":"v"}]]]})";
  const std::string alphabet = "{}[],:\"\\ -+.eE0123456789tfnul\xe4\xb8\xad\x01u";
  std::mt19937 rng(12345);
  int accepted = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    std::string doc = seed;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % (doc.size() + 1);
      switch (rng() % 3) {
        case 0:
          if (at < doc.size()) doc.erase(at, 1);
          break;
        case 1:
          doc.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        default:
          if (at < doc.size()) doc[at] = alphabet[rng() % alphabet.size()];
      }
    }
    SCOPED_TRACE(doc);
    boost::system::error_code ec;
    boost::json::parse_options opts;
    opts.max_depth = kMaxDepth;
    boost::json::value ref = boost::json::parse(doc, ec, {}, opts);
    Result<boost::json::value> got = Parse(doc);
    if (ec) {
      // The reference refuses: so must we, except where it refuses invalid UTF-8 or a lone surrogate
      // escape, which we repair to U+FFFD instead.
      if (got.ok()) {
        EXPECT_NE(Write(*got)->find("\xef\xbf\xbd"), std::string::npos) << ec.message() << " in " << doc;
      }
      continue;
    }
    // Reference accepts: we accept too, unless a number overflows a double, which we refuse.
    if (!got.ok()) {
      EXPECT_TRUE(IsDecodeError(got.error(), DecodeErrorKind::kType)) << got.error().Text();
      continue;
    }
    ++accepted;
    EXPECT_TRUE(sameDocument(*got, ref)) << *Write(*got) << "\n" << *Write(ref);
    Result<std::string> written = Write(*got);
    ASSERT_TRUE(written.ok());
    Result<boost::json::value> again = Parse(*written);
    ASSERT_TRUE(again.ok()) << *written;
    // A double with an integral value comes back as an integer: compare the texts.
    EXPECT_EQ(*Write(*again), *written);
    // Raw compaction gives the same document.
    std::string compact;
    ASSERT_FALSE(AppendRaw(compact, doc));
    EXPECT_EQ(*Write(*Parse(compact)), *written);
  }
  EXPECT_GT(accepted, 1000);
}

}  // namespace
}  // namespace kiln::json
