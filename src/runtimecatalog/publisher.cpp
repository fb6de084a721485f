#include "runtimecatalog/publisher.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "kiln/core/hex.h"
#include "kiln/core/log.h"
#include "kiln/json/reader.h"

namespace slot::runtimecatalog {

namespace detail {

using Text = std::shared_ptr<const std::string>;

// One retained revision. Everything but the change-key cache is immutable after publication, so
// readers use it without a lock once they hold the pointer.
// An entry key of a revision: a slice of the revision's key buffer and the entry's position.
struct KeyRef {
  std::size_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t item = 0;
};

struct Snapshot {
  runtimecatalog::Version version;
  std::vector<Text> items;
  // The entry keys back to back, and an index of them in ascending byte order: a few bytes per
  // entry where a hash map of key strings cost more than a hundred.
  std::string keyChars;
  std::vector<KeyRef> keys;
  std::size_t bytes = 0;

  std::string_view key(const KeyRef& k) const { return std::string_view(keyChars).substr(k.offset, k.size); }
  // The entry text under `key`, or null.
  const Text* find(std::string_view k) const {
    auto it = std::lower_bound(keys.begin(), keys.end(), k,
                               [this](const KeyRef& a, std::string_view b) { return key(a) < b; });
    if (it == keys.end() || key(*it) != k) return nullptr;
    return &items[it->item];
  }

  mutable std::mutex deltaMu;
  mutable bool deltaSet = false;
  mutable std::string deltaBase;
  mutable std::shared_ptr<const std::vector<std::string>> deltaKeys;
};

struct PublisherCore {
  const kiln::Clock* clock;
  kiln::Random* random;

  mutable std::mutex mu;
  std::string epoch;
  std::uint64_t next = 0;
  std::deque<std::shared_ptr<const Snapshot>> views;  // oldest first
  std::size_t retainedBytes = 0;
  std::string lastError;
  std::vector<Subscription*> subs;
  mutable std::atomic<std::uint64_t> deltaComputations{0};

  std::string newEpoch() const {
    std::array<uint8_t, 16> b{};
    if (Error err = random->Fill(b)) {
      kiln::log::Error("catalog publisher epoch: random source failed", {{"error", err}});
      std::abort();
    }
    return kiln::HexEncode(std::span<const uint8_t>(b));
  }

  // Under mu.
  runtimecatalog::Version versionLocked() const {
    runtimecatalog::Version v;
    if (!views.empty()) {
      v = views.back()->version;
    } else {
      v.PublisherEpoch = epoch;
    }
    v.LastError = lastError;
    v.Stale = !lastError.empty();
    return v;
  }

  // Under mu: puts v into every mailbox; the returned callbacks run after mu is released.
  std::vector<std::function<void()>> tellLocked(const runtimecatalog::Version& v) {
    std::vector<std::function<void()>> wake;
    wake.reserve(subs.size());
    for (Subscription* s : subs) {
      if (auto fn = s->put(v)) wake.push_back(std::move(fn));
    }
    return wake;
  }

  void dropOldestLocked() {
    retainedBytes -= views.front()->bytes;
    views.pop_front();
  }
  void dropAllLocked() {
    views.clear();
    retainedBytes = 0;
  }

