#include "pns/crc32c.hpp"

#include <nmmintrin.h>

#include <array>
#include <cstring>

namespace kestrune {
namespace crc32c_detail {
namespace {

// Eight tables: the table form reads eight bytes per step.
using TCrcTables = std::array<std::array<uint32_t, 256>, 8>;

TCrcTables MakeTables() {
  TCrcTables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i)
    for (size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return t;
}

const TCrcTables& Tables() {
  static const TCrcTables tables = MakeTables();
  return tables;
}

}  // namespace

uint32_t Crc32cTable(uint32_t crc, const void* data, size_t len) {
  const auto& t = Tables();
  auto p = static_cast<const uint8_t*>(data);
  crc = ~crc;
  while (len >= 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= crc;
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    p += 8;
    len -= 8;
  }
  while (len--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return ~crc;
}

__attribute__((target("sse4.2"))) uint32_t Crc32cSse42(uint32_t crc, const void* data, size_t len) {
  auto p = static_cast<const uint8_t*>(data);
  uint64_t c = ~crc;
  while (len >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    c = _mm_crc32_u64(c, w);
    p += 8;
    len -= 8;
  }
  auto c32 = static_cast<uint32_t>(c);
  while (len--) c32 = _mm_crc32_u8(c32, *p++);
  return ~c32;
}

bool HasSse42() {
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}

}  // namespace crc32c_detail

uint32_t Crc32c(uint32_t crc, const void* data, size_t len) {
  return crc32c_detail::HasSse42() ? crc32c_detail::Crc32cSse42(crc, data, len)
                                   : crc32c_detail::Crc32cTable(crc, data, len);
}

}  // namespace kestrune
