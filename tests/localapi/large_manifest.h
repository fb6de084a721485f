#pragma once

// A stored manifest of realistic size for benchmarks: 16 apps in 4 storage namespaces
// ("sharedN_", members "app_nsN_0" to "app_nsN_3", 10 hotel-and-user scoped tables each, every
// member a reader and a writer) and 4 apps with tables of their own ("soloN_"). The terminal's
// own app "qeva_terminal" is not listed, so it keeps the configured prefix.

#include <string>

namespace slot::localapi::testing {

inline std::string LargeManifest() {
  std::string apps, namespaces;
  for (int n = 0; n < 4; ++n) {
    const std::string ns = "ns" + std::to_string(n);
    const std::string prefix = "shared" + std::to_string(n) + "_";
    std::string members, policies;
    for (int a = 0; a < 4; ++a) {
      const std::string code = "app_" + ns + "_" + std::to_string(a);
      members += std::string(a ? "," : "") + "\"" + code + "\"";
      apps += R"({"app_code":")" + code + R"(","app_id":"id_)" + code + R"(","local_prefix":")" + prefix +
              R"(","storage_namespace":")" + ns + R"("},)";
    }
    for (int p = 0; p < 10; ++p) {
      policies += std::string(p ? "," : "") + R"({"collection":")" + prefix + "table" + std::to_string(p) +
                  R"(","owner_app":"app_)" + ns + R"(_0","scope_type":"hotel_user","hotel_field":"rec_hotel",)" +
                  R"("user_field":"rec_user","reader_apps":[)" + members + R"(],"writer_apps":[)" + members +
                  R"(],"schema_version":"1"})";
    }
    namespaces += std::string(n ? "," : "") + R"({"id":")" + ns + R"(","prefix":")" + prefix + R"(","members":[)" +
                  members + R"(],"policies":[)" + policies + "]}";
  }
  for (int a = 0; a < 4; ++a) {
    apps += std::string(a ? "," : "") + R"({"app_code":"solo)" + std::to_string(a) + R"(","app_id":"s)" +
            std::to_string(a) + R"(","local_prefix":"solo)" + std::to_string(a) + R"(_"})";
  }
  return R"({"protocol_version":"terminal.v3","app_code":"qeva_terminal","source_instance_id":"i1",)"
         R"("terminal_id":"t1","consumer_apps":[)" +
         apps + R"(],"storage_namespaces":[)" + namespaces + "]}";
}

}  // namespace slot::localapi::testing
