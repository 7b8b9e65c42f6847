// Protocol numbers and message types of the message packets. Types not
// listed here are not produced by the system; handlers ignore them.
#pragma once

#include <cstdint>

namespace vod {

inline constexpr uint16_t kProtoSchedule = 5;
inline constexpr uint16_t kProtoNat = 9;
inline constexpr uint16_t kProtoHost = 16;
inline constexpr uint16_t kProtoTracker = 21;
inline constexpr uint16_t kProtoPeer = 22;
inline constexpr uint16_t kProtoTcp = 27;

// Protocol 5, schedule server.
inline constexpr uint8_t SCHED_REQUEST = 71;
inline constexpr uint8_t SCHED_RESPONSE = 72; // 'H'

// Protocol 21, tracker.
inline constexpr uint8_t TRK_FILE_LIST = 1;
inline constexpr uint8_t TRK_FILE_ADD = 2;
inline constexpr uint8_t TRK_FILE_REMOVE = 3;
inline constexpr uint8_t TRK_PEER_REQUEST = 4;
inline constexpr uint8_t TRK_PEER_LIST = 5;
inline constexpr uint8_t TRK_LEAVE = 7;
inline constexpr uint8_t TRK_ADDRESS = 58;
inline constexpr uint8_t TRK_STATUS = 62;

// Protocol 9, NAT traversal.
inline constexpr uint8_t NAT_NOTIFY = 1;
inline constexpr uint8_t NAT_PUNCH = 2;
inline constexpr uint8_t NAT_REPLY = 4;
inline constexpr uint8_t NAT_CONNECT_REQUEST = 6;
inline constexpr uint8_t NAT_CONNECT = 7;

// Protocol 22, partner link.
inline constexpr uint8_t PEER_CHUNK_REQUEST = 19;
inline constexpr uint8_t PEER_CHUNK_DATA = 20;
inline constexpr uint8_t PEER_CHUNK_CANCEL = 21;
inline constexpr uint8_t PEER_JOIN = 22;
inline constexpr uint8_t PEER_JOIN_ACCEPT = 23;
inline constexpr uint8_t PEER_JOIN_REJECT = 24;
inline constexpr uint8_t PEER_BUFFER_MAP = 25;
inline constexpr uint8_t PEER_LEAVE = 26;
inline constexpr uint8_t PEER_HAVE_CHUNK = 30;
inline constexpr uint8_t PEER_KEEPALIVE = 31;
inline constexpr uint8_t PEER_DATA_LINK = 54;
inline constexpr uint8_t PEER_DATA_LINK_OK = 55;
inline constexpr uint8_t PEER_GOSSIP = 81; // 'Q'
inline constexpr uint8_t PEER_DELETE_CHUNK = 209;

// Protocol 27, TCP greeting.
inline constexpr uint8_t TCP_HELLO = 212;

// Protocol 16, towards the host program's window.
inline constexpr uint8_t OCX_START = 178;
inline constexpr uint8_t OCX_EXIT = 179;

// The fixed byte of the tracker reports and TRK_FILE_ADD.
inline constexpr uint8_t kTrackerReportMark = 84;
// Files per TRK_FILE_LIST message.
inline constexpr uint32_t kTrkFileListMaxFiles = 10;

// True for the partner-link types that travel on a partner's data
// connection rather than its command connection.
inline constexpr bool IsDataConnectionType(uint8_t type) {
  return type == PEER_CHUNK_DATA || type == PEER_DATA_LINK || type == PEER_DATA_LINK_OK;
}

} // namespace vod
