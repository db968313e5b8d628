// SynLZ and its envelope: the compressed form of every binary frame of the push link.
//
// Envelope (integers little-endian):
//   [0]  4  CRC-32C of the plain data
//   [4]  1  algorithm id: 0 = stored, 1 = SynLZ
//   [5]  4  CRC-32C of the bytes from offset 9 to the end
//   [9]  n  the plain data (stored) or the SynLZ stream
//
// SynLZ stream:
//   length header: n < 32768: uint16 n; else uint16 (0x8000 | (n & 0x7FFF)), uint16 (n >> 15).
//   Then groups of up to 32 items, each group opened by a uint32 control word whose bit k (LSB
//   first) marks item k as a literal (0: one byte) or a match (1: uint16 w, h = w >> 4, length
//   (w & 15) + 2, or when w & 15 is 0 one more byte b and length b + 18). A match copies front to
//   back from the output position held in table entry h, so it may overlap its own output. A new
//   control word follows every 32nd item, also when no item follows.
//   The 4096-entry table maps h = (v ^ (v >> 12)) & 0xFFF, v the 24-bit little-endian value of
//   three bytes, to the latest position that started an item with that hash; both sides build it
//   alike and it is never sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune {

/// An envelope algorithm: the envelope and its checks here, the stream format in the subclass.
class TAlgoCompress {
 public:
  virtual ~TAlgoCompress() = default;
  /// The id byte of envelopes in this algorithm's stream format.
  virtual uint8_t AlgoID() const = 0;
  /// The largest stream that `plainLen` bytes can give.
  virtual size_t AlgoCompressDestLen(size_t plainLen) const = 0;
  /// Writes the stream of `plain` to `dest` (AlgoCompressDestLen bytes) and returns its length.
  virtual size_t AlgoCompress(const uint8_t* plain, size_t len, uint8_t* dest) const = 0;
  /// The plain length a stream announces; SIZE_MAX for a header that is missing or refused.
  virtual size_t AlgoDecompressDestLen(std::string_view stream) const = 0;
  /// Decodes a stream into `dest` (exactly `destLen` bytes, from AlgoDecompressDestLen); false for
  /// a stream that does not decode to exactly that length.
  virtual bool AlgoDecompress(std::string_view stream, uint8_t* dest, size_t destLen) const = 0;

  /// The envelope of `plain`: empty for empty data; stored when shorter than `trigger` bytes or
  /// when the stream would not be shorter than the data.
  std::string Compress(std::string_view plain, size_t trigger) const;
  /// The plain data of an envelope, after every check; empty for anything corrupt, truncated or
  /// foreign. Never raises.
  std::string Decompress(std::string_view envelope) const;
};

/// The SynLZ algorithm (id 1).
class TAlgoSynLZ final : public TAlgoCompress {
 public:
  /// Streams announcing more than this are refused before anything is allocated.
  static constexpr size_t kMaxPlainLen = 256u << 20;

  uint8_t AlgoID() const override { return 1; }
  size_t AlgoCompressDestLen(size_t plainLen) const override;
  size_t AlgoCompress(const uint8_t* plain, size_t len, uint8_t* dest) const override;
  size_t AlgoDecompressDestLen(std::string_view stream) const override;
  bool AlgoDecompress(std::string_view stream, uint8_t* dest, size_t destLen) const override;
};

/// The one SynLZ object of the process.
const TAlgoSynLZ& AlgoSynLZ();

/// The size trigger of the push link: shorter payloads travel stored.
inline constexpr size_t kSynLZLinkTrigger = 450;

}  // namespace kestrune
