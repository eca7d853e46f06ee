/*
 * Collects the engine's fixed values: the version, the default log directory, the error limit, the
 * IMAP ports, timing defaults, size and time units, and the header of the failed-transfer report.
 * The exit statuses repeat, value for value, the list in contract's exit_status.hpp, but in this
 * namespace. The declared functions map statuses to their log text and error labels to statuses.
 * FAILEDMESSAGES hands out one process-wide string that callers append to.
 */
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tidewell {

inline constexpr const char* VERSION = "1.0";
inline constexpr const char* DEFAULT_LOGDIR = "LOG_tidewell";
inline constexpr int64_t ERRORS_MAX = 50;
// 143 is the standard plain IMAP port.
inline constexpr int IMAP_PORT = 143;
// 993 is the standard IMAP-over-TLS port.
inline constexpr int IMAP_SSL_PORT = 993;
inline constexpr double DEFAULT_TIMEOUT = 120;
inline constexpr double MAX_SLEEP = 2;
// Bytes in one kibibyte.
inline constexpr int64_t KIBI = 1024;
// 24 × 60 × 60 seconds.
inline constexpr int64_t NB_SECONDS_IN_A_DAY = 86400;
// Ends in CRLF, the line ending of IMAP message text.
inline constexpr const char* FAILEDMESSAGES_HEADER = "Failed Message Transfers\r\n";

// Exit statuses.
inline constexpr int EX_OK = 0;
inline constexpr int EXIT_CATCH_ALL = 1;
inline constexpr int EXIT_BY_SIGNAL = 6;
inline constexpr int EXIT_BY_FILE = 7;
inline constexpr int EXIT_PID_FILE_ERROR = 8;
inline constexpr int EXIT_CONNECTION_FAILURE = 10;
inline constexpr int EXIT_TLS_FAILURE = 12;
inline constexpr int EXIT_AUTHENTICATION_FAILURE = 16;
inline constexpr int EXIT_SUBFOLDER1_NO_EXISTS = 21;
// 64, 66, 69 and 70 are the sysexits.h values of the same names.
inline constexpr int EX_USAGE = 64;
inline constexpr int EX_NOINPUT = 66;
inline constexpr int EX_UNAVAILABLE = 69;
inline constexpr int EX_SOFTWARE = 70;
inline constexpr int EXIT_CONNECTION_FAILURE_HOST1 = 101;
inline constexpr int EXIT_CONNECTION_FAILURE_HOST2 = 102;
inline constexpr int EXIT_WITH_ERRORS = 111;
inline constexpr int EXIT_WITH_ERRORS_MAX = 112;
// The statuses from 111 to 121 are consecutive, one for each kind of error.
inline constexpr int EXIT_OVERQUOTA = 113;
inline constexpr int EXIT_ERR_APPEND = 114;
inline constexpr int EXIT_ERR_FETCH = 115;
inline constexpr int EXIT_ERR_CREATE = 116;
inline constexpr int EXIT_ERR_SELECT = 117;
inline constexpr int EXIT_TRANSFER_EXCEEDED = 118;
inline constexpr int EXIT_ERR_APPEND_VIRUS = 119;
inline constexpr int EXIT_ERR_FLAGS = 120;
inline constexpr int EXIT_ERR_SEARCH = 121;
// User 1 and user 2 each have their own authentication-failure status, so a caller can tell which
// side failed.
inline constexpr int EXIT_AUTHENTICATION_FAILURE_USER1 = 161;
inline constexpr int EXIT_AUTHENTICATION_FAILURE_USER2 = 162;
inline constexpr int EXIT_TESTS_FAILED = 254;

// Status -> the text logged with it.
const std::map<int, std::string>& EXIT_TXT();

// Error label -> exit status, in the order of the table.
const std::vector<std::pair<std::string, int>>& EXIT_VALUE_OF_ERR_TYPE();

// The exit status for an error label; EXIT_CATCH_ALL for an unknown label.
int exit_value_of_err_type(const std::string& label);

// Process-wide list of failed appends, starting with FAILEDMESSAGES_HEADER;
// it only grows.
std::string& FAILEDMESSAGES();

}  // namespace tidewell
