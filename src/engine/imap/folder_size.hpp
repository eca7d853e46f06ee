#pragma once
#include <cstdint>

namespace tidewell {

// Size of one folder: total bytes, message count, biggest message; all 0
// when the folder could not be measured.
struct FolderSize {
  int64_t bytes = 0;
  int64_t messages = 0;
  int64_t biggest = 0;
};

}  // namespace tidewell
