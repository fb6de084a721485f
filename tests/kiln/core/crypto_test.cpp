/*
 * Checks hashing, constant-time comparison, AES-GCM sealing and Ed25519 verification. Fixed
 * answers pin the output formats, and round trips show that what is sealed can be opened again.
 * Altered input, wrong keys and wrong lengths must be refused. Sealing draws its nonce from a
 * Random, which the tests replace to fix the nonce or to make it fail. The signatures come
 * straight from OpenSSL, so the verifier is checked against an independent signer.
 */
#include "kiln/core/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include "kiln/core/base64.h"
#include "kiln/core/hex.h"

namespace kiln {
namespace {

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The raw digest holds the same 32 bytes as the hex form, in the same order: it begins with ba
  // and ends with ad.
  const Sha256Digest d = Sha256("abc");
  EXPECT_EQ(d[0], 0xba);
  EXPECT_EQ(d[31], 0xad);
}

// Texts of different length compare as unequal, also when one is a prefix of the other. Only the
// results are checked here, not the time taken.
TEST(ConstantTimeEqual, Table) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("token-abc", "token-abc"));
  EXPECT_FALSE(ConstantTimeEqual("token-abc", "token-abd"));
  EXPECT_FALSE(ConstantTimeEqual("token-abc", "token-ab"));
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
}

// A source that always gives the same bytes, to pin the nonce.
class FixedRandom : public Random {
 public:
  explicit FixedRandom(uint8_t b) : b_(b) {}
  Error Fill(std::span<uint8_t> out) override {
    for (auto& x : out) x = b_;
    return {};
  }

 private:
  uint8_t b_;
};

// Leaves the span unwritten and reports an error, which AesGcmSeal must pass on instead of sealing
// with an unfilled nonce.
class FailingRandom : public Random {
 public:
  Error Fill(std::span<uint8_t>) override { return Error::New("no entropy", ErrorKind::kIO); }
};

TEST(AesGcm, KnownAnswer) {
  // NIST GCM test case 14 (AES-256, zero key, zero IV, one zero block).
  const std::string key(32, '\0');
  FixedRandom zeros(0);
  auto sealed = AesGcmSeal(key, std::string(16, '\0'), {}, zeros);
  ASSERT_TRUE(sealed.ok());
  // The sealed text is nonce, ciphertext, tag: 12, 16 and 16 bytes, one line of hex digits each.
  EXPECT_EQ(HexEncode(*sealed),
            "000000000000000000000000"
            "cea7403d4d606b6e074ec5d3baf39d18"
            "d0d1c8a799996bf0265b98b5d48ab919");
}

TEST(AesGcm, RoundTripAndLayout) {
  const std::string key(32, 'k');
  for (std::string_view plain : {std::string_view(""), std::string_view("upstream-bearer-token"),
                                 std::string_view("{\"kind\":\"code\"}")}) {
    auto sealed = AesGcmSeal(key, plain);
    ASSERT_TRUE(sealed.ok()) << sealed.error().Text();
    // GCM does not pad, so the ciphertext is as long as the plaintext: the 21 bytes of
    // "upstream-bearer-token" seal to 12 + 21 + 16 = 49.
    EXPECT_EQ(sealed->size(), kAesGcmNonceSize + plain.size() + kAesGcmTagSize);
    auto opened = AesGcmOpen(key, *sealed);
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    EXPECT_EQ(*opened, plain);
    // Stored as standard Base64 without padding, the sealed text survives its own round trip.
    auto decoded = Base64RawStdDecode(Base64RawStdEncode(*sealed));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*AesGcmOpen(key, *decoded), plain);
  }
  // A fresh nonce for every seal.
  auto a = AesGcmSeal(key, "same");
  auto b = AesGcmSeal(key, "same");
  ASSERT_TRUE(a.ok() && b.ok());
  // Two seals under one key must not share a nonce, since GCM loses both secrecy and authenticity
  // when one repeats.
  EXPECT_NE(a->substr(0, kAesGcmNonceSize), b->substr(0, kAesGcmNonceSize));

  // The additional data is authenticated but not encrypted, and the opener has to supply the same
  // value. Leaving it out fails just as a wrong value does.
  auto withAad = AesGcmSeal(key, "x", "aad");
  ASSERT_TRUE(withAad.ok());
  EXPECT_TRUE(AesGcmOpen(key, *withAad, "aad").ok());
  EXPECT_TRUE(AesGcmOpen(key, *withAad, "other").error().Is(ErrMessageAuthentication()));
  EXPECT_TRUE(AesGcmOpen(key, *withAad).error().Is(ErrMessageAuthentication()));
}

