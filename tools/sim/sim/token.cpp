/*
 * Makes and checks signed tokens: base64url text, Ed25519 keys and signatures through OpenSSL, and
 * JWTs put together from them. Claims become JSON in AccessClaims::Json, SignToken encodes header
 * and claims and signs the joined text, and MakeAccessToken drives both and can build in one
 * chosen defect. A SigningKey holds plain strings, and the OpenSSL key is rebuilt from the seed
 * for each signature, so keys can be copied freely. Unusable input gives nullopt or false, while a
 * failure to sign or to get random bytes ends the process.
 */
#include "sim/token.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace slot::sim {
namespace {

// A character's position is its 6-bit value, and decodeChar has to mirror this order. The last two
// are - and _, which need no escaping in a URL.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives -1 for anything outside the alphabet, including '=', so Base64UrlDecode refuses padded
// text.
int decodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Lets unique_ptr release the OpenSSL object on each return path.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Null when OpenSSL rejects the seed; both callers test for it.
Pkey privateKey(std::string_view seed) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                           reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
}

// The key material cannot be made or used: the process has no working crypto library, which no
// test can recover from.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "qeva-sim: %s\n", what);
  std::abort();
}

// Fills up to a multiple of four: 6 characters get two '=', 8 get none.
std::string padded(std::string s) {
  while (s.size() % 4 != 0) s.push_back('=');
  return s;
}

}  // namespace

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  // An upper bound that counts full groups: 4 bytes reserve 8 characters but write 6, since no
  // padding is added.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // The step through unsigned char keeps bytes of 0x80 and above from being sign-extended into the
  // neighbouring bits.
  auto at = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  std::size_t rest = bytes.size() - i;
  // One byte fills two characters, the second with four zero bits at its end: "M" (0x4D) splits
  // into 19 and 16, giving "TQ".
  if (rest == 1) {
    unsigned v = at(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    // Two bytes fill three characters with two zero bits at the end: "Ma" gives "TWE".
    unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

// Accepts only the form Base64UrlEncode writes. "TQ" decodes to "M", but "TR" is refused because
// its last four bits are 0001, so no two texts decode to the same bytes.
std::optional<std::string> Base64UrlDecode(std::string_view text) {
  // A single left-over character carries 6 bits, too few for a byte, so no encoder output has this
  // length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = decodeChar(c);
    if (v < 0) return std::nullopt;
    // Older bits run off the top of the unsigned value, which is harmless because their bytes are
    // already written and only the low `bits` bits still count.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero, or the text is not the canonical form of any byte string.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  // Zero bytes skip the call and give an empty string. A failed call must not return, as the
  // buffer would still be all zeros.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    fatal("random source unavailable");
  }
  return out;
}

SigningKey SigningKey::Generate(std::string kid) {
  auto key = FromSeed(std::move(kid), RandomBytes(32));
  // The seed has the right length, so only OpenSSL itself can fail here.
  if (!key) fatal("Ed25519 key generation failed");
  return *key;
}

// The same seed gives the same public key each time, so a key can be restored from its seed. Any
// length other than 32 bytes gives nullopt.
std::optional<SigningKey> SigningKey::FromSeed(std::string kid, std::string_view seed) {
  if (seed.size() != 32) return std::nullopt;
  Pkey pk = privateKey(seed);
  if (!pk) return std::nullopt;
  std::string pub(32, '\0');
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(pk.get(), reinterpret_cast<unsigned char*>(pub.data()), &len) != 1 || len != 32) {
    return std::nullopt;
  }
  SigningKey k;
  k.kid_ = std::move(kid);
  k.seed_ = std::string(seed);
  k.public_ = std::move(pub);
  return k;
}

std::string SigningKey::Sign(std::string_view message) const {
  Pkey pk = privateKey(seed_);
  MdCtx ctx(EVP_MD_CTX_new());
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  // The digest argument is null because Ed25519 does its own hashing, and the message must be
  // passed whole in one call.
  if (!pk || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pk.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != 64) {
    fatal("Ed25519 signing failed");
  }
  return sig;
}

