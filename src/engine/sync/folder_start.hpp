#pragma once
// What the folder loop hands to the copy of one folder pair: the answers
// each side gave along with its SELECT, and a way to start the next folder.
#include <functional>

#include "engine/imap/mail_store.hpp"
#include "engine/sync/tidewell.hpp"

namespace tidewell {

struct Tidewell::FolderStart {
  OpenedFolder h1, h2;  // each with its search, and maybe a small folder's every fact
  // Sends the next folder's opening on host 1, and with `host2` on host 2
  // too (unset: none to send). The copy calls it at most once, when what is
  // left of it acts on no folder's selection.
  std::function<void(bool host2)> open_next = nullptr;
  // Host 2's folder is new: the copy asks host 1 for the first bodies, then
  // calls this to make and open it (filling h2); false when that failed and
  // the folder is not copied.
  std::function<bool(FolderStart& start)> make_host2 = nullptr;
};

}  // namespace tidewell
