/*
 * Writes and reads WebSocket frames for the push link. AppendFrameBytes builds the wire bytes of
 * one final frame and masks the payload when given a non-zero key. TWebSocketFrameReader keeps
 * received bytes in FBuf, with FPos as the read offset. Next parses one header at a time and
 * returns NeedMore until a frame is whole. It then unmasks the frame, passes control frames
 * through at once, and joins non-final data frames in FMessage until the final one. After any
 * error FFailed makes every later call fail; TruncationError judges what is left once the stream
 * ended.
 */
#include "pns/ws_frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace kestrune {
namespace {

// Indexed by the opcode's numeric value, so the order must match the enum's.
constexpr std::array<std::string_view, 16> kOpCodeNames = {
    "focContinuation",    "focText",      "focBinary",    "focReserved3",
    "focReserved4",       "focReserved5", "focReserved6", "focReserved7",
    "focConnectionClose", "focPing",      "focPong",      "focReservedB",
    "focReservedC",       "focReservedD", "focReservedE", "focReservedF"};

// Opcodes 8 to 15 (close, ping, pong and the reserved ones) are control frames.
bool IsControl(TWebSocketFrameOpCode op) { return static_cast<uint8_t>(op) >= 8; }

// RFC 6455: a control frame carries at most 125 bytes and is never fragmented.
constexpr uint64_t kMaxControlPayload = 125;

}  // namespace

std::string_view OpCodeName(TWebSocketFrameOpCode opcode) {
  // Masking with 15 keeps the index inside the 16 names for any byte value.
  return kOpCodeNames[static_cast<uint8_t>(opcode) & 15];
}

void AppendFrameBytes(std::string& out, TWebSocketFrameOpCode opcode, std::string_view payload,
                      uint32_t mask) {
  // The mask bit in the length byte tells the reader that four key bytes follow the length.
  uint8_t maskBit = mask ? 0x80 : 0;
  // The final bit is always set: this writer never fragments.
  out.push_back(static_cast<char>(0x80 | static_cast<uint8_t>(opcode)));
  uint64_t len = payload.size();
  // For example, 100 bytes give one length byte 100; 300 bytes give 126, then 0x01 0x2C; 70000
  // bytes give 127, then eight bytes big-endian.
  if (len <= 125) {
    out.push_back(static_cast<char>(maskBit | len));
  } else if (len <= 65535) {
    out.push_back(static_cast<char>(maskBit | 126));
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(len));
  } else {
    out.push_back(static_cast<char>(maskBit | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(len >> (8 * i)));
  }
  if (!mask) {
    out.append(payload);
    return;
  }
  // The key goes out most significant byte first, and payload byte i is combined with key byte i
  // mod 4 in that order.
  uint8_t key[4] = {static_cast<uint8_t>(mask >> 24), static_cast<uint8_t>(mask >> 16),
                    static_cast<uint8_t>(mask >> 8), static_cast<uint8_t>(mask)};
  out.append(reinterpret_cast<const char*>(key), 4);
  // The payload is masked in place after it is appended, with no second copy.
  size_t start = out.size();
  out.append(payload);
  for (size_t i = 0; i < payload.size(); ++i) out[start + i] ^= static_cast<char>(key[i & 3]);
}

