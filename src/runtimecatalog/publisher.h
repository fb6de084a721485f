#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/core/random.h"
#include "kiln/core/timefmt.h"
#include "runtimecatalog/catalog.h"

namespace slot::runtimecatalog {

// Retention and paging limits.
inline constexpr std::size_t kMinRetained = 2;
inline constexpr std::size_t kMaxRetained = 32;
inline constexpr std::size_t kMaxRetainedBytes = 67108864;
// A revision other than the latest is paged only this long after its publication.
inline constexpr std::chrono::seconds kSnapshotLifetime{300};

namespace detail {
struct PublisherCore;
}

// One listener's mailbox of capacity one: it holds the newest Version not yet taken. A new Version
// replaces an untaken one, so a slow reader only ever sees the newest. Waiting is the reader's
// business: the notify callback given to Subscribe runs after every put (outside the publisher's
// lock) and should only wake the reader (for example an event stream's waker), never block.
class Subscription {
  struct Key {};

 public:
  Subscription(Key, std::weak_ptr<detail::PublisherCore> core, std::function<void()> notify)
      : core_(std::move(core)), notify_(std::move(notify)) {}
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  // The waiting Version, emptying the mailbox; nullopt when none waits. Never blocks.
  std::optional<Version> Take();
  // Unregisters the mailbox on the first call; later calls do nothing. A notify already under way
  // may still run once, so the callback must tolerate a call after Cancel returns.
  void Cancel();

 private:
  friend struct detail::PublisherCore;
  friend class Publisher;
  // Replaces the waiting value; returns the callback to run once the publisher's lock is released.
  std::function<void()> put(Version v);

  std::weak_ptr<detail::PublisherCore> core_;
  std::mutex mu_;
  std::optional<Version> slot_;
  std::function<void()> notify_;
  bool cancelled_ = false;
};

// A versioned catalog held in memory: immutable revisions of pre-encoded entry texts, paged
// snapshots, change pages between revisions and push subscriptions. Safe for use from any thread.
class Publisher {
 public:
  // A fresh epoch from `random` (a failure of the random source ends the process), no revisions,
  // revision counter 0. The clock and the random source must outlive the publisher.
  explicit Publisher(const kiln::Clock& clock = kiln::SystemClock(), kiln::Random& random = kiln::SecureRandom());
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Publishes the view as a new revision, or only clears the recorded failure code when its
  // identity and table versions equal the latest revision's. A refused view changes nothing.
  Error Publish(View view);
  // Records a failure code (empty clears nothing: use Publish). Subscribers are not told.
  void Fail(std::string_view code);
  // Drops every revision, starts a new epoch, records "CATALOG_SOURCE_CHANGED" and tells every
  // subscriber.
  void Invalidate();

  // The latest revision's Version (ready), or one holding only the epoch; last_error and stale
  // reflect the recorded failure code either way.
  runtimecatalog::Version Version() const;
  // One page of a retained revision (ErrCatalogNotReady, ErrSnapshotExpired,
  // ErrInvalidSnapshotCursor).
  Result<runtimecatalog::Page> Page(std::string_view epoch, std::string_view revision, std::string_view cursor) const;
  // One page of the changes from `base` to `target` (ErrSnapshotExpired, ErrInvalidSnapshotCursor).
  Result<DeltaPage> Delta(std::string_view epoch, std::string_view base, std::string_view target,
                          std::string_view cursor) const;

  // A new mailbox that already holds the current Version. `notify` runs after each new value is
  // put (after every new revision and every invalidation), without any publisher lock held; it
  // may be empty. Cancel (or destroy) the subscription when the listener goes away.
  std::shared_ptr<Subscription> Subscribe(std::function<void()> notify = {});

  // For tests and diagnostics.
  std::size_t RetainedRevisions() const;
  std::size_t Subscribers() const;
  // How often a change-key list was computed (a repeated base for the same target reuses it).
  std::uint64_t DeltaComputations() const;

 private:
  std::shared_ptr<detail::PublisherCore> core_;
};

}  // namespace slot::runtimecatalog
