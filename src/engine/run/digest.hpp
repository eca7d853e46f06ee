#pragma once
// MD5 digests as the engine writes them: lower-case hex.
#include <string>
#include <string_view>

namespace tidewell {

// Lower-case hex MD5 of `data`. Throws std::runtime_error when OpenSSL
// offers no MD5.
std::string md5_hex(std::string_view data);

// Lower-case hex HMAC-MD5 of `data` under `key`. Throws std::runtime_error
// when OpenSSL offers no HMAC-MD5.
std::string hmac_md5_hex(std::string_view key, std::string_view data);

}  // namespace tidewell
