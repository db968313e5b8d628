#include "pns/synlz.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <limits>
#include <mutex>

#include "pns/crc32c.hpp"

namespace kestrune {
namespace {

constexpr size_t kEnvelopeHead = 9;
constexpr uint32_t kNoPos = std::numeric_limits<uint32_t>::max();
// A match item of three stream bytes yields at most 273 bytes: no stream yields more than this per
// byte, which bounds what a header may announce.
constexpr size_t kMaxYieldPerByte = 273 / 3;

uint32_t Load24(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16); }
uint32_t HashOf(uint32_t v) { return (v ^ (v >> 12)) & 0xFFF; }

uint32_t Load32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Store16(uint8_t*& p, uint32_t v) {
  *p++ = static_cast<uint8_t>(v);
  *p++ = static_cast<uint8_t>(v >> 8);
}
void Append32(std::string& s, uint32_t v) {
  uint8_t b[4];
  Store32(b, v);
  s.append(reinterpret_cast<const char*>(b), 4);
}
const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string Envelope(uint32_t plainCrc, uint8_t id, std::string_view body) {
  std::string out;
  out.reserve(kEnvelopeHead + body.size());
  Append32(out, plainCrc);
  out.push_back(static_cast<char>(id));
  Append32(out, id == 0 ? plainCrc : Crc32c(body));
  out.append(body);
  return out;
}

// Reads the length header; `headerLen` gets its size. False when it is incomplete.
bool ReadLengthHeader(std::string_view stream, size_t& plainLen, size_t& headerLen) {
  auto p = Bytes(stream);
  if (stream.size() < 2) return false;
  uint32_t w = p[0] | (p[1] << 8);
  if ((w & 0x8000) == 0) {
    plainLen = w;
    headerLen = 2;
    return true;
  }
  if (stream.size() < 4) return false;
  plainLen = (w & 0x7FFF) | (static_cast<size_t>(p[2] | (p[3] << 8)) << 15);
  headerLen = 4;
  return true;
}

}  // namespace

size_t TAlgoSynLZ::AlgoCompressDestLen(size_t plainLen) const {
  return plainLen + plainLen / 8 + 16;
}

size_t TAlgoSynLZ::AlgoCompress(const uint8_t* src, size_t n, uint8_t* dest) const {
  uint8_t* out = dest;
  if (n < 32768) {
    Store16(out, static_cast<uint32_t>(n));
  } else {
    Store16(out, 0x8000 | (n & 0x7FFF));
    Store16(out, static_cast<uint32_t>(n >> 15));
  }
  if (n == 0) return out - dest;
  std::array<uint32_t, 4096> offsets;
  std::array<uint32_t, 4096> cache;
  offsets.fill(kNoPos);
  uint8_t* ctrlPos = out;
  out += 4;
  uint32_t ctrl = 0;
  int bit = 0;
  auto endItem = [&] {
    if (++bit == 32) {
      Store32(ctrlPos, ctrl);
      ctrlPos = out;
      out += 4;
      ctrl = 0;
      bit = 0;
    }
  };
  size_t p = 0;
  while (n >= 11 && p <= n - 11) {
    uint32_t v = Load24(src + p);
    uint32_t h = HashOf(v);
    const uint32_t o = offsets[h];
    // A cache entry is read only once its position was set: before that it holds nothing.
    const bool same = o != kNoPos && cache[h] == v;
    offsets[h] = static_cast<uint32_t>(p);
    cache[h] = v;
    if (same && p - o >= 3) {
      ctrl |= 1u << bit;
      size_t maxLen = std::min<size_t>(n - p - 3, 271) + 2;
      size_t len = 3;
      while (len < maxLen && src[p + len] == src[o + len]) ++len;
      if (len <= 17) {
        Store16(out, (h << 4) | static_cast<uint32_t>(len - 2));
      } else {
        Store16(out, h << 4);
        *out++ = static_cast<uint8_t>(len - 18);
      }
      p += len;
    } else {
      *out++ = src[p++];
    }
    endItem();
  }
  while (p < n) {
    *out++ = src[p++];
    endItem();
  }
  Store32(ctrlPos, ctrl);
  return out - dest;
}

