/*
 * Builds requests to the upstream platform, sends them through one Transport and turns the replies
 * into typed records or errors. A typical call checks its path segments, gets the machine token
 * through authenticated, and passes the request to execute, which sends it, sorts out size and
 * status and runs the decoder. The token and its expiry are the state that calls share, guarded by
 * mu_; machineToken fills them and noteStatus clears the token after a 401. DownloadFile and
 * Refresh follow the same path with steps of their own.
 */
#include "upstream/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "upstream/envelope.h"
#include "upstream/paths.h"

namespace slot::upstream {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A token is reused only while strictly more than this remains of its life.
constexpr auto kTokenMargin = 60s;

// Expiries are kept within a century either way, so an absurd `expires_in` cannot overflow.
Clock::time_point addSeconds(Clock::time_point t, std::int64_t s) {
  // 100 years of 366 days are 3162240000 s, about 3.2e18 ns, which fits a signed 64-bit nanosecond
  // count (limit about 9.2e18). A negative lifetime gives an expiry in the past, so the next call
  // asks for a new token.
  constexpr std::int64_t kCentury = 100LL * 366 * 24 * 3600;
  s = std::clamp<std::int64_t>(s, -kCentury, kCentury);
  return t + std::chrono::seconds(s);
}

// The body of the client-token request, keys in this order.
struct ClientCredentials {
  std::string ClientID;
  std::string ClientSecret;
  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("client_id", &ClientCredentials::ClientID),
                     j::Field("client_secret", &ClientCredentials::ClientSecret));
  }
};

// Both authenticated and noteStatus build the header value here; the comparison in noteStatus
// works only while the two agree.
std::string bearer(std::string_view token) { return "Bearer " + std::string(token); }

// The reasons FetchSpaRechargeApps accepts. A reply with any other text is refused whole, so a new
// upstream reason has to be added here first.
constexpr std::array<std::string_view, 8> kRechargeReasons = {
    "allowed",           "app_disabled",           "app_hotel_denied",      "client_disabled",
    "read_scope_missing", "recharge_scope_missing", "multiple_restrictions", "authorization_unavailable"};

}  // namespace

Client::Client(config::Config cfg, ClientOptions options)
    : cfg_(std::move(cfg)), options_(std::move(options)) {
  // Filled once here, so that later code can call the clock and the sleep without testing for an
  // empty function.
  if (!options_.now) options_.now = [] { return Clock::now(); };
  if (!options_.sleep) {
    options_.sleep = [](const kiln::Context& ctx, std::chrono::nanoseconds d) { return ctx.WaitFor(d); };
  }
  http_ = std::make_unique<Transport>(TransportOptions{.allowInsecure = cfg_.AllowInsecure, .caFile = options_.caFile});
}

Client::~Client() = default;

SendOptions Client::sendOptions() const {
  return SendOptions{.timeout = cfg_.RequestTimeout, .followRedirects = true, .maxBody = cfg_.MaxResponseSize};
}

kiln::Result<std::string> Client::machineToken(const kiln::Context& ctx) {
  // Held through the request below, so threads that find no usable token wait for one fetch and
  // then share its result instead of each sending their own.
  std::lock_guard lock(mu_);
  // With a token fetched at 0 s that lives 3600 s, a call at 3539 s reuses it (61 s left) and a
  // call at 3540 s fetches a new one (exactly 60 s left). A token that lives 60 s or less is
  // fetched anew for each call.
  if (!token_.empty() && tokenUntil_ - options_.now() > kTokenMargin) return token_;

  auto creds = kiln::json::Encode(ClientCredentials{cfg_.ClientID, cfg_.ClientSecret});
  if (!creds.ok()) return creds.error();
  HttpRequest req{"POST", url("/api/qeva/v1/auth/client-token"), {}, std::move(*creds)};
  req.headers.Add("Content-Type", "application/json");

  ClientToken got;
  // A failure returns here, before the cached token and its expiry are touched.
  KILN_TRY(execute(ctx, req, [&](std::string_view body) { return DecodeEnvelope(body, got); }));
  token_ = got.AccessToken;
  tokenUntil_ = addSeconds(options_.now(), got.ExpiresIn);
  return token_;
}

void Client::noteStatus(const HttpRequest& req, int status) {
  if (status != 401) return;
  // The client-token request itself carries no Authorization and runs under `mu_`; it must
  // return here, before the lock.
  auto auth = req.headers.Get("Authorization");
  if (!auth) return;
  std::lock_guard lock(mu_);
  // Only the token that was refused is dropped. If a request went out with token A and another
  // thread has since stored token B, the late 401 for A leaves B in place. The refused call itself
  // still fails; the next one fetches a new token.
  if (!token_.empty() && *auth == bearer(token_)) token_.clear();
}

