// Kestrune: the store agent. Takes the station's single instance, then runs the scheduler on the
// main thread until a quit (SIGTERM, a close request on the station bus, or the agent itself).
// With a display it shows the console (the tray icon and its window); without one, or with
// --headless, it runs on a plain loop. Both run the same scheduler.
#include <fmt/core.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/agent_status.hpp"
#include "agent/auto_close_message.hpp"
#include "agent/guardian_start.hpp"
#include "agent/main_form.hpp"
#include "agent/main_thread.hpp"
#include "common/log_file.hpp"
#include "common/system_utils.hpp"
#include "console/console.hpp"
#include "db/bo_connections.hpp"
#include "exchange/ho_to_pr_job.hpp"
#include "exchange/interim_wrapper_core.hpp"
#include "exchange/pr_to_pw_job.hpp"
#include "exchange/shell_calls.hpp"
#include "exchange/soap_client.hpp"
#include "exchange/stats_jobs.hpp"
#include "exchange/upload_job.hpp"
#include "platform/file_version.hpp"
#include "platform/process_control.hpp"
#include "platform/process_service_control.hpp"
#include "platform/station_bus.hpp"
#include "platform/stop_signals.hpp"
#include "platform/system_mutex.hpp"
#include "pns/pns_client.hpp"
#include "pns/pns_connect_job.hpp"
#include "pns/send_receive_messages_job.hpp"
#include "tables/table_decl.hpp"

namespace {
using namespace kestrune;
using namespace std::chrono_literals;

// After a stop request, the running job's bound and then this margin (the push link's farewell,
// the log's last lines) before the process ends itself.
constexpr auto kStopMargin = 30s;
// How long a process that ends itself waits for its last log lines.
constexpr auto kOverdueLogWait = 2s;

// Window errors after which the Windows agent restarted itself; kept so the same faults recover.
bool restartsTheAgent(const std::string& message) {
  return message == "Error creating window device context" ||
         message == "Canvas does not allow drawing" || message == "The parameter is incorrect" ||
         message == "The handle is invalid";
}

// The display went away under the console, and Qt ends the process as soon as it has said so:
// the agent ends in order instead. The form goes on without its window; the running job is asked
// to cancel and given time to end, its calls to the main thread served without the display.
void endAfterDisplayLoss(const std::string& report, TConsole& console, TfrmMainForm& form,
                         IAutoCloseMessage& messages) {
  console.DetachWindow();
  form.setAutoCloseMessage(&messages);
  form.Log("The display connection broke (" + report +
               "). The running job is cancelled and Kestrune ends.",
           kNoNode, TLogType::ltError);
  form.CloseQuery();
  // The tick abandons a run that does not end in this time; the deadline only backs it up.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(TfrmMainForm::kCloseQueryWaitSec + 2);
  auto nextTick = std::chrono::steady_clock::now() + 1s;
  while (form.JobRunning() && std::chrono::steady_clock::now() < deadline) {
    console.RunPostedCalls();
    if (std::chrono::steady_clock::now() >= nextTick) {
      form.timerSecTimer();
      nextTick += 1s;
    }
    std::this_thread::sleep_for(20ms);
  }
  console.RunPostedCalls();
  if (TJob* job = form.JobRunning())
    form.Log("Job \"" + job->JobName + "\" did not end in time; Kestrune ends without it.", kNoNode,
             TLogType::ltError);
  form.Log("Kestrune ended after the loss of its display.");
}

// Hands station-bus messages to the main thread; a close request also starts the stop bound.
void watchBus(std::stop_token stop, TStationBus& bus, TfrmMainForm& form,
              TStopSignalWatcher& signals) {
  while (!stop.stop_requested()) {
    auto msg = bus.Receive(200ms);
    if (!msg) continue;
    if (msg->Name == kAgentPosMessage) {
      form.PostStationMessage(msg->WParam);
    } else if (msg->Name == kCloseRequestMessage) {
      signals.StopRequested();
      form.PostCloseQuery();
    }
  }
}

// Names the agent's file for the agent started again in this process: its image may be a file
// renamed in meanwhile, or the running image itself, whose name is no longer the agent's.
constexpr const char* kAgentPathVariable = "KESTRUNE_AGENT_PATH";

// Shortens the time the agent gives a guardian, for a test run (see TfrmMainForm::
// setGuardianWindow); taken out of the environment at once, so nothing the agent starts (the agent
// started again in its process included) inherits it.
constexpr const char* kGuardianWindowVariable = "KESTRUNE_GUARDIAN_WINDOW_SEC";

// Starts the agent's own executable again in this process, the guardian being gone: the file
// opened and checked (`own`), else, unfit or failing, the running image, which is this agent by
// definition, rather than ending the agent for good. Every descriptor but the standard ones
// closes at the exec, the single-instance lock among them. It starts with the umask this process
// was started with, and with the stop signals still blocked: one that comes meanwhile stays
// pending for the new agent, which acts on it before any job. REQUIRES: the log is closed, the
// stop watcher finished. An exec that fails is logged; when both fail the process ends.
[[noreturn]] void startOwnFileAgain(const TOwnFileForRestart& own, const std::string& exePath,
                                    const std::vector<std::string>& args, mode_t startUmask,
                                    const sigset_t& stopSignals) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const std::string prefix = std::string(kAgentPathVariable) + "=";
  const std::string named = prefix + exePath;
  std::vector<char*> envp;
  for (char** variable = environ; *variable; ++variable)
    if (!std::string_view(*variable).starts_with(prefix)) envp.push_back(*variable);
  envp.push_back(const_cast<char*>(named.c_str()));
  envp.push_back(nullptr);
  close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
  umask(startUmask);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  if (own.fd() >= 0) {
    fexecve(own.fd(), argv.data(), envp.data());
    TDayLogFile().LogError("Kestrune could not start " + exePath + " again: " +
                           std::strerror(errno) + ". It starts its running image again instead.");
  }
  execve("/proc/self/exe", argv.data(), envp.data());
  TDayLogFile().LogError("Kestrune could not start its running image again: " +
                         std::string(std::strerror(errno)));
  std::_Exit(1);
}
}  // namespace

