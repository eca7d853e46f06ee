#pragma once
// What the folder loop hands to the copy of one folder pair: the answers
// each side gave along with its SELECT.
#include <optional>

#include "engine/imap/imap_client.hpp"
#include "engine/sync/tidewell.hpp"

namespace tidewell {

struct Tidewell::FolderStart {
  Reply search1, search2;               // the UID SEARCH answers
  std::optional<Reply> facts1, facts2;  // the facts of a small folder's every message
};

}  // namespace tidewell
