/*
 * Maps the error labels of a run to process exit statuses and holds the process-wide text of
 * failed transfers.
 */
#include "engine/run/constants.hpp"

namespace tidewell {

const std::vector<std::pair<std::string, int>>& EXIT_VALUE_OF_ERR_TYPE() {
  // Built on first use and kept for the whole process. Several labels share a status, such as
  // ERR_APPEND_SIZE and ERR_APPEND.
  static const std::vector<std::pair<std::string, int>> table = {
      {"ERR_APPEND_SIZE", EXIT_ERR_APPEND},
      {"ERR_OVERQUOTA", EXIT_OVERQUOTA},
      {"ERR_APPEND", EXIT_ERR_APPEND},
      {"ERR_APPEND_VIRUS", EXIT_ERR_APPEND_VIRUS},
      {"ERR_CREATE", EXIT_ERR_CREATE},
      {"ERR_SELECT", EXIT_ERR_SELECT},
      {"ERR_Host1_FETCH", EXIT_ERR_FETCH},
      {"ERR_FLAGS", EXIT_ERR_FLAGS},
      {"ERR_SEARCH", EXIT_ERR_SEARCH},
      {"ERR_UNCLASSIFIED", EXIT_WITH_ERRORS},
      {"ERR_NOTHING_REPORTED", EXIT_WITH_ERRORS},
      {"ERR_TRANSFER_EXCEEDED", EXIT_TRANSFER_EXCEEDED},
      {"ERR_CONNECTION_FAILURE_HOST1", EXIT_CONNECTION_FAILURE_HOST1},
      {"ERR_CONNECTION_FAILURE_HOST2", EXIT_CONNECTION_FAILURE_HOST2},
      {"ERR_AUTHENTICATION_FAILURE_USER1", EXIT_AUTHENTICATION_FAILURE_USER1},
      {"ERR_AUTHENTICATION_FAILURE_USER2", EXIT_AUTHENTICATION_FAILURE_USER2},
      {"ERR_EXIT_TLS_FAILURE", EXIT_TLS_FAILURE},
  };
  return table;
}

int exit_value_of_err_type(const std::string& label) {
  // A linear scan in table order where the first equal name wins, so "ERR_CREATE" gives
  // EXIT_ERR_CREATE and "ERR_create" falls through to EXIT_CATCH_ALL.
  for (const auto& [name, status] : EXIT_VALUE_OF_ERR_TYPE())
    if (name == label) return status;
  return EXIT_CATCH_ALL;
}

std::string& FAILEDMESSAGES() {
  static std::string text = FAILEDMESSAGES_HEADER;
  return text;
}

}  // namespace tidewell