size_t TAlgoSynLZ::AlgoDecompressDestLen(std::string_view stream) const {
  size_t plainLen, headerLen;
  if (!ReadLengthHeader(stream, plainLen, headerLen)) return SIZE_MAX;
  if (plainLen > kMaxPlainLen || plainLen > (stream.size() - headerLen) * kMaxYieldPerByte)
    return SIZE_MAX;
  return plainLen;
}

bool TAlgoSynLZ::AlgoDecompress(std::string_view stream, uint8_t* dest, size_t destLen) const {
  size_t plainLen, headerLen;
  if (!ReadLengthHeader(stream, plainLen, headerLen) || plainLen != destLen) return false;
  if (plainLen == 0) return true;
  const uint8_t* src = Bytes(stream) + headerLen;
  const uint8_t* end = Bytes(stream) + stream.size();
  std::array<uint32_t, 4096> offsets;
  offsets.fill(kNoPos);
  size_t out = 0;
  // Positions below `hashed` are in the table (or inside a match and never entered); the encoder
  // entered each item start at once, the decoder once the three bytes of its hash exist.
  size_t hashed = 0;
  auto enter = [&](size_t pos) {
    offsets[HashOf(Load24(dest + pos))] = static_cast<uint32_t>(pos);
  };
  while (src < end) {
    if (end - src < 4) return false;
    uint32_t ctrl = Load32(src);
    src += 4;
    for (int bit = 0; bit < 32 && src < end; ++bit, ctrl >>= 1) {
      if ((ctrl & 1) == 0) {
        if (out >= plainLen) return false;
        dest[out++] = *src++;
        if (hashed + 3 <= out) enter(hashed++);
        continue;
      }
      if (end - src < 2) return false;
      uint32_t w = src[0] | (src[1] << 8);
      src += 2;
      size_t len = w & 15;
      if (len == 0) {
        if (src >= end) return false;
        len = *src++ + 18u;
      } else {
        len += 2;
      }
      uint32_t o = offsets[w >> 4];
      if (o == kNoPos || len > plainLen - out) return false;
      if (o + len <= out) {
        std::memcpy(dest + out, dest + o, len);
      } else {
        for (size_t i = 0; i < len; ++i) dest[out + i] = dest[o + i];
      }
      while (hashed <= out) enter(hashed++);
      out += len;
      hashed = out;
    }
  }
  return out == plainLen;
}

namespace {

// The process-wide list of algorithms, by id.
struct TAlgoList {
  std::mutex lock;
  std::vector<const TAlgoCompress*> items;
};
TAlgoList& Algos() {
  static TAlgoList list;
  return list;
}

}  // namespace

TAlgoCompress::TAlgoCompress(uint8_t id, std::string className, std::string fileExt,
                             bool forcedFormat)
    : FAlgoID(id),
      FClassName(std::move(className)),
      FFileExt(std::move(fileExt)),
      FForcedFormat(forcedFormat) {
  TAlgoList& list = Algos();
  std::lock_guard guard(list.lock);
  for (const TAlgoCompress* a : list.items)
    if (a->FAlgoID == id)
      throw EAlgoCompress(FClassName + ".Create: AlgoID=" + std::to_string(id) +
                          " already registered by " + a->FClassName);
  list.items.push_back(this);
}

TAlgoCompress::~TAlgoCompress() {
  TAlgoList& list = Algos();
  std::lock_guard guard(list.lock);
  std::erase(list.items, this);
}

uint32_t TAlgoCompress::AlgoHash(uint32_t previous, const void* data, size_t len) const {
  return Crc32c(previous, data, len);
}

size_t TAlgoCompress::Compress(std::string_view plain, uint8_t* dest, size_t destSize,
                               size_t trigger) const {
  if (FForcedFormat) throw EAlgoCompress(FClassName + ".Compress is unsupported");
  const size_t need =
      plain.size() >= trigger ? CompressDestLen(plain.size()) : plain.size() + kEnvelopeHead;
  if (destSize < need) return 0;
  const std::string envelope = Compress(plain, trigger);
  std::memcpy(dest, envelope.data(), envelope.size());
  return envelope.size();
}

