// Reference: BM_UnzipProgram/* for BM_ExtractZipPackage/*
// Reference: BM_LiblzmaDirect for BM_ExtractZipPackage/lzma
// Reference: BM_LibwavpackDirect for BM_ExtractZipPackage/wavpack
// Unpacking a 200 MB package: the package reader against the unzip program on stored, deflate,
// bzip2 and Zip64 packages; on LZMA and WavPack entries (which Debian's unzip cannot read) against
// liblzma and libwavpack decoding the same raw streams directly. One run, each pair side by side.
#include <benchmark/benchmark.h>
#include <lzma.h>
#include <wavpack/wavpack.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "agent/zip_package.hpp"
#include "support/zip_builder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrune;
using namespace kestrune::test;

// 200u << 20 is 209,715,200 bytes. It is split into kFiles = 4 entries of 52,428,800 bytes each,
// and every benchmark here reports this full plain size per iteration as its byte count.
constexpr size_t kPackageSize = 200u << 20;
constexpr size_t kFiles = 4;

// The lambda runs once per process. It wipes the folder and recreates it, so files from an earlier
// run are gone before any package or raw stream is written; every later call returns the same
// path.
const fs::path& benchFolder() {
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / "kestrune_zip_bench";
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Program-like content: runs of repeated bytes between random stretches.
std::string content(size_t n, unsigned seed) {
  // The seed alone fixes the output, so lzmaStreams can rebuild each LZMA entry's data by calling
  // this again with the entry's index. Each 64-byte block draws a fill byte and a coin, then is
  // either all fill or all fresh random bytes. The last block stops at n, e.g. n = 100 gives
  // blocks 0..63 and 64..99.
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 64) {
    const char fill = static_cast<char>(gen());
    const bool random = gen() % 2;
    for (size_t j = i; j < std::min(n, i + 64); ++j)
      s[j] = random ? static_cast<char>(gen()) : fill;
  }
  return s;
}

// The package of one kind, written once.
fs::path package(const std::string& kind) {
  // Each kind is built once and cached by name, so the extractor and the unzip program of a pair
  // read the very same file.
  static std::map<std::string, fs::path> made;
  if (auto it = made.find(kind); it != made.end()) return it->second;
  // "stored" and "zip64" both use kStored and differ only in the Zip64 flag given to WriteZip; any
  // kind not listed falls through to kWavPack.
  const uint16_t method = kind == "stored" || kind == "zip64" ? kStored
                          : kind == "deflate"                 ? kDeflate
                          : kind == "bzip2"                   ? kBzip2
                          : kind == "lzma"                    ? kLzma
                                                              : kWavPack;
  std::vector<TZipItem> items;
  for (size_t i = 0; i < kFiles; ++i) {
    // With 52,428,800 bytes per entry, a WavPack entry gets MakeWav((52,428,800 - 44) / 4) =
    // 13,107,189. wavPackStreams uses the same count, so both WavPack benchmarks decode matching
    // audio.
    const size_t size = kPackageSize / kFiles;
    items.push_back({"file" + std::to_string(i) + (method == kWavPack ? ".wav" : ".bin"),
                     method == kWavPack ? MakeWav(static_cast<uint32_t>((size - 44) / 4))
                                        : content(size, static_cast<unsigned>(i)),
                     method});
  }
  const fs::path zip = benchFolder() / ("pkg_" + kind + ".zip");
  // The third argument is true only for "zip64".
  WriteZip(zip, items, kind == "zip64");
  return made[kind] = zip;
}

void BM_ExtractZipPackage(benchmark::State& state, const std::string& kind) {
  // Each kind gets its own output folder, so pairs never extract over each other's files.
  const fs::path zip = package(kind), out = benchFolder() / ("out_" + kind);
  for (auto _ : state) {
    // The folder is cleared inside the timed loop, so each extraction starts empty and the removal
    // counts toward the measured time.
    fs::remove_all(out);
    ExtractZipPackage(zip, out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackageSize));
}

