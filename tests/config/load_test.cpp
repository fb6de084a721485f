/*
 * Loads complete configurations from temporary directories and checks either the finished Config
 * or the exact refusal. The path runs from choosing the configuration file, through applying its
 * lines to the environment, to the spa and sso bootstrap files, the value checks and the secret
 * files. Most tests start from Site, a directory that loads successfully, and change one thing
 * about it, so a refusal can be traced to that change. Variables and files have to be in place
 * before Load is called, and the environment keeps what Load put there.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/internal.h"
#include "kiln/core/base64.h"
#include "testing/temp_dir.h"

namespace slot::config {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Exactly 32 bytes, the one length the loader accepts. Its padded Base64 text is 44 characters
// long and ends in a single '='.
const std::string kSessionKey(32, '\x5a');

// A configuration directory that loads as it stands: a configuration file naming the upstream,
// the client id and two relative secret files.
struct Site {
  TempDir dir;
  // Outlives the call to Load, so a test can set variables beforehand to override the file and
  // look up afterwards what the file and the bootstrap files added.
  kiln::MemoryEnv vars;
  // Kept in memory until Load writes it out, so a test can append a line or replace the whole text
  // first.
  std::string file =
      "QEVA_BASE_URL=https://qeva.example.com\n"
      "QEVA_CLIENT_ID=terminal-7\n"
      "QEVA_CLIENT_SECRET_FILE=secrets/client.secret\n"
      "SLOT_SESSION_KEY_FILE=secrets/session.key\n";

  // Both secrets carry surrounding whitespace on purpose: blanks and a line feed around one, CRLF
  // after the other. The expected values have none, so each successful load also shows that it is
  // stripped.
  Site() {
    dir.Write("secrets/client.secret", "  client-secret-value\n");
    dir.Write("secrets/session.key", kiln::Base64StdEncode(kSessionKey) + "\r\n");
  }

  // Writes slot.env afresh, so a slot.env that a test wrote into the directory itself would be
  // overwritten; change file instead. The configuration directory is also passed as the working
  // directory, which means tests built on Site cannot tell the two apart;
  // RelativePathsFollowTheConfigurationFile does that.
  kiln::Result<Config> Load() {
    dir.Write("slot.env", file);
    // The qualified name is needed because the member Load hides the function of the same name.
    return slot::config::Load((dir / "slot.env").string(), vars, dir.path());
  }
};

// Pins the values used when the file names just the upstream, the client id and the two secret
// files. A change to a default has to be made here too.
TEST(Load, Defaults) {
  Site site;
  kiln::Result<Config> cfg = site.Load();
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  const auto dir = site.dir.path();
  EXPECT_EQ(cfg->File, (dir / "slot.env").string());
  EXPECT_EQ(cfg->HTTPAddress, "127.0.0.1:8090");
  // The default data directory is relative, so it is resolved to an absolute path like a
  // configured one.
  EXPECT_EQ(cfg->DataDir, (dir / "kl_data").string());
  EXPECT_EQ(cfg->QEVABaseURL, "https://qeva.example.com");
  EXPECT_EQ(cfg->ClientID, "terminal-7");
  EXPECT_EQ(cfg->ClientSecret, "client-secret-value");
  EXPECT_EQ(cfg->SessionKey, kSessionKey);
  EXPECT_EQ(cfg->RequestTimeout, 60s);
  EXPECT_EQ(cfg->PollInterval, 10min);
  EXPECT_EQ(cfg->PageSize, 20000);
  // 40 * 1024 * 1024 bytes for requests, and 32 * 1024 * 1024 on the next line for responses.
  EXPECT_EQ(cfg->MaxRequestSize, 41943040);
  EXPECT_EQ(cfg->MaxResponseSize, 33554432);
  EXPECT_FALSE(cfg->AllowInsecure);
  EXPECT_EQ(cfg->LocalTablePrefix, "tav3_");
  // The device token is optional: with its variable unset the load succeeds and the token stays
  // empty, unlike the client secret and the session key, whose absence is an error.
  EXPECT_EQ(cfg->IoTServiceToken, "");
  // The file's lines went into the environment.
  EXPECT_EQ(site.vars.Lookup("QEVA_CLIENT_ID"), "terminal-7");
}

// One text covers the timeout, the poll interval, the page size and both byte limits, for values
// that do not parse as well as for those out of range. A row expecting it therefore cannot show
// which setting was refused; RefusalsNameTheirKey checks that.
const std::string kLimitsMsg = "超时、轮询、分页或响应上限配置无效";
const std::string kURLMsg = "QEVA_BASE_URL必须是HTTPS地址；仅显式允许时可使用HTTP";
const std::string kPrefixMsg = "SLOT_LOCAL_TABLE_PREFIX必须是独立的小写前缀并以_结尾";
const std::string kKeyMsg = "SLOT_SESSION_KEY_FILE必须包含32字节随机密钥的Base64文本";

// Each row sets environment variables (which take precedence over the file), optionally prepares
// files, and expects either an error text or a checked record.
TEST(Load, ValuesTable) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string wantErr;  // empty: success
    // Runs after a successful load. It may be left out, as in the row with the 33-character
    // prefix, where being accepted is the whole result.
    std::function<void(const Config&)> check = nullptr;
    // Runs after the row's variables are set and before Load, so it can still add secret files or
    // replace the text of the configuration file.
    std::function<void(Site&)> setup = nullptr;
  };
  // One letter, 31 more and the underscore make 33 characters, the longest prefix accepted.
  // Putting another "a" in front gives the 34 that are refused.
  const std::string prefix33 = "a" + std::string(31, 'b') + "_";
  // Several numbers are picked to catch a particular slip. 4294968296 is 2^32 + 1000, so cutting
  // it to 32 bits would yield 1000, a valid page size. 9223372036854775808 is 2^63, one more than
  // a signed 64-bit integer holds. 9999999999h is about 3.6e22 nanoseconds, far beyond the 9.2e18
  // that fit in 64 bits. 60000000 microseconds are 60 seconds, exactly the shortest poll interval.
  // The byte limits start at 1048576, which is 1024 * 1024, so 1048575 fails by one.
  const Case cases[] = {
      // Base URL.
      {"url trimmed, trailing slashes removed, scheme case kept",
       {{"QEVA_BASE_URL", "  HTTPS://qeva.example.com///  "}},
       "",
       [](const Config& c) { EXPECT_EQ(c.QEVABaseURL, "HTTPS://qeva.example.com"); }},
      {"url with path kept",
       {{"QEVA_BASE_URL", "https://h:8443/base/"}},
       "",
       [](const Config& c) { EXPECT_EQ(c.QEVABaseURL, "https://h:8443/base"); }},
      {"http refused", {{"QEVA_BASE_URL", "http://h"}}, kURLMsg},
      {"http allowed explicitly",
       {{"QEVA_BASE_URL", "http://h"}, {"QEVA_ALLOW_INSECURE_HTTP", "True"}},
       "",
       [](const Config& c) { EXPECT_TRUE(c.AllowInsecure); }},
      {"unreadable boolean keeps false",
       {{"QEVA_BASE_URL", "http://h"}, {"QEVA_ALLOW_INSECURE_HTTP", "yes"}},
       kURLMsg},
      {"other scheme", {{"QEVA_BASE_URL", "ftp://h"}, {"QEVA_ALLOW_INSECURE_HTTP", "1"}}, kURLMsg},
      {"no host", {{"QEVA_BASE_URL", "https:///"}}, kURLMsg},
      {"not a URL", {{"QEVA_BASE_URL", "qeva.example.com"}}, kURLMsg},
      {"user-info", {{"QEVA_BASE_URL", "https://user:pw@h"}}, kURLMsg},
      {"query", {{"QEVA_BASE_URL", "https://h/?a=1"}}, kURLMsg},
      {"fragment", {{"QEVA_BASE_URL", "https://h#top"}}, kURLMsg},
      {"empty env blocks the file line", {{"QEVA_BASE_URL", ""}}, kURLMsg},
      // Client credentials.
      {"client id trimmed",
       {{"QEVA_CLIENT_ID", " t-1 "}},
       "",
       [](const Config& c) { EXPECT_EQ(c.ClientID, "t-1"); }},
      {"client id empty", {{"QEVA_CLIENT_ID", "  "}}, "QEVA数据终端客户端凭据不能为空"},
      // Durations.
      {"timeout 1h30m",
       {{"QEVA_REQUEST_TIMEOUT", "1h30m"}},
       "",
       [](const Config& c) { EXPECT_EQ(c.RequestTimeout, 90min); }},
      {"timeout fraction",
       {{"QEVA_REQUEST_TIMEOUT", "1.5s"}},
       "",
       [](const Config& c) { EXPECT_EQ(c.RequestTimeout, 1500ms); }},
      {"timeout 1ns",
       {{"QEVA_REQUEST_TIMEOUT", "1ns"}},
       "",
       [](const Config& c) { EXPECT_EQ(c.RequestTimeout, 1ns); }},
      {"timeout 0", {{"QEVA_REQUEST_TIMEOUT", "0"}}, kLimitsMsg},
      {"timeout negative", {{"QEVA_REQUEST_TIMEOUT", "-1s"}}, kLimitsMsg},
      {"timeout without unit", {{"QEVA_REQUEST_TIMEOUT", "10"}}, kLimitsMsg},
      {"timeout overflow", {{"QEVA_REQUEST_TIMEOUT", "9999999999h"}}, kLimitsMsg},
      {"poll 59s", {{"SYNC_POLL_INTERVAL", "59s"}}, kLimitsMsg},
      {"poll 60s",
       {{"SYNC_POLL_INTERVAL", "60s"}},
       "",
       [](const Config& c) { EXPECT_EQ(c.PollInterval, 1min); }},
      {"poll micro sign",
       {{"SYNC_POLL_INTERVAL", "60000000\u00b5s"}},
       "",
       [](const Config& c) { EXPECT_EQ(c.PollInterval, 1min); }},
      // Integers.
      {"page 999", {{"SYNC_PAGE_SIZE", "999"}}, kLimitsMsg},
      {"page 1000",
       {{"SYNC_PAGE_SIZE", "1000"}},
       "",
       [](const Config& c) { EXPECT_EQ(c.PageSize, 1000); }},
      {"page +20000",
       {{"SYNC_PAGE_SIZE", "+20000"}},
       "",
       [](const Config& c) { EXPECT_EQ(c.PageSize, 20000); }},
      {"page 20001", {{"SYNC_PAGE_SIZE", "20001"}}, kLimitsMsg},
      {"page beyond int", {{"SYNC_PAGE_SIZE", "4294968296"}}, kLimitsMsg},
      {"page with separator", {{"SYNC_PAGE_SIZE", "1_000"}}, kLimitsMsg},
      {"page beyond int64", {{"SYNC_PAGE_SIZE", "9223372036854775808"}}, kLimitsMsg},
      {"request limit 1048575", {{"SLOT_MAX_REQUEST_BYTES", "1048575"}}, kLimitsMsg},
      {"request limit 1048576",
       {{"SLOT_MAX_REQUEST_BYTES", "1048576"}},
       "",
       [](const Config& c) { EXPECT_EQ(c.MaxRequestSize, 1048576); }},
      {"response limit 1048575", {{"QEVA_MAX_RESPONSE_BYTES", "1048575"}}, kLimitsMsg},
      {"response limit 1048576",
       {{"QEVA_MAX_RESPONSE_BYTES", " 1048576 "}},
       "",
       [](const Config& c) { EXPECT_EQ(c.MaxResponseSize, 1048576); }},
      {"empty integer gives default",
       {{"SYNC_PAGE_SIZE", " "}},
       "",
       [](const Config& c) { EXPECT_EQ(c.PageSize, 20000); }},
      // Local table prefix.
      {"prefix of 3",
       {{"SLOT_LOCAL_TABLE_PREFIX", "ab_"}},
       "",
       [](const Config& c) { EXPECT_EQ(c.LocalTablePrefix, "ab_"); }},
      {"prefix of 33", {{"SLOT_LOCAL_TABLE_PREFIX", prefix33}}, ""},
      {"prefix of 34", {{"SLOT_LOCAL_TABLE_PREFIX", "a" + prefix33}}, kPrefixMsg},
      {"prefix of 2", {{"SLOT_LOCAL_TABLE_PREFIX", "a_"}}, kPrefixMsg},
      {"prefix with capital", {{"SLOT_LOCAL_TABLE_PREFIX", "Tav3_"}}, kPrefixMsg},
      {"prefix without final _", {{"SLOT_LOCAL_TABLE_PREFIX", "tav3"}}, kPrefixMsg},
      {"prefix starting with digit", {{"SLOT_LOCAL_TABLE_PREFIX", "3av_"}}, kPrefixMsg},
      {"prefix sys_", {{"SLOT_LOCAL_TABLE_PREFIX", "sys_"}}, kPrefixMsg},
      {"prefix slot_x_", {{"SLOT_LOCAL_TABLE_PREFIX", "slot_x_"}}, kPrefixMsg},
      {"prefix qeva_a_", {{"SLOT_LOCAL_TABLE_PREFIX", "qeva_a_"}}, kPrefixMsg},
      // Text values.
      {"http address and data dir",
       {{"HTTP_ADDRESS", " 0.0.0.0:9000 "}, {"SLOT_KL_DATA_DIR", "data/main"}},
       "",
       [](const Config& c) { EXPECT_EQ(c.HTTPAddress, "0.0.0.0:9000"); }},
      // Secrets.
      {"client secret variable empty",
       {{"QEVA_CLIENT_SECRET_FILE", " "}},
       "QEVA_CLIENT_SECRET_FILE不能为空"},
      {"client secret missing file",
       {{"QEVA_CLIENT_SECRET_FILE", "nope.secret"}},
       "QEVA_CLIENT_SECRET_FILE必须指向普通非链接文件"},
      {"client secret directory",
       {{"QEVA_CLIENT_SECRET_FILE", "secrets"}},
       "QEVA_CLIENT_SECRET_FILE必须指向普通非链接文件"},
      {"client secret blank",
       {{"QEVA_CLIENT_SECRET_FILE", "blank.secret"}},
       "QEVA_CLIENT_SECRET_FILE为空",
       nullptr,
       [](Site& s) { s.dir.Write("blank.secret", " \n\t\r\n"); }},
      {"session key variable unset",
       {},
       "SLOT_SESSION_KEY_FILE不能为空",
       nullptr,
       [](Site& s) {
         // Replaces the whole text so that no line names the session key file. Setting the
         // variable to an empty string would be a different case, since it would exist.
         s.file =
             "QEVA_BASE_URL=https://h\nQEVA_CLIENT_ID=t\nQEVA_CLIENT_SECRET_FILE=secrets/"
             "client.secret\n";
       }},
      {"session key without padding",
       {{"SLOT_SESSION_KEY_FILE", "raw.key"}},
       kKeyMsg,
       nullptr,
       [](Site& s) { s.dir.Write("raw.key", kiln::Base64RawStdEncode(kSessionKey)); }},
      {"session key of 31 bytes",
       {{"SLOT_SESSION_KEY_FILE", "short.key"}},
       kKeyMsg,
       nullptr,
       [](Site& s) { s.dir.Write("short.key", kiln::Base64StdEncode(std::string(31, 'k'))); }},
      {"session key of 33 bytes",
       {{"SLOT_SESSION_KEY_FILE", "long.key"}},
       kKeyMsg,
       nullptr,
       [](Site& s) { s.dir.Write("long.key", kiln::Base64StdEncode(std::string(33, 'k'))); }},
      {"session key URL alphabet",
       {{"SLOT_SESSION_KEY_FILE", "url.key"}},
       kKeyMsg,
       nullptr,
       [](Site& s) {
         // The result is 44 characters long and padded like a valid key, and 32 bytes of 0xff
         // encode to underscores where the standard alphabet has slashes. The alphabet is thus the
         // only thing wrong with it.
         s.dir.Write("url.key", kiln::Base64RawURLEncode(std::string(32, '\xff')) + "=");
       }},
      {"device token of 32",
       {{"SLOT_IOT_SERVICE_TOKEN_FILE", "iot.token"}},
       "",
       [](const Config& c) { EXPECT_EQ(c.IoTServiceToken, std::string(32, 'i')); },
       [](Site& s) { s.dir.Write("iot.token", std::string(32, 'i') + "\n"); }},
      {"device token of 31",
       {{"SLOT_IOT_SERVICE_TOKEN_FILE", "iot.token"}},
       "SLOT_IOT_SERVICE_TOKEN_FILE至少包含32个字符",
       nullptr,
       [](Site& s) { s.dir.Write("iot.token", std::string(31, 'i')); }},
      {"device token missing file",
       {{"SLOT_IOT_SERVICE_TOKEN_FILE", "iot.token"}},
       "SLOT_IOT_SERVICE_TOKEN_FILE必须指向普通非链接文件"},
      {"device token blank file",
       {{"SLOT_IOT_SERVICE_TOKEN_FILE", "iot.token"}},
       "SLOT_IOT_SERVICE_TOKEN_FILE为空",
       nullptr,
       [](Site& s) { s.dir.Write("iot.token", "\n"); }},
      {"device token variable blank",
       {{"SLOT_IOT_SERVICE_TOKEN_FILE", "  "}},
       "",
       [](const Config& c) { EXPECT_EQ(c.IoTServiceToken, ""); }},
#ifndef _WIN32
      {"client secret through a link",
       {{"QEVA_CLIENT_SECRET_FILE", "link.secret"}},
       "QEVA_CLIENT_SECRET_FILE必须指向普通非链接文件",
       nullptr,
       [](Site& s) {
         // The link points at the valid client secret, so the refusal can come only from the link
         // itself and not from the content behind it.
         std::filesystem::create_symlink(s.dir / "secrets/client.secret", s.dir / "link.secret");
       }},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Site for each row, because Load leaves the file's values in the environment and they
    // would take precedence in the next row.
    Site site;
    // Set before Load, as a file line does not replace a variable that exists. This is also how an
    // empty QEVA_BASE_URL hides the valid line in the file and leads to a refusal.
    for (const auto& [k, v] : c.env) {
      ASSERT_FALSE(site.vars.Set(k, v));
    }
    if (c.setup) c.setup(site);
    kiln::Result<Config> cfg = site.Load();
    if (c.wantErr.empty()) {
      // Stops the test on failure, since the check that follows dereferences the result.
      ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
      if (c.check) c.check(*cfg);
    } else {
      ASSERT_FALSE(cfg.ok());
      // Compares the whole text rather than a part of it, so rewording a message breaks these
      // rows.
      EXPECT_EQ(cfg.error().Text(), c.wantErr);
    }
  }
}

TEST(Load, RelativePathsFollowTheConfigurationFile) {
  // The configuration lives in a subdirectory of the working directory; secrets and the data
  // directory named relatively resolve beside it, not in the working directory.
  TempDir work;
  // The key path climbs out of conf with "..", which shows that resolving beside the file does not
  // confine a path to that directory.
  work.Write("conf/slot.env",
             "QEVA_BASE_URL=https://h\nQEVA_CLIENT_ID=t\n"
             "QEVA_CLIENT_SECRET_FILE=client.secret\nSLOT_SESSION_KEY_FILE=../keys/session.key\n"
             "SLOT_KL_DATA_DIR=state\n");
  work.Write("conf/client.secret", "s");
  work.Write("keys/session.key", kiln::Base64StdEncode(kSessionKey));
  // A decoy: the same relative name exists in the working directory, so resolving against the
  // wrong base would load "wrong one" instead of failing.
  work.Write("client.secret", "wrong one");
  kiln::MemoryEnv vars;
  // The path of the configuration file itself is relative to the working directory, unlike the
  // paths written inside the file.
  kiln::Result<Config> cfg = Load("conf/slot.env", vars, work.path());
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_EQ(cfg->File, (work / "conf/slot.env").lexically_normal().string());
  EXPECT_EQ(cfg->ClientSecret, "s");
  EXPECT_EQ(cfg->SessionKey, kSessionKey);
  EXPECT_EQ(cfg->DataDir, (work / "conf/state").lexically_normal().string());

  const auto absolute = (work / "elsewhere").string();
  // A second environment is needed because the first now holds SLOT_KL_DATA_DIR=state from the
  // file. Here the variable is set beforehand and wins over that line.
  kiln::MemoryEnv vars2{{"SLOT_KL_DATA_DIR", absolute}};
  // With an absolute configuration path the working directory is not needed, so one that does not
  // exist must do no harm. The absolute data directory comes back unchanged instead of being
  // joined to conf.
  cfg = Load((work / "conf/slot.env").string(), vars2, "/nonexistent-working-dir");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_EQ(cfg->DataDir, absolute);
}

// Candidates are tried in a fixed order: the flag, SLOT_CONFIG_FILE, slot.env inside
// APP_CONFIG_DIR, then config/slot.env. Each is trimmed first, and a blank one counts as not
// given: in the third row both the flag and SLOT_CONFIG_FILE consist of spaces, so " c " decides
// and gives c/slot.env.
TEST(Load, ConfigurationPathResolution) {
  struct Case {
    std::string name;
    std::string flag;
    std::map<std::string, std::string> env;
    std::string want;  // relative to the working directory
  };
  const Case cases[] = {
      {"flag wins",
       " a/flag.env ",
       {{"SLOT_CONFIG_FILE", "b/file.env"}, {"APP_CONFIG_DIR", "c"}},
       "a/flag.env"},
      {"SLOT_CONFIG_FILE next",
       "",
       {{"SLOT_CONFIG_FILE", " b/file.env "}, {"APP_CONFIG_DIR", "c"}},
       "b/file.env"},
      {"APP_CONFIG_DIR next",
       " ",
       {{"SLOT_CONFIG_FILE", "  "}, {"APP_CONFIG_DIR", " c "}},
       "c/slot.env"},
      {"default", "", {}, "config/slot.env"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    // Only the expected path gets a file. Choosing another candidate would end in a read error, so
    // a successful load already shows that the order was right.
    work.Write(c.want,
               "QEVA_BASE_URL=https://h\nQEVA_CLIENT_ID=t\nQEVA_CLIENT_SECRET_FILE=s\n"
               "SLOT_SESSION_KEY_FILE=k\n");
    const auto dir = (work / c.want).parent_path();
    // The secrets go beside the chosen file, because their relative names are resolved from there.
    work.Write((std::filesystem::path(c.want).parent_path() / "s").string(), "secret");
    work.Write((std::filesystem::path(c.want).parent_path() / "k").string(),
               kiln::Base64StdEncode(kSessionKey));
    kiln::MemoryEnv vars;
    for (const auto& [k, v] : c.env) {
      ASSERT_FALSE(vars.Set(k, v));
    }
    kiln::Result<Config> cfg = Load(c.flag, vars, work.path());
    ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
    EXPECT_EQ(cfg->File, (work / c.want).lexically_normal().string());
  }
}

TEST(Load, MissingConfigurationFile) {
  TempDir work;
  kiln::MemoryEnv vars;
  // With no flag and no variables this falls through to the default path, which does not exist in
  // the empty directory. A missing default file is an error, not a reason to carry on with
  // built-in values.
  kiln::Result<Config> cfg = Load("", vars, work.path());
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Text().rfind("读取配置文件: ", 0), 0u) << cfg.error().Text();
  // The text after the prefix depends on the platform, so the test asks only that the file is
  // named somewhere in it.
  EXPECT_NE(cfg.error().Text().find("slot.env"), std::string::npos);
}

// The tokens from the two bootstrap files end up in the environment, not in Config, so they are
// looked up there. Both files are optional, as the other tests load without them.
TEST(Load, BootstrapFilesFeedTheEnvironment) {
  Site site;
  const std::string spa(48, 's');
  const std::string sso = "sso-token-with-enough-characters-0123456789";
  site.dir.Write("spa-service.json", R"({"version":1,"service_token":")" + spa + R"("})");
  site.dir.Write("sso-bootstrap.json",
                 R"({"version":1,"settings":{"SLOT_SSO_SERVICE_TOKEN":")" + sso + R"("}})");
  kiln::Result<Config> cfg = site.Load();
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_EQ(site.vars.Lookup("SPA_BILLING_SERVICE_TOKEN"), spa);
  EXPECT_EQ(site.vars.Lookup("SLOT_SSO_SERVICE_TOKEN"), sso);
#ifndef _WIN32
  // Loading also narrows the permissions of both files to their owner. The check is left out on
  // Windows, which has no such mode bits.
  EXPECT_EQ(testing::ModeOf(site.dir / "spa-service.json"), 0600u);
  EXPECT_EQ(testing::ModeOf(site.dir / "sso-bootstrap.json"), 0600u);
#endif
}

// The rest of the Site is valid in each row, so an ignored bootstrap error would show up as a
// successful load.
TEST(Load, BootstrapFailuresStopLoading) {
  struct Case {
    std::string name;
    std::string file;
    std::string content;
    std::string wantErr;
  };
  // The spa row has a token of 5 bytes where 32 are needed. The first sso row has a correct
  // version but empty settings, and the second adds another JSON value after the object, which is
  // reported with a text of its own.
  const Case cases[] = {
      {"spa", "spa-service.json", R"({"version":1,"service_token":"short"})",
       "invalid SPA service configuration"},
      {"sso", "sso-bootstrap.json", R"({"version":1,"settings":{}})",
       "invalid SSO bootstrap version or settings"},
      {"sso trailing", "sso-bootstrap.json", R"({"version":1,"settings":{}} [])",
       "invalid trailing SSO configuration data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    site.dir.Write(c.file, c.content);
    kiln::Result<Config> cfg = site.Load();
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().Text(), c.wantErr);
  }
}

// The file is applied first, so a configuration line can name the spa token; the spa file then
// has to agree with it.
TEST(Load, ConfigurationLineConflictsWithSPAFile) {
  Site site;
  // Both tokens are 40 bytes long and valid by themselves, so the disagreement is the sole cause
  // of the refusal.
  site.file += "SPA_BILLING_SERVICE_TOKEN=" + std::string(40, 'a') + "\n";
  site.dir.Write("spa-service.json",
                 R"({"version":1,"service_token":")" + std::string(40, 'b') + R"("})");
  kiln::Result<Config> cfg = site.Load();
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Text(),
            "SPA service configuration conflict; existing credential preserved");
}

// No error text carries the content of a secret file.
TEST(Load, ErrorsNeverCarrySecrets) {
  // At 16 characters it is too short for a device token, and its hyphens are outside the standard
  // Base64 alphabet, so it is refused as a session key as well. Both refusals happen after the
  // content has been read, when it could slip into a message.
  const std::string secret = "TOP-SECRET-VALUE";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"SLOT_SESSION_KEY_FILE", secret},
      {"SLOT_IOT_SERVICE_TOKEN_FILE", secret},
  };
  for (const auto& [var, content] : files) {
    SCOPED_TRACE(var);
    Site site;
    site.dir.Write("bad.secret", content);
    // Overrides the file's line for the session key; the relative name resolves beside slot.env,
    // where the line above put the secret.
    ASSERT_FALSE(site.vars.Set(var, "bad.secret"));
    kiln::Result<Config> cfg = site.Load();
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().Text().find(secret), std::string::npos) << cfg.error().Text();
  }
  Site site;
  // The spa file is found by its fixed name, not through a variable, so it does not fit the loop.
  // Its token is refused for being 18 bytes long and containing a space.
  site.dir.Write("spa-service.json", R"({"version":1,"service_token":"TOP-SECRET-VALUE x"})");
  kiln::Result<Config> cfg = site.Load();
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Text().find(secret), std::string::npos) << cfg.error().Text();
}

// A refusal names the key it concerns beside its own text, so the entry point can log it as a
// field; the message itself stays as it is.
TEST(Load, RefusalsNameTheirKey) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string wantErr;
    // The name of the refused setting. It matters most for the rows sharing kLimitsMsg, where the
    // text alone does not tell them apart.
    std::string wantKey;
    std::function<void(Site&)> setup = nullptr;
  };
  // The row with two bad limits fixes the order of the checks: the page size of 1 and the timeout
  // of 0 are both invalid, and the timeout is the one named. The spa token row has no
  // spa-service.json, so the value from the environment is judged alone.
  const Case cases[] = {
      {"base url", {{"QEVA_BASE_URL", "http://h"}}, kURLMsg, "QEVA_BASE_URL"},
      {"client id", {{"QEVA_CLIENT_ID", " "}}, "QEVA数据终端客户端凭据不能为空", "QEVA_CLIENT_ID"},
      {"timeout", {{"QEVA_REQUEST_TIMEOUT", "abc"}}, kLimitsMsg, "QEVA_REQUEST_TIMEOUT"},
      {"poll interval", {{"SYNC_POLL_INTERVAL", "abc"}}, kLimitsMsg, "SYNC_POLL_INTERVAL"},
      {"poll interval short", {{"SYNC_POLL_INTERVAL", "59s"}}, kLimitsMsg, "SYNC_POLL_INTERVAL"},
      {"page size", {{"SYNC_PAGE_SIZE", "20001"}}, kLimitsMsg, "SYNC_PAGE_SIZE"},
      {"request limit", {{"SLOT_MAX_REQUEST_BYTES", "1"}}, kLimitsMsg, "SLOT_MAX_REQUEST_BYTES"},
      {"response limit", {{"QEVA_MAX_RESPONSE_BYTES", "x"}}, kLimitsMsg, "QEVA_MAX_RESPONSE_BYTES"},
      {"first of two bad limits", {{"SYNC_PAGE_SIZE", "1"}, {"QEVA_REQUEST_TIMEOUT", "0"}}, kLimitsMsg,
       "QEVA_REQUEST_TIMEOUT"},
      {"table prefix", {{"SLOT_LOCAL_TABLE_PREFIX", "qeva_"}}, kPrefixMsg, "SLOT_LOCAL_TABLE_PREFIX"},
      {"client secret unset", {{"QEVA_CLIENT_SECRET_FILE", ""}}, "QEVA_CLIENT_SECRET_FILE不能为空",
       "QEVA_CLIENT_SECRET_FILE"},
      {"session key not Base64", {}, kKeyMsg, "SLOT_SESSION_KEY_FILE",
       [](Site& s) { s.dir.Write("secrets/session.key", "not base64"); }},
      {"session key missing", {{"SLOT_SESSION_KEY_FILE", "nowhere.key"}},
       "SLOT_SESSION_KEY_FILE必须指向普通非链接文件", "SLOT_SESSION_KEY_FILE"},
      {"device token short", {{"SLOT_IOT_SERVICE_TOKEN_FILE", "iot.token"}},
       "SLOT_IOT_SERVICE_TOKEN_FILE至少包含32个字符", "SLOT_IOT_SERVICE_TOKEN_FILE",
       [](Site& s) { s.dir.Write("iot.token", "short"); }},
      {"spa token", {{"SPA_BILLING_SERVICE_TOKEN", "short"}}, "invalid SPA service credential",
       "SPA_BILLING_SERVICE_TOKEN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    if (c.setup) c.setup(site);
    for (const auto& [k, v] : c.env) ASSERT_FALSE(site.vars.Set(k, v));
    kiln::Result<Config> cfg = site.Load();
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().Text(), c.wantErr);
    // Looks for the key attached to the error and gives a null pointer when there is none, hence
    // the assertion before it is dereferenced.
    const RefusedKey* key = RefusedKeyOf(cfg.error());
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->Key, c.wantKey);
  }
  // A refusal that concerns no single key carries none.
  Site site;
  // A line without '=' is refused while the file is being applied, before any setting is examined,
  // so there is no key to name.
  site.file += "NOT A LINE\n";
  kiln::Result<Config> cfg = site.Load();
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(RefusedKeyOf(cfg.error()), nullptr);
}

}  // namespace
}  // namespace slot::config
