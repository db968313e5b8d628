// Runs one job of a headless agent window made for the test, until the run ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/job_thread.hpp"
#include "agent/main_form.hpp"
#include "common/log_file.hpp"

namespace kestrune::test {

/// The lines of the job's runs, in tree order.
struct TJobRunLog {
  std::vector<TNodeInfo> Nodes;
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& n : Nodes) out.push_back(n.msg);
    return out;
  }
  std::vector<std::string> Errors() const {
    std::vector<std::string> out;
    for (const auto& n : Nodes)
      if (n.logType == TLogType::ltError && n.children.empty()) out.push_back(n.msg);
    return out;
  }
  bool Has(const std::string& msg) const {
    for (const auto& n : Nodes)
      if (n.msg == msg) return true;
    return false;
  }
  /// The status of the first line with that text; empty when none.
  std::string StatusOf(const std::string& msg) const {
    for (const auto& n : Nodes)
      if (n.msg == msg) return n.status;
    return "";
  }
};

/// Writes `ini` (with TEST_MODE=Y) as the station's parameter file beside "<station>/Kestrune",
/// makes the window, lets `prepare` set it up, then runs the job `pick` chooses with threads of
/// `factory` until no job runs or waits (60 seconds at most). `inspect` sees the window afterwards.
inline TJobRunLog RunJob(const std::filesystem::path& station, const std::string& ini,
                         const std::function<TJob*(TfrmMainForm&)>& pick,
                         TJob::TThreadFactory factory,
                         const std::function<void(TfrmMainForm&)>& prepare = {},
                         const std::function<void(TfrmMainForm&)>& inspect = {}) {
  std::filesystem::create_directories(station);
  std::ofstream(station / "Kestrune.ini") << "TEST_MODE=Y\n" << ini;
  TDayLogFile log((station / "logs/").string(), "Kestrune");
  THeadlessMainThread main;
  TfrmMainForm form(main, station / "Kestrune", log);
  form.Start();
  if (prepare) prepare(form);
  TJob* job = pick(form);
  job->setThreadFactory(std::move(factory));
  form.RequestJob(job, "User (manually)", 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end &&
         (form.JobRunning() || !form.JobQueue().empty())) {
    form.timerSecTimer();
    main.ProcessPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (inspect) inspect(form);
  TJobRunLog out;
  std::function<void(TLogNode)> walk = [&](TLogNode n) {
    const TNodeInfo* info = form.LogTree().Find(n);
    out.Nodes.push_back(*info);
    for (TLogNode c : info->children) walk(c);
  };
  // Other jobs may come due meanwhile (the clock moves with the job's pauses): only this job's.
  for (TLogNode r : form.LogTree().Roots())
    if (form.LogTree().Find(r)->msg == job->JobName) walk(r);
  return out;
}

}  // namespace kestrune::test
