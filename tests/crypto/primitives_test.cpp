// SHA-256, SHA-1, HMAC, HKDF, X25519, ChaCha20-Poly1305 and random bytes against the
// published test vectors of their RFCs and FIPS 180.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/aead.h"
#include "crypto/hash.h"
#include "crypto/hmac.h"
#include "crypto/random.h"
#include "crypto/secret.h"
#include "crypto/x25519.h"
#include "helpers.h"

namespace fwk::crypto {
namespace {

using testing::A;
using testing::H;

// Checks the one-shot Sha256 and the streaming Sha256Hasher against the same answers. The inputs
// run from empty to a million bytes, which spans many blocks.
TEST(Sha256, KnownAnswers) {
  struct Case {
    std::string input;
    const char* want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    // On failure only the input size is streamed, because the last input is a million bytes long.
    EXPECT_EQ(Hex(Sha256(AsBytes(c.input))), c.want) << c.input.size();
    // Fed in uneven pieces, twice over to show Final starts afresh.
    Sha256Hasher hasher;
    for (int round = 0; round < 2; ++round) {
      ByteView rest = AsBytes(c.input);
      // Piece sizes grow as 1, 4, 13, 40, 121 and so on, cut short by what remains. For "abc" the
      // pieces are 1 byte and then min(4, 2) = 2 bytes, so Update meets block boundaries at uneven
      // offsets.
      for (size_t step = 1; !rest.empty(); step = step * 3 + 1) {
        size_t n = std::min(step, rest.size());
        hasher.Update(rest.first(n));
        rest = rest.subspan(n);
      }
      // Round 1 reuses the same hasher. It matches only if Final left the hasher fresh, because
      // leftover state would change the digest.
      EXPECT_EQ(Hex(hasher.Final()), c.want) << c.input.size() << " round " << round;
    }
  }
}

TEST(Sha1, KnownAnswers) {
  EXPECT_EQ(Hex(Sha1(AsBytes(""))), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Hex(Sha1(AsBytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// Each case runs in both argument orders, so a length mismatch must be caught whichever side is
// shorter.
TEST(ConstantTimeEqual, AnswersAsPlainComparisonDoes) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // The views have explicit lengths, so the NUL case compares all three bytes instead of stopping
  // early.
  const Case cases[] = {
      {"", "", true},
      {"token", "token", true},
      {"token", "tokeN", false},
      {"token", "Token", false},
      {"token", "token ", false},  // a prefix is not a match
      {"", "t", false},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},  // no stop at a NUL
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(ConstantTimeEqual(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

// Three RFC 4231 cases. The 131-byte key in the last one is longer than SHA-256's 64-byte block.
TEST(HmacSha256, Rfc4231) {
  EXPECT_EQ(Hex(HmacSha256(Bytes(20, 0x0b), AsBytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(Hex(HmacSha256(AsBytes("Jefe"), AsBytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A key longer than the block is hashed first.
  EXPECT_EQ(Hex(HmacSha256(Bytes(131, 0xaa), AsBytes("Test Using Larger Than Block-Size Key - Hash Key First"))),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// Both ends are included, so Range(0x00, 0x0c) gives the 13 bytes 00 through 0c.
Bytes Range(int from, int to) {
  Bytes b;
  for (int i = from; i <= to; ++i) b.push_back(uint8_t(i));
  return b;
}

// Each RFC 5869 SHA-256 case checks extract and expand separately. It then checks that the single
// Hkdf call gives the same bytes as expand.
TEST(Hkdf, Rfc5869) {
  struct Case {
    Bytes ikm, salt, info;
    size_t length;
    const char* prk;
    const char* okm;
  };
  const Case cases[] = {
      {Bytes(22, 0x0b), Range(0x00, 0x0c), Range(0xf0, 0xf9), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {Range(0x00, 0x4f), Range(0x60, 0xaf), Range(0xb0, 0xff), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
       "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      // Empty salt and info.
      {Bytes(22, 0x0b), {}, {}, 42, "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    Digest prk = HkdfExtract(c.salt, c.ikm);
    EXPECT_EQ(Hex(prk), c.prk);
    auto okm = HkdfExpand(prk, c.info, c.length);
    // HkdfExpand returns a result that can fail, so the error text is printed before anything
    // dereferences it.
    ASSERT_TRUE(okm) << okm.error().Text();
    EXPECT_EQ(Hex(*okm), c.okm);
    auto both = Hkdf(c.salt, c.ikm, c.info, c.length);
    ASSERT_TRUE(both);
    EXPECT_EQ(*both, *okm);
  }
}

// SHA-256 yields 32 bytes per block and expand allows at most 255 blocks. That makes 8160 the
// longest valid length: 8161 must fail, and so must zero.
TEST(Hkdf, OutputLengthLimits) {
  Digest prk = HkdfExtract({}, AsBytes("key"));
  EXPECT_TRUE(HkdfExpand(prk, {}, 255 * 32));
  EXPECT_FALSE(HkdfExpand(prk, {}, 255 * 32 + 1));
  EXPECT_FALSE(HkdfExpand(prk, {}, 0));
  // Empty input keying material is still a valid input.
  EXPECT_TRUE(Hkdf({}, {}, {}, 32));
}

// The first call is RFC 7748's scalar-multiplication vector. Then comes its Diffie-Hellman
// example, where both public keys are derived and the two shared secrets must equal the published
// value.
TEST(X25519, Rfc7748) {
  auto out = X25519(A("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                    A("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
  ASSERT_TRUE(out);
  EXPECT_EQ(Hex(*out), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  PrivateKey alice = A("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  PrivateKey bob = A("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6");
  EXPECT_EQ(Hex(PublicKeyOf(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(Hex(PublicKeyOf(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto ab = X25519(alice, PublicKeyOf(bob));
  auto ba = X25519(bob, PublicKeyOf(alice));
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(Hex(*ab), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(*ab, *ba);
}

// Two fresh key pairs must differ, carry the public key derived from their private key, and agree
// on a shared secret.
TEST(X25519, GeneratedPairsAgree) {
  KeyPair a = GenerateKeyPair(), b = GenerateKeyPair();
  EXPECT_NE(a.private_key, b.private_key);
  EXPECT_EQ(a.public_key, PublicKeyOf(a.private_key));
  auto ab = X25519(a.private_key, b.public_key);
  auto ba = X25519(b.private_key, a.public_key);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
}

TEST(X25519, RefusesLowOrderPoints) {
  // Points of small order, in canonical and non-canonical encodings: every
  // secret with them is zero.
  const char* points[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  KeyPair k = GenerateKeyPair();
  // Each point must be refused with an error of kind kWeakPublicKey rather than produce a result.
  for (const char* p : points) {
    auto s = X25519(k.private_key, A(p));
    ASSERT_FALSE(s) << p;
    EXPECT_TRUE(s.error().Is(kWeakPublicKey)) << p;
  }
}

// The 114-byte plaintext of the RFC 8439 AEAD example.
const char* kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
    "it.";

// Seal's output is the 114 ciphertext bytes followed by the tag. The last line of the expected hex
// is that 16-byte tag.
TEST(Aead, Rfc8439) {
  Aead aead(A("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"));
  AeadNonce nonce = A<12>("070000004041424344454647");
  Bytes ad = H("50515253c0c1c2c3c4c5c6c7");
  Bytes sealed = aead.Seal(nonce, AsBytes(kSunscreen), ad);
  EXPECT_EQ(Hex(sealed),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e0"
            "60b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d2"
            "6586cec64b6116"
            "1ae10b594f09e26a7e902ecbd0600691");
  auto opened = aead.Open(nonce, sealed, ad);
  ASSERT_TRUE(opened);
  EXPECT_EQ(AsText(*opened), kSunscreen);
  // The same key object serves the next message with another nonce.
  AeadNonce other = nonce;
  // Flipping the low bit of the last nonce byte gives a distinct nonce, so the same key must give
  // different output that still opens.
  other[11] ^= 1;
  Bytes again = aead.Seal(other, AsBytes(kSunscreen), ad);
  EXPECT_NE(again, sealed);
  EXPECT_TRUE(aead.Open(other, again, ad));
}

TEST(Aead, OpenRefusesAnyChange) {
  Aead aead(A("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"));
  AeadNonce nonce{};
  ByteView header = AsBytes("header");
  Bytes ad(header.begin(), header.end());
  Bytes sealed = aead.Seal(nonce, AsBytes(kSunscreen), ad);
  // Offsets 0 and 57 fall in the 114 ciphertext bytes. Offsets size-16 and size-1 are the first
  // and last tag bytes. A one-bit flip at any of them must fail with kAuthFailed.
  for (size_t i : {size_t(0), size_t(57), sealed.size() - 16, sealed.size() - 1}) {
    Bytes bad = sealed;
    bad[i] ^= 0x80;
    auto r = aead.Open(nonce, bad, ad);
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_TRUE(r.error().Is(kAuthFailed));
  }
  Bytes bad_ad = ad;
  bad_ad[0] ^= 1;
  EXPECT_FALSE(aead.Open(nonce, sealed, bad_ad));
  AeadNonce bad_nonce = nonce;
  bad_nonce[0] = 1;
  EXPECT_FALSE(aead.Open(bad_nonce, sealed, ad));
  // Fifteen bytes is shorter than a tag, and dropping the last byte cuts the tag short; both must
  // be refused.
  EXPECT_FALSE(aead.Open(nonce, ByteView(sealed).first(15), ad));
  EXPECT_FALSE(aead.Open(nonce, ByteView(sealed).first(sealed.size() - 1), ad));
  // A second object holding a different key must refuse the same sealed bytes.
  Aead other_key(AeadKey{});
  EXPECT_FALSE(other_key.Open(nonce, sealed, ad));
  // A failure leaves the object usable.
  EXPECT_TRUE(aead.Open(nonce, sealed, ad));
}

// Sealing and opening in place must match the copying calls, and an empty plaintext must
// round-trip as the tag alone.
TEST(Aead, InPlaceAndEmpty) {
  Aead aead(AeadKey{1});
  AeadNonce nonce{2};
  Bytes buf = RandomBytes(70000);
  Bytes plain = buf;
  // The buffer needs room for kAeadTagSize more bytes, because SealTo writes ciphertext and tag
  // over the same storage it reads.
  buf.resize(buf.size() + kAeadTagSize);
  aead.SealTo(nonce, ByteView(buf).first(plain.size()), {}, buf);
  EXPECT_EQ(buf, aead.Seal(nonce, plain));
  // OpenTo writes the plaintext back over the front of buf, and the resize below then drops the
  // tag.
  ASSERT_TRUE(aead.OpenTo(nonce, buf, {}, std::span(buf).first(plain.size())));
  buf.resize(plain.size());
  EXPECT_EQ(buf, plain);

  Bytes tag_only = aead.Seal(nonce, {});
  EXPECT_EQ(tag_only.size(), kAeadTagSize);
  // Opening a tag-only message gives an empty value, not an error.
  auto empty = aead.Open(nonce, tag_only);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Only checks the lengths, that two draws differ and that the result is not all zeros; it is no
// statistical test.
TEST(Random, FillsAndDiffers) {
  Bytes a = RandomBytes(64), b = RandomBytes(64);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_NE(a, Bytes(64, 0));
  EXPECT_TRUE(RandomBytes(0).empty());
}

}  // namespace
}  // namespace fwk::crypto
