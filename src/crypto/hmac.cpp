/*
 * Computes HMAC-SHA256 with OpenSSL's one-shot call and HKDF-SHA256 through the library's KDF
 * object. Extract and expand are the same derivation run in different modes, and Hkdf feeds
 * HkdfExtract's 32-byte key into HkdfExpand.
 */
#include "crypto/hmac.h"

#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <string>

#include "crypto/ossl.h"

namespace fwk::crypto {

Digest HmacSha256(ByteView key, ByteView data) {
  Digest out;
  unsigned int n = 0;
  // A non-null pointer even for an empty key: OpenSSL refuses a null key.
  static const uint8_t kEmpty = 0;
  const uint8_t* k = key.empty() ? &kEmpty : key.data();
  if (HMAC(ossl::Sha256(), k, int(key.size()), data.data(), data.size(), out.data(), &n) == nullptr) {
    ossl::Fatal("hmac-sha256");
  }
  return out;
}

namespace {

Status Derive(int mode, ByteView salt, ByteView key, ByteView info, uint8_t* out, size_t length) {
  // Fetched on the first call and kept for the life of the process.
  static EVP_KDF* kdf = [] {
    EVP_KDF* k = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (k == nullptr) ossl::Fatal("fetch HKDF");
    return k;
  }();
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (ctx == nullptr) ossl::Fatal("hkdf context");
  static const uint8_t kEmpty = 0;
  // An empty input still points at a real byte, with length zero, just as the HMAC key above does.
  auto octets = [](const char* name, ByteView b) {
    return OSSL_PARAM_construct_octet_string(name, const_cast<uint8_t*>(b.empty() ? &kEmpty : b.data()),
                                             b.size());
  };
  // A writable array because the parameter builder takes a non-const pointer.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      octets(OSSL_KDF_PARAM_KEY, key),
      octets(OSSL_KDF_PARAM_SALT, salt),
      octets(OSSL_KDF_PARAM_INFO, info),
      OSSL_PARAM_construct_end(),
  };
  int ok = EVP_KDF_derive(ctx, out, length, params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return fwk::Fail("hkdf-sha256: derivation failed");
  return {};
}

}  // namespace

Digest HkdfExtract(ByteView salt, ByteView ikm) {
  Digest prk;
  // A failed extraction aborts instead of returning, since this signature has no way to report it.
  if (!Derive(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, salt, ikm, {}, prk.data(), prk.size())) {
    ossl::Fatal("hkdf extract");
  }
  return prk;
}

Result<Bytes> HkdfExpand(ByteView prk, ByteView info, size_t length) {
  // SHA-256 gives 32 bytes per block and HKDF allows 255 blocks, so the limit is 8160 bytes; a
  // length of zero is refused too.
  if (length == 0 || length > 255 * 32) {
    return fwk::Fail("hkdf-sha256: output length " + std::to_string(length) + " out of range");
  }
  Bytes out(length);
  if (auto s = Derive(EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, prk, info, out.data(), length); !s) {
    return std::unexpected(s.error());
  }
  return out;
}

Result<Bytes> Hkdf(ByteView salt, ByteView ikm, ByteView info, size_t length) {
  Digest prk = HkdfExtract(salt, ikm);
  return HkdfExpand(prk, info, length);
}

}  // namespace fwk::crypto
