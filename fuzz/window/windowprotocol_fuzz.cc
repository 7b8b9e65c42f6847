// Feeds arbitrary datagrams to the window protocol's decoders, as a window
// (requests from any local process) and a client (replies) receive them.
// Whatever a decoder accepts must stay within the limits and come back the
// same after encoding and decoding again.
//
// Input: byte 0 picks the decoder; the rest is the datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/window/windowprotocol.h"
#include "fuzz/fuzzcheck.h"

namespace {

using namespace vod;

using vod::fuzz::Check;

bool SameRequest(const WindowRequest& a, const WindowRequest& b) {
  return a.kind == b.kind && a.target == b.target && a.message == b.message &&
         a.wparam == b.wparam && a.lparam == b.lparam && a.copy_tag == b.copy_tag &&
         a.copy_data == b.copy_data;
}

void Request(std::span<const uint8_t> datagram) {
  const auto request = DecodeWindowRequest(datagram);
  if (!request)
    return;
  Check(request->copy_data.size() <= kMaxCopyDataBytes);
  const auto bytes = EncodeWindowRequest(*request);
  Check(bytes.has_value() && bytes->size() <= kMaxRequestBytes);
  const auto again = DecodeWindowRequest(*bytes);
  Check(again.has_value() && SameRequest(*request, *again));
}

void Result(std::span<const uint8_t> datagram) {
  const auto reply = DecodeResultReply(datagram);
  if (!reply)
    return;
  const auto again = DecodeResultReply(EncodeResultReply(reply->first, reply->second));
  Check(again.has_value() && *again == *reply);
}

void Children(std::span<const uint8_t> datagram) {
  const auto kids = DecodeChildrenReply(datagram);
  if (!kids)
    return;
  Check(kids->size() <= kMaxChildWindows);
  for (const ChildWindowText& k : *kids)
    Check(k.text.size() <= kMaxWindowTextBytes);
  const auto bytes = EncodeChildrenReply(*kids);
  Check(bytes.has_value());
  const auto again = DecodeChildrenReply(*bytes);
  Check(again.has_value() && again->size() == kids->size());
  for (size_t i = 0; i < kids->size(); ++i)
    Check((*again)[i].id == (*kids)[i].id && (*again)[i].text == (*kids)[i].text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  const std::span<const uint8_t> datagram(data + 1, size - 1);
  switch (data[0] % 3) {
  case 0:
    Request(datagram);
    break;
  case 1:
    Result(datagram);
    break;
  default:
    Children(datagram);
    break;
  }
  return 0;
}
