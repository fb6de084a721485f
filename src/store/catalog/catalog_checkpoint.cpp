/*
 * Keeps the runtime catalog in slot_meta across restarts, as numbered chunk rows, each a JSON
 * array of entries, and one header row that tells how many there are. SaveRuntimeCatalog replaces
 * the whole set inside one transaction: it reads the manifest, clears the old rows, writes the
 * chunks and finally the header. LoadRuntimeCatalog goes the other way under one read snapshot,
 * and returns entries only if the header still agrees with the stored manifest.
 * ClearRuntimeCatalog removes header and chunks together.
 */
#include "store/catalog/catalog_checkpoint.h"

#include <fmt/format.h>

#include <map>

#include "kiln/db/collection.h"
#include "kiln/db/query.h"
#include "store/catalog/runtime_catalog.h"

namespace slot::store {

namespace {

namespace rc = slot::runtimecatalog;

// Maps each runtime catalog table of the manifest to its collection id; other tables are left out,
// so changes to them do not count against a checkpoint.
std::map<std::string, std::string> catalogAssignment(const upstream::Manifest& m) {
  std::map<std::string, std::string> out;
  for (const auto& t : m.Tables) {
    if (IsRuntimeCatalogTable(t.Collection)) out[t.Collection] = t.CollectionID;
  }
  return out;
}

// Numbers start at 0 and are not padded, so as text chunk 10 sorts before chunk 2. Loading
// therefore asks for each key by number instead of relying on row order.
std::string chunkKey(int64_t n) { return fmt::format("{}{}", kMetaRuntimeCatalogChunkPrefix, n); }

Result<std::string> metaText(const kiln::db::Db& db, std::string_view key) {
  auto row = db.NewQuery("SELECT slot_meta_value FROM slot_meta WHERE slot_meta_key = {:key} LIMIT 1")
                 .Bind("key", key)
                 .One();
  if (!row.ok()) return row.error();
  return row->Text("slot_meta_value");
}

// A plain insert that does not replace an existing key: SaveRuntimeCatalog relies on having
// cleared the old rows earlier in the same transaction.
Error insertMeta(const kiln::db::Db& db, std::string_view key, std::string_view value) {
  auto n = db.NewQuery("INSERT INTO slot_meta (id, slot_meta_key, slot_meta_value) VALUES ({:id}, {:key}, {:value})")
               .Bind("id", kiln::db::NewRecordId())
               .Bind("key", key)
               .Bind("value", value)
               .Execute();
  return n.ok() ? Error() : n.error();
}

}  // namespace

bool RuntimeCatalogAssignmentChanged(const upstream::Manifest& before, const upstream::Manifest& after) {
  const auto a = catalogAssignment(before);
  const auto b = catalogAssignment(after);
  for (const auto& [table, id] : a) {
    auto it = b.find(table);
    if (it == b.end() || it->second != id) return true;
  }
  return false;
}

Error ClearRuntimeCatalog(const kiln::db::Db& db) {
  // The chunk keys are exactly those from "runtime_catalog_chunk:" up to (not including)
  // "runtime_catalog_chunk;" (';' follows ':'). A LIKE pattern would read its "_" as a wildcard.
  static_assert(kMetaRuntimeCatalogChunkPrefix.back() == ':');
  // For "runtime_catalog_chunk:12" the comparison with this bound is settled at ':' against ';',
  // so whatever number follows, the key stays below it.
  const std::string hi = fmt::format("{};", kMetaRuntimeCatalogChunkPrefix.substr(0, kMetaRuntimeCatalogChunkPrefix.size() - 1));
  // COLLATE BINARY makes the range compare bytes whatever collation the column has. Finding
  // nothing to delete is not an error.
  auto n = db.NewQuery(
                 "DELETE FROM slot_meta WHERE slot_meta_key = {:checkpoint} OR "
                 "(slot_meta_key >= {:lo} COLLATE BINARY AND slot_meta_key < {:hi} COLLATE BINARY)")
               .Bind("checkpoint", kMetaRuntimeCatalogCheckpoint)
               .Bind("lo", kMetaRuntimeCatalogChunkPrefix)
               .Bind("hi", hi)
               .Execute();
  return n.ok() ? Error() : n.error();
}

Error ClearRuntimeCatalog(const Store& s) { return ClearRuntimeCatalog(s.App()); }

Error SaveRuntimeCatalog(const Store& s, const rc::View& view) {
  return s.App().RunInTransaction([&](const kiln::db::Db& tx) -> Error {
    // The catalog is tens of megabytes: copying it into the database file is left to the caller's
    // checkpoint after the publication instead of lengthening this commit.
    if (Error err = tx.DeferWalCheckpoint()) return err;
    // Read inside the transaction, so the issuer and tables put in the header are those in force
    // at this save. Without a stored manifest the save stops before anything is cleared.
    auto manifestText = metaText(tx, kMetaManifest);
    if (!manifestText.ok()) return manifestText.error();
    upstream::Manifest manifest;
    if (Error err = decodeJSON(*manifestText, manifest)) return err;
    if (Error err = ClearRuntimeCatalog(tx)) return err;

    int64_t chunks = 0;
    std::string chunk(1, '[');
    // Starts at 2 for the brackets and grows by each entry's length plus one for a comma. The
    // first entry has no comma, so this is one byte too high: two entries of 10 bytes give 24
    // where the text has 23. It never falls short of the real length.
    size_t size = 2;
    size_t inChunk = 0;
    auto flush = [&]() -> Error {
      chunk.push_back(']');
      if (Error err = insertMeta(tx, chunkKey(chunks), chunk)) return err;
      ++chunks;
      chunk.assign(1, '[');
      size = 2;
      inChunk = 0;
      return {};
    };
    for (const auto& e : view.Entries) {
      std::string encoded;
      std::string_view text = *e.Encoded;
      if (!e.Encoded) {
        auto fresh = rc::EncodeEntry(e);
        if (!fresh.ok()) return fresh.error();
        encoded = std::move(*fresh);
        text = encoded;
      }
      if (text.size() > kCheckpointEntryLimit) {
        return Error::New("runtime catalog entry exceeds checkpoint limit", kiln::ErrorKind::kTooLarge);
      }
      // Closes the chunk before an entry that would overflow it. The inChunk test means an empty
      // array is never written, and an entry too big for the chunk limit gets a chunk to itself.
      if (inChunk > 0 && size + text.size() + 1 > kCheckpointChunkLimit) {
        if (Error err = flush()) return err;
      }
      if (inChunk > 0) chunk.push_back(',');
      chunk += text;
      size += text.size() + 1;
      ++inChunk;
    }
    // Writes the last, partly filled chunk. An empty view writes none, and its header then says 0
    // chunks.
    if (inChunk > 0) {
      if (Error err = flush()) return err;
    }

    runtimeCheckpoint cp;
    cp.Format = 1;
    // The identity and versions only: the entries are in the chunks, and copying them here would
    // double the catalog's memory for the length of the save.
    cp.View.SourceInstance = view.SourceInstance;
    cp.View.SourceGeneration = view.SourceGeneration;
    cp.View.ManifestVersion = view.ManifestVersion;
    cp.View.TerminalID = view.TerminalID;
    cp.View.AppCode = view.AppCode;
    cp.View.TableVersions = view.TableVersions;
    // Issuer and tables come from the stored manifest, not from the view; loading compares them
    // with the manifest of that moment.
    cp.Issuer = manifest.TokenIssuer;
    cp.Tables = manifest.Tables;
    cp.Chunks = chunks;
    auto header = kiln::json::Encode(cp);
    if (!header.ok()) return header.error();
    return insertMeta(tx, kMetaRuntimeCatalogCheckpoint, *header);
  });
}

Result<rc::View> LoadRuntimeCatalog(const Store& s) {
  // One snapshot for header, manifest and chunks, so a save that commits meanwhile cannot mix old
  // and new rows.
  auto snap = s.App().BeginReadSnapshot();
  if (!snap.ok()) return snap.error();
  const Store r = s.WithCatalogReader(snap->db());

  runtimeCheckpoint cp;
  if (Error err = r.Meta(kMetaRuntimeCatalogCheckpoint, cp)) return err;
  upstream::Manifest manifest;
  if (Error err = r.Meta(kMetaManifest, manifest)) return err;

  // A manifest holding only the saved tables, made so that the assignment check can take it.
  upstream::Manifest saved;
  saved.Tables = cp.Tables;
  const rc::View& v = cp.View;
  // The chunk count is bounded before it drives the loop below. The generation may have moved on
  // since the save but not back: a checkpoint of generation 5 passes under manifest generation 7,
  // one of generation 8 does not. Source instance, terminal, app code and issuer must be equal.
  if (cp.Format != 1 || cp.Chunks < 0 || cp.Chunks > kCheckpointMaxChunks ||
      v.SourceInstance != manifest.SourceInstance || manifest.SourceGeneration < v.SourceGeneration ||
      v.TerminalID != manifest.TerminalID || v.AppCode != manifest.AppCode || cp.Issuer != manifest.TokenIssuer ||
      RuntimeCatalogAssignmentChanged(saved, manifest)) {
    return Error::New("runtime catalog checkpoint authority changed");
  }

  // Leaves v referring to a moved-from view, so v must not be read after this line.
  rc::View out = std::move(cp.View);
  for (int64_t i = 0; i < cp.Chunks; ++i) {
    // A missing chunk fails the whole load, so a partial catalog is never returned.
    auto text = r.MetaJSON(chunkKey(i));
    if (!text.ok()) return text.error();
    auto entries = kiln::json::Decode<std::vector<rc::Entry>>(*text);
    if (!entries.ok()) return entries.error();
    for (auto& e : *entries) out.Entries.push_back(std::move(e));
  }
  if (Error err = snap->Commit()) return err;
  return out;
}

}  // namespace slot::store
