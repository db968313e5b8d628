// Zip packages made by the tests: every entry compressed by its own method (stored, deflate,
// bzip2, LZMA, WavPack), optionally in Zip64 form, with Unix modes (links too) and any name.
#pragma once

#include <bzlib.h>
#include <lzma.h>
#include <wavpack/wavpack.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrune::test {

inline constexpr uint16_t kStored = 0, kDeflate = 8, kBzip2 = 12, kLzma = 14, kWavPack = 97;

/// One entry: its name, content, method and Unix mode (type and permission bits).
struct TZipItem {
  std::string name;
  std::string data;
  uint16_t method = kDeflate;
  uint32_t mode = 0100644;
  /// When not 0, the size the entry declares instead of its data's.
  uint64_t declaredSize = 0;
  /// LZMA: when not 0, the dictionary size its properties declare instead of the encoder's.
  uint32_t lzmaDictSize = 0;
  /// The data is written as it is, already in the method's packed form.
  bool packed = false;
  /// Extra-field records the local header and the directory entry carry after any Zip64 one.
  std::string extra = {};
};

namespace zipdetail {

inline void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
inline void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}
inline void put64(std::string& out, uint64_t v) {
  put32(out, static_cast<uint32_t>(v));
  put32(out, static_cast<uint32_t>(v >> 32));
}

inline std::string deflateRaw(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string bzip2(const std::string& data) {
  std::string out(data.size() + data.size() / 100 + 600, '\0');
  auto size = static_cast<unsigned>(out.size());
  if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                               static_cast<unsigned>(data.size()), 9, 0, 0) != BZ_OK)
    throw std::runtime_error("bzip2");
  out.resize(size);
  return out;
}

/// The zip form: version and property-size header, the LZMA properties, the raw stream with its
/// end marker.
inline std::string lzma(const std::string& data, uint32_t declaredDictSize = 0) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 1);
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&strm, filters) != LZMA_OK) throw std::runtime_error("lzma");
  std::string out = {'\x14', '\x05', '\x05', '\x00'};
  out += static_cast<char>((opt.pb * 5 + opt.lp) * 9 + opt.lc);
  put32(out, declaredDictSize ? declaredDictSize : opt.dict_size);
  std::string body(data.size() + data.size() / 2 + 4096, '\0');
  strm.next_in = reinterpret_cast<const uint8_t*>(data.data());
  strm.avail_in = data.size();
  strm.next_out = reinterpret_cast<uint8_t*>(body.data());
  strm.avail_out = body.size();
  if (lzma_code(&strm, LZMA_FINISH) != LZMA_STREAM_END) throw std::runtime_error("lzma");
  body.resize(strm.total_out);
  lzma_end(&strm);
  return out + body;
}

inline int collectBlock(void* id, void* data, int32_t bcount) {
  static_cast<std::string*>(id)->append(static_cast<const char*>(data), bcount);
  return 1;
}

/// A WAV file (16-bit PCM, 44-byte header) as WavPack stores it: the header travels as wrapper.
inline std::string wavpack(const std::string& wav) {
  if (wav.size() < 44 || wav.compare(0, 4, "RIFF") != 0) throw std::runtime_error("not a WAV");
  std::string out;
  WavpackContext* wpc = WavpackOpenFileOutput(&collectBlock, &out, nullptr);
  WavpackConfig cfg{};
  cfg.bytes_per_sample = 2;
  cfg.bits_per_sample = 16;
  cfg.num_channels = 2;
  cfg.channel_mask = 3;
  cfg.sample_rate = 44100;
  const int64_t samples = static_cast<int64_t>(wav.size() - 44) / 4;
  if (!WavpackSetConfiguration64(wpc, &cfg, samples, nullptr)) throw std::runtime_error("wavpack");
  WavpackAddWrapper(wpc, const_cast<char*>(wav.data()), 44);
  WavpackPackInit(wpc);
  std::vector<int32_t> buffer;
  for (size_t i = 44; i + 1 < wav.size(); i += 2)
    buffer.push_back(static_cast<int16_t>(static_cast<uint8_t>(wav[i]) |
                                          (static_cast<uint8_t>(wav[i + 1]) << 8)));
  WavpackPackSamples(wpc, buffer.data(), static_cast<uint32_t>(samples));
  WavpackFlushSamples(wpc);
  WavpackCloseFile(wpc);
  return out;
}

}  // namespace zipdetail

