/*
 * Builds the Lua text of each index operation from a shared prelude and one body per operation.
 * The prelude binds the six common ARGV and defines the helpers: whether a record is live, the
 * identity touch with its peer bound, and settle, which keeps each file's count and the total in
 * step with its set. Counts change only inside settle, which rereads the set's real size, so a
 * ZADD or ZREM that changes nothing never skews them. Each body reads its own arguments from
 * ARGV[7] on.
 */
#include "servers/tracker/redisscripts.h"

namespace vod::servers {
namespace {

// Keys: <P>p:<id> the peer record (binary, peerrecord.h), <P>a:<address> the
// identity last seen there, <P>f:<file> a sorted set of identities scored by
// their last report of the file, <P>peers the identities scored by last
// seen (the peer bound), <P>files the files scored by their last report
// (the sweep), <P>counts a hash of each file's entry count and their
// "total" (the entry bound). The total lives in the same key as the counts
// it sums, so Redis evicting it under maxmemory takes both; a file's set
// evicted alone leaves a count too high, which the sweep repairs a slice at
// a time (cursors <P>repair:h and <P>repair:k).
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
-- Brings the count of `file` (and the total) to what its set holds.
local function settle(file)
  local real = redis.call('ZCARD', P .. 'f:' .. file)
  local told = tonumber(redis.call('HGET', P .. 'counts', file) or '0')
  if real == told then return end
  redis.call('HINCRBY', P .. 'counts', 'total', real - told)
  if real == 0 then
    redis.call('HDEL', P .. 'counts', file)
  else
    redis.call('HSET', P .. 'counts', file, real)
  end
end
local function trim(file)
  if redis.call('ZREMRANGEBYSCORE', P .. 'f:' .. file, '-inf', now - file_ttl) > 0 then
    settle(file)
  end
end
local function entries()
  return tonumber(redis.call('HGET', P .. 'counts', 'total') or '0')
end
)lua";

// The touch runs first, so a peer bound elsewhere or over the peer bound gets no file written.
// Each file is trimmed before the entry bound is checked, so expired entries free room. A full
// table sets status 2, yet files already holding this identity still get the new time, and the
// record stays written, hence the final 1.
constexpr char kReport[] = R"lua(
local st, old = touch(ARGV[7], ARGV[8], ARGV[9], redis.call('GET', P .. 'p:' .. ARGV[7]))
if st ~= 0 then return {st, old, 0} end
for i = 10, #ARGV do
  local fk = P .. 'f:' .. ARGV[i]
  trim(ARGV[i])
  if not redis.call('ZSCORE', fk, ARGV[7]) and entries() >= max_entries then
    st = 2
  else
    if redis.call('ZADD', fk, now, ARGV[7]) == 1 then settle(ARGV[i]) end
    redis.call('ZADD', P .. 'files', now, ARGV[i])
  end
end
return {st, old, 1}
)lua";

