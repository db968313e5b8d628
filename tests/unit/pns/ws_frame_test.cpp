/*
 * Tests WebSocket frame encoding by AppendFrameBytes and decoding by TWebSocketFrameReader.
 * ReadAll feeds the bytes in fixed-size chunks and drains Next after each chunk until it asks for
 * more. It stops at the first error, and at the end it asks TruncationError whether anything was
 * left unfinished. The cases cover the length forms, masking, the 16 MB cap, fragments with
 * control frames between them, control-frame limits, buffer room and truncated input.
 */
#include "pns/ws_frame.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kestrune {
namespace {

using Op = TWebSocketFrameOpCode;
using St = TWebSocketFrameReader::TStatus;

// A chunk of 1 splits every header field across Feed calls. The reader's name becomes the prefix
// of its error texts.
std::vector<TWebSocketFrame> ReadAll(const std::string& bytes, size_t chunk, std::string* error) {
  TWebSocketFrameReader r("TWebSocketProcessClient");
  std::vector<TWebSocketFrame> frames;
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    r.Feed(std::string_view(bytes).substr(at, chunk));
    TWebSocketFrame f;
    std::string err;
    // Next returns NeedMore when the buffered bytes hold no complete frame. Any status other than
    // Error is a frame to collect.
    for (St s; (s = r.Next(f, err)) != St::NeedMore;) {
      if (s == St::Error) {
        if (error) *error = err;
        return frames;
      }
      frames.push_back(f);
    }
  }
  // An empty result means no frame or message was left pending.
  if (error) *error = r.TruncationError();
  return frames;
}

TEST(WsFrameTest, LengthFormsAndMasking) {
  struct Case {
    size_t len;
    std::string head;
  };
  // These are the edges of the RFC 6455 length forms: up to 125 in the second byte, 126 to 65535
  // in two extra bytes, and larger lengths in eight.
  const Case cases[] = {{0, std::string("\x82\x00", 2)},
                        {125, "\x82\x7D"},
                        {126, std::string("\x82\x7E\x00\x7E", 4)},
                        {65535, "\x82\x7E\xFF\xFF"},
                        {65536, std::string("\x82\x7F\0\0\0\0\0\x01\0\0", 10)}};
  for (const auto& c : cases) {
    std::string payload(c.len, 'p');
    std::string plain, masked;
    AppendFrameBytes(plain, Op::focBinary, payload, 0);
    EXPECT_EQ(plain.substr(0, c.head.size()), c.head) << c.len;
    EXPECT_EQ(plain.size(), c.head.size() + c.len);
    // The mask bit 0x80 joins the second byte and the key follows the length high byte first. The
    // first payload byte is XORed with the key's first byte, giving 'p' ^ 1.
    AppendFrameBytes(masked, Op::focBinary, payload, 0x01020304);
    EXPECT_EQ(static_cast<uint8_t>(masked[1]), static_cast<uint8_t>(c.head[1]) | 0x80);
    EXPECT_EQ(masked.substr(c.head.size(), 4), "\x01\x02\x03\x04");
    if (c.len) {
      EXPECT_EQ(masked[c.head.size() + 4], 'p' ^ 1);
    }
    for (const std::string& bytes : {plain, masked}) {
      std::string err;
      // Long payloads go in 4096-byte chunks so the read loop stays short.
      auto frames = ReadAll(bytes, c.len < 200 ? 1 : 4096, &err);
      ASSERT_EQ(frames.size(), 1u) << err;
      EXPECT_EQ(frames[0].opcode, Op::focBinary);
      EXPECT_EQ(frames[0].payload, payload);
      EXPECT_EQ(err, "");
    }
  }
}

TEST(WsFrameTest, HugeLengthsAreRefusedBeforeThePayload) {
  std::string err;
  // 300 MB announced, no payload sent.
  ReadAll(std::string("\x82\x7F\0\0\0\0\x11\xE1\xA3\0", 10), 10, &err);
  EXPECT_EQ(err, "TWebSocketProcessClient.GetFrame: length = 300000000 should be < 16 MB");
  ReadAll(std::string("\x82\x7F\0\0\0\x01\0\0\0\0", 10), 10, &err);
  EXPECT_EQ(err, "TWebSocketProcessClient.GetFrame: length = 2147483647 should be < 16 MB");
  // One byte past the cap is refused too, before any of its payload came.
  ReadAll(std::string("\x82\x7F\0\0\0\0\x01\0\0\x01", 10), 10, &err);
  EXPECT_EQ(err, "TWebSocketProcessClient.GetFrame: length = 16777217 should be < 16 MB");
}

TEST(WsFrameTest, FragmentsJoinedControlFramesBetween) {
  // A binary frame without FIN starts the message, and the ping between its fragments is handed
  // out at once. The continuations then complete "abcdef", which comes out second.
  std::string bytes =
      "\x02\x03"
      "abc";                                // binary, not final
  bytes += std::string("\x89\x04ping", 6);  // ping between fragments
  bytes += std::string(
      "\x00\x02"
      "de",
      4);  // continuation
  bytes += std::string(
      "\x80\x01"
      "f",
      3);  // final continuation
  std::string err;
  auto frames = ReadAll(bytes, 1, &err);
  ASSERT_EQ(frames.size(), 2u) << err;
  EXPECT_EQ(frames[0].opcode, Op::focPing);
  EXPECT_EQ(frames[0].payload, "ping");
  EXPECT_EQ(frames[1].opcode, Op::focBinary);
  EXPECT_EQ(frames[1].payload, "abcdef");

  // A text frame arriving while the binary message is unfinished is refused, and the error names
  // both opcodes.
  ReadAll(std::string("\x02\x01"
                      "a\x81\x01"
                      "b",
                      6),
          6, &err);
  EXPECT_EQ(err, "TWebSocketProcessClient.GetFrame: received focText, expected focBinary");
}

