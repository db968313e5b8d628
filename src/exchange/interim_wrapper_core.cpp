#include "exchange/interim_wrapper_core.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "common/text_utils.hpp"
#include "exchange/contract/interim_contract.hpp"
#include "exchange/soap_client.hpp"

namespace kestrune {

namespace {

// The sender's queue; shared with its thread so that a thread left running after a bounded
// stop still has what it uses.
struct TSenderState : ITransferMonitor {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<TStationLogEvent> queue;
  bool stopping = false;
  std::atomic<bool> cancel{false};

  TLogNode Log(const std::string&, TLogNode, TLogType) override { return kNoNode; }
  void UpdateLogNodeStatus(TLogNode, const std::string&, const std::string&, int) override {}
  bool cancelRequested() const override { return cancel; }
  void NotifyAlive() override {}
  int stallTimeoutSec() const override { return 0; }
};

void sendLoop(std::shared_ptr<TSenderState> state, std::promise<void> done) {
  for (;;) {
    TStationLogEvent event;
    {
      std::unique_lock lock(state->lock);
      state->wake.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
      if (state->stopping) break;
      event = std::move(state->queue.front());
      state->queue.pop_front();
    }
    WriteToQfCorpLogSync(event, state.get());
  }
  done.set_value();
}

struct TSender {
  std::shared_ptr<TSenderState> state;
  std::thread thread;
  std::future<void> done;
};

std::mutex gSenderLock;
std::unique_ptr<TSender> gSender;

}  // namespace

TQfCorpLogLevel TextToQfCorpLogLevel(const std::string& text) {
  return QfCorpLogLevelFromText(LowerCase(Trim(text)));
}

int WriteToQfCorpLogSync(const TStationLogEvent& event, ITransferMonitor* monitor,
                         soap::TCallFailure* failure) {
  if (failure) *failure = soap::TCallFailure::Other;
  try {
    interim::TWriteToQfCorpLogInput input;
    input.authInfo =
        interim::TAuthInfo{event.clientId, gHOServicePwd, event.branchId, event.cashId};
    input.moduleName = event.moduleName;
    input.eventMsg = event.message;
    input.eventDetail = event.detail;
    input.version = event.version;
    input.resultCode = event.resultCode;
    input.level = QfCorpLogLevelText(event.level);
    const auto answer = CallInterim(interim::kWriteToQfCorpLog, input, monitor);
    return answer.value.requestResult ? static_cast<int>(answer.value.requestResult->resultCode)
                                      : 0;
  } catch (const std::exception& e) {
    if (failure) *failure = soap::CallFailureOf(e);
    return 0;
  }
}

void WriteToQfCorpLogAsync(const TStationLogEvent& event) {
  std::lock_guard guard(gSenderLock);
  if (!gSender) {
    auto sender = std::make_unique<TSender>();
    sender->state = std::make_shared<TSenderState>();
    std::promise<void> done;
    sender->done = done.get_future();
    sender->thread = std::thread(sendLoop, sender->state, std::move(done));
    gSender = std::move(sender);
  }
  {
    std::lock_guard lock(gSender->state->lock);
    gSender->state->queue.push_back(event);
  }
  gSender->state->wake.notify_one();
}

bool StopQfCorpLogSender(std::chrono::milliseconds bound) {
  std::unique_ptr<TSender> sender;
  {
    std::lock_guard guard(gSenderLock);
    sender = std::move(gSender);
  }
  if (!sender) return true;
  {
    std::lock_guard lock(sender->state->lock);
    sender->state->stopping = true;
    sender->state->queue.clear();
  }
  sender->state->cancel = true;
  sender->state->wake.notify_one();
  if (sender->done.wait_for(bound) != std::future_status::ready) {
    sender->thread.detach();
    return false;
  }
  sender->thread.join();
  return true;
}

}  // namespace kestrune
