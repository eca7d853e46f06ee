/*
 * Registers live() as the side's reopen_when_lost hook until stop() or destruction clears it.
 * After one failed reopen, live() answers false without trying again.
 */
#include "engine/sync/live_folder.hpp"

#include <utility>

namespace tidewell {

LiveFolder::LiveFolder(Tidewell& tw, MailStore& side, std::string folder)
    : tw_(tw), side_(side), folder_(std::move(folder)) {
  side_.reopen_when_lost = [this] { return live(); };
}

LiveFolder::~LiveFolder() { stop(); }

bool LiveFolder::live() {
  if (side_.usable()) return true;
  if (given_up_) return false;
  given_up_ = !tw_._reopen_folder(side_, folder_);
  return !given_up_;
}

void LiveFolder::stop() { side_.reopen_when_lost = nullptr; }

}  // namespace tidewell
