#pragma once
// What the folder loop hands to the copy of one folder pair: the answers
// each side gave along with its SELECT.
#include "engine/imap/mail_store.hpp"
#include "engine/sync/tidewell.hpp"

namespace tidewell {

struct Tidewell::FolderStart {
  OpenedFolder h1, h2;  // each with its search, and maybe a small folder's every fact
};

}  // namespace tidewell
