#include "engine/run/digest.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace tidewell {

namespace {

std::string hex(const unsigned char* p, unsigned n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 0xf];
  }
  return out;
}

}  // namespace

std::string md5_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 digest is not available from OpenSSL");
  }
  return hex(digest, len);
}

std::string hmac_md5_hex(std::string_view key, std::string_view data) {
  static const unsigned char empty[1] = {0};
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  const void* k = key.empty() ? static_cast<const void*>(empty) : key.data();
  if (!HMAC(EVP_md5(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), mac, &len)) {
    throw std::runtime_error("HMAC-MD5 unavailable");
  }
  return hex(mac, len);
}

}  // namespace tidewell
