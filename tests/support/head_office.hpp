// A head office of the test's own on the fake head-office peer (tests/peers/hoffice): its own
// loopback port, scripts, records and log, removed when the object goes. The destructor fails the
// test when the fake recorded a request that breaks the contract.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace kestrune::test {

class THeadOffice {
 public:
  /// Creates the office; options as the control server takes them ("password", "page").
  explicit THeadOffice(const nlohmann::json& options = nlohmann::json::object());
  ~THeadOffice();
  THeadOffice(const THeadOffice&) = delete;
  THeadOffice& operator=(const THeadOffice&) = delete;

  /// "http://127.0.0.1:<port>".
  const std::string& base() const { return FBase; }
  /// The interim document's address with a version segment ("1.60", "1.42", ...).
  std::string interimDocumentUrl(const std::string& version = "1.60") const;
  /// The head-office API's endpoint.
  std::string hoApiUrl() const { return FBase + "/soap/IPOSApi"; }

  /// The answers of the operation's next calls, in order.
  void script(const std::string& operation, const nlohmann::json& answers);
  /// What the operation answers from.
  void records(const std::string& operation, const nlohmann::json& records);
  /// Lets the calls held under `name` (an answer's "hold") answer, and brings an office
  /// restarting under that name (an answer's "restart") up again.
  void release(const std::string& name);
  /// Every call so far (documents included), as the fake logged them.
  nlohmann::json calls() const;
  /// The SOAP calls of one operation.
  nlohmann::json callsOf(const std::string& operation) const;
  /// The calls of the operation once there are at least `count` (asynchronous senders); fewer
  /// when 30 seconds pass first.
  nlohmann::json awaitCalls(const std::string& operation, size_t count) const;
  /// Number of document fetches.
  int documentFetches() const;

 private:
  std::string FId;
  std::string FBase;
};

}  // namespace kestrune::test