// Requests are read in steps of 7 from ARGV[7]: with two requests #ARGV is 20, and i takes 7 and
// then 14. `now` is reset to each request's own time, which live, touch and trim then use.
// WITHSCORES interleaves identities and scores, so n is #ids / 2, and the pair at k takes
// records[(k + 1) / 2]; k = 3 gives the second MGET result. The '(' makes the floor exclusive, as
// trim is.
constexpr char kRequests[] = R"lua(
-- One request: ARGV[i] its time, then identity, record, address text, file,
-- depth, "1" to read the holders.
local function request(i)
  now = tonumber(ARGV[i])
  local id, rec, file = ARGV[i + 1], ARGV[i + 2], ARGV[i + 4]
  -- An unknown requester is not written (a report registers) and gets nobody.
  local known = redis.call('GET', P .. 'p:' .. id)
  if not live(known) then return {0, false, false, -1} end
  local st, old, written = 0, known, false
  if not unchanged(rec, known) then
    st, old = touch(id, rec, ARGV[i + 3], known)
    if st == 0 then written = rec end
  end
  if st ~= 0 or ARGV[i + 6] ~= '1' then return {st, old, written, -1} end
  -- The newest holders with their report times and records (false: gone);
  -- the tracker picks the live ones and keeps them for a moment.
  trim(file)
  local floor = '(' .. string.format('%d', now - file_ttl)
  local ids = redis.call('ZREVRANGEBYSCORE', P .. 'f:' .. file, '+inf', floor, 'WITHSCORES',
      'LIMIT', 0, tonumber(ARGV[i + 5]))
  local out = {st, old, written, #ids / 2}
  if #ids == 0 then return out end
  local keys = {}
  for k = 1, #ids, 2 do keys[#keys + 1] = P .. 'p:' .. ids[k] end
  local records = redis.call('MGET', unpack(keys))
  for k = 1, #ids, 2 do
    out[#out + 1] = ids[k]
    out[#out + 1] = tonumber(ids[k + 1])
    out[#out + 1] = records[(k + 1) / 2]
  end
  return out
end
local answers = {}
for i = 7, #ARGV, 7 do answers[#answers + 1] = request(i) end
return answers
)lua";

// Without a named identity, the one last seen at the address text is used. Nothing is removed
// unless that identity's record is live and holds the address bytes in ARGV[10], and the count is
// settled only when ZREM really removed an entry.
constexpr char kRemoveFile[] = R"lua(
local id = ARGV[8]
if id == '' then
  id = redis.call('GET', P .. 'a:' .. ARGV[9])
  if not id then return 0 end
end
local r = redis.call('GET', P .. 'p:' .. id)
if not live(r) or global(r) ~= ARGV[10] then return 0 end
if redis.call('ZREM', P .. 'f:' .. ARGV[7], id) == 1 then settle(ARGV[7]) end
return 1
)lua";

// Drops the record and the identity's place in the peer bound; its file entries and address key
// are left to expire by time.
constexpr char kLeave[] = R"lua(
local r = redis.call('GET', P .. 'p:' .. ARGV[7])
if not live(r) or global(r) ~= ARGV[8] then return 0 end
redis.call('DEL', P .. 'p:' .. ARGV[7])
redis.call('ZREM', P .. 'peers', ARGV[7])
return 1
)lua";

// `at` follows the address key to the identity last seen there, so an address key still naming a
// peer whose record now holds other address bytes fails the check.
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

// Expired peers leave the bound first, then at most 1000 stale files go with their counts. The
// repair cursors live in Redis, so each run, by any tracker, carries on the scan, and a cursor
// back at 0 starts it over. The prefix's glob characters are escaped so that MATCH finds only this
// prefix's sets. string.sub drops the prefix and 'f:': prefix 't:' and key 't:f:ab' give 'ab'.
constexpr char kSweep[] = R"lua(
redis.call('ZREMRANGEBYSCORE', P .. 'peers', '-inf', now - peer_ttl)
local old = redis.call('ZRANGEBYSCORE', P .. 'files', '-inf', now - file_ttl, 'LIMIT', 0, 1000)
for _, f in ipairs(old) do
  redis.call('DEL', P .. 'f:' .. f)
  settle(f)
  redis.call('ZREM', P .. 'files', f)
end
-- Repair, a slice per run, what eviction under maxmemory left wrong: counts
-- of sets that are gone, and sets nobody counts or sweeps (their counts or
-- the file list were evicted).
local hc = redis.call('HSCAN', P .. 'counts', redis.call('GET', P .. 'repair:h') or '0',
    'COUNT', 200)
redis.call('SET', P .. 'repair:h', hc[1])
for i = 1, #hc[2], 2 do
  if hc[2][i] ~= 'total' then settle(hc[2][i]) end
end
local pattern = string.gsub(P, '[%*%?%[%]\\]', '\\%0') .. 'f:*'
local kc = redis.call('SCAN', redis.call('GET', P .. 'repair:k') or '0', 'MATCH', pattern,
    'COUNT', 1000)
redis.call('SET', P .. 'repair:k', kc[1])
for _, key in ipairs(kc[2]) do
  local f = string.sub(key, #P + 3)
  settle(f)
  if not redis.call('ZSCORE', P .. 'files', f) then
    local newest = redis.call('ZREVRANGE', key, 0, 0, 'WITHSCORES')
    if newest[2] then redis.call('ZADD', P .. 'files', newest[2], f) end
  end
end
return #old
)lua";

} // namespace

// Bodies are listed in RedisScript order, so the enum indexes the result; kScriptCount has no
// script.
std::vector<std::string> RedisIndexScripts() {
  std::vector<std::string> scripts;
  for (const char* body : {kReport, kRequests, kRemoveFile, kLeave, kBothLive, kSweep})
    scripts.push_back(std::string(kPrelude) + body);
  return scripts;
}

} // namespace vod::servers
