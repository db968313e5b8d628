/*
 * Tests the SynLZ compressor and the CRC32C checksum beside it: the raw stream that AlgoCompress
 * writes and AlgoDecompress reads, and the envelope that Compress wraps around it. The envelope is
 * a 9-byte header, then either that stream or the input stored as it is. The tests also cover the
 * registry TAlgoCompress keeps of algorithm objects by id. Stream and Unstream call the stream
 * layer directly, so its exact bytes and its refusal of damaged input are checked apart from the
 * header's checksums.
 */
#include "pns/synlz.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pns/crc32c.hpp"

namespace kestrune {
namespace {

// Each int is cut to a char, so values up to 0xFF land as single bytes and zeros stay inside the
// string.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Sizes the output to AlgoCompressDestLen's bound first, then shrinks it to the byte count
// AlgoCompress returns.
std::string Stream(std::string_view plain) {
  std::string out(AlgoSynLZ().AlgoCompressDestLen(plain.size()), '\0');
  out.resize(AlgoSynLZ().AlgoCompress(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(),
                                      reinterpret_cast<uint8_t*>(out.data())));
  return out;
}

std::string Unstream(std::string_view stream) {
  // SIZE_MAX means the announced length was refused. The two marker strings keep that case apart
  // from a decode that fails later, and neither can equal "abcabc".
  size_t len = AlgoSynLZ().AlgoDecompressDestLen(stream);
  if (len == SIZE_MAX) return "<refused>";
  std::string out(len, '\0');
  if (!AlgoSynLZ().AlgoDecompress(stream, reinterpret_cast<uint8_t*>(out.data()), len))
    return "<failed>";
  return out;
}

// A seeded mt19937 gives the same bytes for the same seed, and each char keeps the low byte of a
// 32-bit draw. Such bytes are used to force the stored form and the long stream header.
std::string RandomText(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(Crc32cTest, CheckValueByTableAndInstruction) {
  EXPECT_EQ(Crc32c("123456789"), 0xE3069283u);
  EXPECT_EQ(crc32c_detail::Crc32cTable(0, "123456789", 9), 0xE3069283u);
  // The instruction path is compared with the table only when HasSse42 reports support. The
  // lengths run from empty through short tails to 1000 bytes.
  if (crc32c_detail::HasSse42()) {
    std::string data = RandomText(1000, 7);
    for (size_t n : {0, 1, 7, 8, 9, 63, 1000})
      EXPECT_EQ(crc32c_detail::Crc32cSse42(0, data.data(), n),
                crc32c_detail::Crc32cTable(0, data.data(), n))
          << n;
  }
  // Continuing from a previous value equals one pass over both parts.
  EXPECT_EQ(Crc32c(Crc32c(0, "12345", 5), "6789", 4), 0xE3069283u);
}

TEST(SynLZTest, StreamAndEnvelopeBytes) {
  const std::string plain = "abcabcabcabcabcabc";
  EXPECT_EQ(Stream(plain),
            Bytes({0x12, 0x00, 0x08, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63, 0x7C, 0x45, 0x63}));
  // With a trigger of 0 the 18 bytes are compressed, and the envelope's body is exactly what
  // Stream returns.
  std::string env = AlgoSynLZ().Compress(plain, 0);
  EXPECT_EQ(env.substr(0, 9), Bytes({0xB0, 0xAE, 0xBC, 0x58, 0x01, 0x0A, 0x09, 0x6F, 0x10}));
  EXPECT_EQ(env.substr(9), Stream(plain));
  EXPECT_EQ(AlgoSynLZ().Decompress(env), plain);

  // Under kSynLZLinkTrigger the same 18 bytes are too short for the stream. Header byte 4 becomes
  // 0 and the plain text follows the header unchanged.
  std::string stored = AlgoSynLZ().Compress(plain, kSynLZLinkTrigger);
  EXPECT_EQ(stored, Bytes({0xB0, 0xAE, 0xBC, 0x58, 0x00, 0xB0, 0xAE, 0xBC, 0x58}) + plain);
  EXPECT_EQ(AlgoSynLZ().Decompress(stored), plain);
  // Empty input gives an empty string, with no header written at all.
  EXPECT_EQ(AlgoSynLZ().Compress("", 0), "");
}

TEST(SynLZTest, SizeTriggerOfTheLink) {
  std::string text;
  while (text.size() < 450) text += "{\"MsgId\":\"1\",\"Subject\":\"stock\"},";
  // Reads header byte 4, which these tests expect to be 0 for stored data and 1 once the SynLZ
  // stream is used. The cuts of 449 and 450 bytes fall on either side of the trigger.
  auto id = [](const std::string& env) { return static_cast<int>(env[4]); };
  EXPECT_EQ(id(AlgoSynLZ().Compress(text.substr(0, 449), kSynLZLinkTrigger)), 0);
  EXPECT_EQ(id(AlgoSynLZ().Compress(text.substr(0, 450), kSynLZLinkTrigger)), 1);
  // Data the stream cannot shorten travel stored above the trigger too.
  std::string random = RandomText(450, 1);
  std::string env = AlgoSynLZ().Compress(random, kSynLZLinkTrigger);
  EXPECT_EQ(id(env), 0);
  EXPECT_EQ(AlgoSynLZ().Decompress(env), random);
}

TEST(SynLZTest, LongInputUsesFourByteHeader) {
  std::string plain = RandomText(32768, 2);
  std::string s = Stream(plain);
  // At 32768 bytes the stream opens with a four-byte length header, while 32767 bytes still get a
  // two-byte one.
  EXPECT_EQ(s.substr(0, 4), Bytes({0x00, 0x80, 0x01, 0x00}));
  EXPECT_EQ(Unstream(s), plain);
  EXPECT_EQ(Stream(plain.substr(0, 32767)).substr(0, 2), Bytes({0xFF, 0x7F}));
}

TEST(SynLZTest, ShortInputsAndRunsOfOneByteAreLiterals) {
  // Every position of a run is stored as it is tested, so the entry always holds the position
  // just before (distance 1): no match is ever taken.
  for (size_t n : {1, 5, 13, 100}) {
    for (std::string plain : {std::string(n, 'a'), std::string("abcabcabcabca").substr(0, n)}) {
      // substr(0, 100) of the 13-byte "abcabcabcabca" returns all 13 bytes, which repeats the n =
      // 13 case, so that pair is skipped. plain[1] == 'b' picks the cycling text, because the run
      // has 'a' there.
      if (n == 100 && plain[1] == 'b') continue;
      std::string s = Stream(plain);
      // With only literals, the stream is a 2-byte header, one 4-byte control word per 32 items
      // plus one, and the bytes themselves. For n = 100 that is 4 words and 2 + 16 + 100 = 118
      // bytes.
      size_t words = plain.size() / 32 + 1;
      ASSERT_EQ(s.size(), 2 + 4 * words + plain.size()) << plain;
      for (size_t w = 0; w < words; ++w) {
        // Each word is followed by its 32 literals, so the words sit 36 bytes apart, at 2, 38, 74
        // and 110 for n = 100.
        size_t at = 2 + w * 36;
        EXPECT_EQ(s.substr(at, 4), std::string(4, '\0'));
      }
      EXPECT_EQ(Unstream(s), plain);
    }
  }
}

TEST(SynLZTest, OverlappingMatchesWithPeriodThree) {
  std::string plain;
  while (plain.size() < 5000) plain += "xyz";
  std::string s = Stream(plain);
  EXPECT_LT(s.size(), 120u);
  EXPECT_EQ(Unstream(s), plain);
  // The longest match (273 bytes) writes its length in an extra byte: w & 15 == 0.
  EXPECT_NE(s.find(Bytes({0xFF})), std::string::npos);
}

TEST(SynLZTest, ItemCountMultipleOf32EndsWithEmptyControlWord) {
  std::string plain;
  // 32 distinct characters from 'A' on fill one control word. The expected size, 2 + 4 + 32 + 4 =
  // 42, shows an empty word still follows them.
  for (int i = 0; i < 32; ++i) plain.push_back(static_cast<char>('A' + i));
  std::string s = Stream(plain);
  ASSERT_EQ(s.size(), 2u + 4 + 32 + 4);
  EXPECT_EQ(s.substr(s.size() - 4), std::string(4, '\0'));
  EXPECT_EQ(Unstream(s), plain);
}

TEST(SynLZTest, EverySingleBitFlipGivesEmpty) {
  std::string text;
  while (text.size() < 600) text += "store message " + std::to_string(text.size()) + "; ";
  // The three envelopes are the 18-byte text compressed, the same text stored under trigger 450,
  // and 600-plus bytes compressed.
  for (const std::string& env :
       {AlgoSynLZ().Compress("abcabcabcabcabcabc", 0),
        AlgoSynLZ().Compress("abcabcabcabcabcabc", 450), AlgoSynLZ().Compress(text, 450)}) {
    // A good envelope must decode to non-empty text, or an empty result after a flip would prove
    // nothing.
    ASSERT_FALSE(AlgoSynLZ().Decompress(env).empty());
    for (size_t bit = 0; bit < env.size() * 8; ++bit) {
      std::string bad = env;
      // Bit 13, for example, flips byte 1 with mask 1 << 5 = 0x20.
      bad[bit / 8] ^= static_cast<char>(1 << (bit % 8));
      EXPECT_EQ(AlgoSynLZ().Decompress(bad), "") << "bit " << bit;
    }
    EXPECT_EQ(AlgoSynLZ().Decompress(env.substr(0, env.size() - 1)), "");
    // Keeping only the 9 header bytes must fail as well.
    EXPECT_EQ(AlgoSynLZ().Decompress(env.substr(0, 9)), "");
  }
}

TEST(SynLZTest, DecoderRefusesBadStreams) {
  struct Case {
    const char* what;
    std::string stream;
  };
  const Case cases[] = {
      {"announces more than 256 MB", Bytes({0x00, 0x80, 0x00, 0x40}) + std::string(4000000, 0)},
      {"announces more than the stream can yield", Bytes({0xFF, 0x7F, 0, 0, 0, 0, 'a'})},
      {"header cut", Bytes({0x05})},
      {"control word cut", Bytes({0x03, 0x00, 0x00, 0x00})},
      {"literal beyond the length", Bytes({0x01, 0x00, 0, 0, 0, 0, 'a', 'b'})},
      {"match on an empty entry", Bytes({0x05, 0x00, 0x01, 0, 0, 0, 0x13, 0x00})},
      {"match word cut", Bytes({0x05, 0x00, 0x08, 0, 0, 0, 'a', 'b', 'c', 0x13})},
      {"length byte missing", Bytes({0x20, 0x00, 0x08, 0, 0, 0, 'a', 'b', 'c', 0x70, 0x45})},
      {"match past the length", Bytes({0x05, 0x00, 0x08, 0, 0, 0, 'a', 'b', 'c', 0x7F, 0x45})},
      {"a good match for contrast", Bytes({0x06, 0x00, 0x08, 0, 0, 0, 'a', 'b', 'c', 0x71, 0x45})},
      {"stream shorter than announced", Bytes({0x04, 0x00, 0, 0, 0, 0, 'a', 'b', 'c'})},
  };
  for (const auto& c : cases) {
    // Only the case whose label starts with "a good" must yield "abcabc". A refused case passes on
    // either marker or any other text.
    bool good = std::string_view(c.what).starts_with("a good");
    EXPECT_EQ(Unstream(c.stream) == "abcabc", good) << c.what;
  }
}

// A second algorithm beside SynLZ, as the list allows.
class TAlgoTest final : public TAlgoCompress {
 public:
  // Construction registers the object under id 7, with its name and file extension.
  TAlgoTest() : TAlgoCompress(7, "TAlgoTestWithALongClassName", ".tst", true) {}
  size_t AlgoCompressDestLen(size_t plainLen) const override { return plainLen; }
  // Compression reports 0 bytes and decompression always fails; these stubs are enough for the
  // registry checks.
  size_t AlgoCompress(const uint8_t*, size_t, uint8_t*) const override { return 0; }
  size_t AlgoDecompressDestLen(std::string_view) const override { return 0; }
  bool AlgoDecompress(std::string_view, uint8_t*, size_t) const override { return false; }
};

TEST(SynLZTest, AlgorithmList) {
  // AlgoSynLZ returns one shared object registered under id 1. Constructing a second TAlgoSynLZ
  // throws instead of replacing it.
  const TAlgoSynLZ& synlz = AlgoSynLZ();
  try {
    TAlgoSynLZ second;
    FAIL() << "a second algorithm under id 1";
  } catch (const EAlgoCompress& e) {
    EXPECT_STREQ(e.what(), "TAlgoSynLZ.Create: AlgoID=1 already registered by TAlgoSynLZ");
  }
  // Both id 0 and id 1 give the SynLZ object, while an unused id gives nullptr.
  EXPECT_EQ(TAlgoCompress::Algo(0), &synlz);
  EXPECT_EQ(TAlgoCompress::Algo(1), &synlz);
  EXPECT_EQ(TAlgoCompress::Algo(7), nullptr);
  {
    const TAlgoTest other;
    EXPECT_EQ(TAlgoCompress::Algo(7), &other);
    // The expected names show the leading "TAlgo" dropped, the rest lowercased and cut to 16
    // characters. A null algorithm is named "none".
    EXPECT_EQ(TAlgoCompress::AlgoName(&other), "testwithalongcla");
    uint8_t buffer[64];
    EXPECT_THROW(other.Compress("abc", buffer, sizeof buffer, 0), EAlgoCompress);
  }
  EXPECT_EQ(TAlgoCompress::Algo(7), nullptr);
  EXPECT_EQ(TAlgoCompress::AlgoName(&synlz), "synlz");
  EXPECT_EQ(TAlgoCompress::AlgoName(nullptr), "none");
  EXPECT_EQ(synlz.AlgoFileExt(), ".synlz");
  // AlgoHash continues a CRC32C from the given seed.
  EXPECT_EQ(synlz.AlgoHash(Crc32c("12345"), "6789", 4), 0xE3069283u);
}

TEST(SynLZTest, EnvelopeForms) {
  std::string plain;
  while (plain.size() < 1000) plain += "0123456789";
  const TAlgoSynLZ& synlz = AlgoSynLZ();
  // 1000 repeated digits take the stream form, while their first 10 bytes fall below the trigger
  // and are stored.
  const std::string packed = synlz.Compress(plain, kSynLZLinkTrigger);
  const std::string stored = synlz.Compress(plain.substr(0, 10), kSynLZLinkTrigger);
  bool isStored = true;
  // Algo reads the header to find the registered algorithm and sets isStored. A 9-byte header with
  // no body gives nullptr.
  EXPECT_EQ(TAlgoCompress::Algo(packed, isStored), &synlz);
  EXPECT_FALSE(isStored);
  EXPECT_EQ(TAlgoCompress::Algo(stored, isStored), &synlz);
  EXPECT_TRUE(isStored);
  EXPECT_EQ(TAlgoCompress::Algo(stored.substr(0, 9), isStored), nullptr);
  EXPECT_EQ(synlz.UncompressedSize(packed), 1000u);
  EXPECT_EQ(synlz.UncompressedSize(stored), 10u);
  // CompressDestLen is the stream bound plus the 9 header bytes.
  EXPECT_EQ(synlz.CompressDestLen(1000), synlz.AlgoCompressDestLen(1000) + 9);
  // Into a caller's buffer: the bound plus 9 when compression is tried, the data plus 9 else.
  std::vector<uint8_t> buffer(synlz.CompressDestLen(1000));
  // One byte below the bound returns 0, so the full bound is required whenever compression is
  // tried.
  EXPECT_EQ(synlz.Compress(plain, buffer.data(), buffer.size() - 1, kSynLZLinkTrigger), 0u);
  ASSERT_EQ(synlz.Compress(plain, buffer.data(), buffer.size(), kSynLZLinkTrigger), packed.size());
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + packed.size()), packed);
  // 10 stored bytes need 9 + 10 = 19 bytes of room, so 18 gives 0.
  EXPECT_EQ(synlz.Compress(plain.substr(0, 10), buffer.data(), 18, kSynLZLinkTrigger), 0u);
  EXPECT_EQ(synlz.Compress(plain.substr(0, 10), buffer.data(), 19, kSynLZLinkTrigger), 19u);
  EXPECT_EQ(synlz.CompressToBytes(plain, kSynLZLinkTrigger),
            std::vector<uint8_t>(packed.begin(), packed.end()));
  // A damaged checksum fails the full check; aclNoCrcFast skips both checksums.
  std::string damaged = packed;
  damaged[0] ^= 1;
  std::string out = "left over";
  // On failure TryDecompress empties out, so "left over" is gone. With aclNoCrcFast the flipped
  // bit goes unnoticed.
  EXPECT_FALSE(synlz.TryDecompress(damaged, out));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(synlz.TryDecompress(damaged, out, TAlgoCompressLoad::aclNoCrcFast));
  EXPECT_EQ(out, plain);
  EXPECT_TRUE(synlz.TryDecompress(packed, out));
  EXPECT_EQ(out, plain);
  // Leading bytes kept for the caller come before the envelope.
  EXPECT_EQ(synlz.Compress(plain, kSynLZLinkTrigger, 4), std::string(4, '\0') + packed);
  // To a pointer: into the input for a stored envelope, into the work buffer once decoded.
  struct Case {
    const char* what;
    std::string envelope;
    const char* expected;  // null: refused
    bool intoInput;
  };
  const Case cases[] = {{"stored", stored, "0123456789", true},
                        {"compressed", packed, plain.c_str(), false},
                        {"damaged", damaged, nullptr, false},
                        {"stored, damaged", stored.substr(0, 18) + "x", nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string work = "left over";
    // work and len start as sentinels so the checks see them reset: on refusal len becomes 0 and
    // the result is nullptr.
    size_t len = 99;
    const char* data = synlz.Decompress(c.envelope, len, work);
    if (!c.expected) {
      EXPECT_EQ(data, nullptr);
      EXPECT_EQ(len, 0u);
      continue;
    }
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data, len), c.expected);
    // A stored body is returned in place, 9 bytes into the caller's envelope, with no copy into
    // work. A decoded body is returned in work.
    EXPECT_EQ(data, c.intoInput ? c.envelope.data() + 9 : work.data());
  }
}

}  // namespace
}  // namespace kestrune
