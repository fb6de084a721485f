#include <boost/json/object.hpp>

#include "kiln/http/event.h"
#include "localapi/api.h"
#include "localapi/envelope.h"

namespace slot::localapi {

// The status routes answer bare JSON without a request id: load balancers and service managers
// read them, not the API's clients.

kiln::Error API::Healthz(kiln::http::RequestEvent& e) {
  return e.JSON(200, boost::json::object{{"status", "ok"}});
}

kiln::Error API::Readyz(kiln::http::RequestEvent& e) {
  // The process serves whatever the state of the mirror; the mirror's own readiness is reported
  // beside it.
  boost::json::object m = d_.replica->ProbeStatus();
  bool syncReady = false;
  if (auto it = m.find("ready"); it != m.end() && it->value().is_bool()) syncReady = it->value().get_bool();
  m["sync_ready"] = syncReady;
  m["ready"] = true;
  m["status"] = "ready";
  return e.JSON(200, m);
}

kiln::Error API::Syncz(kiln::http::RequestEvent& e) {
  const bool ready = d_.replica->Ready();
  return e.JSON(ready ? 200 : 503, d_.replica->ProbeStatus());
}

kiln::Error API::SlotStatus(kiln::http::RequestEvent& e) {
  auto signedIn = caller(e);
  if (!signedIn.ok()) return authFail(e, signedIn.error());
  return e.JSON(200, d_.replica->Status());
}

}  // namespace slot::localapi
