#pragma once

#include <string>

namespace slot::buildinfo {

// The stamps reported by the probes: everything but the version text.
struct Stamps {
  std::string source_revision;  // 40 hexadecimal digits
  std::string source_digest;    // 64 hexadecimal digits
  std::string build_time;       // RFC 3339, whole seconds, "Z"
};

Stamps Snapshot();
// Release number, build date and build label, e.g. "0.1.0-20261217-dev".
std::string Version();
// The "--build-info" document: build_time, source_digest, source_revision, version, in that order.
std::string BuildInfoJSON();

namespace generated {
extern const char* const kSourceRevision;
extern const char* const kSourceDigest;
extern const char* const kBuildTime;
extern const char* const kVersion;
}  // namespace generated

}  // namespace slot::buildinfo
