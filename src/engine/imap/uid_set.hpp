#pragma once
// UID sets as servers give them in their answers.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidewell {

// The UIDs of a UID set such as "4,7:9" in order; nullopt when malformed or
// when it holds more than `limit` UIDs.
std::optional<std::vector<std::string>> expand_uid_set(std::string_view set, std::size_t limit);

}  // namespace tidewell
