/*
 * Works out which locale a request wants and picks the best available text for it. requestLocale
 * and resolveLocaleValues both pass tags through normalizeLocale, so the later comparisons can be
 * exact.
 */
#include "localapi/locale.h"

#include <array>
#include <cctype>

#include "kiln/core/parse.h"
#include "kiln/http/request.h"

namespace slot::localapi {

std::string requestLocale(const kiln::http::Request* req) {
  if (req == nullptr) return std::string(kLocaleZhCN);
  if (auto q = req->QueryFirst("locale"); q.has_value()) {
    const std::string_view v = kiln::TrimSpace(std::string_view(*q));
    if (!v.empty()) return normalizeLocale(v);
  }
  std::string_view header = kiln::TrimSpace(req->Header("Accept-Language"));
  // Without a separator find gives npos and substr keeps the whole text. "en-US;q=0.9,zh" becomes
  // "en-US"; an empty header ends up as "zh-CN".
  header = header.substr(0, header.find(','));
  header = header.substr(0, header.find(';'));
  return normalizeLocale(header);
}

std::string normalizeLocale(std::string_view tag) {
  const std::string_view trimmed = kiln::TrimSpace(tag);
  std::string form(trimmed);
  for (char& c : form) {
    if (c == '_') c = '-';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (form.empty() || form == "zh" || form == "zh-cn" || form == "zh-sg" || form == "zh-hans") {
    return std::string(kLocaleZhCN);
  }
  if (form == "zh-tw" || form == "zh-hk" || form == "zh-mo" || form == "zh-hant") return std::string(kLocaleZhTW);
  if (form == "en" || form == "en-us") return std::string(kLocaleEnUS);
  // Returns the trimmed original, not the lowercased form, so an unrecognised tag keeps its case
  // and underscores.
  return std::string(trimmed);
}

LocalizedText resolveLocaleValues(std::string_view locale, std::string_view zhCN, std::string_view enUS,
                                  std::string_view zhTW) {
  LocalizedText out;
  out.requested = normalizeLocale(locale);
  const std::string_view zh = kiln::TrimSpace(zhCN);
  const std::string_view en = kiln::TrimSpace(enUS);
  const std::string_view tw = kiln::TrimSpace(zhTW);
  auto textFor = [&](std::string_view tag) -> std::string_view {
    if (tag == kLocaleZhCN) return zh;
    if (tag == kLocaleEnUS) return en;
    if (tag == kLocaleZhTW) return tw;
    return {};
  };
  const std::array<std::string_view, 3> order{out.requested, kLocaleZhCN, kLocaleEnUS};
  // For "fr" with a blank Chinese text and English "Room", the first two tries find nothing and
  // "en-US" wins, with fallbackUsed true. Traditional Chinese is used just when requested.
  for (size_t i = 0; i < order.size(); ++i) {
    bool repeat = false;
    for (size_t j = 0; j < i; ++j) repeat = repeat || order[j] == order[i];
    if (repeat) continue;
    const std::string_view text = textFor(order[i]);
    if (text.empty()) continue;
    out.text = std::string(text);
    out.resolved = std::string(order[i]);
    out.fallbackUsed = out.resolved != out.requested;
    return out;
  }
  // No text was found: text and resolved stay empty and fallbackUsed keeps its default of true.
  return out;
}

std::string fieldValue(const RecordMap& record, std::string_view name) {
  if (name.empty()) return {};
  return valueString(record, name);
}

}  // namespace slot::localapi
