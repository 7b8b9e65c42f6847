// The Redis index's operations as server-side scripts: each tracker step is
// one script run, so that one round trip serves a whole batch of datagrams
// (the scripts of a batch go out pipelined) and a step of one tracker never
// interleaves with a step of another tracker sharing the index.
//
// Every script takes no KEYS and these ARGV first: the key prefix, now (ms),
// the peer time-out, the file time-out, the bound on peers, the bound on
// file entries. Identities and files are named in lower-case hex; addresses
// as "a.b.c.d:port" in key names and as their 6 record bytes in checks.
#pragma once

#include <string>
#include <vector>

namespace vod::servers {

enum RedisScript {
  // ARGV 7 identity, 8 record, 9 address text, 10... files.
  // Returns {status, old record or nil, 1 when the record was written}:
  // status 0 written, 1 bound elsewhere (not written), 2 refused (full: the
  // peer, or some files, not written).
  kScriptReport,
  // Consecutive peer requests in one run, each as 7 ARGV from 7 on: its
  // time (now for it), identity, record, address text, file, depth, "1" to
  // read the holders. Returns one answer per request, each {status, old
  // record or nil, the record written or nil, n, then n times (identity,
  // report time, record or nil)}: the newest `depth` holders of the file,
  // or n = -1 when not read (not asked for, or status not 0). A requester
  // without a live record is not written and gets {0, nil, nil, -1}.
  kScriptRequests,
  // ARGV 7 file, 8 identity or "", 9 address text, 10 address bytes.
  // Returns 1 when removed.
  kScriptRemoveFile,
  // ARGV 7 identity, 8 address bytes. Returns 1 when removed.
  kScriptLeave,
  // ARGV 7 and 9 address texts, 8 and 10 their bytes. Returns 1 when live
  // peers were last seen at both.
  kScriptBothLive,
  // Drops expired peers from the count and files nobody reported within
  // the file time-out (a bounded number per run), and repairs a slice of
  // the entry counts. Returns how many files went.
  kScriptSweep,
  kScriptCount
};

// The scripts' texts, in the order of RedisScript.
std::vector<std::string> RedisIndexScripts();

} // namespace vod::servers
