// WebSocket frames (RFC 6455) as the push link writes and reads them.
//
//   byte 0   0x80 (final) | opcode; the writer never fragments, the reader ignores the three
//            reserved bits
//   byte 1   0x80 when masked | length 0..125, or 126 + uint16 big-endian, or 127 + uint64
//            big-endian (a non-zero upper half reads as 2147483647)
//   [4]      mask, when masked; the payload bytes are combined with it by exclusive-or in turn
//   payload
//
// A frame that is not final is followed by continuation frames (opcode 0) until a final one;
// control frames (ping, pong, close) may come between them and are delivered at once. A control
// frame is final and carries at most 125 bytes (RFC 6455); any other ends the read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune {

/// The opcodes of RFC 6455, numbered as there.
enum class TWebSocketFrameOpCode : uint8_t {
  focContinuation,
  focText,
  focBinary,
  focReserved3,
  focReserved4,
  focReserved5,
  focReserved6,
  focReserved7,
  focConnectionClose,
  focPing,
  focPong,
  focReservedB,
  focReservedC,
  focReservedD,
  focReservedE,
  focReservedF
};

/// The opcode's name, for log texts.
std::string_view OpCodeName(TWebSocketFrameOpCode opcode);

/// One frame: opcode, whether its content is already compressed, its expiry while it waits in a
/// list (seconds of the monotonic clock) and its payload.
struct TWebSocketFrame {
  TWebSocketFrameOpCode opcode = TWebSocketFrameOpCode::focBinary;
  bool alreadyCompressed = false;
  int64_t tix = 0;
  std::string payload;
};

/// Frames longer than this are refused before their payload is read, and the link's binary
/// frames carry no more once decompressed either: a store message, or a batch of them, fits
/// many times over, and a frame is held a few times over while it is read.
inline constexpr uint64_t kMaxFramePayload = 16ull << 20;

/// Appends the wire form of one final frame. `mask` 0 writes it unmasked (the server's side);
/// a client passes a random non-zero mask.
void AppendFrameBytes(std::string& out, TWebSocketFrameOpCode opcode, std::string_view payload,
                      uint32_t mask);

/// Reads frames from bytes its caller feeds it as they arrive.
class TWebSocketFrameReader {
 public:
  enum class TStatus { NeedMore, Frame, Error };

  /// `owner` starts the error texts ("TWebSocketProcessClient.GetFrame: ...").
  explicit TWebSocketFrameReader(std::string owner) : FOwner(std::move(owner)) {}

  /// Adds received bytes.
  void Feed(std::string_view bytes) { FBuf.append(bytes); }
  /// The next complete frame (fragments joined), NeedMore, or Error with `error` set; after an
  /// error the reader stays failed.
  TStatus Next(TWebSocketFrame& frame, std::string& error);
  /// Called when the stream ended: the error text for a frame cut short, empty when none was.
  std::string TruncationError() const;
  /// The bytes of room the reader holds for frames still to come: a large frame's room goes
  /// with it, so between frames this stays within kKeptRoom.
  size_t Room() const { return FBuf.capacity(); }
  /// The room kept between frames.
  static constexpr size_t kKeptRoom = 256u << 10;

 private:
  std::string FOwner;
  std::string FBuf;
  size_t FPos = 0;
  bool FFailed = false;
  bool FInMessage = false;
  TWebSocketFrameOpCode FMessageOpCode = TWebSocketFrameOpCode::focContinuation;
  std::string FMessage;
};

}  // namespace kestrune
