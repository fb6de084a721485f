/*
 * Wraps OpenSSL's EVP interface for SHA-256 digests, AES-256-GCM encryption and Ed25519 signature
 * checks. Sealing writes nonce, ciphertext and tag into one string, and opening cuts that string
 * apart by the same size constants, so the two must change together. Signature checks come in two
 * forms: a free function that parses the key on every call, and a class that keeps the parsed key
 * for repeated use. OpenSSL objects are held by unique_ptrs with matching deleters, so early
 * returns release them.
 */
#include "kiln/core/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "kiln/core/hex.h"

namespace kiln {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

Error cryptoFailure(const char* what) {
  return Error::New(std::string("AES-GCM: ") + what + " failed", ErrorKind::kIO);
}

// Must run before a key reaches OpenSSL: the EVP init calls take only a pointer and read 32 bytes
// from it, whatever the view's real length.
Error checkKey(std::string_view key) {
  if (key.size() != 32) {
    return Error::New("AES-256-GCM needs a 32-byte key, got " + std::to_string(key.size()),
                      ErrorKind::kInvalid);
  }
  return {};
}

// OpenSSL takes lengths as int; refuse what does not fit rather than truncate.
bool fitsInt(std::string_view s) { return s.size() <= static_cast<size_t>(INT_MAX) - 64; }

}  // namespace

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest out{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may hold a null data pointer, so it is settled here and not passed to
  // CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Returns the same error object on each call, so callers can recognise it with Error::Is even
// after it has been wrapped.
const Error& ErrMessageAuthentication() {
  static const Error& e = Error::Immortal("message authentication failed", ErrorKind::kInvalid);
  return e;
}

Result<std::string> AesGcmSeal(std::string_view key, std::string_view plaintext,
                               std::string_view aad, Random& rng) {
  KILN_TRY(checkKey(key));
  if (!fitsInt(plaintext) || !fitsInt(aad)) {
    return Error::New("AES-GCM: input too large", ErrorKind::kTooLarge);
  }
  // The full size is known up front because GCM ciphertext is as long as its plaintext. For 5
  // bytes of plaintext the string holds 12 + 5 + 16 = 33 bytes, with ciphertext at offset 12 and
  // the tag at 17.
  std::string out(kAesGcmNonceSize + plaintext.size() + kAesGcmTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The nonce goes straight into the output prefix, and the init call below reads it from there. A
  // GCM nonce must not repeat under one key, so a failed fill has to stop the sealing.
  if (Error err = rng.Fill({o, kAesGcmNonceSize})) return err;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return cryptoFailure("context");
  int len = 0;
  // No nonce length is set, since 12 bytes is OpenSSL's default for GCM.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), o) != 1) {
    return cryptoFailure("init");
  }
  // A null output pointer marks the input as additional data: it is authenticated but not
  // encrypted, and must be fed in before any plaintext.
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1) {
    return cryptoFailure("aad");
  }
  unsigned char* ct = o + kAesGcmNonceSize;
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), ct, &len, bytes(plaintext),
                          static_cast<int>(plaintext.size())) != 1) {
      return cryptoFailure("encrypt");
    }
    written = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), ct + written, &len) != 1) return cryptoFailure("final");
  // The tag exists only after the final call, so this step cannot move up.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kAesGcmTagSize,
                          o + kAesGcmNonceSize + plaintext.size()) != 1) {
    return cryptoFailure("tag");
  }
  return out;
}

Result<std::string> AesGcmOpen(std::string_view key, std::string_view sealed,
                               std::string_view aad) {
  KILN_TRY(checkKey(key));
  // 28 bytes is the shortest possible input, a nonce and tag around an empty plaintext. The check
  // also keeps the size subtractions below from wrapping around.
  if (sealed.size() < kAesGcmNonceSize + kAesGcmTagSize) return ErrMessageAuthentication();
  if (!fitsInt(sealed) || !fitsInt(aad)) {
    return Error::New("AES-GCM: input too large", ErrorKind::kTooLarge);
  }
  const std::string_view nonce = sealed.substr(0, kAesGcmNonceSize);
  const std::string_view ct =
      sealed.substr(kAesGcmNonceSize, sealed.size() - kAesGcmNonceSize - kAesGcmTagSize);
  // Copied because EVP_CIPHER_CTX_ctrl takes a non-const pointer.
  std::string tag(sealed.substr(sealed.size() - kAesGcmTagSize));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return cryptoFailure("context");
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1) {
    return cryptoFailure("init");
  }
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1) {
    return cryptoFailure("aad");
  }
  std::string out(ct.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  if (!ct.empty()) {
    if (EVP_DecryptUpdate(ctx.get(), o, &len, bytes(ct), static_cast<int>(ct.size())) != 1) {
      return cryptoFailure("decrypt");
    }
    written = len;
  }
  // The expected tag must be in place before the final call, which is where it is compared. Until
  // then the bytes in out are unauthenticated.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAesGcmTagSize, tag.data()) != 1) {
    return cryptoFailure("tag");
  }
  if (EVP_DecryptFinal_ex(ctx.get(), o + written, &len) != 1) {
    // Never hand out plaintext that failed authentication.
    OPENSSL_cleanse(out.data(), out.size());
    return ErrMessageAuthentication();
  }
  return out;
}

bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(public_key), public_key.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL rejects an
  // explicit digest here.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Ed25519 works only through the one-shot call, not through update and final. The result can be
  // 0 or negative on failure, so it is compared with 1 and not used as a truth value.
  return EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message),
                          message.size()) == 1;
}

// Defined here so that the header needs no OpenSSL types.
struct Ed25519PublicKey::Impl {
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
};

// Returns a shared pointer to const, so many holders can use one parsed key, which lives until the
// last of them lets go.
std::shared_ptr<const Ed25519PublicKey> Ed25519PublicKey::Parse(std::string_view raw) {
  if (raw.size() != 32) return nullptr;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(raw), raw.size()));
  if (!key) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->key = std::move(key);
  return std::make_shared<const Ed25519PublicKey>(std::string(raw), std::move(impl));
}

Ed25519PublicKey::Ed25519PublicKey(std::string raw, std::unique_ptr<Impl> impl)
    : raw_(std::move(raw)), impl_(std::move(impl)) {}

// Defaulted here and not in the header, because destroying the unique_ptr needs Impl to be a
// complete type.
Ed25519PublicKey::~Ed25519PublicKey() = default;

bool Ed25519PublicKey::Verify(std::string_view message, std::string_view signature) const {
  if (signature.size() != 64) return false;
  // A verification context per call: the parsed key is shared, the context is not.
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, impl_->key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message), message.size()) == 1;
}

}  // namespace kiln
