#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "contract/exit_status.hpp"
#include "contract/files.hpp"

namespace tidewell {

inline constexpr const char* VERSION = "1.0";
inline constexpr const char* DEFAULT_LOGDIR = contract::LOG_DIR_NAME;
inline constexpr int64_t ERRORS_MAX = 50;
inline constexpr int IMAP_PORT = 143;
inline constexpr int IMAP_SSL_PORT = 993;
inline constexpr double DEFAULT_TIMEOUT = 120;
inline constexpr double MAX_SLEEP = 2;
// The longest pause or time-out, in seconds (about 31 years): a longer one
// is as good as forever, and now plus it still fits the clocks' nanoseconds.
inline constexpr double LONGEST_WAIT = 1e9;
inline constexpr int64_t KIBI = 1024;
inline constexpr int64_t NB_SECONDS_IN_A_DAY = 86400;
inline constexpr const char* FAILEDMESSAGES_HEADER = "Failed Message Transfers\r\n";

// The exit statuses and their texts are shared with the front-end.
using namespace ::contract;

// Error label -> exit status, in the order of the table.
const std::vector<std::pair<std::string, int>>& EXIT_VALUE_OF_ERR_TYPE();

// The exit status for an error label; EXIT_CATCH_ALL for an unknown label.
int exit_value_of_err_type(const std::string& label);

// Process-wide list of failed appends, starting with FAILEDMESSAGES_HEADER;
// it only grows.
std::string& FAILEDMESSAGES();

}  // namespace tidewell