/// A 16-bit stereo WAV file of `samples` sample pairs: a tone with some noise.
inline std::string MakeWav(uint32_t samples) {
  std::string wav = "RIFF";
  zipdetail::put32(wav, 36 + samples * 4);
  wav += "WAVEfmt ";
  zipdetail::put32(wav, 16);
  zipdetail::put16(wav, 1);
  zipdetail::put16(wav, 2);
  zipdetail::put32(wav, 44100);
  zipdetail::put32(wav, 44100 * 4);
  zipdetail::put16(wav, 4);
  zipdetail::put16(wav, 16);
  wav += "data";
  zipdetail::put32(wav, samples * 4);
  uint32_t noise = 12345;
  for (uint32_t i = 0; i < samples * 2; ++i) {
    noise = noise * 1103515245 + 12345;
    const auto v = static_cast<int16_t>((i % 200) * 150 - 15000 + static_cast<int>(noise >> 24));
    zipdetail::put16(wav, static_cast<uint16_t>(v));
  }
  return wav;
}

/// Writes the zip; `zip64` gives every entry and the directory their Zip64 records.
inline void WriteZip(const std::filesystem::path& path, const std::vector<TZipItem>& items,
                     bool zip64 = false) {
  using namespace zipdetail;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string central;
  uint64_t offset = 0;
  for (const auto& item : items) {
    const std::string packed = item.packed || item.method == kStored ? item.data
                               : item.method == kDeflate             ? deflateRaw(item.data)
                               : item.method == kBzip2               ? bzip2(item.data)
                               : item.method == kLzma    ? lzma(item.data, item.lzmaDictSize)
                               : item.method == kWavPack ? wavpack(item.data)
                                                         : item.data;
    const uint64_t size = item.declaredSize ? item.declaredSize : item.data.size();
    const uint32_t crc = static_cast<uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(item.data.data()), item.data.size()));
    const uint16_t flags = item.method == kLzma ? 2 : 0;
    const uint16_t needed = zip64 ? 45 : item.method == kLzma ? 63 : 20;
    // The fields the local header and the directory entry share, from "version needed" on.
    const auto common = [&](std::string& h, uint16_t extraSize) {
      put16(h, needed);
      put16(h, flags);
      put16(h, item.method);
      put16(h, 0);
      put16(h, 0x21);
      put32(h, crc);
      put32(h, zip64 ? 0xffffffff : static_cast<uint32_t>(packed.size()));
      put32(h, zip64 ? 0xffffffff : static_cast<uint32_t>(size));
      put16(h, static_cast<uint16_t>(item.name.size()));
      put16(h, static_cast<uint16_t>((zip64 ? extraSize : 0) + item.extra.size()));
    };
    std::string local;
    put32(local, 0x04034b50);
    common(local, 20);
    local += item.name;
    if (zip64) {
      put16(local, 1);
      put16(local, 16);
      put64(local, size);
      put64(local, packed.size());
    }
    local += item.extra;
    out << local << packed;

    put32(central, 0x02014b50);
    put16(central, (3 << 8) | 63);
    common(central, 28);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, item.mode << 16);
    put32(central, zip64 ? 0xffffffff : static_cast<uint32_t>(offset));
    central += item.name;
    if (zip64) {
      put16(central, 1);
      put16(central, 24);
      put64(central, size);
      put64(central, packed.size());
      put64(central, offset);
    }
    central += item.extra;
    offset += local.size() + packed.size();
  }
  std::string end;
  if (zip64) {
    put32(end, 0x06064b50);
    put64(end, 44);
    put16(end, (3 << 8) | 45);
    put16(end, 45);
    put32(end, 0);
    put32(end, 0);
    put64(end, items.size());
    put64(end, items.size());
    put64(end, central.size());
    put64(end, offset);
    put32(end, 0x07064b50);
    put32(end, 0);
    put64(end, offset + central.size());
    put32(end, 1);
  }
  put32(end, 0x06054b50);
  put16(end, 0);
  put16(end, 0);
  put16(end, zip64 ? 0xffff : static_cast<uint16_t>(items.size()));
  put16(end, zip64 ? 0xffff : static_cast<uint16_t>(items.size()));
  put32(end, zip64 ? 0xffffffff : static_cast<uint32_t>(central.size()));
  put32(end, zip64 ? 0xffffffff : static_cast<uint32_t>(offset));
  put16(end, 0);
  out << central << end;
}

}  // namespace kestrune::test