int main(int argc, char** argv) {
  // Started again by an agent in its process: the agent it was (see startOwnFileAgain). Nothing
  // this agent starts inherits the name.
  if (const char* own = std::getenv(kAgentPathVariable); own && own[0] == '/') {
    SetExePath(own);
    // Started from a descriptor or as /proc/self/exe, the process would show as a number or "exe":
    // ps, top and pkill know the agent by its file's name (the first 15 bytes of it).
    prctl(PR_SET_NAME, GetExeName().c_str());
  }
  unsetenv(kAgentPathVariable);
  const char* window = std::getenv(kGuardianWindowVariable);
  const std::string guardianWindow = window ? window : "";
  unsetenv(kGuardianWindowVariable);
  // As started: Qt takes its own options out of argv.
  const std::vector<std::string> startArgs(argv, argv + argc);
  CLI::App app{"Kestrune store agent"};
  bool headless = false;
  app.add_flag("--headless", headless, "run without the console, also when a display is there");
  // Qt's own options (-platform and the like) are left to the console.
  app.allow_extras();
  CLI11_PARSE(app, argc, argv);

  // Whatever the agent creates without saying otherwise (logs, downloads, copies) is its account's
  // alone; files others need (the databases, the bus sockets) are given their modes explicitly.
  // The programs it starts get the mask it was started with.
  const mode_t startUmask = umask(077);
  // Signals are taken by one watcher thread; every thread started later inherits the mask. A
  // quit that the main thread cannot carry out (held up in a display call) ends the process
  // once the running job's bound and a margin for the farewell have passed.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  TStopSignalWatcher signalWatcher(
      signals, std::chrono::seconds(TfrmMainForm::kCloseQueryWaitSec) + kStopMargin);

  std::unique_ptr<TConsole> console;
  const std::string platform = headless ? "" : TConsole::AnsweringPlatform();
  if (!platform.empty()) console = std::make_unique<TConsole>(argc, argv, platform);

  auto log = std::make_unique<TDayLogFile>();
  // The framework's pointer to the log, and the watcher's, are cleared before the log goes,
  // whichever way main ends: a thread still alive then must not write through freed memory.
  signalWatcher.SetOverdue([&log](const std::string& why) {
    log->LogError("Kestrune: " + why);
    log->StopWriter(kOverdueLogWait);
    std::_Exit(1);
  });
  struct TLogInterfaceReset {
    TStopSignalWatcher& watcher;
    ~TLogInterfaceReset() {
      watcher.SetOverdue(nullptr);
      SetBOLogInterface(nullptr);
    }
  } logInterfaceReset{signalWatcher};
  // Ends the process at once with the log flushed, for when a thread that may still reach into
  // the window or the jobs is alive: nothing it can touch is destroyed under it.
  const auto endNow = [&log, &signalWatcher](int code) {
    signalWatcher.SetOverdue(nullptr);
    SetBOLogInterface(nullptr);
    log.reset();
    std::_Exit(code);
  };
  // Held until the process ends; the kernel lets the name go then, also after a crash.
  const std::string exePath = GetExeFolder() + GetExeName();
  // One agent for the machine, whatever folder it runs from and whoever starts it.
  const TSystemMutex instance(AgentLockFile());
  if (!instance.Acquired()) {
    // A missing run folder is said as such: no other agent runs.
    const std::string missing = instance.MissingFolderText();
    const std::string text = missing.empty() ? kAgentAlreadyRunningText : missing;
    fmt::print(stderr, "{}\n", text);
    if (missing.empty() && instance.Error() != EWOULDBLOCK)
      log->LogError("The single-instance lock " + AgentLockFile().string() +
                    " cannot be taken: " + std::strerror(instance.Error()));
    log->LogError(text);
    if (console) console->ShowAutoCloseDialog(10, text, true);
    return 1;
  }

  RegisterTableClasses();
  SetBOLogInterface(log.get());
  TPwAgentStatusWriter statusWriter;

  THeadlessMainThread headlessMain;
  IMainThread& main = console ? console->mainThread() : headlessMain;
  TfrmMainForm form(main, exePath, *log);
  // A stop request closes the window as a close of it does; none reaches the form once it goes.
  signalWatcher.HandTo([&form] { form.PostCloseQuery(); });
  form.OnQuitCancelled = [&signalWatcher] { signalWatcher.StopWithdrawn(); };
  struct TSignalsLetGo {
    TStopSignalWatcher& watcher;
    ~TSignalsLetGo() { watcher.HandTo(nullptr); }
  } signalsLetGo{signalWatcher};
  // The running image's, whatever file stands at its name.
  form.FileVersion = GetFileVersionString("/proc/self/exe");
  form.setGuardianWindow(guardianWindow);
  form.setStatusWriter(&statusWriter);
  TLinuxProcessControl processes(DefaultStationBusFolder(), startUmask);
  const auto services = CreateStationServiceControl(processes);
  form.setServiceControl(services.get());
  form.setProcessControl(&processes);
  // Without the console, the messages to the station's user only reach the log file.
  TLoggedAutoCloseMessage messages(*log);
  auto onUnhandled = [&](std::exception_ptr error) {
    std::string message = "unknown error";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
    form.Log(message, kNoNode, TLogType::ltError);
    if (restartsTheAgent(message)) form.RestartAgent("Error handler (" + message + ")");
  };
  // The window shows the form: it goes first, whichever way main ends.
  struct TWindowCloser {
    TConsole* console;
    ~TWindowCloser() {
      if (console) console->CloseWindow();
    }
  } windowCloser{console.get()};
  if (console) {
    console->Open(form);
    console->setUnhandledHandler(onUnhandled);
  } else {
    form.setAutoCloseMessage(&messages);
    form.OnClose = [&headlessMain] { headlessMain.Quit(); };
    headlessMain.OnUnhandled = onUnhandled;
  }

  std::unique_ptr<TStationBus> bus;
  try {
    bus = std::make_unique<TStationBus>(DefaultStationBusFolder(), GetExeName());
  } catch (const std::exception& e) {
    log->LogError(std::string("Station bus not available: ") + e.what());
  }
  if (bus) form.OnNotifyPos = [&bus](unsigned code) { bus->NotifyStation(code); };
  auto pns = std::make_shared<TPnsClient>(form);
  form.setPnsLink(pns);

  try {
    form.Start();
  } catch (const std::exception& e) {
    // An unreadable parameter file, for one: say why in the log before giving up.
    const std::string message = std::string("Kestrune could not start: ") + e.what();
    fmt::print(stderr, "{}\n", message);
    log->LogError(message);
    return 1;
  }
  form.PnsConnectJob()->setThreadFactory(
      [pns] { return std::make_shared<TPnsConnectJobThread>(pns); });
  form.SendReceiveMessagesJob()->setThreadFactory(
      [pns] { return std::make_shared<TSendReceiveMessagesJobThread>(pns); });
  // Before the loop runs, so before any job can call the head office.
  ApplyHeadOfficeSettings(form.params());
  InstallUploadJob(*form.POSDataToInterimJob());
  InstallHoToPrJob(*form.HoToPrJob());
  InstallStatsJobs(form);
  InstallPrToPwJob(form);
  SetStationLogFallback(WriteToQfCorpLogAsync);
  // Outlives any job run that is still alive when main ends.
  static THeadOfficeShellCalls shellCalls;
  SetHeadOfficeShellCalls(&shellCalls);
  const auto finish = [] {
    SetStationLogFallback(nullptr);
    SetHeadOfficeShellCalls(nullptr);
    StopQfCorpLogSender(5s);
  };
  if (console)
    console->setDisplayLostHandler([&](const std::string& report) {
      endAfterDisplayLoss(report, *console, form, messages);
      finish();
      // An orderly end: the guardian starts the agent again and keeps its version.
      endNow(0);
    });
  fmt::print("Kestrune {} running; log file {}\n", form.FileVersion, log->FileName());
  {
    std::jthread busWatcher;
    if (bus)
      busWatcher = std::jthread(watchBus, std::ref(*bus), std::ref(form), std::ref(signalWatcher));
    if (console)
      console->Run();
    else
      headlessMain.Run(1000ms, [&form] { form.timerSecTimer(); });
  }
  finish();
  if (form.restartsItself()) {
    // A stop that came since the loop ended reached a loop that no longer runs: seen, it ends the
    // agent instead of starting one the service manager would then have to stop mid-job.
    if (signalWatcher.Finish()) {
      form.Log("A stop was requested: Kestrune ends instead of starting " + exePath + " again.");
    } else {
      // The file may have changed since the window decided: opened and checked as late as can
      // be, and the very file checked is the one started.
      const TOwnFileForRestart own(exePath, form.FileVersion);
      if (own.unfit().empty())
        form.Log("Kestrune starts " + exePath + " again.");
      else
        form.Log("Kestrune cannot start its own file again: " + own.unfit() +
                     ". It starts its running image again instead.",
                 kNoNode, TLogType::ltError);
      SetBOLogInterface(nullptr);
      log.reset();
      startOwnFileAgain(own, exePath, startArgs, startUmask, signals);
    }
  }
  if (form.hasLiveKilledRuns()) {
    log->LogError("A killed job run is still alive; the agent ends without waiting for it.");
    endNow(0);
  }
  return 0;
}