  // Under mu: the retained revision of this epoch with this revision, or null.
  std::shared_ptr<const Snapshot> findLocked(std::string_view ep, std::string_view rev) const {
    if (ep != epoch) return nullptr;
    for (const auto& s : views) {
      if (s->version.Revision == rev) return s;
    }
    return nullptr;
  }
};

}  // namespace detail

namespace {

using detail::KeyRef;
using detail::Snapshot;
using detail::Text;

void runAll(const std::vector<std::function<void()>>& fns) {
  for (const auto& fn : fns) fn();
}

// The offset of a cursor "<prefix><offset>": a decimal integer (a sign is allowed) that is a
// multiple of the page size between 0 and `count`; empty means 0.
Result<std::size_t> cursorOffset(std::string_view cursor, std::string_view prefix, std::size_t count) {
  if (cursor.empty()) return std::size_t{0};
  if (cursor.size() <= prefix.size() || cursor.substr(0, prefix.size()) != prefix) {
    return ErrInvalidSnapshotCursor();
  }
  std::string_view digits = cursor.substr(prefix.size());
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  std::uint64_t n = 0;
  if (digits.empty()) return ErrInvalidSnapshotCursor();
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return ErrInvalidSnapshotCursor();
  if (negative && n != 0) return ErrInvalidSnapshotCursor();
  if (n > count || n % kPageSize != 0) return ErrInvalidSnapshotCursor();
  return static_cast<std::size_t>(n);
}

// The id of an entry for its key; the view was validated, so it is a non-empty text.
std::string_view entryId(const Entry& e) {
  const auto* id = e.Data.if_contains("id");
  if (id == nullptr || !id->is_string()) return {};
  return id->get_string();
}

// The raw JSON of the "data" member of a stored entry text.
std::string dataOf(const std::string& text) {
  kiln::json::Reader r(text);
  if (r.BeginObject()) return {};
  for (;;) {
    bool more = false;
    std::string_view key;
    if (r.NextMember(more, key) || !more) return {};
    if (key == "data") {
      std::string_view raw;
      if (r.CaptureValue(raw)) return {};
      return std::string(raw);
    }
    if (r.SkipValue()) return {};
  }
}

}  // namespace

// ---- Subscription ----

Subscription::~Subscription() { Cancel(); }

std::optional<Version> Subscription::Take() {
  std::lock_guard lock(mu_);
  std::optional<Version> out = std::move(slot_);
  slot_.reset();
  return out;
}

void Subscription::Cancel() {
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
  }
  if (auto core = core_.lock()) {
    std::lock_guard lock(core->mu);
    auto& subs = core->subs;
    subs.erase(std::remove(subs.begin(), subs.end(), this), subs.end());
  }
}

std::function<void()> Subscription::put(Version v) {
  std::lock_guard lock(mu_);
  slot_ = std::move(v);
  return notify_;
}

// ---- Publisher ----

Publisher::Publisher(const kiln::Clock& clock, kiln::Random& random)
    : core_(std::make_shared<detail::PublisherCore>()) {
  core_->clock = &clock;
  core_->random = &random;
  core_->epoch = core_->newEpoch();
}

Publisher::~Publisher() {
  // Subscriptions that outlive the publisher find no core and unregister nothing.
  std::lock_guard lock(core_->mu);
  core_->subs.clear();
}

