/*
 * Wraps OpenSSL's raw X25519 keys to make key pairs, derive public keys and compute shared
 * secrets. Each call builds an EVP_PKEY from the 32 raw bytes and holds it in a unique_ptr whose
 * deleter frees it, so every exit path releases it. A key or context that cannot be built goes to
 * ossl::Fatal. A derive that fails, returns a short length or gives all zeros comes back as
 * kWeakPublicKey instead.
 */
#include "crypto/x25519.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "crypto/ossl.h"
#include "crypto/random.h"

namespace fwk::crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey PrivateKeyObject(const PrivateKey& k) {
  Pkey p(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, k.data(), k.size()));
  if (!p) ossl::Fatal("x25519 private key");
  return p;
}

}  // namespace

// The private key is 32 random bytes. Only this local copy is wiped with OPENSSL_cleanse; the
// returned pair still holds the key.
KeyPair GenerateKeyPair() {
  PrivateKey k;
  RandomBytes(k);
  KeyPair kp = KeyPairOf(k);
  OPENSSL_cleanse(k.data(), k.size());
  return kp;
}

PublicKey PublicKeyOf(const PrivateKey& private_key) {
  Pkey p = PrivateKeyObject(private_key);
  PublicKey pub;
  // n starts at the buffer's capacity of 32, and the library writes back the length it produced.
  size_t n = pub.size();
  ossl::Check(EVP_PKEY_get_raw_public_key(p.get(), pub.data(), &n), "x25519 public key");
  return pub;
}

KeyPair KeyPairOf(const PrivateKey& private_key) {
  return KeyPair{private_key, PublicKeyOf(private_key)};
}

Result<SharedSecret> X25519(const PrivateKey& private_key, const PublicKey& peer) {
  Pkey mine = PrivateKeyObject(private_key);
  Pkey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!theirs) ossl::Fatal("x25519 public key");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, mine.get(), nullptr));
  if (!ctx) ossl::Fatal("x25519 context");
  ossl::Check(EVP_PKEY_derive_init(ctx.get()), "x25519 derive");
  ossl::Check(EVP_PKEY_derive_set_peer_ex(ctx.get(), theirs.get(), 0), "x25519 peer");
  SharedSecret out{};
  size_t n = out.size();
  // OpenSSL itself refuses an all-zero result; the check below keeps that
  // promise whatever the library version does.
  if (EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1 || n != out.size()) {
    return fwk::Fail(kWeakPublicKey);
  }
  // The OR of all 32 bytes is zero only when every byte is zero. The loop reads every byte and
  // never stops early.
  uint8_t acc = 0;
  for (uint8_t b : out) acc |= b;
  if (acc == 0) return fwk::Fail(kWeakPublicKey);
  return out;
}

}  // namespace fwk::crypto
