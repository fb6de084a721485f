#pragma once

#include <string_view>

#include "kiln/core/error.h"
#include "kiln/json/record.h"
#include "upstream/records.h"

namespace slot::store {

// Meta keys.
inline constexpr std::string_view kMetaManifest = "manifest";
inline constexpr std::string_view kMetaJWKS = "jwks";
inline constexpr std::string_view kMetaRuntimeCatalogPlan = "runtime_catalog_plan";
inline constexpr std::string_view kMetaRuntimeCatalogCheckpoint = "runtime_catalog_checkpoint";
// Followed by the chunk number.
inline constexpr std::string_view kMetaRuntimeCatalogChunkPrefix = "runtime_catalog_chunk:";

// The stored manifest decoded, with the outcome of its storage check (Manifest::ValidateStorage),
// as of the last commit.
struct StoredManifest {
  upstream::Manifest Manifest;
  kiln::Error Storage;
};

// Decodes a stored JSON value into target (lenient: undeclared members are skipped).
template <class T>
kiln::Error decodeJSON(std::string_view stored, T& target) {
  return kiln::json::DecodeInto(stored, target);
}

}  // namespace slot::store
