// The messages job's run: while the link is up, checks it with a Ping, stores the messages the
// server delivered (and tells the POS), sends the store's changed messages and watches the set of
// users reading messages at the store, asking the connect job for a reconnect when it changes.
#pragma once

#include <memory>

#include "agent/job_thread.hpp"

namespace kestrune {

class TPnsClient;

class TSendReceiveMessagesJobThread final : public TJobThread {
 public:
  /// The run keeps the link alive, also when it is killed and abandoned.
  explicit TSendReceiveMessagesJobThread(std::shared_ptr<TPnsClient> client);

  /// Sends every message with a changed row and clears the markers of those sent; false when a
  /// message failed. Raises when the client is not registered. On the job's thread with "BO_PW"
  /// registered.
  bool SendMessagesThroughMailingService();

 protected:
  void Execute() override;

 private:
  /// Runs the steps of a connected central station, setting the next-run delay as it goes.
  void Exchange(const std::string& clientId, int& delay);
  /// Asks for the connect job in `inSec` seconds unless it is already due by then.
  void RequestConnectUnlessSooner(int inSec);
  /// True when the recent requesters differ from the declared contexts.
  bool ContextsChanged();

  std::shared_ptr<TPnsClient> FClient;
};

}  // namespace kestrune
