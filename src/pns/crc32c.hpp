// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78, initial value and final exclusive-or all
// ones), the checksum of the push link's compression envelope.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrune {

/// CRC-32C of `len` bytes continuing from `crc` (0 starts a new checksum). Uses the processor's
/// instruction when it has one, else a table.
uint32_t Crc32c(uint32_t crc, const void* data, size_t len);
inline uint32_t Crc32c(std::string_view data) { return Crc32c(0, data.data(), data.size()); }

namespace crc32c_detail {
/// The two ways to compute it; both give the same values (tests compare them).
uint32_t Crc32cTable(uint32_t crc, const void* data, size_t len);
uint32_t Crc32cSse42(uint32_t crc, const void* data, size_t len);
bool HasSse42();
}  // namespace crc32c_detail

}  // namespace kestrune