TWebSocketFrameReader::TStatus TWebSocketFrameReader::Next(TWebSocketFrame& frame,
                                                           std::string& error) {
  // Loops so that non-final fragments are taken in and the next frame read without returning to
  // the caller.
  for (;;) {
    if (FFailed) {
      error = FOwner + ".GetFrame: reader failed before";
      return TStatus::Error;
    }
    auto p = reinterpret_cast<const uint8_t*>(FBuf.data()) + FPos;
    size_t avail = FBuf.size() - FPos;
    // Two bytes are the shortest header; with fewer, nothing can be decided yet.
    if (avail < 2) return TStatus::NeedMore;
    auto op = static_cast<TWebSocketFrameOpCode>(p[0] & 15);
    bool final = p[0] & 0x80;
    bool masked = p[1] & 0x80;
    uint64_t len = p[1] & 0x7F;
    size_t head = 2;
    if (len == 126) {
      if (avail < 4) return TStatus::NeedMore;
      // For example, bytes 0x01 0x2C give 300.
      len = (p[2] << 8) | p[3];
      head = 4;
    } else if (len == 127) {
      if (avail < 10) return TStatus::NeedMore;
      uint32_t hi = (p[2] << 24) | (p[3] << 16) | (p[4] << 8) | p[5];
      uint32_t lo = (static_cast<uint32_t>(p[6]) << 24) | (p[7] << 16) | (p[8] << 8) | p[9];
      // A length that needs more than 32 bits becomes 2147483647. That exceeds kMaxFramePayload,
      // so the check below refuses the frame instead of waiting for its bytes.
      len = hi ? 2147483647u : lo;
      head = 10;
    }
    // Checked before the payload has arrived, so an oversized or fragmented control frame fails
    // without being buffered.
    if (IsControl(op) && (len > kMaxControlPayload || !final)) {
      FFailed = true;
      error = fmt::format(
          "{}.GetFrame: {} of {} bytes{}: a control frame holds at most {} and is "
          "never fragmented",
          FOwner, OpCodeName(op), len, final ? "" : ", not final", kMaxControlPayload);
      return TStatus::Error;
    }
    // For data frames the fragments already joined count too, so a message split into many frames
    // cannot exceed 16 MB in total.
    if (len > kMaxFramePayload || (!IsControl(op) && FMessage.size() + len > kMaxFramePayload)) {
      FFailed = true;
      error = fmt::format("{}.GetFrame: length = {} should be < {} MB", FOwner, len,
                          kMaxFramePayload >> 20);
      return TStatus::Error;
    }
    // The mask key sits right after the length bytes; head then grows to the offset where the
    // payload begins.
    size_t maskAt = head;
    if (masked) head += 4;
    if (avail < head + len) {
      // Room for the whole frame at once, not twice that by growing as its bytes come.
      FBuf.reserve(FPos + head + len);
      return TStatus::NeedMore;
    }
    char mask[4] = {};
    if (masked) std::copy_n(reinterpret_cast<const char*>(p) + maskAt, 4, mask);
    std::string payload;
    // Taking the whole buffer is possible only when this frame's bytes end it, so nothing after
    // the frame is lost. The move pays off only for frames larger than half of kKeptRoom.
    if (avail == head + len && len > kKeptRoom / 2) {
      // A large frame that ends the bytes received: its payload takes their room, so the bytes
      // are not held twice and the room goes with the frame.
      payload = std::move(FBuf);
      payload.erase(0, FPos + head);
      FBuf = std::string();
      FPos = 0;
    } else {
      payload.assign(FBuf, FPos + head, len);
      FPos += head + len;
      // The consumed prefix is dropped once everything is read or more than 64 KB is consumed,
      // which avoids shifting the bytes after each small frame.
      if (FPos == FBuf.size() || FPos > 65536) {
        FBuf.erase(0, FPos);
        FPos = 0;
      }
      // The room a large frame took is not kept for the small frames after it.
      if (FBuf.capacity() > kKeptRoom && FBuf.size() - FPos <= kKeptRoom / 2) {
        FBuf.erase(0, FPos);
        FPos = 0;
        FBuf.shrink_to_fit();
      }
    }
    if (masked)
      for (size_t i = 0; i < len; ++i) payload[i] ^= mask[i & 3];
    // Control frames return at once, even in the middle of a fragmented message; FMessage and
    // FInMessage are left as they are, so the message's remaining fragments still join it.
    if (IsControl(op)) {
      frame = TWebSocketFrame{op, false, 0, std::move(payload)};
      return TStatus::Frame;
    }
    if (FInMessage) {
      // Inside a message only continuation frames are expected, though a frame with the message's
      // own opcode is also accepted and joined.
      if (op != TWebSocketFrameOpCode::focContinuation && op != FMessageOpCode) {
        FFailed = true;
        error = fmt::format("{}.GetFrame: received {}, expected {}", FOwner, OpCodeName(op),
                            OpCodeName(FMessageOpCode));
        return TStatus::Error;
      }
      FMessage += payload;
    } else {
      // The first frame fixes the opcode the whole message is delivered with; its continuation
      // frames carry opcode 0.
      FMessageOpCode = op;
      FMessage = std::move(payload);
    }
    FInMessage = !final;
    if (final) {
      frame = TWebSocketFrame{FMessageOpCode, false, 0, std::move(FMessage)};
      FMessage.clear();
      return TStatus::Frame;
    }
  }
}

// The result is empty only when no bytes are left and no fragmented message is open.
std::string TWebSocketFrameReader::TruncationError() const {
  size_t avail = FBuf.size() - FPos;
  if (avail == 0 && !FInMessage) return {};
  if (avail >= 2) {
    auto p = reinterpret_cast<const uint8_t*>(FBuf.data()) + FPos;
    // The header size follows from the length byte alone. When the mask bit is set and the bytes
    // end between the length and the end of the key, the mask is what was cut: with a 2-byte
    // header and 4 bytes left, the text is "truncated mask".
    size_t head = (p[1] & 0x7F) == 126 ? 4 : (p[1] & 0x7F) == 127 ? 10 : 2;
    if ((p[1] & 0x80) && avail >= head && avail < head + 4)
      return FOwner + ".GetFrame: truncated mask";
  }
  return FOwner + ".GetFrame: truncated frame";
}

}  // namespace kestrune
