#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "kiln/core/error.h"
#include "localapi/business_fields.h"
#include "localapi/locale.h"
#include "localapi/mirror.h"
#include "localapi/values.h"

namespace slot::localapi {

struct ConfigurationMember;

// The mirrored table of each configuration resource ("loop-types", "templates", ...); empty for a
// name that is no configuration resource.
std::string_view configurationTables(std::string_view resource);

// Translates the name fields of mirrored records for one request. Terms are loaded in batches by
// `prime`, each term id at most once per request; nothing here fails a request: a name that cannot
// be translated comes from the record's own columns. Used on the request's thread only.
class TermResolver {
 public:
  // A resolver without a mirror loads nothing and answers from the records' own columns.
  TermResolver(const MirrorReader* mirror, std::string locale);

  const std::string& locale() const { return locale_; }

  // Loads, in one batch, the terms that these records of the table refer to and that were not
  // asked for before in this request. A failed load is not retried.
  void prime(std::string_view table, const std::vector<RecordMap>& records);
  void prime(std::string_view table, const std::vector<const RecordMap*>& records);

  // The localized text of one translatable field of a record. A loaded term with any text wins
  // whole; otherwise the record's own columns are used.
  LocalizedText resolve(const RecordMap& record, const BusinessField& field) const;

  // The localized text of the table's translatable field whose term-id field is `relation`, or
  // `fallback` when the table has no such field or no text is found.
  std::string localizedValue(std::string_view table, const RecordMap& record, std::string_view relation,
                             std::string_view fallback) const;

  // The record reshaped for a resource reply: framework keys and sync_version dropped, "<prefix>_"
  // stripped from keys, and each name field localized with its locale keys and raw term id.
  boost::json::object localizedDTO(std::string_view table, const RecordMap& record, std::string_view prefix) const;

  // The configuration object of a record of the resource (and of its loop template, for a scene
  // action) with the name fields localized, and the term ids of the untranslated records.
  boost::json::object configurationDTO(std::string_view name, const RecordMap& record,
                                       const RecordMap* loop = nullptr) const;

  // Appends the object configurationDTO gives as compact JSON text, its keys in ascending byte
  // order at every level (as replies are written), without building it. A number that JSON cannot
  // hold (NaN, an infinity) is an error; `out` then holds a partial text.
  // `extra`, when it has a key, is one more member given as JSON text (a scene's "actions"), written in
  // its place among the keys; it replaces a member of the same key.
  struct WrittenMember {
    std::string_view key;
    std::string_view json;
  };
  kiln::Error appendConfigurationJSON(std::string& out, std::string_view name, const RecordMap& record,
                                      const RecordMap* loop = nullptr, const WrittenMember& extra = {}) const;

  // Counts term loads, for tests of the once-per-request promise.
  int loads() const { return loads_; }

 private:
  void load(std::vector<std::string> batch);
  kiln::Error appendObject(std::string& out, std::string_view table, const std::vector<ConfigurationMember>& members,
                           const RecordMap& record, const RecordMap* loop, const WrittenMember& extra) const;
  kiln::Error appendMember(std::string& out, std::string_view table, const ConfigurationMember& m,
                           const RecordMap& record, const RecordMap* loop) const;
  // The localized text of the translatable name whose plain column is `column`.
  std::string localizedText(std::string_view table, const RecordMap& record, std::string_view column) const;

  const MirrorReader* mirror_;
  std::string locale_;
  std::map<std::string, RecordMap, std::less<>> cache_;
  std::set<std::string, std::less<>> requested_;
  int loads_ = 0;
  // Loop templates already localized by configurationDTO, by id: many scene actions share one
  // loop, and a request reads one state, so one id names one loop. Cleared by every load, as a
  // load can change what a loop localizes to.
  mutable std::map<std::string, RecordMap, std::less<>> localizedLoops_;
  // The same for appendConfigurationJSON: each loop's object as written, by id.
  mutable std::map<std::string, std::string, std::less<>> loopTexts_;
};

// A copy of the record whose Simplified-Chinese name columns hold the localized texts; no locale
// keys are added. Without a resolver the record's own columns are used in "zh-CN".
std::optional<RecordMap> localizedRecord(const TermResolver* resolver, std::string_view table,
                                         const RecordMap* record);

}  // namespace slot::localapi
