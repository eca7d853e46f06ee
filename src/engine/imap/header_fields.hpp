#pragma once
#include <map>
#include <string>
#include <vector>

namespace tidewell {

// Header fields of one message: upper-cased field name -> values in header order.
using HeaderFieldMap = std::map<std::string, std::vector<std::string>>;

}  // namespace tidewell