kiln::Result<HttpRequest> Client::authenticated(const kiln::Context& ctx, std::string_view method, std::string path,
                                                std::string body) {
  // May send a client-token request first. The lock is released once the token is returned, so
  // terminal calls themselves run in parallel.
  auto token = machineToken(ctx);
  if (!token.ok()) return token.error();
  HttpRequest req{std::string(method), url(path), {}, std::move(body)};
  req.headers.Add("Authorization", bearer(*token));
  return req;
}

kiln::Error Client::execute(const kiln::Context& ctx, const HttpRequest& req, const Decoder& decode) {
  auto resp = http_->Send(ctx, req, sendOptions());
  if (!resp.ok()) return resp.error();
  // Comes before the size and status checks, so that a 401 clears the token even when its body is
  // over the limit.
  noteStatus(req, resp->status);
  // Tested before the status: an oversized 500 reply is reported as too large, not as an
  // HTTPError.
  if (resp->overLimit) return ErrResponseTooLarge();
  if (resp->status < 200 || resp->status > 299) return MakeHTTPError(resp->status, std::move(resp->body));
  // An empty body skips the decoder, so the caller's output keeps its initial value and the call
  // succeeds.
  if (decode && !resp->body.empty()) return decode(resp->body);
  return {};
}

template <class T>
kiln::Result<T> Client::getData(const kiln::Context& ctx, kiln::Result<HttpRequest> req) {
  // Taking a Result lets callers pass the outcome of authenticated straight in; a failed one is
  // returned and nothing is sent.
  if (!req.ok()) return req.error();
  T out{};
  KILN_TRY(execute(ctx, *req, [&](std::string_view body) { return DecodeEnvelope(body, out); }));
  return out;
}

kiln::Result<Manifest> Client::FetchManifest(const kiln::Context& ctx) {
  return getData<Manifest>(ctx, authenticated(ctx, "GET", "/api/qeva/v1/terminal/manifest", {}));
}

kiln::Result<Versions> Client::FetchVersions(const kiln::Context& ctx) {
  return getData<Versions>(ctx, authenticated(ctx, "GET", "/api/qeva/v1/terminal/versions", {}));
}

kiln::Result<SchemaResponse> Client::FetchSchemas(const kiln::Context& ctx) {
  return getData<SchemaResponse>(ctx, authenticated(ctx, "GET", "/api/qeva/v1/terminal/schema", {}));
}

kiln::Result<Page> Client::FetchPage(const kiln::Context& ctx, std::string_view table, std::int64_t fromVersion,
                                     std::int64_t toVersion, int pageSize, std::string_view cursor) {
  // Checked before authenticated, so a bad table name fails without any request, even one for a
  // token.
  auto seg = Segment(table);
  if (!seg.ok()) return seg.error();
  std::vector<std::pair<std::string, std::string>> query;
  // Left out when blank, as for a first page. Versions 5 to 9 with a blank cursor give three query
  // pairs; with a cursor there are four. Range and page size are sent as given.
  if (!cursor.empty()) query.emplace_back("cursor", std::string(cursor));
  query.emplace_back("from_version", std::to_string(fromVersion));
  query.emplace_back("page_size", std::to_string(pageSize));
  query.emplace_back("to_version", std::to_string(toVersion));
  std::string path = "/api/qeva/v1/terminal/tables/" + *seg + "/records?" + FormQuery(query);
  return getData<Page>(ctx, authenticated(ctx, "GET", std::move(path), {}));
}

kiln::Result<std::string> Client::DownloadFile(const kiln::Context& ctx, std::string_view collection,
                                               std::string_view recordId, std::string_view fileName) {
  auto c = Segment(collection);
  if (!c.ok()) return c.error();
  auto r = Segment(recordId);
  if (!r.ok()) return r.error();
  auto f = Segment(fileName);
  if (!f.ok()) return f.error();
  auto req = authenticated(ctx, "GET", "/api/qeva/v1/terminal/files/" + *c + "/" + *r + "/" + *f, {});
  if (!req.ok()) return req.error();
  // Does not go through execute, because the body is returned undecoded and has its own size
  // error. The token note and status checks are therefore repeated here and must stay in step with
  // execute. An empty 2xx body is returned as an empty file.
  auto resp = http_->Send(ctx, *req, sendOptions());
  if (!resp.ok()) return resp.error();
  noteStatus(*req, resp->status);
  if (resp->overLimit) return ErrFileTooLarge();
  if (resp->status < 200 || resp->status > 299) return MakeHTTPError(resp->status, std::move(resp->body));
  return std::move(resp->body);
}

