/*
 * Exercises the HTTP route that serves dictionary icons from a locally mirrored store. A test
 * seeds up to three linked things: a resource row that describes the file, a dictionary value that
 * refers to the resource, and the stored bytes. It then sends a device request and checks status,
 * headers, body or error message. The message differs by the stage that refused, so a test can
 * tell which check spoke. The last test applies one list of changes and demands equal answers from
 * a caching and an uncached route.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device_rig.h"
#include "kiln/db/filesystem.h"

namespace slot::localapi::testing {
namespace {

// Eighteen bytes: the eight-byte PNG signature and then "icon-bytes". The range test relies on
// this layout, since bytes 8 to 11 must spell "icon".
constexpr std::string_view kPNG = "\x89PNG\r\n\x1a\nicon-bytes";

void defineIconTables(StoreSite& s) {
  s.Define("qeva_dictionaries", {{"dictionaries_scope", "text"}, {"dictionaries_deleted_at", "text"}});
  s.Define("qeva_dictionary_values", {{"dictionary_values_icon_resource", "text"},
                                      {"dictionary_values_icon_type", "text"},
                                      {"dictionary_values_deleted_at", "text"},
                                      {"dictionary_values_enabled", "bool"},
                                      {"dictionary_values_dictionary", "relation", "qeva_dictionaries"}});
  s.Define("qeva_resource_library", {{"resources_status", "text"},
                                     {"resources_type", "text"},
                                     {"resources_sha256", "text"},
                                     {"resources_mime_type", "text"},
                                     {"resources_file", "text"}});
}

// The resource library's collection id: the iot tables come first, then the three above.
std::string resourceCollectionID() {
  // Counting from zero, the library sits two places after the first table defined above, hence the
  // + 2; reordering the Define calls would break this. With 10 iot tables the number would be 12,
  // padded to pbc_000000000012.
  const std::string n = std::to_string(kIoTAuthTables.size() + 2);
  return "pbc_" + std::string(12 - n.size(), '0') + n;
}

// A device rig seeded with a public, an app and a deleted dictionary. Value, Resource and Store
// each write one part of an icon, so a test can leave a part out or spoil a single condition.
struct IconSite {
  DeviceRig h{{.define = defineIconTables}};

  IconSite() {
    EXPECT_FALSE(h.site.Put("qeva_dictionaries", R"([
      {"id":"dictpublic00001","dictionaries_scope":"public","dictionaries_deleted_at":""},
      {"id":"dictapp00000001","dictionaries_scope":"app","dictionaries_deleted_at":""},
      {"id":"dictdeleted0001","dictionaries_scope":"public","dictionaries_deleted_at":"2026-01-01 00:00:00.000Z"}])"));
  }
  // The defaults describe a value that publishes its icon. Writing the same id again stands for an
  // edit of that row, as in the step list further down.
  void Value(std::string id, std::string resource, std::string dictionary, std::string type = "file",
             bool enabled = true, std::string deletedAt = "") {
    boost::json::object o{{"id", id},
                          {"dictionary_values_icon_resource", resource},
                          {"dictionary_values_icon_type", type},
                          {"dictionary_values_deleted_at", deletedAt},
                          {"dictionary_values_enabled", enabled},
                          {"dictionary_values_dictionary", dictionary},
                          {"sync_version", 1}};
    EXPECT_FALSE(h.site.Put("qeva_dictionary_values", std::vector<boost::json::object>{o}));
  }
  // The sha is what the version query parameter is compared with. An empty one lets a request
  // without a version through, as the large-file test shows.
  void Resource(std::string id, std::string sha, std::string mime = "image/png", std::string file = "icon_1.png",
                std::string status = "active", std::string type = "icon") {
    boost::json::object o{{"id", id},
                          {"resources_status", status},
                          {"resources_type", type},
                          {"resources_sha256", sha},
                          {"resources_mime_type", mime},
                          {"resources_file", file},
                          {"sync_version", 1}};
    EXPECT_FALSE(h.site.Put("qeva_resource_library", std::vector<boost::json::object>{o}));
  }
  // The key has the form collection/id/file and has to match the id and file name in the resource
  // row, or the route answers that the file is not synced. No resource row is needed to store a
  // file.
  void Store(std::string id, std::string file, std::string_view bytes) {
    store::FileRef ref{"qeva_resource_library", id, file, resourceCollectionID() + "/" + id + "/" + file};
    EXPECT_FALSE(h.site.Store().PutSyncedFile(ref, bytes));
  }
};

// These go with the file answer, including its not-synced 404, but not with the refusals that come
// earlier. They keep a browser from guessing another type or running script out of a stored file.
void expectIconHeaders(const kiln::http::InProcessReply& r, std::string_view contentType) {
  EXPECT_EQ(r.headers.Get("Content-Type"), contentType);
  EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.headers.Get("Content-Security-Policy"), "default-src 'none'; sandbox");
}

// The plain success path, which the other tests vary. The version equals the stored digest, and
// the answer may then be cached for 2592000 seconds, which is 30 days, plus one day of serving it
// stale while refreshing.
TEST(DictionaryIcon, ServesThePublishedVersion) {
  IconSite s;
  s.Resource("res000000000001", "abc");
  s.Value("value0000000001", "res000000000001", "dictpublic00001");
  s.Store("res000000000001", "icon_1.png", kPNG);
  auto r = s.h.Device("GET", "/api/slot/v1/dictionary-catalog/icons/res000000000001?version=abc");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, kPNG);
  expectIconHeaders(r, "image/png");
  EXPECT_EQ(r.headers.Get("Content-Disposition"), "inline; filename=\"icon_1.png\"; filename*=UTF-8''icon_1.png");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "max-age=2592000, stale-while-revalidate=86400");
  EXPECT_FALSE(r.headers.Has("X-Request-ID"));
}

TEST(DictionaryIcon, LargeFileGoesOutWhole) {
  IconSite s;
  std::string big;
  // Appends "0,", "1,", "2," and so on until 204807 bytes are reached, ending at 204812. Because
  // the numbers rise, swapped or repeated blocks change the text, which a single repeated byte
  // could hide.
  for (int i = 0; big.size() < 200 * 1024 + 7; ++i) big += std::to_string(i) + ",";
  // With an empty digest there is no version to check, so the request below can leave the
  // parameter out.
  s.Resource("res000000000001", "");
  s.Value("value0000000001", "res000000000001", "dictpublic00001");
  s.Store("res000000000001", "icon_1.png", big);
  auto r = s.h.Device("GET", "/api/slot/v1/dictionary-catalog/icons/res000000000001");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, big);
}

// Each row breaks one condition. The first message means that no published value uses the
// resource; the second means that the resource is missing, unfit or of another version.
TEST(DictionaryIcon, Refusals) {
  struct Case {
    std::string name;
    std::function<void(IconSite&)> arrange;
    std::string query;
    std::string message;
  };
  const auto published = [](IconSite& s) {
    s.Value("value0000000001", "res000000000001", "dictpublic00001");
    s.Store("res000000000001", "icon_1.png", kPNG);
  };
  const Case cases[] = {
      {"no value uses it", [](IconSite& s) { s.Resource("res000000000001", "abc"); }, "?version=abc", "图标不存在"},
      {"only a disabled value",
       [](IconSite& s) {
         s.Resource("res000000000001", "abc");
         // No file is stored here. If the enabled check were dropped, the answer would still be a
         // 404, but with the not-synced message, so it is the message comparison that catches it.
         s.Value("value0000000001", "res000000000001", "dictpublic00001", "file", false);
       },
       "?version=abc", "图标不存在"},
      {"only a value whose icon is no file",
       [](IconSite& s) {
         s.Resource("res000000000001", "abc");
         s.Value("value0000000001", "res000000000001", "dictpublic00001", "emoji");
       },
       "?version=abc", "图标不存在"},
      {"only values of app dictionaries",
       [](IconSite& s) {
         s.Resource("res000000000001", "abc");
         s.Value("value0000000001", "res000000000001", "dictapp00000001");
       },
       "?version=abc", "图标不存在"},
      {"only a deleted value",
       [](IconSite& s) {
         s.Resource("res000000000001", "abc");
         s.Value("value0000000001", "res000000000001", "dictpublic00001", "file", true, "2026-01-01 00:00:00.000Z");
       },
       "?version=abc", "图标不存在"},
      {"only a value of a deleted dictionary",
       [](IconSite& s) {
         s.Resource("res000000000001", "abc");
         s.Value("value0000000001", "res000000000001", "dictdeleted0001");
       },
       "?version=abc", "图标不存在"},
      {"outdated version",
       [&](IconSite& s) {
         s.Resource("res000000000001", "abc");
         published(s);
       },
       "?version=old", "图标不存在或版本已变化"},
      {"no version for a resource with a digest",
       [&](IconSite& s) {
         s.Resource("res000000000001", "abc");
         published(s);
       },
       "", "图标不存在或版本已变化"},
      {"resource not active",
       [&](IconSite& s) {
         s.Resource("res000000000001", "abc", "image/png", "icon_1.png", "archived");
         published(s);
       },
       "?version=abc", "图标不存在或版本已变化"},
      {"resource of another type",
       [&](IconSite& s) {
         s.Resource("res000000000001", "abc", "image/png", "icon_1.png", "active", "video");
         published(s);
       },
       "?version=abc", "图标不存在或版本已变化"},
      {"resource missing", published, "?version=abc", "图标不存在或版本已变化"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IconSite s;
    c.arrange(s);
    auto r = s.h.Device("GET", "/api/slot/v1/dictionary-catalog/icons/res000000000001" + c.query);
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(Code(r), "ICON_NOT_FOUND");
    EXPECT_EQ(Message(r), c.message);
    // The missing header shows that the route refused before it began the file answer.
    EXPECT_FALSE(r.headers.Has("X-Content-Type-Options"));
    EXPECT_FALSE(r.headers.Get("X-Request-ID").empty());
  }
}

TEST(DictionaryIcon, RangesAndConditionalRequests) {
  IconSite s;
  s.Resource("res000000000001", "abc");
  s.Value("value0000000001", "res000000000001", "dictpublic00001");
  s.Store("res000000000001", "icon_1.png", kPNG);
  const std::string target = "/api/slot/v1/dictionary-catalog/icons/res000000000001?version=abc";
  const auto first = s.h.Device("GET", target);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string etag(first.headers.Get("ETag"));
  const std::string lastModified(first.headers.Get("Last-Modified"));
  // With an empty tag the If-None-Match and If-Range rows below would prove nothing.
  ASSERT_FALSE(etag.empty());

  struct Case {
    std::string name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  };
  const std::string png(kPNG);
  // With 18 bytes stored, 8-11 yields "icon" and 100- has nothing to give, hence 416. Several
  // ranges get the whole file with 200, not a multipart reply. If-Range decides whether the range
  // counts: the current tag gives byte 0 alone, an old tag gives all 18 bytes.
  const Case cases[] = {
      {"one range", "GET", {{"Range", "bytes=8-11"}}, 206, "icon"},
      {"range past the end", "GET", {{"Range", "bytes=100-"}}, 416, ""},
      {"several ranges", "GET", {{"Range", "bytes=0-1,3-4"}}, 200, png},
      {"if-none-match", "GET", {{"If-None-Match", etag}}, 304, ""},
      {"if-modified-since", "GET", {{"If-Modified-Since", lastModified}}, 304, ""},
      {"if-range current", "GET", {{"Range", "bytes=0-0"}, {"If-Range", etag}}, 206, png.substr(0, 1)},
      {"if-range outdated", "GET", {{"Range", "bytes=0-0"}, {"If-Range", "\"old\""}}, 200, png},
      {"head", "HEAD", {}, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.h.Device(c.method, target, "", c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body, c.body);
    // The icon's own headers go out on every answer of the file.
    expectIconHeaders(r, "image/png");
  }
  // Each of these answers is the file's, not the envelope's: a version check still comes first.
  auto outdated = s.h.Device("GET", "/api/slot/v1/dictionary-catalog/icons/res000000000001?version=old", "",
                             {{"If-None-Match", etag}});
  // The tag is still the current one, but the version is not. A 304 would tell the client to keep
  // an icon under an outdated version.
  EXPECT_EQ(outdated.status, 404);
  EXPECT_EQ(Message(outdated), "图标不存在或版本已变化");
}

// Resource and value both pass here, so the route gets as far as the file and fails there. By then
// the icon headers are set, with the content type taken from the row.
TEST(DictionaryIcon, FileNotSyncedKeepsTheIconHeaders) {
  struct Case {
    std::string name;
    std::string mime;
    std::string file;
    bool stored;
    std::string contentType;
  };
  // A path and an empty name end in the same answer as a file that was never downloaded. A type
  // with a line break is replaced by application/octet-stream, while an empty type is left empty.
  const Case cases[] = {
      {"not downloaded yet", "image/png", "icon_1.png", false, "image/png"},
      {"a path instead of a name", "image/png", "../icon_1.png", false, "image/png"},
      {"an empty name", "image/png", "", false, "image/png"},
      {"an empty type stays empty", "", "icon_1.png", false, ""},
      {"a type that would split the header block", "image/png\r\nSet-Cookie: a=b", "icon_1.png", false,
       "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IconSite s;
    s.Resource("res000000000001", "abc", c.mime, c.file);
    s.Value("value0000000001", "res000000000001", "dictpublic00001");
    auto r = s.h.Device("GET", "/api/slot/v1/dictionary-catalog/icons/res000000000001?version=abc");
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(Code(r), "ICON_NOT_FOUND");
    EXPECT_EQ(Message(r), "文件未同步");
    expectIconHeaders(r, c.contentType);
    EXPECT_FALSE(r.headers.Has("Content-Disposition"));
    // If the stored type went out as it is, its line break would begin a second header,
    // Set-Cookie.
    EXPECT_FALSE(r.headers.Has("Set-Cookie"));
  }
}

// The same bytes are stored under each name, so the headers can only come from the row, not from
// the content.
TEST(DictionaryIcon, HeadersFromStoredValues) {
  struct Case {
    std::string mime;
    std::string file;
    std::string contentType;
    std::string disposition;
  };
  // SVG and HTML can carry script and are sent as attachments; image/png is shown inline in either
  // letter case, with its spelling kept. The plain filename replaces a space or a non-ASCII byte
  // by an underscore: 图标 takes six UTF-8 bytes, hence six underscores. The filename* form keeps
  // the real name, percent-encoded.
  const Case cases[] = {
      {"image/svg+xml", "logo.svg", "image/svg+xml", "attachment; filename=\"logo.svg\"; filename*=UTF-8''logo.svg"},
      {"text/html", "x.html", "text/html", "attachment; filename=\"x.html\"; filename*=UTF-8''x.html"},
      {"image/png\nX: y", "a b.png", "application/octet-stream",
       "attachment; filename=\"a_b.png\"; filename*=UTF-8''a%20b.png"},
      {"IMAGE/PNG", "图标.png", "IMAGE/PNG",
       "inline; filename=\"______.png\"; filename*=UTF-8''%E5%9B%BE%E6%A0%87.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    IconSite s;
    s.Resource("res000000000001", "abc", c.mime, c.file);
    s.Value("value0000000001", "res000000000001", "dictpublic00001");
    s.Store("res000000000001", c.file, kPNG);
    auto r = s.h.Device("GET", "/api/slot/v1/dictionary-catalog/icons/res000000000001?version=abc");
    EXPECT_EQ(r.status, 200) << r.body;
    expectIconHeaders(r, c.contentType);
    EXPECT_EQ(r.headers.Get("Content-Disposition"), c.disposition);
  }
}

// The route keeps each id's lookup until the mirror commits again. After every change below, the
// same requests through it (twice, so the second is answered from memory) and through a route over
// a store that reads everything afresh get the same answers.
TEST(DictionaryIcon, RememberedLookupsAnswerAsFreshReads) {
  IconSite s;
  // Reads the site's data without keeping anything between requests, so its answers serve as the
  // expected ones. The deps below take it by pointer, so it has to be declared before plainAPI and
  // outlive it.
  const store::Store fresh = s.h.site.Store().WithoutCaches();
  APIDeps d;
  d.store = &fresh;
  d.iotToken = kDeviceToken;
  API plainAPI(d);
  kiln::http::Router plain;
  plainAPI.Register(plain);
  ASSERT_FALSE(plain.Err());
  const auto fileKey = [](std::string id, std::string file) { return resourceCollectionID() + "/" + id + "/" + file; };

  struct Step {
    std::string name;
    std::function<void()> change;
  };
  // The steps build on one another, so their order matters. For example, "new version" turns the
  // abc address of the first resource into a 404 and makes the def address answer, because the
  // value and the file are already there.
  const Step steps[] = {
      {"nothing yet", [] {}},
      {"resource without a value", [&] { s.Resource("res000000000001", "abc"); }},
      {"published",
       [&] {
         s.Value("value0000000001", "res000000000001", "dictpublic00001");
         s.Store("res000000000001", "icon_1.png", kPNG);
       }},
      {"value disabled", [&] { s.Value("value0000000001", "res000000000001", "dictpublic00001", "file", false); }},
      {"value enabled again", [&] { s.Value("value0000000001", "res000000000001", "dictpublic00001"); }},
      {"new version", [&] { s.Resource("res000000000001", "def"); }},
      {"new file name",
       [&] {
         s.Resource("res000000000001", "def", "image/png", "icon_2.png");
         // The extra "2" makes these bytes differ from the old file's, so an answer from the
         // remembered old name shows up in the body.
         s.Store("res000000000001", "icon_2.png", std::string(kPNG) + "2");
       }},
      {"file gone from the storage without a commit",
       [&] {
         // Deletes straight from the storage, so no commit makes the route forget its lookup, yet
         // it has to answer as the fresh route does. A failed ASSERT here returns from the lambda
         // only, not from the test.
         auto fs = kiln::db::Filesystem::Open(s.h.site.Store().App());
         ASSERT_TRUE(fs.ok());
         ASSERT_FALSE(fs->Delete(fileKey("res000000000001", "icon_2.png")));
       }},
      {"file back", [&] { s.Store("res000000000001", "icon_2.png", std::string(kPNG) + "2"); }},
      {"mime type that cannot be sent", [&] { s.Resource("res000000000001", "def", "image/png\r\nX: y", "icon_2.png"); }},
      {"resource archived", [&] { s.Resource("res000000000001", "def", "image/png", "icon_2.png", "archived"); }},
      {"second resource on a deleted dictionary",
       [&] {
         // Resource and file are in order; only the dictionary is deleted. The next step changes
         // nothing but the value row, so a remembered refusal has to be dropped too.
         s.Resource("res000000000002", "abc");
         s.Value("value0000000002", "res000000000002", "dictdeleted0001");
         s.Store("res000000000002", "icon_1.png", kPNG);
       }},
      {"second resource moved to a public dictionary",
       [&] { s.Value("value0000000002", "res000000000002", "dictpublic00001"); }},
  };
  const std::string targets[] = {
      "/api/slot/v1/dictionary-catalog/icons/res000000000001?version=abc",
      "/api/slot/v1/dictionary-catalog/icons/res000000000001?version=def",
      "/api/slot/v1/dictionary-catalog/icons/res000000000002?version=abc",
      "/api/slot/v1/dictionary-catalog/icons/res000000000003?version=abc",
  };
  int served = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    for (const std::string& target : targets) {
      SCOPED_TRACE(target);
      kiln::http::InProcessRequest req;
      req.method = "GET";
      req.target = target;
      req.headers = {{"Authorization", "Bearer " + kDeviceToken}};
      const auto want = kiln::http::ServeInProcess(plain, req);
      for (int i = 0; i < 2; ++i) {
        const auto got = s.h.Device("GET", target);
        EXPECT_EQ(got.status, want.status);
        if (want.status == 200) {
          ++served;
          EXPECT_EQ(got.body, want.body);
          EXPECT_EQ(got.headers.Get("ETag"), want.headers.Get("ETag"));
        } else {
          // Error bodies are not compared whole, because they contain the request id, which
          // belongs to the single call.
          EXPECT_EQ(Code(got), Code(want));
          EXPECT_EQ(Message(got), Message(want));
        }
        EXPECT_EQ(got.headers.Get("Content-Type"), want.headers.Get("Content-Type"));
        EXPECT_EQ(got.headers.Get("Content-Disposition"), want.headers.Get("Content-Disposition"));
      }
    }
  }
  // The steps reach the file answer as well as the refusals.
  EXPECT_GT(served, 0);
}

}  // namespace
}  // namespace slot::localapi::testing
