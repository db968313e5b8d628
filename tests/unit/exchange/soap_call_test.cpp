// Calls of both services against the fake head office: every called operation checked by the
// fake's own contract and echoed back, addresses and the document cache, time-outs, stop
// requests and the failures a caller sees.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/agent_params.hpp"
#include "common/text_utils.hpp"
#include "exchange/contract/hoapi_contract.hpp"
#include "exchange/contract/interim_contract.hpp"
#include "exchange/soap_client.hpp"
#include "exchange/soap_transport.hpp"
#include "support/head_office.hpp"

namespace kestrune {
namespace {

using nlohmann::json;
using soap::TKind;
using soap::TType;
using soap::TValueOps;

class TTestMonitor : public ITransferMonitor {
 public:
  int stallSec = 0;
  std::atomic<bool> cancel{false};
  std::atomic<int> alive{0};
  std::vector<std::string> lines;

  TLogNode Log(const std::string& msg, TLogNode, TLogType) override {
    lines.push_back(msg);
    return 1;
  }
  void UpdateLogNodeStatus(TLogNode, const std::string&, const std::string&, int) override {}
  bool cancelRequested() const override { return cancel; }
  void NotifyAlive() override { ++alive; }
  int stallTimeoutSec() const override { return stallSec; }
};

// Fills every field of a record through its descriptor table: texts with CR LF, "é" and "<&>",
// numbers at the edges of their forms. `full` false leaves arrays empty, records absent and
// nullable integers null.
class TFiller {
 public:
  explicit TFiller(bool full) : FFull(full) {}

  void record(const TType& type, void* r) {
    if (type.base) record(*type.base, type.toBase(r));
    for (const soap::TField& f : type.fields) value(*f.ops, f.access(r), type.name == nint());
  }

 private:
  static std::string nint() { return "TNullableInteger"; }

  void value(const TValueOps& ops, void* m, bool inNint) {
    const int n = ++FCount;
    switch (ops.kind) {
      case TKind::Text: {
        static const char* texts[] = {"a\r\nb", "é<&>\"'", "  blank  ", "line\nfeed",
                                      "x",      "\t tab",  "mixed\rCR"};
        *static_cast<std::string*>(m) = std::string(texts[n % 7]) + std::to_string(n);
        break;
      }
      case TKind::Double: {
        static const double doubles[] = {0.1, -1.5e300, 1e-300, 123456789.125, -0.0, 3.0};
        *static_cast<double*>(m) = doubles[n % 6];
        break;
      }
      case TKind::Int: {
        static const std::int64_t ints[] = {2147483647, -2147483648LL, 0, 201, -1};
        *static_cast<std::int64_t*>(m) = ints[n % 5];
        break;
      }
      case TKind::Bool:
        // A nullable integer's isNull says whether it is set.
        *static_cast<bool*>(m) = inNint ? !FFull : n % 2 == 0;
        break;
      case TKind::Enum:
        ops.setOrdinal(m, static_cast<int>(n % ops.enumeration().values.size()));
        break;
      case TKind::Record:
        record(ops.record(), m);
        break;
      case TKind::OptionalRecord:
        if (FFull) record(ops.record(), ops.emplace(m));
        break;
      case TKind::Array:
        if (FFull)
          for (int i = 0; i < 2; ++i) value(*ops.item, ops.append(m), false);
        break;
    }
  }

  bool FFull;
  int FCount = 0;
};

class SoapCall : public ::testing::Test {
 protected:
  void SetUp() override {
    gInterimUrl = Office.interimDocumentUrl();
    gHOApiUrl = Office.hoApiUrl();
    gHODefaultHost.clear();
  }
  void TearDown() override { DropInterimDocument(gInterimUrl); }

