#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "kiln/core/context.h"
#include "kiln/core/result.h"
#include "kiln/db/sql_value.h"
#include "kiln/db/value.h"
#include "store/store.h"

namespace slot::upstream {
class Client;
}

namespace slot::localauth {

// What the verifier reads from the mirror. The first five calls read the database; the last three
// may answer from what the store keeps between commits, and by default read afresh through the
// first five.
class AuthStore {
 public:
  virtual ~AuthStore() = default;
  // The stored JSON of a meta value; kiln::db::ErrNoRows() when absent.
  virtual kiln::Result<std::string> MetaJSON(std::string_view key) const = 0;
  virtual kiln::Error PutMetaJSON(std::string_view key, std::string_view json) const = 0;
  // The table's sync state; kiln::db::ErrNoRows() when it has none.
  virtual kiln::Result<store::State> ExistingState(std::string_view table) const = 0;
  // One mirrored record as exported; kiln::db::ErrNoRows() when absent. Fails while the collection
  // is not an active synced collection.
  virtual kiln::Result<kiln::db::RecordMap> Get(std::string_view collection, std::string_view id) const = 0;
  // The mirrored records matching a filter with "{:name}" parameters, in sort order ("+id" when the
  // sort is blank). Fails while the collection is not active.
  virtual kiln::Result<std::vector<kiln::db::RecordMap>> ListFiltered(std::string_view collection,
                                                                      std::string_view filter,
                                                                      std::string_view sort,
                                                                      const kiln::db::Params& params) const = 0;

  // The stored manifest, decoded; kiln::db::ErrNoRows() when absent.
  virtual kiln::Result<std::shared_ptr<const upstream::Manifest>> Manifest() const;
  // The table's applied version; kiln::db::ErrNoRows() when it has no state.
  virtual kiln::Result<int64_t> Applied(std::string_view table) const;
  // Every record of a small collection (the app catalog), by id.
  virtual kiln::Result<std::shared_ptr<const std::vector<kiln::db::RecordMap>>> SmallTable(
      std::string_view collection) const;
};

// Where signing keys come from: the upstream's key set, absent when the upstream has none.
class KeySource {
 public:
  virtual ~KeySource() = default;
  virtual kiln::Result<std::optional<boost::json::object>> JWKS(const kiln::Context& ctx) = 0;
};

// The mirror store's reads for the verifier.
class StoreAuthSource final : public AuthStore {
 public:
  explicit StoreAuthSource(store::Store s) : store_(std::move(s)) {}
  kiln::Result<std::string> MetaJSON(std::string_view key) const override;
  kiln::Error PutMetaJSON(std::string_view key, std::string_view json) const override;
  kiln::Result<store::State> ExistingState(std::string_view table) const override;
  kiln::Result<kiln::db::RecordMap> Get(std::string_view collection, std::string_view id) const override;
  kiln::Result<std::vector<kiln::db::RecordMap>> ListFiltered(std::string_view collection, std::string_view filter,
                                                              std::string_view sort,
                                                              const kiln::db::Params& params) const override;
  kiln::Result<std::shared_ptr<const upstream::Manifest>> Manifest() const override;
  kiln::Result<int64_t> Applied(std::string_view table) const override;
  kiln::Result<std::shared_ptr<const std::vector<kiln::db::RecordMap>>> SmallTable(
      std::string_view collection) const override;

 private:
  store::Store store_;
};

// The upstream client's key-set call.
class ClientKeySource final : public KeySource {
 public:
  explicit ClientKeySource(upstream::Client& client) : client_(client) {}
  kiln::Result<std::optional<boost::json::object>> JWKS(const kiln::Context& ctx) override;

 private:
  upstream::Client& client_;
};

}  // namespace slot::localauth