bool VerifyEd25519(std::string_view public_key, std::string_view message, std::string_view signature) {
  // Wrong sizes are an ordinary failed check, settled before OpenSSL is called.
  if (public_key.size() != 32 || signature.size() != 64) return false;
  Pkey pk(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                      reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!pk || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pk.get()) != 1) return false;
  // Compared with 1 because OpenSSL may return a negative number on error, which would count as
  // true if used directly.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::string AccessClaims::Json() const {
  boost::json::object o;
  o["auth_epoch"] = auth_epoch;
  o["iss"] = iss;
  o["sub"] = sub;
  o["aud"] = aud;
  o["terminal_id"] = terminal_id;
  o["jti"] = jti;
  o["iat"] = iat;
  o["exp"] = exp;
  // With no versions the member is left out, not written as an empty object.
  if (!authz_versions.empty()) {
    boost::json::object v;
    for (const auto& [table, version] : authz_versions) v[table] = version;
    o["authz_versions"] = std::move(v);
  }
  return boost::json::serialize(o);
}

std::string SignToken(std::string_view header_json, std::string_view claims_json, const SigningKey& key) {
  // The signature covers the encoded text with its dot, not the JSON, so the parts must be sent
  // exactly as they were signed.
  std::string input = Base64UrlEncode(header_json) + "." + Base64UrlEncode(claims_json);
  return input + "." + Base64UrlEncode(key.Sign(input));
}

std::string MakeAccessToken(const AccessClaims& claims, const SigningKey& key, TokenDefect defect) {
  // This defect and the unknown kid go into the header before signing, so the signature itself
  // still fits the text.
  std::string alg = defect == TokenDefect::kWrongAlg ? "eddsa" : "EdDSA";
  std::string kid = defect == TokenDefect::kUnknownKid ? key.Kid() + "-unknown" : key.Kid();
  boost::json::object header;
  header["alg"] = alg;
  header["kid"] = kid;
  header["typ"] = "JWT";
  std::string header_json = boost::json::serialize(header);
  std::string claims_json = claims.Json();

  const SigningKey* signer = &key;
  std::optional<SigningKey> stranger;
  if (defect == TokenDefect::kWrongKey) {
    // The other key keeps the same kid, so a verifier finds the real key and fails only at the
    // signature.
    stranger = SigningKey::Generate(key.Kid());
    signer = &*stranger;
  }
  std::string token = SignToken(header_json, claims_json, *signer);

  switch (defect) {
    case TokenDefect::kAlteredPayload: {
      AccessClaims changed = claims;
      changed.sub += "x";
      // The payload between the two dots is swapped after signing, while header and signature
      // stay; the signature then belongs to the old claims.
      auto dot1 = token.find('.');
      auto dot2 = token.find('.', dot1 + 1);
      token = token.substr(0, dot1 + 1) + Base64UrlEncode(changed.Json()) + token.substr(dot2);
      break;
    }
    case TokenDefect::kBadSignature: {
      auto dot2 = token.rfind('.');
      std::string sig = *Base64UrlDecode(token.substr(dot2 + 1));
      // Flips one bit of the decoded bytes and encodes again, so the signature keeps its 64 bytes
      // and proper base64url form and is wrong only in value.
      sig.back() = static_cast<char>(sig.back() ^ 1);
      token = token.substr(0, dot2 + 1) + Base64UrlEncode(sig);
      break;
    }
    case TokenDefect::kPadded: {
      // The padded text is what gets signed, so the signature fits and the '=' characters are the
      // only deviation. A 64-byte signature takes 86 characters and gets two of them.
      std::string input = padded(Base64UrlEncode(header_json)) + "." + padded(Base64UrlEncode(claims_json));
      token = input + "." + padded(Base64UrlEncode(key.Sign(input)));
      break;
    }
    // The remaining defects were applied before or during signing, and a token without a defect
    // needs no change.
    default:
      break;
  }
  return token;
}

}  // namespace slot::sim
