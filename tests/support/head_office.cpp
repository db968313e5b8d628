#include "support/head_office.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/test_env.hpp"

namespace kestrune::test {

namespace {

httplib::Client control() {
  const std::string url = Env("KESTRUNE_HO_CONTROL");
  if (url.empty())
    throw std::runtime_error("KESTRUNE_HO_CONTROL is not set: start tests/peers/hoffice");
  httplib::Client c(url);
  c.set_read_timeout(30);
  return c;
}

nlohmann::json check(const httplib::Result& r, const std::string& what) {
  if (!r) throw std::runtime_error(what + ": the fake head office does not answer");
  if (r->status != 200) throw std::runtime_error(what + ": " + r->body);
  return nlohmann::json::parse(r->body);
}

}  // namespace

THeadOffice::THeadOffice(const nlohmann::json& options) {
  auto c = control();
  const auto office = check(c.Post("/offices", options.dump(), "application/json"), "new office");
  FId = office.at("id");
  FBase = office.at("base");
}

THeadOffice::~THeadOffice() {
  try {
    auto c = control();
    const auto log = check(c.Get("/offices/" + FId + "/log"), "log");
    for (const auto& v : log.at("violations"))
      ADD_FAILURE() << "The fake head office refused a request: " << v.get<std::string>();
    c.Delete("/offices/" + FId);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
}

std::string THeadOffice::interimDocumentUrl(const std::string& version) const {
  return FBase + "/webservice_interim/" + version + "/QFGSS?WSDL";
}

void THeadOffice::script(const std::string& operation, const nlohmann::json& answers) {
  check(
      control().Put("/offices/" + FId + "/script/" + operation, answers.dump(), "application/json"),
      "script");
}

void THeadOffice::records(const std::string& operation, const nlohmann::json& records) {
  check(control().Put("/offices/" + FId + "/records/" + operation, records.dump(),
                      "application/json"),
        "records");
}

void THeadOffice::release(const std::string& name) {
  check(control().Put("/offices/" + FId + "/release/" + name, "null", "application/json"),
        "release");
}

nlohmann::json THeadOffice::calls() const {
  return check(control().Get("/offices/" + FId + "/log"), "log").at("calls");
}

nlohmann::json THeadOffice::callsOf(const std::string& operation) const {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& c : calls())
    if (c.value("operation", "") == operation) out.push_back(c);
  return out;
}

nlohmann::json THeadOffice::awaitCalls(const std::string& operation, size_t count) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    nlohmann::json found = callsOf(operation);
    if (found.size() >= count || std::chrono::steady_clock::now() > end) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int THeadOffice::documentFetches() const {
  int n = 0;
  for (const auto& c : calls()) n += c.at("service") == "document";
  return n;
}

}  // namespace kestrune::test
