#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kiln/core/random.h"
#include "kiln/core/result.h"

namespace kiln {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(std::string_view data);
// Lower-case hexadecimal SHA-256 (64 characters).
std::string Sha256Hex(std::string_view data);

// Compares two byte strings in time that depends only on their lengths. Different lengths are
// unequal.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// AES-256-GCM with the standard 12-byte nonce and 16-byte tag.
inline constexpr size_t kAesGcmNonceSize = 12;
inline constexpr size_t kAesGcmTagSize = 16;

// Seals `plaintext` under a 32-byte key with a fresh random nonce. The result is
// nonce || ciphertext || tag.
Result<std::string> AesGcmSeal(std::string_view key, std::string_view plaintext,
                               std::string_view aad = {}, Random& rng = SecureRandom());
// Opens nonce || ciphertext || tag. A wrong key, a changed byte or wrong additional data fails
// with ErrMessageAuthentication().
Result<std::string> AesGcmOpen(std::string_view key, std::string_view sealed,
                               std::string_view aad = {});
// "message authentication failed"
const Error& ErrMessageAuthentication();

// Plain Ed25519 (no pre-hash, empty context). False for a public key other than 32 bytes or a
// signature other than 64 bytes.
bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature);

// An Ed25519 public key parsed once, for keys that check many signatures. Safe to use from several
// threads at once.
class Ed25519PublicKey {
 public:
  // Null for a key other than 32 bytes or one the library refuses.
  static std::shared_ptr<const Ed25519PublicKey> Parse(std::string_view raw);
  ~Ed25519PublicKey();
  Ed25519PublicKey(const Ed25519PublicKey&) = delete;
  Ed25519PublicKey& operator=(const Ed25519PublicKey&) = delete;

  // As Ed25519Verify with this key.
  bool Verify(std::string_view message, std::string_view signature) const;
  const std::string& Raw() const { return raw_; }

 private:
  struct Impl;
  std::string raw_;
  std::unique_ptr<Impl> impl_;

 public:
  // For Parse only (Impl is private).
  Ed25519PublicKey(std::string raw, std::unique_ptr<Impl> impl);
};

}  // namespace kiln