void BM_UnzipProgram(benchmark::State& state, const std::string& kind) {
  const fs::path zip = package(kind), out = benchFolder() / ("unzip_" + kind);
  // -q keeps unzip quiet and -o overwrites without asking, so no prompt can stall an iteration.
  const std::string command = "unzip -qo " + zip.string() + " -d " + out.string();
  for (auto _ : state) {
    fs::remove_all(out);
    // A nonzero exit status marks the run as failed instead of reporting a time for a partial
    // extraction.
    if (std::system(command.c_str()) != 0) state.SkipWithError("unzip failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackageSize));
}

// The raw streams of the package's LZMA entries as ".lzma" files (properties, size, stream).
std::vector<fs::path> lzmaStreams() {
  std::vector<fs::path> files;
  for (size_t i = 0; i < kFiles; ++i) {
    const std::string data = content(kPackageSize / kFiles, static_cast<unsigned>(i));
    // packed is expected to hold the entry's LZMA bytes, with the 5 properties bytes at offset 4
    // and the compressed stream from offset 9.
    const std::string packed = zipdetail::lzma(data);
    // An .lzma file is rebuilt as 5 properties bytes, an 8-byte uncompressed size and the stream;
    // the first 4 bytes of packed are dropped.
    std::string alone = packed.substr(4, 5);
    // The size goes in little-endian, lowest byte first, e.g. 52,428,800 = 0x03200000 becomes 00
    // 00 20 03 00 00 00 00.
    for (int b = 0; b < 8; ++b)
      alone += static_cast<char>(static_cast<uint64_t>(data.size()) >> (8 * b));
    alone += packed.substr(9);
    files.push_back(benchFolder() / ("raw" + std::to_string(i) + ".lzma"));
    std::ofstream(files.back(), std::ios::binary) << alone;
  }
  return files;
}

void BM_LiblzmaDirect(benchmark::State& state) {
  // The raw files are built on the first run only and reused by every later run in the process.
  static const std::vector<fs::path> files = lzmaStreams();
  std::vector<uint8_t> in(1 << 16), out(1 << 16);
  for (auto _ : state) {
    for (const auto& file : files) {
      std::ifstream src(file, std::ios::binary);
      std::ofstream dst(benchFolder() / "lzma_direct.bin", std::ios::binary | std::ios::trunc);
      lzma_stream strm = LZMA_STREAM_INIT;
      // UINT64_MAX gives the decoder no memory limit.
      lzma_ret ret = lzma_alone_decoder(&strm, UINT64_MAX);
      // The loop runs until lzma_code returns anything but LZMA_OK. Input is refilled 64 KiB at a
      // time when used up, and once a read returns nothing, avail_in stays 0 and LZMA_FINISH is
      // passed.
      while (ret == LZMA_OK) {
        if (strm.avail_in == 0) {
          src.read(reinterpret_cast<char*>(in.data()), static_cast<std::streamsize>(in.size()));
          strm.next_in = in.data();
          strm.avail_in = static_cast<size_t>(src.gcount());
        }
        strm.next_out = out.data();
        strm.avail_out = out.size();
        ret = lzma_code(&strm, strm.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
        // Only the bytes produced this round are written: out.size() minus what is still free.
        dst.write(reinterpret_cast<char*>(out.data()),
                  static_cast<std::streamsize>(out.size() - strm.avail_out));
      }
      lzma_end(&strm);
      // Any end other than LZMA_STREAM_END, such as a decode error, fails the run.
      if (ret != LZMA_STREAM_END) state.SkipWithError("lzma failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackageSize));
}

// The raw streams of the package's WavPack entries as ".wv" files.
std::vector<fs::path> wavPackStreams() {
  std::vector<fs::path> files;
  for (size_t i = 0; i < kFiles; ++i) {
    const std::string wav = MakeWav(static_cast<uint32_t>((kPackageSize / kFiles - 44) / 4));
    files.push_back(benchFolder() / ("raw" + std::to_string(i) + ".wv"));
    std::ofstream(files.back(), std::ios::binary) << zipdetail::wavpack(wav);
  }
  return files;
}

void BM_LibwavpackDirect(benchmark::State& state) {
  // The raw files are built on the first run only and reused by every later run in the process.
  static const std::vector<fs::path> files = wavPackStreams();
  for (auto _ : state) {
    for (const auto& file : files) {
      char error[80];
      // OPEN_WRAPPER keeps the stored WAV header, which is written out first so the output is a
      // whole WAV file.
      WavpackContext* wpc = WavpackOpenFileInput(file.c_str(), error, OPEN_WRAPPER, 0);
      if (!wpc) {
        state.SkipWithError(error);
        // On a failed open, break leaves only this iteration's file loop.
        break;
      }
      std::ofstream dst(benchFolder() / "wv_direct.wav", std::ios::binary | std::ios::trunc);
      dst.write(reinterpret_cast<char*>(WavpackGetWrapperData(wpc)), WavpackGetWrapperBytes(wpc));
      // Each call unpacks up to 4096 samples of two int32 channels. Each value is narrowed to 2
      // little-endian bytes, so n samples become n * 4 bytes.
      std::vector<int32_t> samples(4096 * 2);
      std::vector<char> bytes(samples.size() * 2);
      // The loop ends when WavPackUnpackSamples returns 0 samples.
      while (const uint32_t n = WavpackUnpackSamples(wpc, samples.data(), 4096)) {
        for (size_t s = 0; s < n * 2u; ++s) {
          bytes[2 * s] = static_cast<char>(samples[s]);
          bytes[2 * s + 1] = static_cast<char>(samples[s] >> 8);
        }
        dst.write(bytes.data(), static_cast<std::streamsize>(n) * 4);
      }
      WavpackCloseFile(wpc);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackageSize));
}

}  // namespace

// Each pair puts the extractor and the unzip program side by side, with a fixed 3 iterations on
// real time, since one iteration handles 200 MB.
#define PAIR(kind)                                                  \
  BENCHMARK_CAPTURE(BM_ExtractZipPackage, kind, std::string(#kind)) \
      ->Unit(benchmark::kMillisecond)                               \
      ->UseRealTime()                                               \
      ->Iterations(3);                                              \
  BENCHMARK_CAPTURE(BM_UnzipProgram, kind, std::string(#kind))      \
      ->Unit(benchmark::kMillisecond)                               \
      ->UseRealTime()                                               \
      ->Iterations(3);

PAIR(stored)
PAIR(deflate)
PAIR(bzip2)
PAIR(zip64)
BENCHMARK_CAPTURE(BM_ExtractZipPackage, lzma, std::string("lzma"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
// LZMA and WavPack have no unzip counterpart, so each extractor run is followed by its direct
// library decoder.
BENCHMARK(BM_LiblzmaDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_ExtractZipPackage, wavpack, std::string("wavpack"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_LibwavpackDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