  // Echoes a filled request: the fake checks it by its own contract and returns it, and it
  // must read back equal.
  template <class Request, class Response>
  void roundTrip(const soap::TOperation<Request, Response>& op, const json& style) {
    for (bool full : {true, false}) {
      SCOPED_TRACE(std::string(op.name) + (full ? " full " : " empty ") + style.dump());
      Request request;
      TFiller(full).record(soap::TypeOf<Request>(), &request);
      json answer = style;
      answer["echo"] = true;
      Office.script(op.name, json::array({answer}));
      const soap::TOperation<Request, Request> echo{op.name, op.parameter, op.timeouts};
      soap::TAnswer<Request> back;
      if constexpr (requires { request.authInfo; }) {
        request.authInfo.emplace().password = "TomLitUnRomanJaune";
        back = CallInterim(echo, request, &Monitor);
      } else {
        request.AuthInfo.emplace().password = "TomLitUnRomanJaune";
        back = CallHOApi(echo, request, &Monitor);
      }
      ASSERT_TRUE(back.received);
      EXPECT_TRUE(back.value == request);
    }
  }

  test::THeadOffice Office;
  TTestMonitor Monitor;
};

const json kStyles[] = {json::object(), json{{"multiref", true}},
                        json{{"prefixes", "alt"}, {"reorder", true}}};

TEST_F(SoapCall, EveryInterimOperationIsAcceptedAndEchoedBackEqual) {
  using namespace interim;
  for (const json& style : kStyles) {
    roundTrip(kManageCashZ, style);
    roundTrip(kManageOrder, style);
    roundTrip(kManageCustomer, style);
    roundTrip(kManageCreditNote, style);
    roundTrip(kManageGiftCert, style);
    roundTrip(kManageEventCollector, style);
    roundTrip(kManageTimeCard, style);
    roundTrip(kManagePicture, style);
    roundTrip(kManageQuickJob, style);
    roundTrip(kManageRentalDetail, style);
    roundTrip(kManageMsg, style);
    roundTrip(kManageScTimeSlot, style);
    roundTrip(kManageScEvent, style);
    roundTrip(kWriteToQfCorpLog, style);
    roundTrip(kGetMessages, style);
    roundTrip(kGetScTimeSlots, style);
    roundTrip(kGetScEvents, style);
  }
  EXPECT_EQ(Office.documentFetches(), 1);
}

TEST_F(SoapCall, EveryHeadOfficeApiOperationIsAcceptedAndEchoedBackEqual) {
  using namespace hoapi;
  for (const json& style : kStyles) {
    roundTrip(kGetAgentRequest, style);
    roundTrip(kPostAgentRequestStatus, style);
    roundTrip(kWriteCustRess, style);
    roundTrip(kGetDeploymentBranchInformation, style);
    roundTrip(kManageRecords, style);
    roundTrip(kQueueBinMove, style);
    roundTrip(kPRTablesUpdate, style);
  }
  EXPECT_EQ(Office.documentFetches(), 0);
}

interim::TWriteToQfCorpLogInput corpLog() {
  interim::TWriteToQfCorpLogInput in;
  in.authInfo = interim::TAuthInfo{"C1", "TomLitUnRomanJaune", "01", "0101"};
  in.eventMsg = "hello";
  return in;
}

TEST_F(SoapCall, AnswersReadFromTheFakesRecords) {
  interim::TGetScEventsInput in;
  in.authInfo = interim::TAuthInfo{"C1", "TomLitUnRomanJaune", "01", "0101"};
  in.fromDTgmt = "2024-01-01 00:00:00";
  Office.records("GetScEvents",
                 json::array({{{"at", "2024-01-02 00:00:00"},
                               {"record", {{"sceventid", "E1"}, {"note", "a\nb"}}}},
                              {{"at", "2024-01-03 00:00:00"}, {"record", {{"sceventid", "E2"}}}}}));
  const auto answer = CallInterim(interim::kGetScEvents, in, &Monitor);
  ASSERT_TRUE(answer.received);
  ASSERT_TRUE(answer.value.requestResult);
  EXPECT_EQ(answer.value.requestResult->resultCode, 201);
  EXPECT_EQ(answer.value.outputDTgmt, "2024-01-03 00:00:00");
  ASSERT_EQ(answer.value.scEvents.size(), 2u);
  EXPECT_EQ(answer.value.scEvents[0].note, "a\nb");
  EXPECT_FALSE(answer.value.callAgain);
}

TEST_F(SoapCall, TheVersionRewriteReachesTheDocument) {
  gInterimUrl = RewriteInterimUrl(Office.interimDocumentUrl("1.42"));
  const auto answer = CallInterim(interim::kWriteToQfCorpLog, corpLog(), &Monitor);
  ASSERT_TRUE(answer.value.requestResult);
  EXPECT_EQ(answer.value.requestResult->resultCode, 201);
  // Unrewritten, the segment leads nowhere.
  gInterimUrl = Office.interimDocumentUrl("1.42");
  EXPECT_THROW(CallInterim(interim::kWriteToQfCorpLog, corpLog(), &Monitor),
               soap::ESoapTransportError);
}

TEST_F(SoapCall, ManyCallsOneFetchAndAFetchAgainAfterATransportFailure) {
  for (int i = 0; i < 5; ++i) CallInterim(interim::kWriteToQfCorpLog, corpLog(), &Monitor);
  EXPECT_EQ(Office.documentFetches(), 1);
  Office.script("WriteToQfCorpLog", json::array({{{"drop", true}}}));
  EXPECT_THROW(CallInterim(interim::kWriteToQfCorpLog, corpLog(), &Monitor),
               soap::ESoapTransportError);
  CallInterim(interim::kWriteToQfCorpLog, corpLog(), &Monitor);
  EXPECT_EQ(Office.documentFetches(), 2);
  // A Fault is an answer: the document stays.
  Office.script("WriteToQfCorpLog", json::array({{{"fault", "no"}}}));
  EXPECT_THROW(CallInterim(interim::kWriteToQfCorpLog, corpLog(), &Monitor), soap::ESoapFault);
  CallInterim(interim::kWriteToQfCorpLog, corpLog(), &Monitor);
  EXPECT_EQ(Office.documentFetches(), 2);
}

struct TFailureCase {
  const char* name;
  json answer;
  const char* kind;  // "fault", "transport", "noresult"
  const char* message;
};

TEST_F(SoapCall, WhatTheCallerSeesOfEachFailure) {
  const TFailureCase cases[] = {
      {"fault", {{"fault", "Violation d'accès <x>"}}, "fault", "Violation d'accès <x>"},
      {"http_404", {{"status", 404}, {"body", "Not Found"}}, "transport", "HTTP status 404"},
      {"http_503", {{"status", 503}}, "transport", "HTTP status 503"},
      {"truncated", {{"truncate", true}}, "transport", "failed"},
      {"dropped", {{"drop", true}}, "transport", "failed"},
      {"no_result_block", {{"noresult", true}}, "noresult", ""},
  };
  hoapi::TQueueBinMoveInput in;
  in.AuthInfo.emplace().password = "TomLitUnRomanJaune";
  for (const TFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    Office.script("QueueBinMove", json::array({c.answer}));
    try {
      const auto answer = CallHOApi(hoapi::kQueueBinMove, in, &Monitor);
      EXPECT_STREQ(c.kind, "noresult");
      EXPECT_TRUE(answer.received);
      EXPECT_FALSE(answer.value.RequestResult);
    } catch (const soap::ESoapFault& e) {
      EXPECT_STREQ(c.kind, "fault");
      EXPECT_EQ(std::string(e.what()), c.message);
    } catch (const soap::ESoapTransportError& e) {
      EXPECT_STREQ(c.kind, "transport");
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// Whether a failed call reached its service: only a failure before any exchange says it was not;
// whatever comes back that is not SOAP, at any status, and a connection lost once the request
// went out, fail this call alone. A proxy's page saying the service is down is told apart.
TEST_F(SoapCall, AFailedCallSaysWhetherItReachedTheService) {
  const struct {
    const char* name;
    json answers;
    soap::TCallFailure failure;
  } cases[] = {
      {"fault", json::array({{{"fault", "no"}}}), soap::TCallFailure::Other},
      // The worker dies on the call, kept open by the case before, and the office's port closes
      // while it restarts: the client's new connection for the request is refused.
      {"workerDiesOfficeCloses",
       json::array({{{"crash", true}, {"restart", "restart"}, {"closed", true}}}),
       soap::TCallFailure::NoAnswer},
      {"html200", json::array({{{"raw", "<html><body>Blocked by policy</body></html>"}}}),
       soap::TCallFailure::Page},
      {"text200", json::array({{{"raw", "Service Unavailable"}}}), soap::TCallFailure::Page},
      // As above, the office answering 503 while it restarts: the call's request went out, and
      // its line dropped.
      {"workerDiesOfficeAnswers503", json::array({{{"crash", true}, {"restart", "restart"}}}),
       soap::TCallFailure::NoAnswer},
      {"html504",
       json::array({{{"status", 504}, {"raw", "<html><h1>504 Gateway Time-out</h1></html>"}}}),
       soap::TCallFailure::ServiceDown},
      {"overCap", json::array({{{"fault", "x"}, {"faultbytes", 2 << 20}}}),
       soap::TCallFailure::NoAnswer},
      {"dropped", json::array({{{"drop", true}}}), soap::TCallFailure::NoAnswer},
      {"truncated", json::array({{{"truncate", true}}}), soap::TCallFailure::NoAnswer},
      // On a kept connection the client sends once more on a new one: the worker dies twice.
      {"workerDies", json::array({{{"crash", true}}, {{"crash", true}}}),
       soap::TCallFailure::NoAnswer},
      // Held by the office until every case has run.
      {"pastDeadline", json::array({{{"hold", "late"}}}), soap::TCallFailure::TimedOut},
      {"notReached", json::array(), soap::TCallFailure::NotReached},
  };
  const soap::THttpLimits saved = soap::gHttpLimits;
  soap::gHttpLimits.maxAnswerBytes = 1 << 20;
  // Several seconds: the other cases' exchanges end well within it on a loaded machine too.
  soap::gHttpLimits.standardDeadline = std::chrono::seconds(5);
  hoapi::TQueueBinMoveInput in;
  in.AuthInfo.emplace().password = "TomLitUnRomanJaune";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Office.script("QueueBinMove", c.answers);
    gHOApiUrl =
        std::string(c.name) == "notReached" ? "http://127.0.0.1:1/soap/IPOSApi" : Office.hoApiUrl();
    try {
      CallHOApi(hoapi::kQueueBinMove, in, &Monitor);
      ADD_FAILURE() << "answered";
    } catch (const soap::ESoapError& e) {
      EXPECT_EQ(soap::CallFailureOf(e), c.failure) << e.what();
    }
    Office.release("restart");
  }
  Office.release("late");
  soap::gHttpLimits = saved;
}

TEST_F(SoapCall, AHeldAnswerEndsAtTheCutTimeOut) {
  Monitor.stallSec = 2;
  for (const char* op : {"ManageCashZ", "GetScEvents"})
    Office.script(op, json::array({{{"delay", 60}}}));
  interim::TManageCashZInput cashZ;
  cashZ.authInfo = interim::TAuthInfo{"C1", "TomLitUnRomanJaune", "01", "0101"};
  EXPECT_THROW(CallInterim(interim::kManageCashZ, cashZ, &Monitor), soap::ESoapTransportError);
  interim::TGetScEventsInput events;
  events.authInfo = cashZ.authInfo;
  EXPECT_THROW(CallInterim(interim::kGetScEvents, events, &Monitor), soap::ESoapTransportError);
  EXPECT_GT(Monitor.alive.load(), 0);
}

TEST_F(SoapCall, AStopRequestAbortsAHeldCall) {
  Office.script("WriteToQfCorpLog", json::array({{{"delay", 60}}}));
  std::jthread stopper([this](std::stop_token stop) {
    while (!stop.stop_requested() && Office.callsOf("WriteToQfCorpLog").empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Monitor.cancel = true;
  });
  try {
    CallInterim(interim::kWriteToQfCorpLog, corpLog(), &Monitor);
    FAIL() << "answered";
  } catch (const soap::ESoapTransportError& e) {
    EXPECT_NE(std::string(e.what()).find("asked to stop"), std::string::npos) << e.what();
  }
}

TEST_F(SoapCall, CharactersXmlCannotCarryAreReplacedAndLogged) {
  interim::TWriteToQfCorpLogInput in = corpLog();
  in.eventDetail = "bell\x07";
  Office.script("WriteToQfCorpLog", json::array({{{"echo", true}}}));
  const soap::TOperation<interim::TWriteToQfCorpLogInput, interim::TWriteToQfCorpLogInput> echo{
      "WriteToQfCorpLog", "input", soap::TCallTimeouts::Standard};
  const auto back = CallInterim(echo, in, &Monitor);
  EXPECT_EQ(back.value.eventDetail, "bell\xEF\xBF\xBD");
  ASSERT_EQ(Monitor.lines.size(), 1u);
  EXPECT_NE(Monitor.lines[0].find("WriteToQfCorpLog: 1 character"), std::string::npos);
}

// Without the document and without HO_DEFAULT_HOST, the namespace is the default endpoint on the
// address's own host; what cannot give one says what is missing.
TEST(InterimPort, DirectNamespaceComesFromTheAddressWithoutADefaultHost) {
  struct TCase {
    const char* defaultHost;
    const char* address;
    const char* ns;  // nullptr: refused with `error`
    const char* error;
  };
  const TCase cases[] = {
      {"ho.example", "http://10.1.1.1:8080/webservice_interim/SOAP/QFGSS/",
       "http://ho.example/webservice_interim/SOAP/QFGSS/", ""},
      {"", "http://interim.example:8080/webservice_interim/SOAP/QFGSS/",
       "http://interim.example/webservice_interim/SOAP/QFGSS/", ""},
      {"", "", nullptr, "WS_INTERIM is empty and no HO_DEFAULT_HOST is set."},
      {"", "interim", nullptr,
       "The interim service's address \"interim\" names no host and no HO_DEFAULT_HOST is set."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.address);
    gHODefaultHost = c.defaultHost;
    try {
      const soap::TEndpoint port = GetInterimServicePort(false, c.address, nullptr);
      ASSERT_NE(c.ns, nullptr) << "a port";
      EXPECT_EQ(port.url, c.address);
      EXPECT_EQ(port.ns.operationNs, c.ns);
      EXPECT_EQ(port.ns.typeNs, c.ns);
    } catch (const soap::ESoapError& e) {
      EXPECT_EQ(c.ns, nullptr) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  gHODefaultHost.clear();
}

// Both services reached with and without their documents: the fake takes each call only in the
// namespace of its own contract.
TEST_F(SoapCall, PortsWithAndWithoutTheirDocuments) {
  const std::string interimEndpoint = Office.base() + "/webservice_interim/SOAP/QFGSS/";
  EXPECT_EQ(GetInterimServicePort(true, Office.interimDocumentUrl(), &Monitor).url,
            interimEndpoint);
  // Without the document, the namespace is the default endpoint on the head office's host.
  gHODefaultHost = "ho.kestrune.invalid";
  const soap::TEndpoint direct = GetInterimServicePort(false, interimEndpoint, &Monitor);
  EXPECT_EQ(direct.url, interimEndpoint);
  EXPECT_EQ(direct.ns.operationNs, "http://ho.kestrune.invalid/webservice_interim/SOAP/QFGSS/");
  Office.script("WriteToQfCorpLog", json::array({{{"echo", true}}}));
  const soap::TOperation<interim::TWriteToQfCorpLogInput, interim::TWriteToQfCorpLogInput> echo{
      "WriteToQfCorpLog", "input", soap::TCallTimeouts::Standard};
  EXPECT_EQ(soap::Call(direct, echo, corpLog(), &Monitor).value.eventMsg, "hello");
  EXPECT_EQ(GetInterimServicePort(false, "", nullptr).url, direct.ns.operationNs);

  const soap::TEndpoint api = GetHeadOfficeApiPort(true, Office.base() + "/wsdl/IPOSApi", &Monitor);
  EXPECT_EQ(api.url, Office.hoApiUrl());
  hoapi::TGetAgentRequestInput request;
  request.AuthInfo.emplace().password = "TomLitUnRomanJaune";
  request.CashId = "0101";
  Office.script("GetAgentRequest", json::array({{{"echo", true}}}));
  const soap::TOperation<hoapi::TGetAgentRequestInput, hoapi::TGetAgentRequestInput> apiEcho{
      "GetAgentRequest", "GetAgentRequestIn", soap::TCallTimeouts::Standard};
  EXPECT_EQ(soap::Call(api, apiEcho, request, &Monitor).value.CashId, "0101");
  EXPECT_EQ(GetHeadOfficeApiPort(false, "", nullptr).url,
            "http://ho.kestrune.invalid:50003/soap/IPOSApi");
  gHODefaultHost.clear();
  try {
    GetHeadOfficeApiPort(true, Office.base() + "/wsdl/none", &Monitor);
    FAIL() << "a port";
  } catch (const soap::ESoapTransportError& e) {
    EXPECT_NE(std::string(e.what()).find("could not be fetched"), std::string::npos) << e.what();
  }
}

// ---- Answers no head office should send ----

std::string repeated(const std::string& part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

/// A GetScEvents answer envelope around `inside` (the return's content and multiRef values).
std::string eventsAnswer(const std::string& inside) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope )"
         R"(xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"><SOAP-ENV:Body>)" +
         inside + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

interim::TGetScEventsInput eventsRequest() {
  interim::TGetScEventsInput in;
  in.authInfo = interim::TAuthInfo{"C1", "TomLitUnRomanJaune", "01", "0101"};
  return in;
}

// A small answer whose references would ask for gigabytes or hours is refused within its budget.
TEST_F(SoapCall, AnAnswerThatWouldCostMoreThanItsSizeIsRefused) {
  std::string chain;
  for (int i = 0; i < 20000; ++i)
    chain += "<c id=\"c" + std::to_string(i) + "\" href=\"#c" + std::to_string(i + 1) + "\"/>";
  chain += "<c id=\"c20000\">end</c>";
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"shared values", eventsAnswer("<GetScEventsResponse><return><scEvents>" +
                                     repeated(R"(<item href="#e"/>)", 20000) +
                                     R"(</scEvents></return></GetScEventsResponse><e id="e">)" +
                                     repeated("<unknown/>", 20000) + "</e>")},
      {"reference chain", eventsAnswer("<GetScEventsResponse><return><scEvents>" +
                                       repeated(R"(<item><note href="#c0"/></item>)", 2000) +
                                       "</scEvents></return></GetScEventsResponse>" + chain)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Office.script("GetScEvents", json::array({{{"raw", c.body}}}));
    try {
      CallInterim(interim::kGetScEvents, eventsRequest(), &Monitor);
      ADD_FAILURE() << "read";
    } catch (const soap::ESoapError& e) {
      EXPECT_NE(std::string(e.what()).find("costs more than its size allows"), std::string::npos)
          << e.what();
    }
  }
}

// A pull answered with one element of 200,000 empty attributes that 40,000 tables share, some
// 3 MB: each attribute visited is charged, so the read is refused within its budget.
TEST_F(SoapCall, APullOfSharedAttributesIsRefusedWithinItsBudget) {
  std::string shared = R"(<s id="s")";
  for (int i = 0; i < 200000; ++i) shared += " a" + std::to_string(i) + "=\"\"";
  Office.script("PRTablesUpdate",
                json::array({{{"raw", eventsAnswer("<PRTablesUpdateResponse><return>"
                                                   "<PRTableResultArray>" +
                                                   repeated(R"(<item href="#s"/>)", 40000) +
                                                   "</PRTableResultArray></return>"
                                                   "</PRTablesUpdateResponse>" +
                                                   shared + "/>")}}}));
  hoapi::TPRTablesUpdateInput in;
  in.AuthInfo.emplace().password = "TomLitUnRomanJaune";
  try {
    CallHOApi(hoapi::kPRTablesUpdate, in, &Monitor);
    ADD_FAILURE() << "read";
  } catch (const soap::ESoapError& e) {
    EXPECT_NE(std::string(e.what()).find("costs more than its size allows"), std::string::npos)
        << e.what();
  }
}

// An answer without end is cut at its cap, one that trickles at its deadline, whether a call's
// or a service document's; the bytes that trickle keep the job alive until then.
TEST_F(SoapCall, AnEndlessOrTricklingAnswerEndsAtTheCapOrTheDeadline) {
  const soap::THttpLimits saved = soap::gHttpLimits;
  soap::gHttpLimits.maxAnswerBytes = 1 << 20;
  soap::gHttpLimits.standardDeadline = std::chrono::seconds(2);
  const struct {
    const char* name;
    json answer;
    const char* error;
  } cases[] = {
      {"endless", {{"endless", true}}, "the answer exceeds 1048576 bytes"},
      {"trickling", {{"trickle", 0.2}}, "no whole answer within 2 s"},
  };
  for (bool document : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (document ? " document" : " call"));
      DropInterimDocument(gInterimUrl);
      Office.script(document ? "document" : "GetScEvents", json::array({c.answer}));
      Monitor.alive = 0;
      try {
        CallInterim(interim::kGetScEvents, eventsRequest(), &Monitor);
        ADD_FAILURE() << "answered";
      } catch (const soap::ESoapTransportError& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
      EXPECT_GT(Monitor.alive.load(), 1);
    }
  }
  soap::gHttpLimits = saved;
}

// A service document nested deeper than any stack is read without recursion: refused when it
// names no port, read when it does.
TEST_F(SoapCall, ADeeplyNestedServiceDocumentIsWalkedWithoutRecursion) {
  const soap::TEndpoint real = GetInterimServicePort(true, Office.interimDocumentUrl(), &Monitor);
  const std::string deep = repeated("<a>", 100000) + repeated("</a>", 100000);
  const std::string service =
      R"(<service name="QFGSSService"><port name="QFGSSPort"><soap:address location=")" + real.url +
      R"("/></port></service>)";
  const std::string open = R"(<definitions xmlns="http://schemas.xmlsoap.org/wsdl/" )"
                           R"(xmlns:soap="http://schemas.xmlsoap.org/wsdl/soap/" )"
                           R"(targetNamespace=")" +
                           real.ns.operationNs + R"(">)";
  Office.script(
      "document",
      json::array({{{"raw", open + deep + "</definitions>"}},
                   {{"raw", open + "<types>" + deep + "</types>" + service + "</definitions>"}}}));
  for (bool withPort : {false, true}) {
    SCOPED_TRACE(withPort);
    DropInterimDocument(gInterimUrl);
    if (withPort) {
      EXPECT_EQ(CallInterim(interim::kWriteToQfCorpLog, corpLog(), &Monitor)
                    .value.requestResult->resultCode,
                201);
    } else {
      EXPECT_THROW(CallInterim(interim::kWriteToQfCorpLog, corpLog(), &Monitor),
                   soap::ESoapTransportError);
    }
  }
}

// A service document whose tree would take more memory than an answer's may is refused before
// it is parsed.
TEST_F(SoapCall, AServiceDocumentTooDenseToParseIsRefused) {
  Office.script(
      "document",
      json::array({{{"raw", "<definitions>" + repeated("<a/>", 4 << 20) + "</definitions>"}}}));
  try {
    GetInterimServicePort(true, Office.interimDocumentUrl(), &Monitor);
    FAIL() << "parsed";
  } catch (const soap::ESoapTransportError& e) {
    EXPECT_NE(std::string(e.what()).find("holds too many elements and attributes"),
              std::string::npos)
        << e.what();
  }
}

// The address a service document names is outside text: clipped, with its size, in the errors of
// calls to it.
TEST_F(SoapCall, AnAddressFromAServiceDocumentIsClippedInErrors) {
  const soap::TEndpoint real = GetInterimServicePort(true, Office.interimDocumentUrl(), &Monitor);
  const std::string address = "http://127.0.0.1:1/" + std::string(1 << 20, 'x');
  Office.script("document",
                json::array({{{"raw", R"(<definitions xmlns="http://schemas.xmlsoap.org/wsdl/" )"
                                      R"(xmlns:soap="http://schemas.xmlsoap.org/wsdl/soap/" )"
                                      R"(targetNamespace=")" +
                                          real.ns.operationNs +
                                          R"("><service name="QFGSSService"><port )"
                                          R"(name="QFGSSPort"><soap:address location=")" +
                                          address + R"("/></port></service></definitions>)"}}}));
  DropInterimDocument(gInterimUrl);
  try {
    CallInterim(interim::kWriteToQfCorpLog, corpLog(), &Monitor);
    FAIL() << "answered";
  } catch (const soap::ESoapTransportError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("Call to http://127.0.0.1:1/xxx", 0), 0u) << text.substr(0, 100);
    EXPECT_NE(text.find("xxx... (1048595 bytes) failed: "), std::string::npos)
        << text.substr(0, 100);
    EXPECT_LT(text.size(), kOutsideTextBytes + 300);
  }
}

// The answer of another operation does not pass for the one called.
TEST_F(SoapCall, AnotherOperationsAnswerIsRefused) {
  Office.script("GetScTimeSlots", json::array({{{"as", "GetScEvents"}}}));
  interim::TGetScTimeSlotsInput in;
  in.authInfo = eventsRequest().authInfo;
  try {
    CallInterim(interim::kGetScTimeSlots, in, &Monitor);
    FAIL() << "read";
  } catch (const soap::ESoapError& e) {
    EXPECT_EQ(std::string(e.what()),
              "The answer is GetScEventsResponse, not GetScTimeSlotsResponse.");
  }
}

// The head office keeps the connection between calls; when it closes it, after an answer or just
// as the next call comes, that call goes through on a new connection, sent once.
TEST_F(SoapCall, AKeptConnectionClosedByTheOfficeIsReplaced) {
  int sent = 0;
  for (const char* closing : {"close", "stale"}) {
    SCOPED_TRACE(closing);
    const bool afterAnswer = std::string(closing) == "close";
    Office.script("WriteToQfCorpLog",
                  json::array({json::object(), {{closing, true}}, json::object()}));
    for (int i = 0; i < 3; ++i) {
      interim::TWriteToQfCorpLogInput in = corpLog();
      in.eventMsg = "event " + std::to_string(sent + i);
      EXPECT_EQ(
          CallInterim(interim::kWriteToQfCorpLog, in, &Monitor).value.requestResult->resultCode,
          201);
    }
    const json calls = Office.callsOf("WriteToQfCorpLog");
    ASSERT_EQ(calls.size(), static_cast<size_t>(sent + 3));
    for (int i = sent; i < sent + 3; ++i)
      EXPECT_EQ(calls[i].at("request").at("eventMsg"), "event " + std::to_string(i));
    const int first = calls[sent].at("connection");
    EXPECT_EQ(calls[sent + 1].at("connection"), afterAnswer ? first : first + 1);
    EXPECT_EQ(calls[sent + 2].at("connection"), first + 1);
    sent += 3;
  }
}

TEST(SoapAddresses, AnEmptyAddressTakesTheDefaultHostOrIsAClearError) {
  gInterimUrl.clear();
  gHOApiUrl.clear();
  gHODefaultHost.clear();
  try {
    HOApiEndpoint();
    FAIL() << "an address";
  } catch (const soap::ESoapError& e) {
    EXPECT_NE(std::string(e.what()).find("HO_DEFAULT_HOST"), std::string::npos);
  }
  EXPECT_THROW(InterimDocumentUrl(), soap::ESoapError);
  gHODefaultHost = "ho.example";
  EXPECT_EQ(HOApiEndpoint().url, "http://ho.example:50003/soap/IPOSApi");
  EXPECT_EQ(InterimDocumentUrl(), "http://ho.example/webservice_interim/SOAP/QFGSS/?WSDL");
  gHOApiUrl = "http://h:1/soap/IPOSApi";
  EXPECT_EQ(HOApiEndpoint().url, "http://h:1/soap/IPOSApi");
  EXPECT_EQ(HOApiEndpoint().ns.operationNs, "urn:TessalineAPIPOSIntf-IPOSApi");
  gHODefaultHost.clear();
}

}  // namespace
}  // namespace kestrune