Error Publisher::Publish(View view) {
  auto& c = *core_;
  std::shared_ptr<const Snapshot> prev;
  {
    std::lock_guard lock(c.mu);
    if (!c.views.empty()) prev = c.views.back();
  }

  if (view.SourceInstance.empty() || view.TerminalID.empty() || view.AppCode.empty() || view.SourceGeneration <= 0) {
    return Error::New("catalog source identity missing", kiln::ErrorKind::kInvalid);
  }
  auto snap = std::make_shared<Snapshot>();
  snap->items.reserve(view.Entries.size());
  snap->keys.reserve(view.Entries.size());
  std::size_t missing = view.Entries.size();  // the first entry without an identity
  for (std::size_t i = 0; i < view.Entries.size(); ++i) {
    Entry& e = view.Entries[i];
    const std::string_view id = entryId(e);
    if (e.Entity.empty() || id.empty()) {
      missing = i;
      break;
    }
    if (view.Entries.size() > std::numeric_limits<std::uint32_t>::max()) {
      return Error::New("catalog too large", kiln::ErrorKind::kTooLarge);
    }
    KeyRef ref;
    ref.offset = snap->keyChars.size();
    ref.size = static_cast<std::uint32_t>(e.Entity.size() + 1 + id.size());
    ref.item = static_cast<std::uint32_t>(i);
    snap->keyChars.append(e.Entity).push_back('\0');
    snap->keyChars.append(id);
    snap->keys.push_back(ref);
  }
  snap->keyChars.shrink_to_fit();
  std::sort(snap->keys.begin(), snap->keys.end(), [&](const KeyRef& a, const KeyRef& b) {
    const std::string_view ka = snap->key(a);
    const std::string_view kb = snap->key(b);
    return ka < kb || (ka == kb && a.item < b.item);
  });
  // The same checks in entry order as one pass would make them: a duplicate is reported when its
  // second occurrence comes before the first entry without an identity.
  std::size_t duplicate = view.Entries.size();
  for (std::size_t i = 1; i < snap->keys.size(); ++i) {
    if (snap->key(snap->keys[i - 1]) == snap->key(snap->keys[i])) duplicate = std::min<std::size_t>(duplicate, snap->keys[i].item);
  }
  if (duplicate < missing) return Error::New("catalog entry identity duplicated", kiln::ErrorKind::kInvalid);
  if (missing < view.Entries.size()) return Error::New("catalog entry identity missing", kiln::ErrorKind::kInvalid);

  std::vector<Text> texts(view.Entries.size());
  for (std::size_t i = 0; i < view.Entries.size(); ++i) {
    Entry& e = view.Entries[i];
    Text text = std::move(e.Encoded);
    if (!text) {
      auto encoded = EncodeEntry(e);
      if (!encoded.ok()) return encoded.error();
      text = std::make_shared<const std::string>(std::move(*encoded));
    }
    texts[i] = std::move(text);
  }
  if (prev) {
    // Unchanged entries share the previous revision's text, so retained revisions cost little.
    // Both key lists are sorted: one walk pairs them.
    std::size_t j = 0;
    for (const KeyRef& k : snap->keys) {
      const std::string_view key = snap->key(k);
      while (j < prev->keys.size() && prev->key(prev->keys[j]) < key) ++j;
      if (j == prev->keys.size()) break;
      if (prev->key(prev->keys[j]) != key) continue;
      const Text& old = prev->items[prev->keys[j].item];
      if (*old == *texts[k.item]) texts[k.item] = old;
    }
  }
  for (Text& text : texts) {
    snap->bytes += text->size();
    snap->items.push_back(std::move(text));
  }
  view.Entries.clear();
  view.Entries.shrink_to_fit();

  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(c.mu);
    if (!c.views.empty() && SameIdentity(c.views.back()->version.ToView(), view)) {
      c.lastError.clear();
      return {};
    }
    ++c.next;
    if (!c.views.empty()) {
      const runtimecatalog::Version& latest = c.views.back()->version;
      if (view.SourceInstance != latest.SourceInstance || view.SourceGeneration < latest.SourceGeneration ||
          view.TerminalID != latest.TerminalID || view.AppCode != latest.AppCode) {
        c.dropAllLocked();
        c.epoch = c.newEpoch();
      }
    }
    runtimecatalog::Version& v = snap->version;
    v.SourceInstance = std::move(view.SourceInstance);
    v.SourceGeneration = view.SourceGeneration;
    v.ManifestVersion = view.ManifestVersion;
    v.TerminalID = std::move(view.TerminalID);
    v.AppCode = std::move(view.AppCode);
    v.TableVersions = std::move(view.TableVersions);
    v.PublisherEpoch = c.epoch;
    v.Revision = std::to_string(c.next);
    v.PublishedAt = c.clock->Now();
    v.Ready = true;
    v.Stale = false;
    c.views.push_back(snap);
    c.retainedBytes += snap->bytes;
    while (c.views.size() > kMinRetained && (c.views.size() > kMaxRetained || c.retainedBytes > kMaxRetainedBytes)) {
      c.dropOldestLocked();
    }
    c.lastError.clear();
    wake = c.tellLocked(v);
  }
  runAll(wake);
  return {};
}

void Publisher::Fail(std::string_view code) {
  std::lock_guard lock(core_->mu);
  core_->lastError = std::string(code);
}

void Publisher::Invalidate() {
  auto& c = *core_;
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(c.mu);
    c.dropAllLocked();
    c.epoch = c.newEpoch();
    c.lastError = std::string(kCatalogSourceChanged);
    wake = c.tellLocked(c.versionLocked());
  }
  runAll(wake);
}

Version Publisher::Version() const {
  std::lock_guard lock(core_->mu);
  return core_->versionLocked();
}

