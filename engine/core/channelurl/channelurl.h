// The channel URL: the "|"- or "&"-separated record a player's request carries
// to name a media file on its origin and the P2P server responsible for it:
//
//   <channel id>|<path>|<origin host>|<origin port>|<p2p host>|<p2p port>[|C]
//
// Parse cuts the fields, resolves the two hosts (unless in schedule mode) with
// the DNS answer cache as fallback, and GetUrl rebuilds the file's absolute
// URL, from which the file identity is computed.
//
// A CChannelURL is used by one thread at a time: the session that parsed it,
// or whoever holds it from CChannelURLTable (see there).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/channelurl/hostresolver.h"

namespace vod {

class CVodApp;

class CChannelURL {
public:
  CChannelURL() = default;
  virtual ~CChannelURL() = default;
  CChannelURL(const CChannelURL&) = default;
  CChannelURL& operator=(const CChannelURL&) = default;

  // Cuts `text` (already URL-decoded) into the fields and, unless the record
  // is in schedule mode, resolves the origin and P2P hosts. False when a
  // field is missing, the path or origin host is empty, or a port is not
  // within 0..65535; fields cut before the failure keep their new values.
  // Blocks at most two bounded lookups (CHostResolver). With `lookup` false
  // only dotted addresses are taken; names are left for the caller to look
  // up without blocking (SetOriginIps). `answers` (null: none) keeps the DNS
  // answer cache Resolve uses.
  bool Parse(std::string_view text, bool lookup = true, CVodApp* answers = nullptr);
  // The origin's addresses, from a lookup the caller ran.
  void SetOriginIps(std::vector<uint32_t> ips) { origin_ips_ = std::move(ips); }

  // scheme "://" origin host, ":" port text unless it is the scheme's default
  // (http 80, rtsp 554; exact lower-case scheme), then the path with a "/" in
  // front unless it already starts with "/" or "\".
  std::string GetUrl(std::string_view scheme) const;
  // Origin host and the port part as in GetUrl.
  std::string GetHostPort(std::string_view scheme) const;
  // The first P2P IP as dotted text, or the P2P host text when none resolved.
  std::string GetP2PHost() const;

  const std::string& raw() const { return raw_; }
  int32_t channel_id() const { return channel_id_; }
  const std::string& path() const { return path_; }
  const std::string& origin_host() const { return origin_host_; }
  const std::string& origin_port_text() const { return origin_port_text_; }
  uint16_t origin_port() const { return origin_port_; }
  const std::string& p2p_host() const { return p2p_host_; }
  uint16_t p2p_port() const { return p2p_port_; }
  bool schedule_mode() const { return schedule_mode_; }
  bool parsed() const { return parsed_; }
  // Host byte order, in the resolver's order.
  const std::vector<uint32_t>& origin_ips() const { return origin_ips_; }
  const std::vector<uint32_t>& p2p_ips() const { return p2p_ips_; }

  // Fills `ips` for `host`: untouched for an empty host; the address itself
  // for dotted IPv4 text; else the resolver's answer (logged, then kept in the
  // DNS answer cache `answers`), or the cached answer when the lookup fails.
  // Null `answers`: no cache is read or written.
  static void Resolve(const std::string& host, std::vector<uint32_t>* ips, CVodApp* answers);
  // What Resolve does with a lookup's answer `found` (empty: failed): logs
  // and keeps it in the DNS answer cache, or fills `ips` from that cache.
  static void TakeAnswer(const std::string& host, const std::vector<uint32_t>& found,
                         std::vector<uint32_t>* ips, CVodApp* answers);
  // Fills `ips` with the address of dotted IPv4 text; false for a name.
  static bool TakeDotted(const std::string& host, std::vector<uint32_t>* ips);

  // Replaces the name lookup behind Resolve (tests and fuzzing keep off the
  // network); an empty function restores the bounded system lookup. Not
  // thread-safe against running parses.
  static void SetNameLookupForTesting(NameLookup lookup);
  // The blocking lookup Resolve uses (the testing one when set); for callers
  // that run it off their thread.
  static NameLookup BlockingLookup();

private:
  std::string raw_;
  int32_t channel_id_ = 0;
  std::string path_;
  std::string origin_host_;
  std::string origin_port_text_;
  uint16_t origin_port_ = 0;
  std::string p2p_host_;
  uint16_t p2p_port_ = 0;
  bool schedule_mode_ = false;
  bool parsed_ = false;
  std::vector<uint32_t> origin_ips_;
  std::vector<uint32_t> p2p_ips_;
};

} // namespace vod
