#pragma once
// A folder of one side that a pass works in. While it is watched, every
// command on the folder that finds the side's connection lost has it opened
// again first, the folder selected: whatever broke the old connection (an
// answer cut off inside a message's body, a stall, a malformed line) costs
// only the message it was about, never the next one read. It is the one
// place that rule lives, so no read (facts, bodies, sizes, headers) can
// miss it.
#include <string>

#include "engine/imap/mail_store.hpp"
#include "engine/sync/tidewell.hpp"

namespace tidewell {

class LiveFolder {
 public:
  // Watches `folder` of `side` until stop() or the end of this object.
  LiveFolder(Tidewell& tw, MailStore& side, std::string folder);
  ~LiveFolder();
  LiveFolder(const LiveFolder&) = delete;
  LiveFolder& operator=(const LiveFolder&) = delete;

  // The side can carry commands, or was opened again now with the folder
  // selected. False once an attempt failed: no other is made for this
  // folder, and the caller ends its work in it.
  bool live();
  // From here on a lost connection stays lost: what follows must not act
  // on UIDs read on another connection without reading them again.
  void stop();

 private:
  Tidewell& tw_;
  MailStore& side_;
  const std::string folder_;
  bool given_up_ = false;
};

}  // namespace tidewell
