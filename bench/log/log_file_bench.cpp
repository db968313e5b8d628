// Reference: BM_PlainFile/* for BM_WriteLines/*
// Lines per second through TLogFile (file flushed included) and how long a log call holds its
// caller while the writer thread is busy with the disk, against the same lines appended straight to
// a file under one lock by the calling threads.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log_file.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kMessage = "Job \"Upload\" sent 128 rows of PWSTATIONLOG to the head office.";

fs::path scratchFile() {
  const fs::path dir =
      fs::temp_directory_path() / ("kestrune-log-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  return dir / "bench.log";
}

// Each iteration: threads log `lines` lines each, then the log is closed, which waits for the
// writer to put everything on disk. Counters give the written lines per second and the
// distribution of the time a single call held its caller.
void BM_WriteLines(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  constexpr int kLines = 50'000;
  const fs::path file = scratchFile();
  std::vector<double> callNs;
  for (auto _ : state) {
    fs::remove(file);
    std::vector<std::vector<double>> perThread(threads);
    {
      TLogFile log(file.string());
      std::vector<std::jthread> workers;
      for (int t = 0; t < threads; ++t)
        workers.emplace_back([&log, &times = perThread[t]] {
          times.reserve(kLines);
          for (int i = 0; i < kLines; ++i) {
            const auto start = Clock::now();
            log.LogTrace(kMessage);
            times.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
          }
        });
    }
    for (auto& times : perThread) callNs.insert(callNs.end(), times.begin(), times.end());
  }
  fs::remove_all(file.parent_path());
  state.SetItemsProcessed(state.iterations() * threads * kLines);
  std::sort(callNs.begin(), callNs.end());
  const auto at = [&](double q) { return callNs[static_cast<size_t>(q * (callNs.size() - 1))]; };
  state.counters["call_p50_ns"] = at(0.50);
  state.counters["call_p99_ns"] = at(0.99);
  state.counters["call_p999_ns"] = at(0.999);
  state.counters["call_max_ns"] = callNs.back();
}
BENCHMARK(BM_WriteLines)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: each thread formats a line of the log's length and writes it to the file itself.
void BM_PlainFile(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  constexpr int kLines = 50'000;
  const fs::path file = scratchFile();
  const std::string line =
      "2024-12-11 14:03:07.125 [+00:00:00.0001] [TRC]-[1234]: " + kMessage + "\n";
  for (auto _ : state) {
    std::FILE* out = std::fopen(file.c_str(), "w");
    std::mutex lock;
    {
      std::vector<std::jthread> workers;
      for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
          for (int i = 0; i < kLines; ++i) {
            std::lock_guard<std::mutex> guard(lock);
            std::fwrite(line.data(), 1, line.size(), out);
          }
        });
    }
    std::fclose(out);
  }
  fs::remove_all(file.parent_path());
  state.SetItemsProcessed(state.iterations() * threads * kLines);
}
BENCHMARK(BM_PlainFile)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kestrune
