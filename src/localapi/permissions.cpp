/*
 * Answers the small questions an authorization decision is made of: how levels compare, which
 * module a table falls under, whether a role binding is in force and whether a record is archived.
 * Most tests work on the printed text of a field, so differently stored values are judged alike.
 * Nothing here keeps state between calls, but byID hands out pointers into its caller's records.
 */
#include "localapi/permissions.h"

#include <cctype>

#include "kiln/core/nil.h"
#include "kiln/core/unicase.h"
#include "kiln/db/value.h"

namespace slot::localapi {

namespace {

// substr clamps to the text's length, so a text shorter than the prefix compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  // Compared from the end: most field names differ in their last letters, and this runs for
  // every field of every record a list checks.
  for (size_t i = 1; i <= suffix.size(); ++i) {
    if (s[s.size() - i] != suffix[suffix.size() - i]) return false;
  }
  return true;
}

constexpr std::string_view kZeroDate = "0001-01-01 00:00:00.000Z";

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast matters: std::tolower is undefined for negative char values other than EOF.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// "YYYY-MM-DD HH:MM:SS.mmmZ" exactly: the form the framework prints its date fields in.
bool frameworkDateForm(std::string_view s) {
  // The fixed length is what lets the position checks below cover the whole text. Digits are not
  // range-checked here, so month 13 passes and is left to the parser.
  if (s.size() != 24) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    switch (i) {
      case 4:
      case 7:
        if (c != '-') return false;
        break;
      case 10:
        if (c != ' ') return false;
        break;
      case 13:
      case 16:
        if (c != ':') return false;
        break;
      case 19:
        if (c != '.') return false;
        break;
      case 23:
        if (c != 'Z') return false;
        break;
      default:
        if (c < '0' || c > '9') return false;
    }
  }
  return true;
}

// The bound as a time: absent when unset; an error result when it reads in no accepted form.
enum class Bound { kUnset, kSet, kBad };
Bound readBound(const RecordMap& binding, std::string_view field, kiln::Time& out) {
  const std::string text = printed(binding, field);
  if (kiln::IsNilOrEmpty(text) || text == kZeroDate) return Bound::kUnset;
  if (auto t = kiln::ParseRFC3339(text); t.ok()) {
    out = *t;
    return Bound::kSet;
  }
  if (frameworkDateForm(text)) {
    // A date that parses but comes back unset falls through to kBad, not kUnset.
    if (auto d = kiln::db::ParseDateTime(text); d.ok() && d->set) {
      out = d->time;
      return Bound::kSet;
    }
  }
  return Bound::kBad;
}

}  // namespace

bool equalFold(std::string_view a, std::string_view b) { return kiln::EqualFold(a, b); }

int rank(std::string_view level) {
  if (level == kLevelRead) return 1;
  if (level == kLevelReadControl) return 2;
  if (level == kLevelReadWriteControl) return 3;
  return 0;
}

std::string_view moduleFor(std::string_view table) {
  // The artifacts table carries the device prefix but belongs to the config module, so it must be
  // excluded here before the next test can claim it.
  if (startsWith(table, "qeva_device_") && table != "qeva_device_artifacts") return kModuleDevice;
  if (startsWith(table, "qeva_config_") || table == "qeva_resource_library" || table == "qeva_device_artifacts") {
    return kModuleConfig;
  }
  if (startsWith(table, "sys_auth_")) return kModuleUser;
  return kModuleProject;
}

std::string valueString(const RecordMap* record, std::string_view field) {
  if (record == nullptr) return {};
  return valueString(*record, field);
}

std::map<std::string, const RecordMap*, std::less<>> byID(const std::vector<RecordMap>& records) {
  std::map<std::string, const RecordMap*, std::less<>> out;
  // The pointers refer to elements of `records`; the vector must outlive the map and not be
  // resized meanwhile.
  for (const RecordMap& r : records) out[printed(r, "id")] = &r;
  return out;
}

std::vector<RecordMap> mustList(const MirrorReader& mirror, std::string_view table) {
  auto list = mirror.ListFiltered(table, "", "+id", {});
  // Callers cannot tell a failed read from an empty table.
  if (!list.ok()) return {};
  return std::move(*list);
}

bool truth(const Value* v) {
  const std::string text = printed(v);
  return text == "1" || equalFoldASCII(text, "true");
}

bool bindingActive(const RecordMap& binding, kiln::Time now) {
  kiln::Time from, to;
  const Bound f = readBound(binding, "user_roles_valid_from", from);
  const Bound t = readBound(binding, "user_roles_valid_to", to);
  // One unreadable bound is enough to refuse, even when the other one would admit `now`.
  if (f == Bound::kBad || t == Bound::kBad) return false;
  if (f == Bound::kSet && now < from) return false;
  if (t == Bound::kSet && now > to) return false;
  return true;
}

bool storeArchived(const RecordMap& record) {
  for (const auto& [name, value] : record) {
    if (endsWith(name, "_status") && printed(&value) == "archived") return true;
    if (endsWith(name, "_deleted_at")) {
      const std::string text = printed(&value);
      // The zero date counts as not deleted, like an empty text.
      if (!kiln::IsNilOrEmpty(text) && text != kZeroDate) return true;
    }
  }
  return false;
}

bool archived(const RecordMap& record) {
  for (const auto& [name, value] : record) {
    // Deletion dates are ignored here, so a record with only a set "_deleted_at" is archived for
    // storeArchived but not for this test.
    if (!endsWith(name, "_status")) continue;
    // Texts are compared in place; only other kinds need their printed form.
    const std::string* text = value.As<std::string>();
    if (text != nullptr ? *text == "archived" : printed(&value) == "archived") return true;
  }
  return false;
}

bool zantoApp(std::string_view appCode) { return kiln::EqualFold(appCode, "zanto"); }

}  // namespace slot::localapi
