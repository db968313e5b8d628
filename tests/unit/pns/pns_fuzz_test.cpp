// A seeded loop of random and mutated peer bytes over every reader of the link's formats: each
// input is read or refused, never read out of bounds (AddressSanitizer watches). Bounded by a
// count of rounds and by a few seconds, whichever ends first.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "pns/interface_factory.hpp"
#include "pns/rest_client.hpp"
#include "pns/synlz.hpp"
#include "pns/ws_classes.hpp"
#include "pns/ws_frame.hpp"
#include "pns/ws_protocol.hpp"

namespace kestrune {
namespace {

class TFuzz {
 public:
  explicit TFuzz(uint32_t seed) : rng(seed) {}
  std::mt19937 rng;

  // Returns a value in [0, n), and 0 when n is 0, so callers can pass an empty size without
  // dividing by zero.
  size_t Below(size_t n) { return n ? rng() % n : 0; }
  std::string Random(size_t maxLen) {
    // The length is drawn from 0 to maxLen inclusive, so empty strings occur; each byte keeps the
    // low 8 bits of a 32-bit draw.
    std::string s(Below(maxLen + 1), '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  }
  // Plain data of several shapes: runs, short periods, text, noise, and mixes of them.
  std::string Shape(size_t maxLen) {
    // The target length is fixed first; pieces are appended until they reach or pass it, then
    // resize cuts the last piece, so the result is exactly n bytes (empty when n is 0).
    size_t n = Below(maxLen + 1);
    std::string s;
    while (s.size() < n) {
      switch (Below(4)) {
        case 0:
          s.append(Below(300) + 1, static_cast<char>(rng()));
          break;
        case 1: {
          // The unit can come out empty, since Random may return zero bytes; the loop guard then
          // appends nothing, and the outer loop draws another shape.
          std::string unit = Random(Below(8) + 1);
          for (size_t k = Below(100) + 1; k-- && !unit.empty();) s += unit;
          break;
        }
        case 2:
          s += "{\"MsgId\":\"" + std::to_string(rng()) + "\",\"OpType\":\"U\"},";
          break;
        default:
          s += Random(64);
      }
    }
    s.resize(n);
    return s;
  }
  std::string Mutate(std::string s) {
    for (size_t k = Below(4) + 1; k--;) {
      // An empty string, given or left by a cut, becomes up to 16 random bytes and is returned at
      // once, skipping the remaining edits.
      if (s.empty()) return Random(16);
      switch (Below(4)) {
        case 0:
          s[Below(s.size())] ^= static_cast<char>(1 << Below(8));
          break;
        case 1:
          s[Below(s.size())] = static_cast<char>(rng());
          break;
        case 2:
          // The new length is below the old one, so this edit always shrinks the string, possibly
          // to empty.
          s.resize(Below(s.size()));
          break;
        default:
          // The insert position is below the size, so the bytes never go after the last byte.
          s.insert(Below(s.size()), Random(8));
      }
    }
    return s;
  }
};

struct TBudget {
  // The deadline is set at construction, so each test gets its own 3 seconds; on a slow, sanitized
  // build fewer rounds run.
  std::chrono::steady_clock::time_point end =
      std::chrono::steady_clock::now() + std::chrono::seconds(3);
  bool Left(int round, int rounds) const {
    return round < rounds && std::chrono::steady_clock::now() < end;
  }
};

TEST(PnsFuzzTest, CompressionRoundTripsAndRefusesDamage) {
  TFuzz f(20261213);
  TBudget budget;
  for (int i = 0; budget.Left(i, 3000); ++i) {
    // Every 50th round (0, 50, 100, ...) draws plain data of up to 70000 bytes; the rest stay
    // within 3000.
    std::string plain = f.Shape(i % 50 == 0 ? 70000 : 3000);
    std::string env = AlgoSynLZ().Compress(plain, f.Below(2) ? 0 : kSynLZLinkTrigger);
    // Undamaged data must come back byte for byte.
    ASSERT_EQ(AlgoSynLZ().Decompress(env), plain) << "round " << i;
    std::string bad = f.Mutate(env);
    // The result is dropped: damaged input only has to be read or refused without a bad read.
    AlgoSynLZ().Decompress(bad);
    // Raw streams, mutated and random, through the decoder with its own announced length.
    std::string stream = bad.size() > 9 ? bad.substr(9) : f.Random(40);
    for (const std::string& s : {stream, f.Random(64)}) {
      size_t len = AlgoSynLZ().AlgoDecompressDestLen(s);
      // SIZE_MAX is the decoder's refusal of the announced length, so no buffer of that size is
      // made.
      if (len == SIZE_MAX) continue;
      // The buffer is exactly the announced length, so any write past it shows under
      // AddressSanitizer.
      std::string dest(len, '\0');
      AlgoSynLZ().AlgoDecompress(s, reinterpret_cast<uint8_t*>(dest.data()), len);
    }
  }
}

TEST(PnsFuzzTest, FramesPayloadsAndEncryption) {
  TFuzz f(7);
  TBudget budget;
  std::string keyText(512, 'K');
  TWebSocketProtocolBinary proto("root", keyText, TWebSocketProcessSettings(), pboSynLzCompress);
  for (int i = 0; budget.Left(i, 3000); ++i) {
    // Wire bytes: valid frames, mutated, fed in random chunks.
    std::string wire;
    for (size_t k = f.Below(4); k--;)
      AppendFrameBytes(wire, static_cast<TWebSocketFrameOpCode>(f.Below(16)), f.Random(300),
                       f.Below(2) ? static_cast<uint32_t>(f.rng()) | 1 : 0);
    wire = f.Below(3) ? f.Mutate(wire) : f.Random(64);
    TWebSocketFrameReader reader("TWebSocketProcessClient");
    // Chunks of 1 to 40 bytes; the last may ask past the end, which substr clamps.
    for (size_t at = 0; at < wire.size();) {
      size_t n = f.Below(40) + 1;
      reader.Feed(std::string_view(wire).substr(at, n));
      at += n;
      TWebSocketFrame frame;
      std::string error;
      // Every complete frame is drained after each chunk; any other status ends the drain.
      while (reader.Next(frame, error) == TWebSocketFrameReader::TStatus::Frame) {
      }
    }
    // Called once feeding ends, for whatever partial frame is left; the result is ignored.
    reader.TruncationError();

    // REST payloads: a request and an answer, mutated, read for every head.
    TRestRequest req;
    req.method = f.Below(2) ? "POST" : "GET";
    req.url = f.Random(30);
    req.content = f.Random(100);
    std::string answerHead;
    TWebSocketFrame frame = proto.RequestToFrame(req, answerHead);
    // Half the rounds read an answer frame instead of the request frame.
    if (f.Below(2))
      frame =
          TWebSocketProtocolBinary::AnswerToFrame("r000001", 200, f.Random(20), "", f.Random(50));
    frame.payload = f.Mutate(frame.payload);
    TRestRequest r;
    TRestAnswer a;
    std::string head;
    // Each reader takes the content of a frame it reads: each gets its own copy.
    TWebSocketFrame asRequest = frame, asAnswer = frame;
    TWebSocketProtocolBinary::FrameToRequest(asRequest, r, head);
    TWebSocketProtocolBinary::FrameToAnswer(asAnswer, "a", a);
    TWebSocketFrame batch = TWebSocketProtocolBinary::BatchFrames({frame, frame});
    batch.payload = f.Mutate(batch.payload);
    TWebSocketProtocolBinary::ReadBatch(batch,
                                        [](TWebSocketFrame&, size_t, size_t) { return true; });

    // Encrypted payloads: valid, mutated and random through the incoming transform.
    TWebSocketFrame sent;
    sent.payload = f.Shape(1500);
    std::string plain = sent.payload;
    proto.BeforeSendFrame(sent);
    // The round trip is checked only for non-empty data.
    if (!plain.empty()) {
      TWebSocketFrame copy = sent;
      proto.AfterGetFrame(copy);
      ASSERT_EQ(copy.payload, plain);
    }
    sent.payload = f.Below(2) ? f.Mutate(sent.payload) : f.Random(100);
    try {
      // Refusal by EWebSockets is allowed; any other exception fails the test.
      proto.AfterGetFrame(sent);
    } catch (const EWebSockets&) {
    }
  }
}

TEST(PnsFuzzTest, AnswerJson) {
  TFuzz f(99);
  TBudget budget;
  const std::string seeds[] = {
      R"({"result":[{"RequestId":"r1","ResultType":1,"ResultCode":201,"ClientID":"C1"}]})",
      R"({"result":{"result":{"ResultMessage":"x","ResultType":"wsrtError"}},"id":3})",
      R"(["R1",{"MsgId":"M1","CDS_":"2026-12-13T10:00:00","MsgTo":[{"Status":2}]}])"};
  const auto& reg = FactoryIWSSGeneral().Methods()[1];
  const auto& onReceive = FactoryIWSSMailingCallback().Methods()[0];
  for (int i = 0; budget.Left(i, 20000); ++i) {
    std::string body = f.Mutate(seeds[f.Below(3)]);
    TWebSocketClientInfo ci;
    int id = 0;
    TGenRegisterOrReplaceClientInfoResult result;
    std::string error, requestId;
    // The error text and the values read are not checked; each is written straight back out below.
    ReadOutputs(reg, body, {&ci, &id, &result}, error);
    TWebSocketMSG msg;
    ReadInputs(onReceive, body, {&requestId, &msg});
    WriteInputs(FactoryIWSSMailing().Methods()[2], {&requestId, &msg, &result});
  }
}

// Counts the callbacks delivered; a message with MsgId "x", as in the second body seed, makes it
// throw, so the request entry also meets a failing callback.
class TSink : public IWSSGeneralCallback, public IWSSMailingCallback {
 public:
  int calls = 0;
  void OnRequestResult(const TGenRequestResult&) override { ++calls; }
  void OnReceiveMessage(const std::string&, const TWebSocketMSG& m) override {
    ++calls;
    if (m.MsgId == "x") throw std::runtime_error("x");
  }
};

TEST(PnsFuzzTest, ServerRequestEntry) {
  TFuzz f(4242);
  TBudget budget;
  auto client = TRestHttpClientWebsockets::Create("127.0.0.1", "1");
  TSink sink;
  client->Callbacks().DoRegister(static_cast<IWSSGeneralCallback*>(&sink),
                                 FactoryIWSSGeneralCallback());
  client->Callbacks().DoRegister(static_cast<IWSSMailingCallback*>(&sink),
                                 FactoryIWSSMailingCallback());
  const std::string urls[] = {"root/WSSGeneralCallback.OnRequestResult/1",
                              "/root/WSSMailingCallback.OnReceiveMessage/2", "root/_free_/2"};
  const std::string bodies[] = {R"([{"RequestId":"r","ResultCode":500}])",
                                R"(["R",{"MsgId":"x","MsgTo":[{"VUserId":"1"}]}])", "null"};
  for (int i = 0; budget.Left(i, 20000); ++i) {
    TRestRequest r;
    // Three rounds in four mutate the URL. The URL and the body are drawn apart, so any URL meets
    // any body.
    r.url = f.Below(4) ? f.Mutate(urls[f.Below(3)]) : urls[f.Below(3)];
    r.content = f.Below(4) ? f.Mutate(bodies[f.Below(3)]) : bodies[f.Below(3)];
    r.contentType = f.Below(8) ? "application/json" : f.Random(10);
    TRestAnswer a;
    int status = client->CallbackRequest(r, a);
    // Every request, however damaged, must end in one of these three statuses.
    ASSERT_TRUE(status == 200 || status == 400 || status == 500) << status;
  }
  // At least one round reached a callback.
  EXPECT_GT(sink.calls, 0);
}

}  // namespace
}  // namespace kestrune
