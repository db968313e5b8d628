// Reference: BM_Compress/zlib1/* for BM_Compress/synlz/*
// Reference: BM_Compress/lz4/* for BM_Compress/synlz/*
// Reference: BM_Decompress/zlib1/* for BM_Decompress/synlz/*
// Reference: BM_Decompress/lz4/* for BM_Decompress/synlz/*
// Reference: BM_ZlibCrc32 for BM_Crc32c
// Reference: BM_ReceivedQueue/1024 for BM_ReceivedQueue/65536
// SynLZ against zlib level 1 and LZ4 on the link's kinds of data, and CRC-32C against zlib's
// crc32. Each compression benchmark reports MB/s and "ratio" (compressed size / plain size).
// The received-message queue filled and drained, at 64 times the length: linear, its ratio is
// about 64 (a walk of the queue per message made it 4096).
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <zlib.h>

#include <random>
#include <string>

#include "pns/crc32c.hpp"
#include "pns/interface_factory.hpp"
#include "pns/received_queue.hpp"
#include "pns/synlz.hpp"
#include "pns/ws_classes.hpp"

namespace kestrune {
namespace {

// count words are joined by single spaces, with none leading or trailing; a count of 0 gives an
// empty string.
std::string Words(std::mt19937& rng, size_t count) {
  static const char* words[] = {"stock", "order",   "delivery", "store",  "the",    "please",
                                "check", "invoice", "transfer", "branch", "today",  "price",
                                "SKU",   "count",   "shelf",    "promo",  "client", "return"};
  std::string s;
  for (size_t i = 0; i < count; ++i) {
    if (i) s += ' ';
    s += words[rng() % std::size(words)];
  }
  return s;
}

// Fields draw from rng in a fixed order, so a given seed always yields the same messages. Every
// message has three STORE recipients, 100 to 102, sharing the message's CDS_.
TWebSocketMSG Message(std::mt19937& rng, size_t bodyWords) {
  TWebSocketMSG m;
  m.MsgId = "M" + std::to_string(rng() % 1000000);
  m.Subject = Words(rng, 6);
  // The date is 46000.5 plus 0 to 0.999.
  m.CDS_ = TDateTime(46000.5 + (rng() % 1000) / 1000.0);
  m.SenderName = "Head office";
  m.SenderVUserType = "HO";
  m.SenderVUserid = "17";
  m.MsgBody = Words(rng, bodyWords);
  for (int i = 0; i < 3; ++i) {
    TWebSocketMSGTO to;
    to.VUserType = "STORE";
    to.VUserId = std::to_string(100 + i);
    to.CDS_ = m.CDS_;
    m.MsgTo.push_back(to);
  }
  m.OpType = "I";
  return m;
}

std::string SendMessageBody() {
  std::mt19937 rng(1);
  std::string clientId = "0101";
  TWebSocketMSG m = Message(rng, 250);
  TMailSendMessageResult r;
  // This is the serialised input of the mailing interface's method 2 (clientId, message, result).
  // It is cut to its first 2048 bytes, or kept whole if shorter.
  return WriteInputs(FactoryIWSSMailing().Methods()[2], {&clientId, &m, &r}).substr(0, 2048);
}

std::string MessagesJson() {
  std::mt19937 rng(2);
  TJson arr = TJson::array();
  std::string out;
  // The whole array is dumped again after each push until it reaches 65,536 bytes. It is then cut
  // to exactly 65,536, which can end mid-element.
  while (out.size() < 65536) {
    arr.push_back(Message(rng, 40 + rng() % 80).ToJson());
    out = DumpJson(arr);
  }
  return out.substr(0, 65536);
}

std::string LogText() {
  std::mt19937 rng(3);
  std::string s;
  // The time is built from i. For i = 12345: minute 10 + 12345/6000 % 50 = 12, second 10 + 123 %
  // 50 = 33, fraction 100 + 12345 % 900 = 745, giving 10:12:33.745.
  for (int i = 0; s.size() < (1 << 20); ++i)
    s += "2026-12-13 10:" + std::to_string(10 + i / 6000 % 50) + ":" +
         std::to_string(10 + i / 100 % 50) + "." + std::to_string(100 + i % 900) + " TRC [" +
         std::to_string(rng() % 8) + "] Send/Receive Messages Job: " + Words(rng, 5 + rng() % 6) +
         "\n";
  // The text is cut to exactly 1 MiB.
  return s.substr(0, 1 << 20);
}

std::string RandomBytes() {
  std::mt19937 rng(4);
  std::string s(1 << 20, '\0');
  // 1 MiB of random bytes gives the incompressible case.
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

const std::string& Input(int which) {
  // The array is static, so all four inputs are built on the first call. The benchmarks call Input
  // before their timed loops, which keeps generation out of the timings. Indexes 0 to 3 match
  // kInputNames.
  static const std::string inputs[] = {SendMessageBody(), MessagesJson(), LogText(), RandomBytes()};
  return inputs[which];
}

const char* kInputNames[] = {"send_message_2k", "messages_json_64k", "log_text_1m", "random_1m"};

std::string SynLZCompress(const std::string& in) {
  // The buffer is sized to the bound from AlgoCompressDestLen, then shrunk to the length
  // AlgoCompress returns.
  std::string out(AlgoSynLZ().AlgoCompressDestLen(in.size()), '\0');
  out.resize(AlgoSynLZ().AlgoCompress(reinterpret_cast<const uint8_t*>(in.data()), in.size(),
                                      reinterpret_cast<uint8_t*>(out.data())));
  return out;
}

std::string ZlibCompress(const std::string& in) {
  // len goes in as the buffer's capacity and comes back from compress2 as the compressed size; 1
  // is the compression level.
  uLongf len = compressBound(in.size());
  std::string out(len, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(in.data()),
            in.size(), 1);
  out.resize(len);
  return out;
}

std::string Lz4Compress(const std::string& in) {
  std::string out(LZ4_compressBound(static_cast<int>(in.size())), '\0');
  out.resize(LZ4_compress_default(in.data(), out.data(), static_cast<int>(in.size()),
                                  static_cast<int>(out.size())));
  return out;
}

// out must already hold the original length, since every branch decodes into its existing bytes.
// Return values are not checked here; BM_Decompress compares the result once after timing.
void Decompress(int algo, const std::string& packed, std::string& out) {
  switch (algo) {
    case 0:
      AlgoSynLZ().AlgoDecompress(packed, reinterpret_cast<uint8_t*>(out.data()), out.size());
      break;
    case 1: {
      uLongf len = out.size();
      uncompress(reinterpret_cast<Bytef*>(out.data()), &len,
                 reinterpret_cast<const Bytef*>(packed.data()), packed.size());
      break;
    }
    default:
      LZ4_decompress_safe(packed.data(), out.data(), static_cast<int>(packed.size()),
                          static_cast<int>(out.size()));
  }
}

std::string Compress(int algo, const std::string& in) {
  // 0 is SynLZ, 1 is zlib and any other value is LZ4.
  return algo == 0 ? SynLZCompress(in) : algo == 1 ? ZlibCompress(in) : Lz4Compress(in);
}

// Algorithm: 0 SynLZ, 1 zlib level 1, 2 LZ4; argument: the input (the four above).
void BM_Compress(benchmark::State& state, int algo) {
  const std::string& in = Input(static_cast<int>(state.range(0)));
  std::string packed;
  for (auto _ : state) {
    // packed is kept after the loop, so the ratio comes from the last result.
    packed = Compress(algo, in);
    benchmark::DoNotOptimize(packed.data());
  }
  state.SetBytesProcessed(state.iterations() * in.size());
  // For example, 1 MiB compressed to 262,144 bytes gives a ratio of 0.25.
  state.counters["ratio"] = static_cast<double>(packed.size()) / in.size();
  state.SetLabel(kInputNames[state.range(0)]);
}

void BM_Decompress(benchmark::State& state, int algo) {
  const std::string& in = Input(static_cast<int>(state.range(0)));
  // Compression runs once, before timing, so only decompression is measured.
  std::string packed = Compress(algo, in);
  std::string out(in.size(), '\0');
  for (auto _ : state) {
    Decompress(algo, packed, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Only the final iteration's output is compared with the input.
  if (out != in) state.SkipWithError("round trip differs");
  state.SetBytesProcessed(state.iterations() * in.size());
  state.counters["ratio"] = static_cast<double>(packed.size()) / in.size();
  state.SetLabel(kInputNames[state.range(0)]);
}

// DenseRange(0, 3) registers one run per input, each shown under the argument name "input".
#define KESTRUNE_ALGO_BENCH(fn, name, algo) \
  BENCHMARK_CAPTURE(fn, name, algo)->ArgName("input")->DenseRange(0, 3)
KESTRUNE_ALGO_BENCH(BM_Compress, synlz, 0);
KESTRUNE_ALGO_BENCH(BM_Compress, zlib1, 1);
KESTRUNE_ALGO_BENCH(BM_Compress, lz4, 2);
KESTRUNE_ALGO_BENCH(BM_Decompress, synlz, 0);
KESTRUNE_ALGO_BENCH(BM_Decompress, zlib1, 1);
KESTRUNE_ALGO_BENCH(BM_Decompress, lz4, 2);
#undef KESTRUNE_ALGO_BENCH

void BM_Crc32c(benchmark::State& state) {
  const std::string& in = Input(3);
  // Both checksums read the same 1 MiB of random bytes.
  for (auto _ : state) benchmark::DoNotOptimize(Crc32c(in));
  state.SetBytesProcessed(state.iterations() * in.size());
}
BENCHMARK(BM_Crc32c);

void BM_ZlibCrc32(benchmark::State& state) {
  const std::string& in = Input(3);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        crc32(0, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(in.size())));
  state.SetBytesProcessed(state.iterations() * in.size());
}
BENCHMARK(BM_ZlibCrc32);

// N messages, each to a few of 50 users, queued and then stored as a messages run does: held,
// and per message its users' oldest queued dates looked up before it is taken out.
void BM_ReceivedQueue(benchmark::State& state) {
  // count is passed as the queue's first constructor argument and is also the number of messages
  // pushed.
  const size_t count = static_cast<size_t>(state.range(0));
  // rng is seeded once, outside the loop, so each iteration gets different dates and recipients.
  std::mt19937 rng(3);
  for (auto _ : state) {
    // A fresh queue is built each iteration, so every fill starts empty.
    TReceivedMsgQueue queue(count, SIZE_MAX);
    for (size_t i = 0; i < count; ++i) {
      auto msg = std::make_unique<TAgentWebSocketMsg>();
      msg->MsgId = std::to_string(i);
      msg->SenderVUserType = "HO";
      msg->SenderVUserid = "1";
      msg->EDS_ = TDateTime(46000 + (rng() % 100000) / 1000.0);
      for (int k = 0; k < 3; ++k) {
        TWebSocketMSGTO& to = msg->MsgTo.emplace_back();
        to.VUserType = "EMP";
        // User ids run from "0" to "49", and the three recipients of one message can repeat.
        to.VUserId = std::to_string(rng() % 50);
      }
      queue.Push(msg);
    }
    for (const auto& held : queue.Claim(&state)) {
      for (const auto& user : TReceivedMsgQueue::Users(held.Msg()))
        benchmark::DoNotOptimize(queue.Oldest(user));
      queue.Take(held);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
}
// 65,536 is 64 times 1024, the ratio the header comment relies on.
BENCHMARK(BM_ReceivedQueue)->Arg(1024)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrune
