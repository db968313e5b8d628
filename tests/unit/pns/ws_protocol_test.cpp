/*
 * Checks the binary WebSocket protocol end to end: variable-length integers, batching of several
 * frames into one payload, the request and answer heads that pair an answer with its request, and
 * the send and receive transforms that compress and encrypt. Most tests build one protocol with
 * Protocol(), which uses a 512-character key text and SynLZ compression. They pass a frame from
 * RequestToFrame, AnswerToFrame or BeforeSendFrame back through FrameToRequest, FrameToAnswer or
 * AfterGetFrame and compare the result. The protocol object keeps state between calls: its request
 * counter names the heads, so the order of RequestToFrame calls decides the head text.
 */
#include "pns/ws_protocol.hpp"

#include <gtest/gtest.h>

#include "pns/synlz.hpp"

namespace kestrune {
namespace {

// Repeats sixteen hex digits 32 times, giving 512 characters; the constructor turns this text into
// an AES key, and Plain() derives a key from the same text to read what the protocol sent.
std::string KeyText() {
  std::string k;
  for (int i = 0; i < 32; ++i) k += "0123456789ABCDEF";
  return k;
}

// Every encrypted protocol in these tests is built the same way, so a frame made by one instance
// can be read by another and by Plain().
TWebSocketProtocolBinary Protocol() {
  return TWebSocketProtocolBinary("root", KeyText(), TWebSocketProcessSettings(), pboSynLzCompress);
}

TEST(WsProtocolTest, VarUInt32) {
  struct Case {
    uint32_t value;
    std::string bytes;
  };
  // Each value sits at an edge of the 7-bit groups: 127 is the largest one-byte value and 128 the
  // smallest two-byte one. For 300, the low seven bits are 0x2C, which becomes 0xAC with the
  // continuation bit set, and 300 >> 7 leaves 2. 0xFFFFFFFF needs five bytes, and the last one
  // holds only the top four bits.
  const Case cases[] = {{0, std::string(1, '\0')},
                        {127, "\x7F"},
                        {128, "\x80\x01"},
                        {300, "\xAC\x02"},
                        {16383, "\xFF\x7F"},
                        {16384, "\x80\x80\x01"},
                        {2097151, "\xFF\xFF\x7F"},
                        {2097152, "\x80\x80\x80\x01"},
                        {268435456, "\x80\x80\x80\x80\x01"},
                        {0xFFFFFFFF, "\xFF\xFF\xFF\xFF\x0F"}};
  for (const auto& c : cases) {
    std::string out;
    AppendVarUInt32(out, c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
    size_t pos = 0;
    // Starts v at 1 so that the zero case proves ReadVarUInt32 really wrote the result.
    uint32_t v = 1;
    ASSERT_TRUE(ReadVarUInt32(out, pos, v));
    EXPECT_EQ(v, c.value);
    // A good read moves pos past exactly the bytes that were written.
    EXPECT_EQ(pos, out.size());
    pos = 0;
    // Dropping the last byte leaves a continuation bit with nothing after it, or an empty input
    // for the one-byte values; both must fail.
    EXPECT_FALSE(ReadVarUInt32(out.substr(0, out.size() - 1), pos, v)) << c.value;
  }
  size_t pos = 0;
  uint32_t v;
  // Six bytes that all carry continuation bits run past any 32-bit value, so the read is refused.
  EXPECT_FALSE(ReadVarUInt32("\xFF\xFF\xFF\xFF\xFF\x01", pos, v));
}

TEST(WsProtocolTest, BatchOfTwoFrames) {
  TWebSocketFrame a, b;
  a.payload = std::string(10, 'a');
  b.payload = std::string(300, 'b');
  // The expected payload is the seven bytes "frames\x01", then a varint of the last frame's index,
  // then each frame as a varint length followed by its bytes. Here 10 is written as 0x0A and 300
  // as 0xAC 0x02.
  TWebSocketFrame batch = TWebSocketProtocolBinary::BatchFrames({a, b});
  EXPECT_EQ(batch.payload,
            std::string("frames\x01\x01\x0A", 9) + a.payload + "\xAC\x02" + b.payload);
  std::vector<std::string> split;
  // Records each part as index/count:payload, so the order and the count passed to the callback
  // are checked too. The list is cleared first, so a refused read must leave it empty.
  const auto read = [&](const TWebSocketFrame& frame) {
    split.clear();
    return TWebSocketProtocolBinary::ReadBatch(
        frame, [&](TWebSocketFrame& part, size_t i, size_t n) {
          split.push_back(std::to_string(i) + "/" + std::to_string(n) + ":" + part.payload);
          return true;
        });
  };
  using R = TWebSocketProtocolBinary::TBatchRead;
  ASSERT_EQ(read(batch), R::Read);
  EXPECT_EQ(split, (std::vector<std::string>{"0/2:" + a.payload, "1/2:" + b.payload}));
  // A frame without the batch head is reported as NotBatch, and the callback never runs.
  EXPECT_EQ(read(a), R::NotBatch);
  EXPECT_TRUE(split.empty());
  b.opcode = TWebSocketFrameOpCode::focText;
  // A text frame among binary ones makes BatchFrames throw EWebSockets.
  EXPECT_THROW(TWebSocketProtocolBinary::BatchFrames({a, b}), EWebSockets);
  // A batch is refused whole when it cannot be read, or announces more frames than its bytes
  // hold or than the cap.
  const auto withCount = [](uint32_t last, std::string_view rest) {
    // Writes the head and then `last`, the index of the last frame, so passing n announces n + 1
    // frames.
    TWebSocketFrame f;
    f.payload = "frames\x01";
    AppendVarUInt32(f.payload, last);
    f.payload += rest;
    return f;
  };
  TWebSocketFrame noCount;
  // The byte 0x80 has its continuation bit set and nothing follows it, so the count itself cannot
  // be read.
  noCount.payload = "frames\x01\x80";
  // Holds kMaxBatchFrames + 1 zero bytes, each read as an empty frame, so the bytes never run
  // short and only the cap can refuse.
  const std::string empties(TWebSocketProtocolBinary::kMaxBatchFrames + 1, '\0');
  // "cut short" announces two frames, but the second claims 5 bytes while only "xy" is left.
  // "count past the bytes" announces 268435456 frames in 3 bytes. "count past the cap" announces
  // kMaxBatchFrames + 1 empty frames.
  const std::pair<const char*, TWebSocketFrame> refused[] = {
      {"no count", noCount},
      {"cut short", withCount(1, "\x0A" + a.payload + "\x05xy")},
      {"count past the bytes", withCount(268435455, std::string(3, '\0'))},
      {"count past the cap", withCount(TWebSocketProtocolBinary::kMaxBatchFrames, empties)},
  };
  // A refused batch delivers none of its parts to the callback.
  for (const auto& [what, frame] : refused) {
    EXPECT_EQ(read(frame), R::Refused) << what;
    EXPECT_TRUE(split.empty()) << what;
  }
  // Exactly kMaxBatchFrames frames are accepted. One of the kMaxBatchFrames + 1 zero bytes is left
  // over, and the read still succeeds.
  EXPECT_EQ(read(withCount(TWebSocketProtocolBinary::kMaxBatchFrames - 1, empties)), R::Read);
  EXPECT_EQ(split.size(), TWebSocketProtocolBinary::kMaxBatchFrames);
}

TEST(WsProtocolTest, NumberedHeadsAndPostWithJson) {
  auto p = Protocol();
  TRestRequest req;
  req.url = "root/WSSGeneral.Ping";
  req.contentType = "application/JSON";
  req.content = "[\"0101\"]";
  std::string answerHead;
  TWebSocketFrame frame;
  // Each RequestToFrame call takes the next number. After ten calls the heads carry 10 as the six
  // hex digits 00000a, with "r" for the request and "a" for the answer it expects.
  for (int i = 0; i < 10; ++i) frame = p.RequestToFrame(req, answerHead);
  EXPECT_EQ(answerHead, "a00000a");
  // The byte 0x14 is 20, the length of "root/WSSGeneral.Ping". The content type does not appear as
  // text anywhere in the payload.
  EXPECT_EQ(frame.payload, std::string("r00000a\x01\x00\x14", 10) + req.url +
                               std::string("\x00\x01"
                                           "0\x00",
                                           4) +
                               req.content);
  TRestRequest back;
  std::string head;
  ASSERT_TRUE(TWebSocketProtocolBinary::FrameToRequest(frame, back, head));
  EXPECT_EQ(head, "r00000a");
  // The request set no method and is read back as POST, and the mixed-case JSON type comes back in
  // lowercase.
  EXPECT_EQ(back.method, "POST");
  EXPECT_EQ(back.contentType, "application/json");
  EXPECT_EQ(back.content, req.content);
  EXPECT_FALSE(back.noAnswer);

  // The answer is written under the request's head, so only the matching answer head reads it.
  TWebSocketFrame answer = TWebSocketProtocolBinary::AnswerToFrame(head, 200, "", "", "{}");
  TRestAnswer got;
  // A different number is refused, and the answer is left with status 404.
  EXPECT_FALSE(TWebSocketProtocolBinary::FrameToAnswer(answer, "a000009", got));
  EXPECT_EQ(got.status, 404);
  ASSERT_TRUE(TWebSocketProtocolBinary::FrameToAnswer(answer, answerHead, got));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.contentType, "application/json");
  EXPECT_EQ(got.content, "{}");
}

TEST(WsProtocolTest, FixedHeadsAndOtherMethods) {
  auto p = Protocol();
  // Only "synopsebinary" is accepted here; Name() then reports the chosen sub-protocol.
  ASSERT_TRUE(p.SetSubProtocol("synopsebinary"));
  EXPECT_FALSE(p.SetSubProtocol("synopsejson"));
  EXPECT_EQ(p.Name(), "synopsebinary");
  TRestRequest req;
  req.method = "GET";
  req.url = "root/timestamp";
  req.contentType = "text/plain";
  req.content = "x";
  req.noAnswer = true;
  std::string answerHead;
  TWebSocketFrame frame = p.RequestToFrame(req, answerHead);
  // With this sub-protocol and a request that wants no answer, the heads are the fixed words
  // "answer" and "request" rather than numbered ones.
  EXPECT_EQ(answerHead, "answer");
  TRestRequest back;
  std::string head;
  ASSERT_TRUE(TWebSocketProtocolBinary::FrameToRequest(frame, back, head));
  EXPECT_EQ(head, "request");
  EXPECT_EQ(back.method, "GET");
  EXPECT_EQ(back.contentType, "text/plain");
  EXPECT_TRUE(back.noAnswer);
  // Headers given to AnswerToFrame come back in got.headers. An empty content type stays empty
  // rather than becoming JSON, and the head "a" is enough to read this "answer" frame.
  TWebSocketFrame answer = TWebSocketProtocolBinary::AnswerToFrame(head, 201, "H: 1", "", "");
  TRestAnswer got;
  ASSERT_TRUE(TWebSocketProtocolBinary::FrameToAnswer(answer, "a", got));
  EXPECT_EQ(got.status, 201);
  EXPECT_EQ(got.headers, "H: 1");
  EXPECT_EQ(got.contentType, "");
}

// A frame's content is moved out of it, not copied (a frame carries up to 16 MB); a frame that
// does not read stays whole for the next reader.
TEST(WsProtocolTest, ContentIsMovedOutOfTheFrame) {
  auto p = Protocol();
  TRestRequest req;
  req.url = "root/WSSMailingCallback.OnReceiveMessage/2";
  // One MiB is far larger than any small-string buffer, so equal data() pointers below can only
  // mean the buffer changed owner.
  req.content = std::string(1u << 20, 'c');
  std::string answerHead, head;
  TWebSocketFrame frame = p.RequestToFrame(req, answerHead);
  const char* const stored = frame.payload.data();
  TRestAnswer answer;
  // A request frame is not an answer. The failed read must leave the payload buffer in place so
  // that FrameToRequest can still take it.
  EXPECT_FALSE(TWebSocketProtocolBinary::FrameToAnswer(frame, answerHead, answer));
  EXPECT_EQ(frame.payload.data(), stored);
  TRestRequest back;
  ASSERT_TRUE(TWebSocketProtocolBinary::FrameToRequest(frame, back, head));
  EXPECT_EQ(back.content, req.content);
  // The request's content uses the frame's own storage, and the frame is left empty.
  EXPECT_EQ(back.content.data(), stored);
  EXPECT_TRUE(frame.payload.empty());

  // FrameToAnswer likewise hands the reply frame's buffer to answer.content without copying it.
  TWebSocketFrame reply = TWebSocketProtocolBinary::AnswerToFrame(head, 200, "", "", req.content);
  const char* const replied = reply.payload.data();
  ASSERT_TRUE(TWebSocketProtocolBinary::FrameToAnswer(reply, answerHead, answer));
  EXPECT_EQ(answer.content, req.content);
  EXPECT_EQ(answer.content.data(), replied);
}

TEST(WsProtocolTest, ShortOrForeignPayloadsAreNotRead) {
  TFrameData data;
  TWebSocketFrame f;
  f.payload = std::string(
      "answer\x01\x01"
      "2\x00\x00",
      11);
  // The given head sets the minimum length: 6 bytes of head plus 6 makes 12, one more than this
  // 11-byte payload.
  EXPECT_FALSE(ReadFrameData(f, "answer", 2, data)) << "needs the head plus 6 bytes";
  // With "a" the minimum is 7 bytes, and this payload, whose head starts with "a", is read.
  EXPECT_TRUE(ReadFrameData(f, "a", 2, data));
  f.payload = std::string(
      "answer\x01\x01"
      "2\x00\x00",
      11);
  f.payload.resize(10);
  // Ten bytes pass the 7-byte minimum but still fail, so the fields after the head are also
  // checked against the length.
  EXPECT_FALSE(ReadFrameData(f, "a", 2, data));
  f.payload = std::string(
      "answer\x01\x01"
      "2\x00\x00",
      11);
  f.opcode = TWebSocketFrameOpCode::focText;
  // The same bytes sent under a text opcode are refused.
  EXPECT_FALSE(ReadFrameData(f, "a", 2, data));
}

// Undoes only the encryption of a sent frame, so the envelope can be inspected before
// AfterGetFrame reads it. The key is derived from KeyText() and the default salt, and it must
// match the protocol's key for Decrypt to succeed.
std::string Plain(const TWebSocketFrame& sent) {
  auto key = DeriveAesKey(KeyText(), TWebSocketProcessSettings().AesSalt, 1024);
  std::string plain;
  EXPECT_EQ(TProtocolAes(key.data()).Decrypt(sent.payload, plain), TProtocolResult::sprSuccess);
  return plain;
}

TEST(WsProtocolTest, TransformsCompressThenEncrypt) {
  auto p = Protocol();
  std::string json;
  while (json.size() < 2000) json += "{\"MsgId\":\"42\",\"OpType\":\"I\"},";
  // The repeated JSON record compresses well; the text is then cut to exactly 2000 bytes.
  json.resize(2000);
  for (size_t n : {449, 2000}) {
    TWebSocketFrame f;
    f.payload = json.substr(0, n);
    p.BeforeSendFrame(f);
    std::string env = Plain(f);
    // Byte 4 of the decrypted envelope is 0 for 449 bytes and 1 for 2000 bytes, so the payload's
    // size decides how the envelope is built.
    EXPECT_EQ(env[4], n == 449 ? 0 : 1) << n;
    p.AfterGetFrame(f);
    // AfterGetFrame undoes both steps and restores the original text in either case.
    EXPECT_EQ(f.payload, json.substr(0, n));
  }
  TWebSocketFrame ping;
  ping.opcode = TWebSocketFrameOpCode::focPing;
  ping.payload = "abcd";
  p.BeforeSendFrame(ping);
  // A ping's payload is left exactly as it was.
  EXPECT_EQ(ping.payload, "abcd");
}

TEST(WsProtocolTest, CorruptEnvelopeGivesEmptyBadPaddingRaises) {
  auto p = Protocol();
  auto key = DeriveAesKey(KeyText(), TWebSocketProcessSettings().AesSalt, 1024);
  TProtocolAes aes(key.data());
  // Builds the envelope with kSynLZLinkTrigger, as the protocol's own sending would.
  std::string env = AlgoSynLZ().Compress("answer payload", kSynLZLinkTrigger);
  env[10] ^= 1;
  TWebSocketFrame f;
  f.payload = aes.Encrypt(env);
  EXPECT_NO_THROW(p.AfterGetFrame(f));
  // Flipping one bit inside the compressed data makes the envelope unreadable, and AfterGetFrame
  // then empties the payload without throwing.
  EXPECT_EQ(f.payload, "");

  std::string iv(16, '\x02');
  // Builds a 16-byte IV followed by one block that decrypts to sixteen zero bytes, which Decrypt
  // rejects as bad padding. Unlike a corrupt envelope, this raises EWebSockets with the result's
  // name.
  f.payload = iv + aes.Ctr(reinterpret_cast<const uint8_t*>(iv.data()), std::string(16, '\x00'));
  try {
    p.AfterGetFrame(f);
    FAIL() << "bad padding accepted";
  } catch (const EWebSockets& e) {
    EXPECT_STREQ(e.what(),
                 "TWebSocketProtocolBinary.AfterGetFrame: encryption error sprBadRequest");
  }
}

// A frame that announces more than a frame may carry is left empty before its plain data is
// made: a few hundred KB on the wire would otherwise become hundreds of MB.
TEST(WsProtocolTest, EnvelopeAnnouncingMoreThanAFrameIsLeftEmpty) {
  auto p = Protocol();
  // Tests one payload at exactly kMaxFramePayload and one a single byte over it.
  for (const size_t plain : {size_t{kMaxFramePayload}, size_t{kMaxFramePayload} + 1}) {
    TWebSocketFrame f;
    while (f.payload.size() < plain) f.payload += "{},";
    f.payload.resize(plain);
    p.BeforeSendFrame(f);
    // The repeated "{}," shrinks to less than a fiftieth of its size, so the announced plain size
    // has to be checked, not the size on the wire.
    EXPECT_LT(f.payload.size(), plain / 50);
    p.AfterGetFrame(f);
    // The frame one byte over the limit is emptied rather than expanded.
    EXPECT_EQ(f.payload.size(), plain <= kMaxFramePayload ? plain : 0) << plain;
  }
}

TEST(WsProtocolTest, KeyTextMustGiveAnAesKey) {
  TWebSocketProcessSettings s;
  // The empty string and the other two texts give no AES key, so the constructor throws for each
  // of them.
  for (std::string key : {"", "keys/link.private", "a=ecdhe;pw"})
    EXPECT_THROW(TWebSocketProtocolBinary("root", key, s, pboSynLzCompress), EWebSockets) << key;
  EXPECT_TRUE(Protocol().Encrypted());
  // CreatePlain builds a protocol with no key, which reports itself as unencrypted.
  EXPECT_FALSE(TWebSocketProtocolBinary::CreatePlain("root")->Encrypted());
  // The settings name the cipher: counter mode, the one the link speaks.
  EXPECT_EQ(s.AesCipher, "TAesCtr");
  // Any cipher name other than the default is refused at construction, with the message checked
  // below.
  s.AesCipher = "TAesCbc";
  try {
    TWebSocketProtocolBinary("root", KeyText(), s, pboSynLzCompress);
    ADD_FAILURE();
  } catch (const EWebSockets& e) {
    EXPECT_STREQ(e.what(), "TWebSocketProtocolBinary.Create: AesCipher=TAesCbc unsupported");
  }
}

TEST(WsProtocolTest, LocalPeerOptions) {
  TWebSocketProtocolBinary p("root", KeyText(), TWebSocketProcessSettings(),
                             pboSynLzCompress | pboNoLocalHostEncrypt | pboNoLocalHostCompress);
  // Marks the peer as loopback, so that the two NoLocalHost options apply.
  p.SetRemote("127.0.0.1", true);
  TWebSocketFrame f;
  f.payload = std::string(1000, 'x');
  p.BeforeSendFrame(f);
  // The frame is not encrypted: it equals AlgoSynLZ's output made with a SIZE_MAX trigger.
  EXPECT_EQ(f.payload, AlgoSynLZ().Compress(std::string(1000, 'x'), SIZE_MAX));
}

}  // namespace
}  // namespace kestrune