kiln::Result<LoginResult> Client::Login(const kiln::Context& ctx, std::string body) {
  auto req = authenticated(ctx, "POST", "/api/qeva/v1/terminal/auth/password", std::move(body));
  // When the token could not be had there is no request to add a header to; getData then returns
  // that error.
  if (req.ok()) req->headers.Add("Content-Type", "application/json");
  return getData<LoginResult>(ctx, std::move(req));
}

kiln::Result<LoginResult> Client::Refresh(const kiln::Context& ctx, std::string_view userToken,
                                          std::string_view source) {
  auto token = machineToken(ctx);
  if (!token.ok()) return token.error();
  HttpRequest req{"POST", url("/api/qeva/v1/terminal/auth/refresh"), {}, {}};
  // The user's token takes the place authenticated would give the machine token. A 401 here thus
  // speaks of the user's token, and noteStatus, finding no match, keeps the cached machine token.
  req.headers.Add("Authorization", bearer(userToken));
  req.headers.Add("X-QEVA-Terminal-Token", *token);
  req.headers.Add("X-QEVA-Source", std::string(source));
  LoginResult out{};
  KILN_TRY(execute(ctx, req, [&](std::string_view body) { return DecodeEnvelope(body, out); }));
  return out;
}

kiln::Result<std::optional<boost::json::object>> Client::FetchJWKS(const kiln::Context& ctx) {
  auto req = authenticated(ctx, "GET", "/api/qeva/v1/terminal/auth/jwks", {});
  if (!req.ok()) return req.error();
  std::optional<boost::json::object> keys;
  KILN_TRY(execute(ctx, *req, [&](std::string_view body) -> kiln::Error {
    // The key set arrives as a bare object, not under `data`, so it is parsed directly instead of
    // with DecodeEnvelope.
    auto v = ParseJSONObject(body);
    if (!v.ok()) return v.error();
    keys = std::move(*v);
    return {};
  }));
  return keys;
}

kiln::Error Client::ReportStatus(const kiln::Context& ctx, const StatusReport& report) {
  auto body = kiln::json::Encode(report);
  if (!body.ok()) return body.error();
  auto req = authenticated(ctx, "POST", "/api/qeva/v1/terminal/status", std::move(*body));
  if (!req.ok()) return req.error();
  req->headers.Add("Content-Type", "application/json");
  // The reply is parsed only to confirm that it is acceptable JSON; its content is dropped. An
  // empty 2xx body skips even that and counts as success.
  return execute(ctx, *req, [](std::string_view b) { return ParseJSONObject(b).error(); });
}

kiln::Error Client::SetupInitialPassword(const kiln::Context& ctx, std::string body) {
  // The body goes out as the caller gave it, with no check or encoding here; the reply is treated
  // as in ReportStatus.
  auto req = authenticated(ctx, "POST", "/api/qeva/v1/terminal/auth/password/initial", std::move(body));
  if (!req.ok()) return req.error();
  req->headers.Add("Content-Type", "application/json");
  return execute(ctx, *req, [](std::string_view b) { return ParseJSONObject(b).error(); });
}

kiln::Result<SpaRechargeApps> Client::FetchSpaRechargeApps(const kiln::Context& ctx, std::string_view hotelId) {
  auto seg = Segment(hotelId);
  if (!seg.ok()) return seg.error();
  auto req = authenticated(ctx, "GET", "/api/qeva/v1/terminal/spa/hotels/" + *seg + "/recharge-apps", {});
  if (!req.ok()) return req.error();
  SpaRechargeApps out{};
  KILN_TRY(execute(ctx, *req, [&](std::string_view body) { return DecodeEnvelope(body, out); }));
  // An empty 2xx body is not a success here: the untouched default record fails this test. So does
  // an answer about another hotel. A list that is present but has no items passes.
  if (out.HotelID != hotelId || out.CheckedAt.time.IsZero() || !out.Items) return ErrInvalidRechargeResponse();
  // The views point into out.Items, which must not change while this set is in use.
  std::set<std::string_view> seen;
  for (const auto& item : *out.Items) {
    const bool known = std::find(kRechargeReasons.begin(), kRechargeReasons.end(), item.Reason) != kRechargeReasons.end();
    // One bad item refuses the whole reply: a blank or repeated app code, an unknown reason, or a
    // flag that contradicts its reason, such as "allowed" with RechargeEnabled false or
    // "app_disabled" with it true.
    if (item.AppCode.empty() || !seen.insert(item.AppCode).second || !known ||
        item.RechargeEnabled != (item.Reason == "allowed")) {
      return ErrInvalidRechargeItem();
    }
  }
  return out;
}

}  // namespace slot::upstream
