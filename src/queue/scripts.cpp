/*
 * Keeps the Lua texts that Redis runs and sends them by digest, with the full text as fallback.
 * Each accessor builds its script once, on first call, and hands out a reference to that same
 * object. Running one needs a callable from the caller, which therefore decides the connection and
 * its retries. The scripts meet in Redis keys: a heartbeat leaves an expiring alive key and a
 * registry entry, and the rescue walks that registry, so a worker has to beat before its running
 * list can be found.
 */
#include "queue/scripts.h"

#include <openssl/sha.h>

#include <cstdio>

namespace bexlo::queue {
namespace {

std::string sha1_hex(const std::string& text) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string hex;
  char pair[3];
  for (unsigned char byte : digest) {
    // The padding keeps leading zeros: byte 10 becomes "0a". Without it the digest could fall
    // short of 40 digits and match no script on the server.
    std::snprintf(pair, sizeof pair, "%02x", byte);
    hex += pair;
  }
  return hex;
}

// Shared by the scripts that put tasks back. A message's id is read with
// cjson; its attempt is rewritten in place (our messages end with it), so
// the rest of the text, arguments included, stays byte for byte as sent.
constexpr const char* kRequeue = R"lua(
local function finished(id)
  local record = redis.call('GET', 'bexlo:task:' .. id)
  if not record then return false end
  local ok, decoded = pcall(cjson.decode, record)
  if not ok or type(decoded) ~= 'table' then return false end
  local s = decoded.status
  return s == 'SUCCESS' or s == 'FAILURE' or s == 'REVOKED'
end
-- Newest first from the left of the running list, each pushed on the right
-- of the queue: the oldest ends rightmost and is taken first.
local function requeue(list, queue, count_death)
  local moved = 0
  while true do
    local raw = redis.call('LPOP', list)
    if not raw then break end
    local ok, message = pcall(cjson.decode, raw)
    local id = ok and type(message) == 'table' and type(message.id) == 'string' and message.id or nil
    if id and finished(id) then
      -- ended before its worker could release it: never run or announced again
    else
      if id and count_death then
        local key = 'bexlo:deaths:' .. id
        local deaths = redis.call('INCR', key)
        local before = tonumber(string.match(raw, '"attempt":(%d+)}$')) or 0
        if deaths <= before then
          deaths = before + 1
          redis.call('SET', key, deaths)
        end
        redis.call('EXPIRE', key, 86400)
        local rewritten, n = string.gsub(raw, '"attempt":%d+}$', '"attempt":' .. deaths .. '}')
        if n == 1 then raw = rewritten end
      end
      redis.call('RPUSH', queue, raw)
      moved = moved + 1
    end
  end
  return moved
end
)lua";

}  // namespace

// Hashes the member, since the parameter has been moved from by then. This relies on source_ being
// declared before sha1_.
LuaScript::LuaScript(std::string source) : source_(std::move(source)), sha1_(sha1_hex(source_)) {}

Reply LuaScript::run(const Send& send, const std::vector<std::string>& keys,
                     const std::vector<std::string>& args) const {
  // The key count tells Redis where KEYS end and ARGV begin; with no keys it is "0" and everything
  // after it is ARGV.
  std::vector<std::string> argv{"EVALSHA", sha1_, std::to_string(keys.size())};
  argv.insert(argv.end(), keys.begin(), keys.end());
  argv.insert(argv.end(), args.begin(), args.end());
  try {
    return send(argv);
  } catch (const RedisError& e) {
    // NOSCRIPT means nothing ran, so sending again is harmless. Any other error may come from a
    // script that had already changed keys, and goes to the caller.
    if (std::string_view(e.what()).substr(0, 8) != "NOSCRIPT") throw;
  }
  argv[0] = "EVAL";
  argv[1] = source_;
  return send(argv);
}

namespace scripts {

// A dead worker is let go in stages: the first pass empties its list, marks it dead and starts the
// grace key; later passes empty the list again, and the entry is removed once that key has
// expired. The reply is flat: {3, 1, 0, 0} for two queues means three tasks put back and work on
// the first, nothing on the second.
const LuaScript& rescue() {
  // Deaths never count backwards: if the counter has expired and the message says attempt 2, INCR
  // gives 1, so it is raised to 3.
  static const LuaScript script(std::string(kRequeue) + R"lua(
local grace = ARGV[1]
local out = {}
for i = 2, #ARGV do
  local q = ARGV[i]
  local queue = 'bexlo:queue:' .. q
  -- the single running list of an earlier version: its worker is gone
  local put_back = requeue('bexlo:running:' .. q, queue, true)
  local busy = false
  local workers = 'bexlo:workers:' .. q
  local members = redis.call('HGETALL', workers)
  for j = 1, #members, 2 do
    local id, state = members[j], members[j + 1]
    local list = 'bexlo:running:' .. q .. ':' .. id
    if redis.call('EXISTS', 'bexlo:alive:' .. q .. ':' .. id) == 1 then
      if redis.call('LLEN', list) > 0 then busy = true end
    else
      put_back = put_back + requeue(list, queue, true)
      -- A move the server was still blocked on when the worker vanished
      -- can land later: its list stays watched for a while.
      local grace_key = 'bexlo:grace:' .. q .. ':' .. id
      if state ~= 'dead' then
        redis.call('HSET', workers, id, 'dead')
        redis.call('SET', grace_key, '1', 'PX', grace)
      elseif redis.call('EXISTS', grace_key) == 0 then
        redis.call('HDEL', workers, id)
      end
    end
  end
  if redis.call('LLEN', queue) > 0 then busy = true end
  out[#out + 1] = put_back
  out[#out + 1] = busy and 1 or 0
end
return out
)lua");
  return script;
}

// The old state is read before "live" overwrites it, which is how a worker learns that a rescue
// had marked it dead.
const LuaScript& heartbeat() {
  static const LuaScript script(R"lua(
local q, id = ARGV[1], ARGV[2]
redis.call('SET', 'bexlo:alive:' .. q .. ':' .. id, '1', 'PX', ARGV[3])
local workers = 'bexlo:workers:' .. q
local before = redis.call('HGET', workers, id)
redis.call('HSET', workers, id, 'live')
return before or ''
)lua");
  return script;
}

// Run it only while the worker has no task in hand: a task still being run would be queued a
// second time.
const LuaScript& put_back_own() {
  static const LuaScript script(std::string(kRequeue) + "return requeue(KEYS[1], KEYS[2], false)");
  return script;
}

// The comparison with the same text comes first, or a repeated final write would be refused as
// already ended. That early return does not renew the expiry. A record that cannot be decoded is
// overwritten.
const LuaScript& write_record() {
  static const LuaScript script(R"lua(
local current = redis.call('GET', KEYS[1])
-- our own write sent again after its reply was lost
if current == ARGV[1] then return 1 end
if current then
  local ok, record = pcall(cjson.decode, current)
  if ok and type(record) == 'table' then
    local s = record.status
    if s == 'SUCCESS' or s == 'FAILURE' or s == 'REVOKED' then return 0 end
  end
end
redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[2])
if ARGV[3] then redis.call('PUBLISH', ARGV[3], ARGV[1]) end
return 1
)lua");
  return script;
}

}  // namespace scripts
}  // namespace bexlo::queue