Result<Page> Publisher::Page(std::string_view epoch, std::string_view revision, std::string_view cursor) const {
  const auto& c = *core_;
  std::lock_guard lock(c.mu);
  if (c.views.empty()) return ErrCatalogNotReady();
  std::shared_ptr<const Snapshot> snap;
  const kiln::Time now = c.clock->Now();
  for (const auto& s : c.views) {
    if (epoch != c.epoch || s->version.Revision != revision) continue;
    if (s == c.views.back() || now.Sub(s->version.PublishedAt) < kSnapshotLifetime) {
      snap = s;
      break;
    }
  }
  if (!snap) return ErrSnapshotExpired();
  std::string prefix;
  prefix.append(epoch).append(":").append(revision).append(":");
  auto offset = cursorOffset(cursor, prefix, snap->items.size());
  if (!offset.ok()) return offset.error();
  runtimecatalog::Page page;
  page.Version = snap->version;
  const std::size_t end = std::min(snap->items.size(), *offset + kPageSize);
  page.Items.assign(snap->items.begin() + static_cast<std::ptrdiff_t>(*offset),
                    snap->items.begin() + static_cast<std::ptrdiff_t>(end));
  if (end < snap->items.size()) page.NextCursor = prefix + std::to_string(end);
  return page;
}

Result<DeltaPage> Publisher::Delta(std::string_view epoch, std::string_view base, std::string_view target,
                                   std::string_view cursor) const {
  const auto& c = *core_;
  std::shared_ptr<const Snapshot> from;
  std::shared_ptr<const Snapshot> to;
  {
    std::lock_guard lock(c.mu);
    from = c.findLocked(epoch, base);
    to = c.findLocked(epoch, target);
  }
  if (!from || !to) return ErrSnapshotExpired();

  std::shared_ptr<const std::vector<std::string>> keys;
  {
    std::lock_guard lock(to->deltaMu);
    if (!to->deltaSet || to->deltaBase != base) {
      auto list = std::make_shared<std::vector<std::string>>();
      // Both key lists are sorted: one merge walk yields the changed keys in byte order.
      std::size_t i = 0;
      std::size_t j = 0;
      while (i < to->keys.size() || j < from->keys.size()) {
        if (j == from->keys.size() || (i < to->keys.size() && to->key(to->keys[i]) < from->key(from->keys[j]))) {
          list->emplace_back(to->key(to->keys[i++]));  // added
        } else if (i == to->keys.size() || from->key(from->keys[j]) < to->key(to->keys[i])) {
          list->emplace_back(from->key(from->keys[j++]));  // deleted
        } else {
          const Text& a = to->items[to->keys[i].item];
          const Text& b = from->items[from->keys[j].item];
          if (a != b && *a != *b) list->emplace_back(to->key(to->keys[i]));
          ++i;
          ++j;
        }
      }
      to->deltaKeys = std::move(list);
      to->deltaBase = std::string(base);
      to->deltaSet = true;
      c.deltaComputations.fetch_add(1, std::memory_order_relaxed);
    }
    keys = to->deltaKeys;
  }

  std::string prefix;
  prefix.append(epoch).append(":").append(base).append(":").append(target).append(":");
  auto offset = cursorOffset(cursor, prefix, keys->size());
  if (!offset.ok()) return offset.error();
  DeltaPage page;
  page.Version = to->version;
  page.BaseRevision = std::string(base);
  const std::size_t end = std::min(keys->size(), *offset + kPageSize);
  page.Changes.reserve(end - *offset);
  for (std::size_t i = *offset; i < end; ++i) {
    const std::string& key = (*keys)[i];
    const std::size_t nul = key.find('\0');
    Change ch;
    ch.Entity = key.substr(0, nul);
    ch.ID = key.substr(nul + 1);
    const Text* text = to->find(key);
    if (text == nullptr) {
      ch.Deleted = true;
    } else {
      ch.Data = dataOf(**text);
    }
    page.Changes.push_back(std::move(ch));
  }
  if (end < keys->size()) page.NextCursor = prefix + std::to_string(end);
  return page;
}

std::shared_ptr<Subscription> Publisher::Subscribe(std::function<void()> notify) {
  auto sub = std::make_shared<Subscription>(Subscription::Key{}, core_, std::move(notify));
  std::lock_guard lock(core_->mu);
  {
    std::lock_guard slot(sub->mu_);
    sub->slot_ = core_->versionLocked();
  }
  core_->subs.push_back(sub.get());
  return sub;
}

std::size_t Publisher::RetainedRevisions() const {
  std::lock_guard lock(core_->mu);
  return core_->views.size();
}

std::size_t Publisher::Subscribers() const {
  std::lock_guard lock(core_->mu);
  return core_->subs.size();
}

std::uint64_t Publisher::DeltaComputations() const {
  return core_->deltaComputations.load(std::memory_order_relaxed);
}

}  // namespace slot::runtimecatalog
