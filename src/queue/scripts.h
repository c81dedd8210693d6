#pragma once
// The Lua scripts the queue runs on Redis: each is one atomic step, so two
// processes doing the same repair at once never both do it.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "queue/redis.h"

namespace bexlo::queue {

// A script sent by its SHA-1 (EVALSHA) and, when the server does not know it
// (a restarted or failed-over Redis starts with an empty script cache), in
// full (EVAL), which also loads it again.
class LuaScript {
 public:
  explicit LuaScript(std::string source);
  using Send = std::function<Reply(const std::vector<std::string>&)>;
  Reply run(const Send& send, const std::vector<std::string>& keys, const std::vector<std::string>& args) const;
  const std::string& sha1() const { return sha1_; }

 private:
  std::string source_;
  std::string sha1_;
};

namespace scripts {

// ARGV: grace ms, then queue names. For each queue: moves back to the queue
// what dead workers (heartbeat gone) and an earlier version's single running
// list hold, counting a death against each such task; tasks whose record in
// this Redis has already ended are dropped instead. Returns per queue
// {tasks put back, 1 when the queue has work waiting or running}.
const LuaScript& rescue();
// ARGV: queue, worker id, heartbeat ms. Renews the heartbeat and registers
// the worker; returns the state the worker had ("" when it was unknown).
const LuaScript& heartbeat();
// KEYS: a running list, its queue. Moves the list's tasks back, no death counted.
const LuaScript& put_back_own();
// KEYS: a record. ARGV: the record's text, seconds to keep it and, when
// given, the channel the write is published on. Writes it unless the task
// has already ended; returns 1 when written (also when the record is already
// this very text: the same write, sent again, which is not published twice).
const LuaScript& write_record();

}  // namespace scripts
}  // namespace bexlo::queue