// RFC 6455: a control frame carries at most 125 bytes and is never fragmented; any other ends
// the read before its payload is taken.
TEST(WsFrameTest, ControlFramesAreShortAndFinal) {
  // Writes a frame for the opcode in the low 4 bits, then overwrites the first byte so FIN can be
  // cleared on a control frame.
  const auto frame = [](uint8_t first, size_t len) {
    std::string bytes;
    AppendFrameBytes(bytes, static_cast<Op>(first & 15), std::string(len, 'c'), 0);
    bytes[0] = static_cast<char>(first);
    return bytes;
  };
  struct Case {
    std::string bytes;
    std::string error;
  };
  // 125 bytes and an empty close pass. 126 bytes, a 4 MB pong, a close without FIN and reserved
  // opcode F are refused.
  const Case cases[] = {
      {frame(0x89, 125), ""},
      {frame(0x88, 0), ""},
      {frame(0x89, 126),
       "TWebSocketProcessClient.GetFrame: focPing of 126 bytes: a control frame holds at most 125 "
       "and is never fragmented"},
      {frame(0x8A, 4u << 20),
       "TWebSocketProcessClient.GetFrame: focPong of 4194304 bytes: a control frame holds at most "
       "125 and is never fragmented"},
      {frame(0x08, 2) + frame(0x80, 2),
       "TWebSocketProcessClient.GetFrame: focConnectionClose of 2 bytes, not final: a control "
       "frame holds at most 125 and is never fragmented"},
      {frame(0x8F, 200),
       "TWebSocketProcessClient.GetFrame: focReservedF of 200 bytes: a control frame holds at "
       "most 125 and is never fragmented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::string err;
    // Only the header is needed to refuse it.
    const auto frames = ReadAll(c.error.empty() ? c.bytes : c.bytes.substr(0, 10), 1, &err);
    EXPECT_EQ(frames.size(), c.error.empty() ? 1u : 0u);
    EXPECT_EQ(err, c.error);
  }
}

// After a large frame the reader keeps no more room than small frames need, whether the frame
// ended the bytes received or the next frame's bytes came with its last ones.
TEST(WsFrameTest, ALargeFrameLeavesNoRoomBehind) {
  std::string large, small;
  // The large frame is exactly 16 MB and masked, so the reader must also unmask it.
  AppendFrameBytes(large, Op::focBinary, std::string(16u << 20, 'L'), 0x01020304);
  AppendFrameBytes(small, Op::focBinary, "small", 0);
  for (const bool nextWithIt : {false, true}) {
    SCOPED_TRACE(nextWithIt ? "next frame with its last bytes" : "frame alone");
    TWebSocketFrameReader r("TWebSocketProcessClient");
    const std::string bytes = large + (nextWithIt ? small.substr(0, 3) : "");
    TWebSocketFrame f;
    std::string err;
    for (size_t at = 0; at < bytes.size(); at += 65536) {
      r.Feed(std::string_view(bytes).substr(at, 65536));
      if (at + 65536 < bytes.size()) {
        // Until the last chunk arrives the frame is incomplete, so Next must ask for more.
        ASSERT_EQ(r.Next(f, err), St::NeedMore);
      }
    }
    ASSERT_EQ(r.Next(f, err), St::Frame) << err;
    EXPECT_EQ(f.payload.size(), 16u << 20);
    EXPECT_EQ(f.payload.find_first_not_of('L'), std::string::npos);
    EXPECT_LE(r.Room(), TWebSocketFrameReader::kKeptRoom);
    // Feeds the rest of the small frame, or all of it when none came with the large one.
    r.Feed(small.substr(nextWithIt ? 3 : 0));
    ASSERT_EQ(r.Next(f, err), St::Frame) << err;
    EXPECT_EQ(f.payload, "small");
    EXPECT_LE(r.Room(), TWebSocketFrameReader::kKeptRoom);
  }
}

TEST(WsFrameTest, TruncatedMaskAndFrame) {
  std::string err;
  // The cases are a set mask bit with 2 of the 4 key bytes, 5 bytes announced with 2 sent, and a
  // whole frame without FIN whose message never ends.
  ReadAll(std::string("\x82\x85\x01\x02", 4), 4, &err);
  EXPECT_EQ(err, "TWebSocketProcessClient.GetFrame: truncated mask");
  ReadAll(std::string("\x82\x05"
                      "ab",
                      4),
          4, &err);
  EXPECT_EQ(err, "TWebSocketProcessClient.GetFrame: truncated frame");
  ReadAll(std::string("\x02\x01"
                      "a",
                      3),
          4, &err);
  EXPECT_EQ(err, "TWebSocketProcessClient.GetFrame: truncated frame") << "message unfinished";
}

}  // namespace
}  // namespace kestrune
