// The runtime and dictionary catalogs for the device service: the current version, snapshot and
// change pages as the publisher's own JSON records, and an event stream that pushes each new
// version. Nothing here publishes, writes or asks for a sync pass.

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "kiln/http/event.h"
#include "localapi/api.h"
#include "localapi/device.h"
#include "localapi/envelope.h"
#include "runtimecatalog/publisher.h"

namespace slot::localapi {

namespace {

namespace rc = runtimecatalog;

constexpr std::string_view kDictionaryCatalogPrefix = "/api/slot/v1/dictionary-catalog/";

void setNoStore(kiln::http::RequestEvent& e) { (void)e.Response().Header().Set("Cache-Control", "no-store"); }

kiln::Error answerJSON(kiln::http::RequestEvent& e, int status, const kiln::Result<std::string>& text) {
  if (!text.ok()) return text.error();
  return e.Blob(status, "application/json", *text);
}

kiln::Error pageFailure(kiln::http::RequestEvent& e, const kiln::Error& err) {
  if (err.Is(rc::ErrCatalogNotReady())) return fail(e, kCatalogNotReady);
  if (err.Is(rc::ErrSnapshotExpired())) return fail(e, kCatalogSnapshotExpired);
  return fail(e, kCatalogCursorInvalid);
}

// What one event stream holds between its steps. The subscription is made before the stream
// starts and cancelled when it ends; its notify reaches the stream's waker once the first step
// has recorded it (a Version put before that is taken by the first step anyway).
struct CatalogStream {
  std::shared_ptr<rc::Subscription> sub;
  std::mutex mu;
  kiln::http::StreamWaker waker;
};

}  // namespace

rc::Publisher* API::catalogPublisher(kiln::http::RequestEvent& e) const {
  const std::string_view path = e.Request().Path();
  if (path.size() >= kDictionaryCatalogPrefix.size() &&
      path.substr(0, kDictionaryCatalogPrefix.size()) == kDictionaryCatalogPrefix) {
    return d_.dictionaryCatalog;
  }
  return d_.catalog;
}

kiln::Error API::CatalogVersion(kiln::http::RequestEvent& e) {
  if (!authorizeIoTService(e)) return fail(e, kLocalServiceUnauthorized);
  rc::Publisher* pub = catalogPublisher(e);
  if (pub == nullptr) return fail(e, kNotImplemented);
  setNoStore(e);
  const rc::Version v = pub->Version();
  return answerJSON(e, v.Ready ? 200 : 503, rc::EncodeVersion(v));
}

kiln::Error API::CatalogSnapshot(kiln::http::RequestEvent& e) {
  if (!authorizeIoTService(e)) return fail(e, kLocalServiceUnauthorized);
  rc::Publisher* pub = catalogPublisher(e);
  if (pub == nullptr) return fail(e, kNotImplemented);
  setNoStore(e);
  const auto& q = e.Request();
  auto page = pub->Page(q.Query("publisher_epoch"), q.Query("revision"), q.Query("cursor"));
  if (!page.ok()) return pageFailure(e, page.error());
  return answerJSON(e, 200, rc::EncodePage(*page));
}

kiln::Error API::CatalogChanges(kiln::http::RequestEvent& e) {
  if (!authorizeIoTService(e)) return fail(e, kLocalServiceUnauthorized);
  rc::Publisher* pub = catalogPublisher(e);
  if (pub == nullptr) return fail(e, kNotImplemented);
  const auto& q = e.Request();
  auto delta = pub->Delta(q.Query("publisher_epoch"), q.Query("base_revision"), q.Query("revision"), q.Query("cursor"));
  setNoStore(e);
  // Before the first publication nothing is retained: an expired snapshot to the device.
  if (!delta.ok()) {
    return fail(e, delta.error().Is(rc::ErrSnapshotExpired()) ? kCatalogSnapshotExpired : kCatalogCursorInvalid);
  }
  return answerJSON(e, 200, rc::EncodeDeltaPage(*delta));
}

kiln::Error API::CatalogEvents(kiln::http::RequestEvent& e) {
  if (!authorizeIoTService(e)) return fail(e, kLocalServiceUnauthorized);
  rc::Publisher* pub = catalogPublisher(e);
  if (pub == nullptr) return fail(e, kNotImplemented);
  auto& h = e.Response().Header();
  (void)h.Set("Content-Type", "text/event-stream");
  (void)h.Set("Cache-Control", "no-store");
  (void)h.Set("X-Accel-Buffering", "no");

  auto st = std::make_shared<CatalogStream>();
  st->sub = pub->Subscribe([weak = std::weak_ptr<CatalogStream>(st)] {
    if (auto s = weak.lock()) {
      std::lock_guard<std::mutex> l(s->mu);
      s->waker.Wake();
    }
  });
  kiln::http::StreamOptions o;
  o.tick = d_.catalogHeartbeat;
  o.on_close = [st] { st->sub->Cancel(); };
  const auto writeTimeout = d_.catalogWriteTimeout;
  kiln::Error err = e.Stream(
      std::move(o), [st, writeTimeout](kiln::http::StreamWriter& w, const kiln::http::StreamWake& wake) -> kiln::Error {
        if (wake.start) {
          std::lock_guard<std::mutex> l(st->mu);
          st->waker = w.Waker();
        }
        // Every write gets its own deadline: a client that stops reading is dropped at the first
        // write it cannot take in time, while one that keeps reading stays as long as it likes.
        w.SetWriteTimeout(writeTimeout);
        if (auto v = st->sub->Take()) {
          auto text = rc::EncodeVersion(*v);
          if (!text.ok()) return text.error();
          w.Write(catalogFrame(*v, *text));
        }
        if (wake.tick) w.Write(std::string(kCatalogHeartbeat));
        return {};
      });
  if (err) st->sub->Cancel();
  return err;
}

}  // namespace slot::localapi
