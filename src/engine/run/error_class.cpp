#include "engine/run/error_class.hpp"

#include <map>
#include <stdexcept>
#include <utility>

#include "util/regex.hpp"
#include "engine/run/text.hpp"

namespace tidewell {

namespace {

struct Check {
  util::Regex pattern;
  const char* label;
};

// Ordered: the first row that matches wins, so the narrower append and
// quota texts stand before the general "could not append".
const std::vector<Check>& checks() {
  static const std::vector<Check> table = [] {
    const std::pair<const char*, const char*> rows[] = {
        {"Host1 failure: Error login on", "ERR_AUTHENTICATION_FAILURE_USER1"},
        {"Host2 failure: Error login on", "ERR_AUTHENTICATION_FAILURE_USER2"},
        {"Host. failure: Can not go to tls encryption on host.", "ERR_EXIT_TLS_FAILURE"},
        {"could not be fetched", "ERR_Host1_FETCH"},
        {"could not append .*BAD maximum message size exceeded", "ERR_APPEND_SIZE"},
        {"could not append.*Maximum size of appendable message has been exceeded", "ERR_APPEND_SIZE"},
        {"OVERQUOTA", "ERR_OVERQUOTA"},
        {"Quota limit will be exceeded", "ERR_OVERQUOTA"},
        {"full: it is time to find a bigger place", "ERR_OVERQUOTA"},
        // Servers that refuse over quota without the response code say so in words.
        {"could not append.*(?i:over.?quota|quota.*exceed|exceed.*quota)", "ERR_OVERQUOTA"},
        {"could not append.*virus", "ERR_APPEND_VIRUS"},
        {"could not append", "ERR_APPEND"},
        {"could not add flags", "ERR_FLAGS"},
        {"BAD .* SEARCH: Unknown argument", "ERR_SEARCH"},
        {"could not be searched", "ERR_SEARCH"},
        {"Could not create folder", "ERR_CREATE"},
        {"Could not select:", "ERR_SELECT"},
        {"Maximum bytes transferred reached", "ERR_TRANSFER_EXCEEDED"},
        {"can not open imap connection on host1", "ERR_CONNECTION_FAILURE_HOST1"},
        {"can not open imap connection on host2", "ERR_CONNECTION_FAILURE_HOST2"},
    };
    std::vector<Check> out;
    for (const auto& [pattern, label] : rows) {
      std::string why;
      std::optional<util::Regex> re = util::Regex::compile(pattern, 0, &why);
      if (!re) throw std::logic_error("error classification pattern: " + why);
      out.push_back({std::move(*re), label});
    }
    return out;
  }();
  return table;
}

}  // namespace

std::string error_type(const std::optional<std::string>& error) {
  if (!error || error->empty()) return "ERR_NOTHING_REPORTED";
  // Server reasons may hold bytes that are not UTF-8; as U+FFFD they still
  // count as characters for "." and ".*".
  const std::string text = util::utf8_replace_invalid(*error);
  for (const Check& check : checks())
    if (check.pattern.found(text)) return check.label;
  return "ERR_UNCLASSIFIED";
}

std::string most_common_error(const std::vector<std::string>& errors) {
  if (errors.empty()) return "ERR_NOTHING_REPORTED";
  std::map<std::string, long> counts;  // byte order settles ties
  for (const std::string& e : errors) ++counts[error_type(e)];
  const std::pair<const std::string, long>* best = nullptr;
  for (const auto& entry : counts)
    if (!best || entry.second > best->second) best = &entry;
  return best->first;
}

}  // namespace tidewell
