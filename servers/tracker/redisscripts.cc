#include "servers/tracker/redisscripts.h"

namespace vod::servers {
namespace {

// Keys: <P>p:<id> the peer record (binary, peerrecord.h), <P>a:<address> the
// identity last seen there, <P>f:<file> a sorted set of identities scored by
// their last report of the file, <P>peers the identities scored by last
// seen (the peer bound), <P>files the files scored by their last report
// (the sweep), <P>entries the number of (file, identity) entries.
constexpr char kPrelude[] = R"lua(
local P = ARGV[1]
local now = tonumber(ARGV[2])
local peer_ttl = tonumber(ARGV[3])
local file_ttl = tonumber(ARGV[4])
local max_peers = tonumber(ARGV[5])
local max_entries = tonumber(ARGV[6])
local RECORD_BYTES = 53 -- kPeerRecordBytes
local function live(r)
  return r and #r == RECORD_BYTES and struct.unpack('>i8', r, 17) > now - peer_ttl
end
local function global(r) return string.sub(r, 31, 36) end
-- A record the same as the stored one but for its time, stored less than a
-- twentieth of the peer time-out ago, is left as it is: a peer asking often
-- costs no writes, and is gone at most that much earlier.
local function unchanged(rec, old)
  return live(old) and string.sub(rec, 1, 16) == string.sub(old, 1, 16) and
      string.sub(rec, 25) == string.sub(old, 25) and
      struct.unpack('>i8', old, 17) > now - peer_ttl / 20
end
local function touch(id, rec, addr, old)
  local was = live(old)
  if was and global(old) ~= global(rec) then return 1, old end
  if not redis.call('ZSCORE', P .. 'peers', id) and
      redis.call('ZCARD', P .. 'peers') >= max_peers then
    return 2, false
  end
  redis.call('SET', P .. 'p:' .. id, rec, 'PX', peer_ttl)
  redis.call('SET', P .. 'a:' .. addr, id, 'PX', peer_ttl)
  redis.call('ZADD', P .. 'peers', now, id)
  if was then return 0, old end
  return 0, false
end
local function trim(fk)
  local n = redis.call('ZREMRANGEBYSCORE', fk, '-inf', now - file_ttl)
  if n > 0 then redis.call('DECRBY', P .. 'entries', n) end
end
)lua";

constexpr char kReport[] = R"lua(
local st, old = touch(ARGV[7], ARGV[8], ARGV[9], redis.call('GET', P .. 'p:' .. ARGV[7]))
if st ~= 0 then return {st, old} end
local entries = tonumber(redis.call('GET', P .. 'entries') or '0')
for i = 10, #ARGV do
  local fk = P .. 'f:' .. ARGV[i]
  trim(fk)
  if not redis.call('ZSCORE', fk, ARGV[7]) and entries >= max_entries then
    st = 2
  else
    if redis.call('ZADD', fk, now, ARGV[7]) == 1 then
      entries = entries + 1
      redis.call('INCR', P .. 'entries')
    end
    redis.call('ZADD', P .. 'files', now, ARGV[i])
  end
end
return {st, old}
)lua";

constexpr char kRequest[] = R"lua(
-- An unknown requester is not written (a report registers) and gets nobody.
local known = redis.call('GET', P .. 'p:' .. ARGV[7])
if not live(known) then return {0, false} end
local st, old = 0, known
if not unchanged(ARGV[8], known) then
  st, old = touch(ARGV[7], ARGV[8], ARGV[9], known)
end
local out = {st, old}
if st ~= 0 then return out end
local fk = P .. 'f:' .. ARGV[10]
local max = tonumber(ARGV[11])
trim(fk)
-- The newest max + 1 first (the requester may be among them); only when some
-- have gone meanwhile, up to max more.
local floor = '(' .. string.format('%d', now - file_ttl)
local n = 0
local from = 0
for _, count in ipairs({max + 1, max}) do
  local ids = redis.call('ZREVRANGEBYSCORE', fk, '+inf', floor, 'LIMIT', from, count)
  local keys = {}
  for _, id in ipairs(ids) do
    if id ~= ARGV[7] then keys[#keys + 1] = P .. 'p:' .. id end
  end
  if #keys > 0 then
    for _, r in ipairs(redis.call('MGET', unpack(keys))) do
      if n >= max then break end
      if live(r) then
        out[#out + 1] = r
        n = n + 1
      end
    end
  end
  if n >= max or #ids < count then break end
  from = from + count
end
return out
)lua";

constexpr char kRemoveFile[] = R"lua(
local id = ARGV[8]
if id == '' then
  id = redis.call('GET', P .. 'a:' .. ARGV[9])
  if not id then return 0 end
end
local r = redis.call('GET', P .. 'p:' .. id)
if not live(r) or global(r) ~= ARGV[10] then return 0 end
if redis.call('ZREM', P .. 'f:' .. ARGV[7], id) == 1 then
  redis.call('DECR', P .. 'entries')
end
return 1
)lua";

constexpr char kLeave[] = R"lua(
local r = redis.call('GET', P .. 'p:' .. ARGV[7])
if not live(r) or global(r) ~= ARGV[8] then return 0 end
redis.call('DEL', P .. 'p:' .. ARGV[7])
redis.call('ZREM', P .. 'peers', ARGV[7])
return 1
)lua";

constexpr char kBothLive[] = R"lua(
local function at(text, bytes)
  local id = redis.call('GET', P .. 'a:' .. text)
  if not id then return false end
  local r = redis.call('GET', P .. 'p:' .. id)
  return live(r) and global(r) == bytes
end
if at(ARGV[7], ARGV[8]) and at(ARGV[9], ARGV[10]) then return 1 end
return 0
)lua";

constexpr char kSweep[] = R"lua(
redis.call('ZREMRANGEBYSCORE', P .. 'peers', '-inf', now - peer_ttl)
local old = redis.call('ZRANGEBYSCORE', P .. 'files', '-inf', now - file_ttl, 'LIMIT', 0, 1000)
for _, f in ipairs(old) do
  local fk = P .. 'f:' .. f
  local n = redis.call('ZCARD', fk)
  if n > 0 then redis.call('DECRBY', P .. 'entries', n) end
  redis.call('DEL', fk)
  redis.call('ZREM', P .. 'files', f)
end
return #old
)lua";

} // namespace

std::vector<std::string> RedisIndexScripts() {
  std::vector<std::string> scripts;
  for (const char* body : {kReport, kRequest, kRemoveFile, kLeave, kBothLive, kSweep})
    scripts.push_back(std::string(kPrelude) + body);
  return scripts;
}

} // namespace vod::servers
