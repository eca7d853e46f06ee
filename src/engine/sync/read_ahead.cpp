/*
 * Manages message bodies fetched ahead. send() issues one batch fetch for a plan of index and UID
 * pairs, plus at most one single fetch of a big message. take() reads the batch's answer once the
 * loop reaches the plan's first index, and hands each body out once if its UID matches. land()
 * stores the batch's bodies by index and clears the plan. drop_before() discards bodies the loop
 * has passed. Answers still pending at destruction are collected, so none stays on the connection.
 */
#include "engine/sync/read_ahead.hpp"

#include "engine/imap/message_batches.hpp"

namespace tidewell {

BodyPrefetch::~BodyPrefetch() {
  if (ahead) conn.bodies_collect(*ahead);
  if (big) conn.bodies_collect(*big);
}

void BodyPrefetch::drop_before(std::size_t idx) {
  bodies.erase(bodies.begin(), bodies.lower_bound(idx));
  if (!big || big_idx >= idx) return;
  conn.bodies_collect(*big);
  big.reset();
}

std::optional<std::string> BodyPrefetch::take(std::size_t idx, const std::string& uid) {
  if (ahead && ahead_plan.front().first <= idx) land();
  if (big && big_idx == idx) {
    BodiesByUid got = conn.bodies_collect(*big);
    big.reset();
    auto one = got.find(big_uid);
    // On a UID mismatch the big fetch is still used up and its body is discarded.
    if (big_uid != uid || one == got.end()) return std::nullopt;
    return std::move(one->second);
  }
  auto it = bodies.find(idx);
  if (it == bodies.end()) return std::nullopt;
  std::optional<std::string> body;
  if (it->second.first == uid) body = std::move(it->second.second);
  bodies.erase(it);
  return body;
}

void BodyPrefetch::fill(const Plan& plan, const Big& next) {
  if (ahead) land();
  send(plan, next);
  if (ahead) land();
}

void BodyPrefetch::send(const Plan& plan, const Big& next) {
  if (plan.size() > 1) {
    std::vector<std::string> uids;
    for (const auto& p : plan) uids.push_back(p.second);
    ahead = conn.bodies_send(uids);
    ahead_plan = plan;
  }
  send_big(next);
}

void BodyPrefetch::send_big(const Big& next) {
  if (big || !next || !uid_number(next->second)) return;
  big = conn.bodies_send({next->second});
  big_idx = next->first;
  big_uid = next->second;
}

void BodyPrefetch::land() {
  BodiesByUid got = conn.bodies_collect(*ahead);
  ahead.reset();
  bodies.clear();
  asked.clear();
  for (const auto& [idx, uid] : ahead_plan) {
    asked.insert(idx);
    auto it = got.find(uid);
    if (it == got.end()) continue;
    bodies.emplace(idx, std::make_pair(uid, std::move(it->second)));
    got.erase(it);
  }
  ahead_plan.clear();
}

}  // namespace tidewell
