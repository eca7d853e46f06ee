/*
 * Gives MD5 digests and HMAC-MD5 codes from OpenSSL as lowercase hex text.
 */
#include "engine/run/digest.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>
#include <stdexcept>

namespace tidewell {

namespace {

std::string hex(const unsigned char* p, unsigned n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    // High nibble first: the byte 0xa5 becomes "a5", so a 16-byte MD5 digest gives 32 characters.
    out += digits[p[i] >> 4];
    out += digits[p[i] & 0xf];
  }
  return out;
}

}  // namespace

std::string md5_hex(std::string_view data) {
  // The digest is looked up once and its context reused: setting both up
  // for every message cost more than the hashing itself.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  // There is one context per thread, so concurrent callers never share it, and EVP_DigestInit_ex
  // resets it on each call.
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (!md || !ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    // Because md is fetched only once, a fetch that found no MD5 makes every later call throw as
    // well.
    throw std::runtime_error("MD5 digest is not available from OpenSSL");
  }
  return hex(digest, len);
}

std::string hmac_md5_hex(std::string_view key, std::string_view data) {
  static const unsigned char empty[1] = {0};
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  const void* k = key.empty() ? static_cast<const void*>(empty) : key.data();
  // HMAC computes the code in one call, and a null result means it failed.
  if (!HMAC(EVP_md5(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), mac, &len)) {
    throw std::runtime_error("HMAC-MD5 unavailable");
  }
  return hex(mac, len);
}

}  // namespace tidewell
