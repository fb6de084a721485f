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

using Block = std::shared_ptr<const std::string>;

// Where an entry's text lies: one of the revision's blocks and a slice of it.
struct TextRef {
  std::uint32_t block = 0;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

// One retained revision. Everything but the change-key cache is immutable after publication, so
// readers use it without a lock once they hold the pointer.
struct Snapshot {
  runtimecatalog::Version version;
  // The entry texts live in a few large blocks, shared with the revisions before and after this
  // one where the texts did not change; each entry is a slice of one block.
  std::vector<Block> blocks;
  std::vector<TextRef> items;
  // The entry keys back to back, and an index of them in ascending byte order: a few bytes per
  // entry where a hash map of key strings cost more than a hundred.
  std::string keyChars;
  std::vector<KeyRef> keys;
  std::size_t bytes = 0;

  std::string_view key(const KeyRef& k) const { return std::string_view(keyChars).substr(k.offset, k.size); }
  std::string_view text(std::size_t item) const {
    const TextRef& t = items[item];
    return std::string_view(*blocks[t.block]).substr(t.offset, t.size);
  }
  EntryText entryText(std::size_t item) const {
    const TextRef& t = items[item];
    return EntryText(blocks[t.block], t.offset, t.size);
  }
  // Whether two entries' texts are equal; the same slice of the same block needs no comparison.
  bool sameText(std::size_t item, const Snapshot& other, std::size_t otherItem) const {
    const TextRef& a = items[item];
    const TextRef& b = other.items[otherItem];
    if (blocks[a.block] == other.blocks[b.block] && a.offset == b.offset && a.size == b.size) return true;
    return text(item) == other.text(otherItem);
  }
  // The position of the entry under `key`, or npos.
  std::size_t find(std::string_view k) const {
    auto it = std::lower_bound(keys.begin(), keys.end(), k,
                               [this](const KeyRef& a, std::string_view b) { return key(a) < b; });
    if (it == keys.end() || key(*it) != k) return std::string_view::npos;
    return it->item;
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

using detail::Block;
using detail::Snapshot;
using detail::TextRef;

// Which blocks a new revision takes over as they are: a large block (at least kAdoptMinBlock) when
// nearly all of it (7/8) is texts of the revision, or half of it when the previous revision holds
// it already; of the previous revision's small blocks, the kSharedSmallBlocks with the most texts
// of the revision. The texts of any other block are copied into the revision's own blocks, so a
// revision never keeps much more than its texts alive, nor many small blocks.
constexpr std::size_t kAdoptMinBlock = 65536;
constexpr std::size_t kSharedSmallBlocks = 64;
// The revision's own blocks are at most this large, unless one text is larger.
constexpr std::size_t kOwnBlock = 16777216;

// Places the texts (by entry) into the revision's blocks: large, nearly full blocks are shared,
// the rest is copied into new blocks packed in entry order.
void placeTexts(Snapshot& snap, const Snapshot* prev, std::vector<EntryText>& texts) {
  struct Use {
    std::size_t live = 0;
    std::uint32_t index = 0;
    bool adopt = false;
  };
  std::unordered_map<const std::string*, Use> uses;
  for (const EntryText& t : texts) uses[t.Block().get()].live += t.size();
  std::unordered_set<const std::string*> previous;
  if (prev != nullptr) {
    for (const Block& b : prev->blocks) previous.insert(b.get());
  }
  std::vector<std::pair<std::size_t, Use*>> small;  // the previous revision's small blocks by live bytes
  for (auto& [block, use] : uses) {
    const bool held = previous.count(block) != 0;
    if (block->size() > std::numeric_limits<std::uint32_t>::max()) continue;
    if (block->size() < kAdoptMinBlock) {
      if (held) small.emplace_back(use.live, &use);
      continue;
    }
    use.adopt = use.live * 8 >= block->size() * 7 || (held && use.live * 2 >= block->size());
  }
  std::sort(small.begin(), small.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (small.size() > kSharedSmallBlocks) small.resize(kSharedSmallBlocks);
  for (auto& [live, use] : small) use->adopt = true;
  // The sizes of the new blocks, then the texts copied into them.
  std::vector<std::size_t> sizes;
  std::size_t current = 0;
  bool copies = false;
  for (const EntryText& t : texts) {
    if (uses[t.Block().get()].adopt) continue;
    copies = true;
    if (current > 0 && current + t.size() > kOwnBlock) {
      sizes.push_back(current);
      current = 0;
    }
    current += t.size();
  }
  if (copies) sizes.push_back(current);
  std::vector<std::string> fresh(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) fresh[i].reserve(sizes[i]);
  std::uint32_t block = 0;

  snap.items.resize(texts.size());
  std::vector<std::uint32_t> copied;  // entries whose text goes into a new block
  for (std::size_t i = 0; i < texts.size(); ++i) {
    Use& use = uses[texts[i].Block().get()];
    if (!use.adopt) {
      copied.push_back(static_cast<std::uint32_t>(i));
      continue;
    }
    if (use.index == 0) {
      snap.blocks.push_back(texts[i].Block());
      use.index = static_cast<std::uint32_t>(snap.blocks.size());  // one past, so 0 means not yet
    }
    snap.items[i] = TextRef{use.index - 1, static_cast<std::uint32_t>(texts[i].Offset()),
                            static_cast<std::uint32_t>(texts[i].size())};
  }
  const auto base = static_cast<std::uint32_t>(snap.blocks.size());
  for (std::uint32_t i : copied) {
    const std::string_view t = *texts[i];
    if (!fresh[block].empty() && fresh[block].size() + t.size() > sizes[block]) ++block;
    snap.items[i] = TextRef{base + block, static_cast<std::uint32_t>(fresh[block].size()),
                            static_cast<std::uint32_t>(t.size())};
    fresh[block].append(t);
    texts[i] = EntryText();  // a block of its own goes back as soon as its text is copied
  }
  for (std::string& f : fresh) snap.blocks.push_back(std::make_shared<const std::string>(std::move(f)));
}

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

// The raw JSON of the "data" member of a stored entry text.
std::string dataOf(std::string_view text) {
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
  auto sortedKeys = SortEntryKeys(view);
  if (!sortedKeys.ok()) return sortedKeys.error();
  const std::size_t duplicate = sortedKeys->duplicate;
  const std::size_t missing = sortedKeys->missing;
  auto snap = std::make_shared<Snapshot>();
  snap->keyChars = std::move(sortedKeys->chars);
  snap->keys = std::move(sortedKeys->sorted);
  if (duplicate < missing) return Error::New("catalog entry identity duplicated", kiln::ErrorKind::kInvalid);
  if (missing < view.Entries.size()) return Error::New("catalog entry identity missing", kiln::ErrorKind::kInvalid);

  std::vector<EntryText> texts(view.Entries.size());
  for (std::size_t i = 0; i < view.Entries.size(); ++i) {
    Entry& e = view.Entries[i];
    EntryText text = std::move(e.Encoded);
    if (!text) {
      auto encoded = EncodeEntry(e);
      if (!encoded.ok()) return encoded.error();
      text = EntryText::Own(std::move(*encoded));
    }
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
      return Error::New("catalog entry too large", kiln::ErrorKind::kTooLarge);
    }
    texts[i] = std::move(text);
  }
  // The records are no longer needed: only keys and texts are published.
  view.Entries.clear();
  view.Entries.shrink_to_fit();
  if (prev) {
    // Unchanged entries share the previous revision's text, so retained revisions cost little.
    // Both key lists are sorted: one walk pairs them.
    std::size_t j = 0;
    for (const KeyRef& k : snap->keys) {
      const std::string_view key = snap->key(k);
      while (j < prev->keys.size() && prev->key(prev->keys[j]) < key) ++j;
      if (j == prev->keys.size()) break;
      if (prev->key(prev->keys[j]) != key) continue;
      const std::size_t old = prev->keys[j].item;
      if (prev->text(old) == *texts[k.item]) texts[k.item] = prev->entryText(old);
    }
  }
  for (const EntryText& text : texts) snap->bytes += text.size();
  placeTexts(*snap, prev.get(), texts);
  texts.clear();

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
  page.Items.reserve(end - *offset);
  for (std::size_t i = *offset; i < end; ++i) page.Items.push_back(snap->text(i));
  page.Hold = snap;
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
          if (!to->sameText(to->keys[i].item, *from, from->keys[j].item)) list->emplace_back(to->key(to->keys[i]));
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
    const std::size_t item = to->find(key);
    if (item == std::string_view::npos) {
      ch.Deleted = true;
    } else {
      ch.Data = dataOf(to->text(item));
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