std::vector<uint8_t> TAlgoCompress::CompressToBytes(std::string_view plain, size_t trigger) const {
  const std::string envelope = Compress(plain, trigger);
  return {envelope.begin(), envelope.end()};
}

std::string TAlgoCompress::Compress(std::string_view plain, size_t trigger, size_t reserved) const {
  if (plain.empty()) return {};
  const uint32_t crc = AlgoHash(0, plain.data(), plain.size());
  if (plain.size() >= trigger) {
    std::string stream(AlgoCompressDestLen(plain.size()), '\0');
    size_t len = AlgoCompress(Bytes(plain), plain.size(), reinterpret_cast<uint8_t*>(&stream[0]));
    if (len < plain.size()) {
      stream.resize(len);
      return std::string(reserved, '\0') + Envelope(crc, AlgoID(), stream);
    }
  }
  return std::string(reserved, '\0') + Envelope(crc, 0, plain);
}

const char* TAlgoCompress::Decompress(std::string_view envelope, size_t& plainLen,
                                      std::string& work, TAlgoCompressLoad load) const {
  plainLen = 0;
  if (envelope.size() <= kEnvelopeHead) return nullptr;
  const bool checked = load != TAlgoCompressLoad::aclNoCrcFast;
  auto p = Bytes(envelope);
  const uint32_t plainCrc = Load32(p);
  const uint8_t id = p[4];
  std::string_view body = envelope.substr(kEnvelopeHead);
  if (checked && AlgoHash(0, body.data(), body.size()) != Load32(p + 5)) return nullptr;
  if (id == 0) {
    if (checked && plainCrc != Load32(p + 5)) return nullptr;
    plainLen = body.size();
    return body.data();
  }
  if (id != AlgoID()) return nullptr;
  const size_t len = AlgoDecompressDestLen(body);
  if (len == SIZE_MAX) return nullptr;
  work.assign(len, '\0');
  if (!AlgoDecompress(body, reinterpret_cast<uint8_t*>(work.data()), len) ||
      (checked && AlgoHash(0, work.data(), work.size()) != plainCrc)) {
    work.clear();
    return nullptr;
  }
  plainLen = len;
  return work.data();
}

bool TAlgoCompress::TryDecompress(std::string_view envelope, std::string& plain,
                                  TAlgoCompressLoad load) const {
  size_t len;
  const char* data = Decompress(envelope, len, plain, load);
  if (!data) {
    plain.clear();
    return false;
  }
  if (data != plain.data()) plain.assign(data, len);
  return true;
}

std::string TAlgoCompress::Decompress(std::string_view envelope, TAlgoCompressLoad load) const {
  std::string plain;
  TryDecompress(envelope, plain, load);
  return plain;
}

size_t TAlgoCompress::UncompressedSize(std::string_view envelope) const {
  if (envelope.size() <= kEnvelopeHead) return 0;
  const uint8_t id = Bytes(envelope)[4];
  std::string_view body = envelope.substr(kEnvelopeHead);
  if (id == 0) return body.size();
  if (id != AlgoID()) return 0;
  const size_t len = AlgoDecompressDestLen(body);
  return len == SIZE_MAX ? 0 : len;
}

const TAlgoCompress* TAlgoCompress::Algo(uint8_t id) {
  if (id <= 1) return &AlgoSynLZ();
  TAlgoList& list = Algos();
  std::lock_guard guard(list.lock);
  for (const TAlgoCompress* a : list.items)
    if (a->FAlgoID == id) return a;
  return nullptr;
}

const TAlgoCompress* TAlgoCompress::Algo(std::string_view envelope, bool& stored) {
  stored = false;
  if (envelope.size() <= kEnvelopeHead) return nullptr;
  const uint8_t id = Bytes(envelope)[4];
  stored = id == 0;
  return Algo(id);
}

std::string TAlgoCompress::AlgoName(const TAlgoCompress* algo) {
  if (!algo) return "none";
  std::string name = algo->FClassName;
  if (name.starts_with("TAlgo")) name.erase(0, 5);
  name = name.substr(0, 16);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

const TAlgoSynLZ& AlgoSynLZ() {
  static const TAlgoSynLZ algo;
  return algo;
}

}  // namespace kestrune