TEST(AesGcm, RefusesTampering) {
  const std::string key(32, 'k');
  auto sealed = AesGcmSeal(key, "upstream-bearer-token");
  ASSERT_TRUE(sealed.ok());
  // Flip one bit in the nonce, the ciphertext and the tag in turn.
  for (size_t pos : {size_t{0}, kAesGcmNonceSize + 3, sealed->size() - 1}) {
    SCOPED_TRACE(pos);
    // Each round starts from a new copy, so exactly one bit differs from the good text.
    std::string bad = *sealed;
    bad[pos] = static_cast<char>(bad[pos] ^ 0x01);
    auto opened = AesGcmOpen(key, bad);
    ASSERT_FALSE(opened.ok());
    EXPECT_TRUE(opened.error().Is(ErrMessageAuthentication()));
  }
  EXPECT_FALSE(AesGcmOpen(std::string(32, 'j'), *sealed).ok());             // other key
  EXPECT_FALSE(AesGcmOpen(key, sealed->substr(0, sealed->size() - 1)).ok());  // cut tag
  // Nonce and tag alone take 12 + 16 = 28 bytes, the size of a sealed empty text, so 27 is the
  // longest input that can be refused by length alone.
  EXPECT_FALSE(AesGcmOpen(key, sealed->substr(0, 27)).ok());                  // shorter than nonce+tag
  EXPECT_FALSE(AesGcmOpen(key, "").ok());
}

TEST(AesGcm, RefusesBadKeysAndRandomFailure) {
  EXPECT_FALSE(AesGcmSeal(std::string(31, 'k'), "x").ok());
  EXPECT_FALSE(AesGcmSeal(std::string(33, 'k'), "x").ok());
  // 16 bytes would be a valid AES-128 key, but only 32-byte keys are accepted. The 40-byte text is
  // above the 28-byte minimum, so its length is not what gets it refused.
  EXPECT_FALSE(AesGcmOpen(std::string(16, 'k'), std::string(40, 'x')).ok());
  FailingRandom failing;
  auto sealed = AesGcmSeal(std::string(32, 'k'), "x", {}, failing);
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(sealed.error().Text(), "no entropy");
}

// A fresh Ed25519 key pair from OpenSSL: the raw 32-byte public key and a signing function.
struct KeyPair {
  // Owns the OpenSSL key and frees it with EVP_PKEY_free. This makes KeyPair movable but not
  // copyable.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::string publicKey;

  std::string Sign(std::string_view msg) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 hashes internally, so no digest is named, and OpenSSL signs the message in a single
    // EVP_DigestSign call instead of in pieces.
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()), 1);
    std::string sig(64, '\0');
    // Goes in as the buffer size and comes back as the number of bytes written.
    size_t n = sig.size();
    EXPECT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()),
              1);
    sig.resize(n);
    return sig;
  }
};

KeyPair generate() {
  KeyPair kp;
  kp.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  EXPECT_NE(kp.key, nullptr);
  kp.publicKey.resize(32);
  size_t n = 32;
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(kp.key.get(),
                                        reinterpret_cast<unsigned char*>(kp.publicKey.data()), &n),
            1);
  return kp;
}

TEST(Ed25519, VerifiesTokenShapedSignatures) {
  const KeyPair kp = generate();
  const KeyPair other = generate();
  // Signed bytes are the first two segments of a token as they appear in it.
  const std::string signingInput =
      Base64RawURLEncode(R"({"alg":"EdDSA","kid":"k1"})") + "." +
      Base64RawURLEncode(R"({"sub":"u1","exp":1797539304})");
  const std::string sig = kp.Sign(signingInput);
  ASSERT_EQ(sig.size(), 64u);

  // The signature travels as URL-safe Base64 without padding.
  auto decoded = Base64RawURLDecode(Base64RawURLEncode(sig));
  ASSERT_TRUE(decoded.ok());
  EXPECT_TRUE(Ed25519Verify(kp.publicKey, signingInput, *decoded));
  const auto parsed = Ed25519PublicKey::Parse(kp.publicKey);
  ASSERT_NE(parsed, nullptr);
  EXPECT_TRUE(parsed->Verify(signingInput, *decoded));
  EXPECT_TRUE(parsed->Verify(signingInput, *decoded)) << "a parsed key checks any number of signatures";

  std::string flipped = sig;
  flipped[10] = static_cast<char>(flipped[10] ^ 0x40);
  std::string changedMsg = signingInput;
  // Swaps the last character for a different one whatever it was: an 'A' becomes 'B' and anything
  // else becomes 'A'.
  changedMsg.back() = changedMsg.back() == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string_view key, msg, sig;
  };
  // The entries are views into the strings above, which must stay alive and unchanged while the
  // loop runs.
  const Case refused[] = {
      {"other key", other.publicKey, signingInput, sig},
      {"changed message", kp.publicKey, changedMsg, sig},
      {"changed signature", kp.publicKey, signingInput, flipped},
      {"short signature", kp.publicKey, signingInput, std::string_view(sig).substr(0, 63)},
      {"short key", std::string_view(kp.publicKey).substr(0, 31), signingInput, sig},
      {"empty", "", "", ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Ed25519Verify(c.key, c.msg, c.sig));
    // A parsed key gives the same verdict, or there is no key to parse.
    const auto key = Ed25519PublicKey::Parse(c.key);
    // Parse may return null only for a key that is not 32 bytes long, as in the last two cases. In
    // the other four the key parses, and Verify has to refuse.
    EXPECT_TRUE(key == nullptr ? c.key.size() != 32 : !key->Verify(c.msg, c.sig));
  }
}

}  // namespace
}  // namespace kiln
