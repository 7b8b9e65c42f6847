// The part common to HTTP requests and responses: version and headers.
//
// Invariants: headers live in a multimap ordered by ASCII case-insensitive name,
// so they are written in that order and not in insertion order; values of one
// name keep their insertion order. A name from the header table is stored in
// its table spelling. No stored name or value contains CR or LF, so a header
// block written from a record is always well formed.
//
// A record belongs to one thread at a time (the loop that owns its connection).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/http/httptables.h"

namespace vod {

// How a header value is stored.
enum class HeaderMode {
  kReplace, // remove every value of that name, then add
  kAdd,     // always add a further value
  kAuto,    // received lines: append ",value" to a collapsible name, else add
};

class CHttpMessage {
public:
  using HeaderMap = std::multimap<std::string, std::string, CaseInsensitiveLess>;

  CHttpMessage() = default;
  virtual ~CHttpMessage() = default;
  CHttpMessage(const CHttpMessage&) = default;
  CHttpMessage& operator=(const CHttpMessage&) = default;

  // Version table index (kHttp10 / kHttp11); 1.1 by default.
  int version() const { return version_; }
  void set_version(int index) { version_ = index; }

  // Stores `value` under `name` as `mode` says. Refuses (returns false, stores
  // nothing) a name or value holding CR or LF, or an empty name: such text
  // would let whoever supplied it write extra header lines.
  bool SetHeader(std::string_view name, std::string_view value,
                 HeaderMode mode = HeaderMode::kReplace);
  // Removes every value of `name`.
  void RemoveHeader(std::string_view name);
  bool HasHeader(std::string_view name) const;
  // The first value of `name`, or empty text when there is none.
  std::string GetHeader(std::string_view name) const;
  // Every value of `name` in insertion order.
  std::vector<std::string> GetHeaderValues(std::string_view name) const;
  const HeaderMap& headers() const { return headers_; }
  void ClearHeaders() { headers_.clear(); }

  // Appends the header block: one "name: value\r\n" line per value in map
  // order, then the empty line "\r\n".
  void WriteHeaders(std::string* out) const;
  // Leader, header lines and the empty line: the bytes sent on the wire.
  std::string ToWireText() const;
  // The same, but with the leader of the log form (differs for responses).
  std::string ToLogText() const;

  // Appends the first line, with its "\r\n".
  virtual void WriteLeader(std::string* out) const = 0;
  // Parses a first line (without its line end) into the record; false on a
  // protocol error, after which the record's leader fields are unspecified.
  virtual bool ParseLeader(std::string_view line) = 0;

protected:
  // The leader as log lines show it; the wire leader unless a kind differs.
  virtual void WriteLogLeader(std::string* out) const { WriteLeader(out); }

  // True when `text` can be written inside one header or leader line.
  static bool IsLineSafe(std::string_view text);

private:
  int version_ = kHttp11;
  HeaderMap headers_;
};

} // namespace vod
