/*
 * Stands in for the two things the token verifier reads from: the mirrored login tables and the
 * key set. Tests fill the public fields, let the verifier call in, then look at the counters to
 * see how often it really read or fetched. The methods take a mutex, but direct access to the
 * fields does not, so a test that touches them while calls are running must lock it itself.
 */
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kiln/db/query.h"
#include "localauth/sources.h"
#include "sim/token.h"

namespace slot::localauth::testing {

namespace db = kiln::db;

// An in-memory mirror for the verifier that counts every read.
class FakeStore final : public AuthStore {
 public:
  // A read of the key set raises both counters, so jwksReads is a part of reads. A missing key is
  // reported as no rows, not as empty text.
  kiln::Result<std::string> MetaJSON(std::string_view key) const override {
    std::lock_guard lock(mu);
    ++reads;
    if (key == "jwks") ++jwksReads;
    auto it = meta.find(std::string(key));
    if (it == meta.end()) return db::ErrNoRows();
    return it->second;
  }
  // Does not count as a read. It is const like the interface it overrides, which is why meta is
  // mutable.
  kiln::Error PutMetaJSON(std::string_view key, std::string_view json) const override {
    std::lock_guard lock(mu);
    meta[std::string(key)] = std::string(json);
    return {};
  }
  // A set stateErr wins over the applied versions and still counts as a read.
  kiln::Result<store::State> ExistingState(std::string_view table) const override {
    std::lock_guard lock(mu);
    ++reads;
    if (stateErr) return stateErr;
    auto it = applied.find(std::string(table));
    if (it == applied.end()) return db::ErrNoRows();
    store::State s;
    s.Table = std::string(table);
    s.Applied = it->second;
    return s;
  }
  // Retirement is checked first, so a retired collection fails even if it has rows. Rows without
  // an id are passed over, and the first match wins. Looking up an unknown collection adds an
  // empty entry to rows, hence the mutable map.
  kiln::Result<db::RecordMap> Get(std::string_view collection, std::string_view id) const override {
    std::lock_guard lock(mu);
    ++reads;
    if (retired.count(std::string(collection))) return kiln::Error::New("Collection未同步或已退役");
    for (const auto& r : rows[std::string(collection)]) {
      auto it = r.find("id");
      if (it != r.end() && db::PrintedForm(it->second) == id) return r;
    }
    return db::ErrNoRows();
  }
  kiln::Result<std::vector<db::RecordMap>> ListFiltered(std::string_view collection, std::string_view,
                                                        std::string_view, const db::Params& params) const override {
    std::lock_guard lock(mu);
    ++reads;
    if (retired.count(std::string(collection))) return kiln::Error::New("Collection未同步或已退役");
    // Recorded after the retirement check, so a refused listing leaves the previous parameters in
    // place.
    lastParams = params;
    return rows[std::string(collection)];  // the verifier re-checks every row itself
  }

  mutable std::mutex mu;
  mutable std::map<std::string, std::string> meta;
  std::map<std::string, int64_t> applied;
  kiln::Error stateErr;
  mutable std::map<std::string, std::vector<db::RecordMap>> rows;
  std::set<std::string> retired;
  mutable db::Params lastParams;
  mutable int reads = 0;
  mutable int jwksReads = 0;
};

// A key source that serves a scripted key set and counts fetches.
class FakeKeys final : public KeySource {
 public:
  // Counts the fetch before anything can fail, so failed fetches are included. A set fail wins
  // over the body, and with neither set the call succeeds with an empty optional.
  kiln::Result<std::optional<boost::json::object>> JWKS(const kiln::Context&) override {
    ++fetches;
    std::lock_guard lock(mu);
    if (fail) return fail;
    if (!body) return std::optional<boost::json::object>();
    return std::optional<boost::json::object>(*body);
  }
  // Replaces the whole set, so keys left out are no longer served. It does not clear fail.
  void Serve(const std::vector<const sim::SigningKey*>& keys) {
    boost::json::array list;
    for (const auto* k : keys) list.push_back(boost::json::object{{"kty", "OKP"}, {"crv", "Ed25519"}, {"kid", k->Kid()}, {"x", k->PublicKeyBase64()}});
    std::lock_guard lock(mu);
    body = boost::json::object{{"keys", list}};
  }
  // Goes through Serve, so the text has the same shape as a fetched set.
  static std::string SetJson(const std::vector<const sim::SigningKey*>& keys) {
    FakeKeys k;
    k.Serve(keys);
    return boost::json::serialize(*k.body);
  }

  std::mutex mu;
  std::optional<boost::json::object> body;
  kiln::Error fail;
  std::atomic<int> fetches{0};
};

}  // namespace slot::localauth::testing
