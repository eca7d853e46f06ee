#pragma once
// The engine's exit statuses: the engine ends with them, the front-end and
// schedulers act on them (161/162 start a token refresh).
#include <map>
#include <string>

namespace contract {

inline constexpr int EX_OK = 0;
inline constexpr int EXIT_CATCH_ALL = 1;
inline constexpr int EXIT_BY_SIGNAL = 6;
inline constexpr int EXIT_BY_FILE = 7;
inline constexpr int EXIT_PID_FILE_ERROR = 8;
inline constexpr int EXIT_CONNECTION_FAILURE = 10;
inline constexpr int EXIT_TLS_FAILURE = 12;
inline constexpr int EXIT_AUTHENTICATION_FAILURE = 16;
inline constexpr int EXIT_SUBFOLDER1_NO_EXISTS = 21;
inline constexpr int EX_USAGE = 64;
inline constexpr int EX_NOINPUT = 66;
inline constexpr int EX_UNAVAILABLE = 69;
inline constexpr int EX_SOFTWARE = 70;
inline constexpr int EXIT_CONNECTION_FAILURE_HOST1 = 101;
inline constexpr int EXIT_CONNECTION_FAILURE_HOST2 = 102;
inline constexpr int EXIT_WITH_ERRORS = 111;
inline constexpr int EXIT_WITH_ERRORS_MAX = 112;
inline constexpr int EXIT_OVERQUOTA = 113;
inline constexpr int EXIT_ERR_APPEND = 114;
inline constexpr int EXIT_ERR_FETCH = 115;
inline constexpr int EXIT_ERR_CREATE = 116;
inline constexpr int EXIT_ERR_SELECT = 117;
inline constexpr int EXIT_TRANSFER_EXCEEDED = 118;
inline constexpr int EXIT_ERR_APPEND_VIRUS = 119;
inline constexpr int EXIT_ERR_FLAGS = 120;
inline constexpr int EXIT_ERR_SEARCH = 121;
inline constexpr int EXIT_AUTHENTICATION_FAILURE_USER1 = 161;
inline constexpr int EXIT_AUTHENTICATION_FAILURE_USER2 = 162;
inline constexpr int EXIT_TESTS_FAILED = 254;

// Status -> the text the engine logs with it.
const std::map<int, std::string>& EXIT_TXT();

}  // namespace contract
