/*
 * Runs a blocking name lookup on a detached helper thread and waits for it with a time limit, so a
 * stalled resolver costs the caller at most the timeout. The caller and the helper share one
 * PendingLookup through a shared_ptr, and its mutex guards the result and the done and abandoned
 * flags. A caller that gives up marks the lookup abandoned and counts it in g_background_lookups.
 * When the helper finally finishes, it sees that flag and lowers the count, and that count caps
 * how many stalled threads can pile up.
 */
#include "engine/core/channelurl/hostresolver.h"

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>

#include "engine/base/logging.h"

namespace vod {
namespace {

// Shared by the waiting caller and the helper thread; whichever ends last
// frees it.
struct PendingLookup {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;         // guarded by mutex
  bool abandoned = false;    // guarded by mutex: the caller stopped waiting
  bool ok = false;           // guarded by mutex
  std::vector<uint32_t> ips; // guarded by mutex
};

// Late lookups whose helper is still running. The caller that stops waiting raises it and that
// helper lowers it when it ends; both steps happen under the lookup's mutex, so neither can be
// missed.
std::atomic<int> g_background_lookups{0};

} // namespace

bool CHostResolver::SystemLookup(const std::string& host, std::vector<uint32_t>* ips) {
  struct addrinfo hints = {};
  hints.ai_family = AF_INET;
  // One entry per address instead of one per socket type.
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* result = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &result);
  if (rc != 0 || result == nullptr)
    return false;
  for (const struct addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addr == nullptr)
      continue;
    const auto* sin = reinterpret_cast<const struct sockaddr_in*>(ai->ai_addr);
    ips->push_back(ntohl(sin->sin_addr.s_addr));
  }
  freeaddrinfo(result);
  return !ips->empty();
}

bool CHostResolver::LookupWithTimeout(const std::string& host, std::vector<uint32_t>* ips,
                                      const NameLookup& lookup, std::chrono::milliseconds timeout) {
  if (g_background_lookups.load() >= kMaxBackgroundLookups) {
    LOG(LS_WARNING) << "too many stalled lookups, not resolving " << host;
    return false;
  }
  auto pending = std::make_shared<PendingLookup>();
  try {
    // The lambda holds its own copies of host and lookup, because the caller's references may be
    // gone by the time a late lookup finishes.
    std::thread([pending, host, lookup] {
      std::vector<uint32_t> found;
      const bool ok = lookup(host, &found);
      std::lock_guard<std::mutex> lock(pending->mutex);
      pending->ok = ok;
      pending->ips = std::move(found);
      pending->done = true;
      if (pending->abandoned)
        g_background_lookups.fetch_sub(1);
      pending->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    LOG(LS_ERROR) << "no thread for resolving " << host << ": " << e.what();
    return false;
  }
  std::unique_lock<std::mutex> lock(pending->mutex);
  if (!pending->done_cv.wait_for(lock, timeout, [&] { return pending->done; })) {
    pending->abandoned = true;
    g_background_lookups.fetch_add(1);
    LOG(LS_WARNING) << "resolving " << host << " took longer than " << timeout.count() << " ms";
    return false;
  }
  if (!pending->ok)
    return false;
  ips->insert(ips->end(), pending->ips.begin(), pending->ips.end());
  return true;
}

int CHostResolver::BackgroundLookupsForTesting() {
  return g_background_lookups.load();
}

} // namespace vod
