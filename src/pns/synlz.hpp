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
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

/// A second algorithm under an id already taken, or an operation the algorithm does not offer.
class EAlgoCompress : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// How an envelope is checked when read: fully, through the decoder bounded to the announced
/// length (the one decoder here always is), or without the two checksums.
enum class TAlgoCompressLoad { aclNormal, aclSafeSlow, aclNoCrcFast };

/// An envelope algorithm: the envelope and its checks here, the stream format in the subclass.
/// Every algorithm object of the process is in one list, by its id.
class TAlgoCompress {
 public:
  /// Joins the process-wide list; raises EAlgoCompress "<class>.Create: AlgoID=<id> already
  /// registered by <class>" when the id is taken.
  TAlgoCompress(uint8_t id, std::string className, std::string fileExt, bool forcedFormat);
  /// Leaves the list.
  virtual ~TAlgoCompress();
  TAlgoCompress(const TAlgoCompress&) = delete;
  TAlgoCompress& operator=(const TAlgoCompress&) = delete;

  /// The id byte of envelopes in this algorithm's stream format.
  uint8_t AlgoID() const { return FAlgoID; }
  /// The file extension of the format (".synlz").
  const std::string& AlgoFileExt() const { return FFileExt; }
  /// True for an algorithm that only works on whole files of its own format.
  bool AlgoHasForcedFormat() const { return FForcedFormat; }
  /// The class name, for error texts ("TAlgoSynLZ").
  const std::string& ClassName() const { return FClassName; }

  /// The checksum of the envelope, continued from `previous` (CRC-32C).
  virtual uint32_t AlgoHash(uint32_t previous, const void* data, size_t len) const;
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
  /// when the stream would not be shorter than the data. `reserved` zero bytes come first, for
  /// the caller to fill.
  std::string Compress(std::string_view plain, size_t trigger, size_t reserved = 0) const;
  /// The same into a caller's buffer of `destSize` bytes; the envelope's length, or 0 when the
  /// buffer is shorter than the data plus 9, or than CompressDestLen when compression is tried.
  /// Raises EAlgoCompress "<class>.Compress is unsupported" for a forced format.
  size_t Compress(std::string_view plain, uint8_t* dest, size_t destSize, size_t trigger) const;
  /// The same as bytes.
  std::vector<uint8_t> CompressToBytes(std::string_view plain, size_t trigger) const;
  /// The compressed bound plus the envelope's 9 bytes.
  size_t CompressDestLen(size_t plainLen) const { return AlgoCompressDestLen(plainLen) + 9; }
  /// The plain data of an envelope, after the checks `load` asks for; empty for anything
  /// corrupt, truncated or foreign. Never raises.
  std::string Decompress(std::string_view envelope,
                         TAlgoCompressLoad load = TAlgoCompressLoad::aclNormal) const;
  /// The plain data without a copy of a stored envelope: a pointer into `envelope` when it is
  /// stored, else into `work`, which receives the decoded data; `plainLen` gets the length.
  /// Null when the checks `load` asks for fail.
  const char* Decompress(std::string_view envelope, size_t& plainLen, std::string& work,
                         TAlgoCompressLoad load = TAlgoCompressLoad::aclNormal) const;
  /// The same, telling success apart from empty data.
  bool TryDecompress(std::string_view envelope, std::string& plain,
                     TAlgoCompressLoad load = TAlgoCompressLoad::aclNormal) const;
  /// The plain length the envelope announces; 0 for an envelope of another algorithm.
  size_t UncompressedSize(std::string_view envelope) const;

  /// The algorithm of that id: SynLZ for 0 and 1, else the registered one, else null.
  static const TAlgoCompress* Algo(uint8_t id);
  /// The algorithm named by the id byte of an envelope of at least 10 bytes (else null), and
  /// whether the envelope is stored.
  static const TAlgoCompress* Algo(std::string_view envelope, bool& stored);
  /// The class name less its leading "TAlgo", lower-cased, at most 16 characters; "none" for
  /// no algorithm.
  static std::string AlgoName(const TAlgoCompress* algo);

 private:
  uint8_t FAlgoID;
  std::string FClassName, FFileExt;
  bool FForcedFormat;
};

/// The SynLZ algorithm (id 1).
class TAlgoSynLZ final : public TAlgoCompress {
 public:
  /// Streams announcing more than this are refused before anything is allocated.
  static constexpr size_t kMaxPlainLen = 256u << 20;

  TAlgoSynLZ() : TAlgoCompress(1, "TAlgoSynLZ", ".synlz", false) {}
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
