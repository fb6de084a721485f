#pragma once

// Signing material of the simulated upstream: an Ed25519 key pair, the upstream's access-token
// format (three unpadded Base64url segments, EdDSA) and the small encodings around it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kiln/core/crypto.h"

namespace slot::sim {

// URL-safe Base64 without padding, the form of tokens, keys and page cursors.
std::string Base64UrlEncode(std::string_view bytes);
std::optional<std::string> Base64UrlDecode(std::string_view text);
using kiln::Sha256Hex;
// `n` bytes from the operating system's secure random source.
std::string RandomBytes(std::size_t n);

// An Ed25519 key pair with its key id. Copyable; the private half is held as its 32-byte seed.
class SigningKey {
 public:
  static SigningKey Generate(std::string kid);
  // Deterministic key from a 32-byte seed (lets a standalone upstream keep its key across runs).
  static std::optional<SigningKey> FromSeed(std::string kid, std::string_view seed);

  const std::string& Kid() const { return kid_; }
  const std::string& Seed() const { return seed_; }
  // The raw 32-byte public key and its unpadded Base64url form, the `x` of the key set.
  const std::string& PublicKey() const { return public_; }
  std::string PublicKeyBase64() const { return Base64UrlEncode(public_); }
  // Plain Ed25519 signature (64 bytes) of `message`.
  std::string Sign(std::string_view message) const;

 private:
  std::string kid_;
  std::string seed_;
  std::string public_;
};

// Verifies a plain Ed25519 signature; used by the simulator's own checks and its tests.
bool VerifyEd25519(std::string_view public_key, std::string_view message, std::string_view signature);

// Claims of an upstream access token, keys in the order the upstream writes them.
struct AccessClaims {
  std::int64_t auth_epoch = 0;
  std::string iss;
  std::string sub;
  std::string aud;
  std::string terminal_id;
  std::string jti;
  std::int64_t iat = 0;
  std::int64_t exp = 0;
  // Absent from the JSON when empty, so a token can carry no authorization versions at all.
  std::map<std::string, std::int64_t> authz_versions;

  std::string Json() const;
};

// Ways to spoil a token for the verifier's refusal paths.
enum class TokenDefect {
  kNone,
  kWrongKey,        // signed by a key that the key set does not hold, under the right kid
  kUnknownKid,      // signed correctly but naming a kid that the key set does not hold
  kAlteredPayload,  // claims changed after signing
  kBadSignature,    // last signature byte flipped
  kWrongAlg,        // header alg "eddsa"
  kPadded,          // segments carry Base64 padding
};

// header.claims.signature with the given raw JSON texts, signed by `key`.
std::string SignToken(std::string_view header_json, std::string_view claims_json, const SigningKey& key);
// A well-formed EdDSA access token for the claims, optionally spoilt.
std::string MakeAccessToken(const AccessClaims& claims, const SigningKey& key,
                            TokenDefect defect = TokenDefect::kNone);

}  // namespace slot::sim
