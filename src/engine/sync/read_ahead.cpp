#include "engine/sync/read_ahead.hpp"

#include "engine/imap/message_batches.hpp"

namespace tidewell {

BodyPrefetch::~BodyPrefetch() {
  if (ahead) conn.bodies_collect(*ahead);
}

std::optional<std::string> BodyPrefetch::take(std::size_t idx, const std::string& uid) {
  if (ahead && ahead_plan.front().first <= idx) land();
  auto it = bodies.find(idx);
  if (it == bodies.end()) return std::nullopt;
  std::optional<std::string> body;
  if (it->second.first == uid) body = std::move(it->second.second);
  bodies.erase(it);
  return body;
}

void BodyPrefetch::fill(const Plan& plan) {
  if (ahead) land();
  send(plan);
  land();
}

void BodyPrefetch::send(const Plan& plan) {
  std::vector<std::string> uids;
  for (const auto& p : plan) uids.push_back(p.second);
  ahead = conn.bodies_send(uids);
  ahead_plan = plan;
}

void BodyPrefetch::land() {
  std::map<unsigned long long, std::string> got = conn.bodies_collect(*ahead);
  ahead.reset();
  bodies.clear();
  asked.clear();
  for (const auto& [idx, uid] : ahead_plan) {
    asked.insert(idx);
    auto it = got.find(*uid_number(uid));
    if (it == got.end()) continue;
    bodies.emplace(idx, std::make_pair(uid, std::move(it->second)));
    got.erase(it);
  }
  ahead_plan.clear();
}

}  // namespace tidewell
