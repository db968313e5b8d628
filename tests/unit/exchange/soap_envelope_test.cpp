// The envelope writer and the tolerant reader, on recorded answers and on seeded mutations of
// them.
#include "exchange/soap_envelope.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <random>

#include "agent/transfer_monitor.hpp"
#include "common/text_utils.hpp"
#include "exchange/contract/hoapi_contract.hpp"
#include "exchange/contract/interim_contract.hpp"

namespace kestrune::soap {
namespace {

using interim::TGetScEventsOutput;

// This is the opening of an envelope with the prefixes the recorded answers use. SOAP-ENV marks
// the envelope, xsi, xsd and SOAP-ENC mark types and arrays, and NS1 and NS2 are both bound to one
// URN. The Body element is left open for the body text.
const std::string kEnvOpen =
    R"(<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/" xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:SOAP-ENC="http://schemas.xmlsoap.org/soap/encoding/" xmlns:NS1="urn:x" xmlns:NS2="urn:x"><SOAP-ENV:Body>)";
// Closes what kEnvOpen opened; envelope() puts a body between the two.
const std::string kEnvClose = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
// The answer element of the operation most cases read.
constexpr const char* kEvents = "GetScEventsResponse";

// The body may be empty, which gives a Body with no answer element in it (the empty_body_element
// case).
std::string envelope(const std::string& body) { return kEnvOpen + body + kEnvClose; }

// The answer written inline, with each value typed by xsi:type. It holds a SOAP-ENC array of two
// events; the first event's note has an encoded CR followed by a raw line break. The result
// message holds escaped markup and a non-ASCII letter.
const std::string kInline = envelope(
    R"(<NS1:GetScEventsResponse><return xsi:type="NS2:TGetScEventsOutput">)"
    R"(<outputDTgmt xsi:type="xsd:string">2024-03-05 07:08:09</outputDTgmt>)"
    R"(<scEvents xsi:type="SOAP-ENC:Array" SOAP-ENC:arrayType="NS2:TScEvent[2]">)"
    R"(<item xsi:type="NS2:TScEvent"><sceventid xsi:type="xsd:string">E1</sceventid>)"
    R"(<note xsi:type="xsd:string">a&#13;
b</note></item>)"
    R"(<item xsi:type="NS2:TScEvent"><sceventid xsi:type="xsd:string">E2</sceventid></item>)"
    R"(</scEvents><callAgain xsi:type="xsd:boolean">true</callAgain>)"
    R"(<requestResult xsi:type="NS2:TRequestResult"><resultCode xsi:type="xsd:int">201</resultCode>)"
    R"(<resultMessage xsi:type="xsd:string">ok &lt;&amp;&gt; é</resultMessage></requestResult>)"
    R"(</return></NS1:GetScEventsResponse>)");

// The same answer in multi-reference form. The return, the array, both events and the result block
// are separate elements reached through href="#n" to id="n", and so is the second event's id. Most
// values carry no xsi:type, and the boolean is written as 1.
const std::string kMultiRef =
    envelope(R"(<NS1:GetScEventsResponse><return href="#1"/></NS1:GetScEventsResponse>)"
             R"(<NS2:TGetScEventsOutput id="1" xsi:type="NS2:TGetScEventsOutput">)"
             R"(<outputDTgmt>2024-03-05 07:08:09</outputDTgmt><scEvents href="#2"/>)"
             R"(<callAgain>1</callAgain><requestResult href="#5"/></NS2:TGetScEventsOutput>)"
             R"(<SOAP-ENC:Array id="2" SOAP-ENC:arrayType="NS2:TScEvent[2]"><item href="#3"/>)"
             R"(<item href="#4"/></SOAP-ENC:Array>)"
             R"(<NS2:TScEvent id="3"><sceventid>E1</sceventid><note>a&#13;
b</note></NS2:TScEvent>)"
             R"(<NS2:TScEvent id="4"><sceventid href="#6"/></NS2:TScEvent>)"
             R"(<NS2:TRequestResult id="5"><resultCode>201</resultCode>)"
             R"(<resultMessage>ok &lt;&amp;&gt; é</resultMessage></NS2:TRequestResult>)"
             R"(<xsd:string id="6">E2</xsd:string>)");

// Other prefixes, a default namespace, fields reordered, unknown elements, CDATA.
const std::string kOtherPrefixes =
    R"(<e:Envelope xmlns:e="http://schemas.xmlsoap.org/soap/envelope/"><e:Header/><e:Body>)"
    R"(<GetScEventsResponse xmlns="urn:y"><out><unknown><deep/></unknown>)"
    R"(<requestResult><resultMessage><![CDATA[ok <&> é]]></resultMessage>)"
    R"(<resultCode> 201 </resultCode></requestResult><callAgain>true</callAgain>)"
    R"(<scEvents><x:item xmlns:x="urn:z"><note>a&#13;
b</note><sceventid>E1</sceventid></x:item><item><sceventid>E2</sceventid></item></scEvents>)"
    R"(<outputDTgmt>2024-03-05 07:08:09</outputDTgmt></out></GetScEventsResponse></e:Body>)"
    R"(</e:Envelope>)";

// Read means ReadResponse returned true and NoReturn means it returned false. The other values
// name the exception class expected.
enum class TOutcome { Read, NoReturn, Fault, Transport, Error };

// One row of the parameterised table below.
struct TAnswerCase {
  const char* name;
  // The HTTP status passed to ReadResponse together with the body.
  long status;
  std::string body;
  TOutcome outcome;
  std::string message;  // part of the error's message
  // An optional check of the record that was read; it stays null for cases that only expect an
  // outcome.
  std::function<void(const TGetScEventsOutput&)> check = nullptr;
};

// All three recorded forms must decode to these values. The ASSERT on the size stops the check
// before indexing past a short array.
void expectFull(const TGetScEventsOutput& r) {
  EXPECT_EQ(r.outputDTgmt, "2024-03-05 07:08:09");
  ASSERT_EQ(r.scEvents.size(), 2u);
  EXPECT_EQ(r.scEvents[0].sceventid, "E1");
  // The &#13; reference keeps the CR and the raw line break gives LF, so the note reads "\r\n".
  EXPECT_EQ(r.scEvents[0].note, "a\r\nb");
  EXPECT_EQ(r.scEvents[1].sceventid, "E2");
  EXPECT_TRUE(r.callAgain);
  // requestResult tests false when no block was read, so it is asserted before being dereferenced.
  ASSERT_TRUE(r.requestResult);
  EXPECT_EQ(r.requestResult->resultCode, 201);
  // Entities in the inline and multiRef forms, and CDATA in kOtherPrefixes, must all give the same
  // text.
  EXPECT_EQ(r.requestResult->resultMessage, "ok <&> é");
}

// A fault is a Fault under status 500 and under 200 alike. A 404 or 503 status gives a transport
// error, even when the body is a valid answer. Broken references, an out-of-range number and a bad
// boolean give ESoapError, while an absent or nil result block still reads.
std::vector<TAnswerCase> answerCases() {
  // The expected message is the faultstring text, so the reader must carry it into the exception.
  const std::string fault =
      R"(<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode><faultstring>Access violation</faultstring></SOAP-ENV:Fault>)";
  return {
      {"inline", 200, kInline, TOutcome::Read, "", expectFull},
      {"multiRef", 200, kMultiRef, TOutcome::Read, "", expectFull},
      {"other_prefixes_reordered", 200, kOtherPrefixes, TOutcome::Read, "", expectFull},
      {"fault_500", 500, envelope(fault), TOutcome::Fault, "Access violation"},
      {"fault_200", 200, envelope(fault), TOutcome::Fault, "Access violation"},
      {"fault_without_text", 500, envelope("<SOAP-ENV:Fault/>"), TOutcome::Fault, "without"},
      {"http_404_text", 404, "Not Found", TOutcome::Transport, "HTTP status 404"},
      {"http_503_envelope", 503, kInline, TOutcome::Transport, "HTTP status 503"},
      {"truncated", 200, kInline.substr(0, kInline.size() / 2), TOutcome::Transport, "not XML"},
      {"not_soap", 200, "<html><body>hello</body></html>", TOutcome::Transport, "not a SOAP"},
      {"empty_body", 200, "", TOutcome::Transport, "not XML"},
      {"href_cycle", 200,
       envelope(
           R"(<NS1:GetScEventsResponse><return href="#1"/></NS1:GetScEventsResponse><a id="1"><requestResult href="#2"/></a>)"
           R"(<b id="2"><resultMessage href="#1"/></b>)"),
       TOutcome::Error, "cycle"},
      {"href_self", 200,
       envelope(
           R"(<NS1:GetScEventsResponse><return href="#1"/></NS1:GetScEventsResponse><a id="1" href="#1"/>)"),
       TOutcome::Error, "cycle"},
      {"href_missing", 200,
       envelope(R"(<NS1:GetScEventsResponse><return href="#9"/></NS1:GetScEventsResponse>)"),
       TOutcome::Error, "names no value"},
      {"href_not_local", 200,
       envelope(
           R"(<NS1:GetScEventsResponse><return href="http://x/#1"/></NS1:GetScEventsResponse>)"),
       TOutcome::Error, "not local"},
      {"int_beyond_32_bits", 200,
       envelope(
           R"(<NS1:GetScEventsResponse><return><requestResult><resultCode>4294967497</resultCode>)"
           R"(</requestResult></return></NS1:GetScEventsResponse>)"),
       TOutcome::Error, "not a 32-bit integer"},
      {"bad_bool", 200,
       envelope(
           R"(<NS1:GetScEventsResponse><return><callAgain>yes</callAgain></return></NS1:GetScEventsResponse>)"),
       TOutcome::Error, "not a Boolean"},
      {"no_result_block", 200,
       envelope(
           R"(<NS1:GetScEventsResponse><return><outputDTgmt>x</outputDTgmt></return></NS1:GetScEventsResponse>)"),
       TOutcome::Read, "",
       [](const TGetScEventsOutput& r) {
         EXPECT_FALSE(r.requestResult);
         // The other fields still read when the result block is absent.
         EXPECT_EQ(r.outputDTgmt, "x");
       }},
      {"nil_result_block", 200,
       envelope(
           R"(<NS1:GetScEventsResponse><return><requestResult xsi:nil="true"/></return></NS1:GetScEventsResponse>)"),
       TOutcome::Read, "", [](const TGetScEventsOutput& r) { EXPECT_FALSE(r.requestResult); }},
      {"no_return", 200, envelope("<NS1:GetScEventsResponse/>"), TOutcome::NoReturn, ""},
      {"empty_body_element", 200, envelope(""), TOutcome::NoReturn, ""},
      {"raw_crlf_normalised", 200,
       envelope("<NS1:GetScEventsResponse><return><scEvents><item><note>a\r\nb\rc</note></item></"
                "scEvents>"
                "</return></NS1:GetScEventsResponse>"),
       TOutcome::Read, "",
       [](const TGetScEventsOutput& r) {
         // A raw CR LF becomes LF, and so does a lone CR. Only the &#13; reference in kInline
         // keeps a CR.
         ASSERT_EQ(r.scEvents.size(), 1u);
         EXPECT_EQ(r.scEvents[0].note, "a\nb\nc");
       }},
  };
}

// The fixture for the table; each case becomes one test of its own.
class ReadAnswer : public ::testing::TestWithParam<TAnswerCase> {};

// Each outcome maps to one catch clause. The clauses run from the specific fault and transport
// classes to ESoapError, so a case is matched to the narrowest clause that catches it.
TEST_P(ReadAnswer, GivesTheRecordOrAClearError) {
  const TAnswerCase& c = GetParam();
  TGetScEventsOutput out;
  auto read = [&] {
    return ReadResponse(c.status, c.body, kEvents, TypeOf<TGetScEventsOutput>(), &out);
  };
  try {
    const bool received = read();
    // Getting here means nothing was thrown, which is right only for Read and NoReturn.
    ASSERT_TRUE(c.outcome == TOutcome::Read || c.outcome == TOutcome::NoReturn) << "read it";
    // The return value tells whether a return value was found.
    EXPECT_EQ(received, c.outcome == TOutcome::Read);
    if (c.check) c.check(out);
  } catch (const ESoapFault& e) {
    EXPECT_EQ(c.outcome, TOutcome::Fault) << e.what();
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
  } catch (const ESoapTransportError& e) {
    EXPECT_EQ(c.outcome, TOutcome::Transport) << e.what();
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
  } catch (const ESoapError& e) {
    EXPECT_EQ(c.outcome, TOutcome::Error) << e.what();
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
  }
}

// The lambda turns each case's name into the test's suffix, so the names must stay unique and be
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Recorded, ReadAnswer, ::testing::ValuesIn(answerCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The answer's RequestResult is read along with the record's own fields. A text array becomes a
// vector of the item texts.
TEST(ReadAnswer, InheritedFieldsAndTextArrays) {
  const std::string body = envelope(
      R"(<NS1:PRTablesUpdateResponse><return xsi:type="NS2:TPRTablesUpdateOutput">)"
      R"(<RequestResult><resultCode>201</resultCode></RequestResult>)"
      R"(<CurrentPbatch>7</CurrentPbatch><PRTableResultArray><item><TableName>PRPRICING</TableName>)"
      R"(<RawValuesArray><item>["a",1]</item><item>[null]</item></RawValuesArray></item>)"
      R"(</PRTableResultArray></return></NS1:PRTablesUpdateResponse>)");
  hoapi::TPRTablesUpdateOutput out;
  ASSERT_TRUE(ReadResponse(200, body, "PRTablesUpdateResponse",
                           TypeOf<hoapi::TPRTablesUpdateOutput>(), &out));
  ASSERT_TRUE(out.RequestResult);
  EXPECT_EQ(out.RequestResult->resultCode, 201);
  EXPECT_EQ(out.CurrentPbatch, 7);
  ASSERT_EQ(out.PRTableResultArray.size(), 1u);
  // The item texts are kept verbatim, brackets and quotes included; their content is not parsed.
  EXPECT_EQ(out.PRTableResultArray[0].RawValuesArray,
            (std::vector<std::string>{"[\"a\",1]", "[null]"}));
}

// A nullable integer given as xsi:nil reads with isNull set. One written with value and isNull
// child elements is read field by field.
TEST(ReadAnswer, NilNullableIntegerIsNull) {
  const std::string body =
      envelope(R"(<NS1:GetScTimeSlotsResponse><return><scTimeSlots><item>)"
               R"(<timeslotdurmins xsi:nil="true"/>)"
               R"(<minsbetweenslots><value>15</value><isNull>false</isNull></minsbetweenslots>)"
               R"(</item></scTimeSlots></return></NS1:GetScTimeSlotsResponse>)");
  interim::TGetScTimeSlotsOutput out;
  ASSERT_TRUE(ReadResponse(200, body, "GetScTimeSlotsResponse",
                           TypeOf<interim::TGetScTimeSlotsOutput>(), &out));
  ASSERT_EQ(out.scTimeSlots.size(), 1u);
  EXPECT_TRUE(out.scTimeSlots[0].timeslotdurmins.isNull);
  // {15, false} is value 15 with isNull false, matching the child elements.
  EXPECT_EQ(out.scTimeSlots[0].minsbetweenslots, (interim::TNullableInteger{15, false}));
}

/// A GetMessages answer whose return is `value`, with `refs` beside it.
std::string messagesAnswer(const std::string& value, const std::string& refs) {
  // The references go after the response element but still inside Body, where the multiRef values
  // live.
  return envelope("<NS1:GetMessagesResponse><return>" + value +
                  "</return></NS1:GetMessagesResponse>" + refs);
}

// Concatenates part `times` times; zero or a negative count gives an empty string.
std::string repeated(const std::string& part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

/// The references of a chain of `steps` values, each pointing to the next, the last one a text.
std::string chain(int steps) {
  // With steps = 2, c0 points to #c1 and c1 points to #c2, while c2 holds "end", making steps + 1
  // elements in all.
  std::string out;
  for (int i = 0; i < steps; ++i)
    out += "<c id=\"c" + std::to_string(i) + "\" href=\"#c" + std::to_string(i + 1) + "\"/>";
  return out + "<c id=\"c" + std::to_string(steps) + "\">end</c>";
}

// A named answer body, for loops that expect every case to be refused.
struct TCostlyCase {
  const char* name;
  std::string body;
};

// Small answers that, their references followed, would ask for gigabytes or hours: each is
// refused once it cost a few times its size.
TEST(ReadAnswer, AnAnswerCannotCostMoreThanItsSizeAllows) {
  // Each body is small as text but large once its references are followed. For example, 2,000
  // items pointing at #m times 2,000 recipients gives 4,000,000 records. Likewise 200 copies of
  // 200 KB make 40 MB, and 2,000 items times 20,000 hops make 40,000,000 steps.
  const TCostlyCase cases[] = {
      // 2,000 messages that are one message holding 2,000 recipients that are one recipient.
      {"shared values",
       messagesAnswer("<messages>" + repeated(R"(<item href="#m"/>)", 2000) + "</messages>",
                      R"(<a id="m"><msgtos>)" + repeated(R"(<item href="#t"/>)", 2000) +
                          R"(</msgtos></a><b id="t"><msgid>1</msgid></b>)")},
      // One text of 200 KB copied into 200 messages.
      {"text copied again",
       messagesAnswer(
           "<messages>" + repeated(R"(<item><msgid href="#t"/></item>)", 200) + "</messages>",
           R"(<t id="t">)" + std::string(200000, 'x') + "</t>")},
      // 2,000 messages whose text is at the end of a chain of 20,000 references.
      {"reference chain",
       messagesAnswer(
           "<messages>" + repeated(R"(<item><msgid href="#c0"/></item>)", 2000) + "</messages>",
           chain(20000))},
      // 2,000 messages that are one message holding 20,000 elements of no field.
      {"unknown elements",
       messagesAnswer("<messages>" + repeated(R"(<item href="#m"/>)", 2000) + "</messages>",
                      R"(<a id="m">)" + repeated("<unknown/>", 20000) + "</a>")},
      // 2,000 messages that are one message of 20,000 empty attributes.
      {"shared attributes",
       messagesAnswer("<messages>" + repeated(R"(<item href="#m"/>)", 2000) + "</messages>",
                      R"(<a id="m")" + repeated(R"( a="")", 20000) + "/>")},
      // ... of one attribute, an element or a nil mark with a name or value of 100 KB.
      {"long attribute name",
       messagesAnswer("<messages>" + repeated(R"(<item href="#m"/>)", 2000) + "</messages>",
                      R"(<a id="m" )" + std::string(100000, 'n') + R"(=""/>)")},
      {"long element name",
       messagesAnswer("<messages>" + repeated(R"(<item href="#m"/>)", 2000) + "</messages>",
                      R"(<a id="m"><)" + std::string(100000, 'n') + "/></a>")},
      {"long nil mark",
       messagesAnswer("<messages>" + repeated(R"(<item href="#m"/>)", 2000) + "</messages>",
                      R"(<a id="m" xsi:nil=")" + std::string(100000, 'n') + R"("/>)")},
  };
  // Every case must throw an ESoapError that names the cost limit; a case that reads fails with
  // "read".
  for (const TCostlyCase& c : cases) {
    SCOPED_TRACE(c.name);
    interim::TGetMessagesOutput out;
    try {
      // The return value is ignored, because any completion counts as a failure.
      ReadResponse(200, c.body, "GetMessagesResponse", TypeOf<interim::TGetMessagesOutput>(), &out);
      ADD_FAILURE() << "read";
    } catch (const ESoapError& e) {
      EXPECT_NE(std::string(e.what()).find("costs more than its size allows"), std::string::npos)
          << e.what();
    }
  }
}

// A long chain followed once costs in proportion to its length: it is read.
TEST(ReadAnswer, ALongReferenceChainFollowedOnceIsRead) {
  // The 200,000 hops here are followed only once, so the cost grows with the answer's size. It
  // stays within the limit, unlike 20,000 hops followed 2,000 times.
  const std::string body =
      messagesAnswer(R"(<messages><item><msgid href="#c0"/></item></messages>)", chain(200000));
  interim::TGetMessagesOutput out;
  ASSERT_TRUE(
      ReadResponse(200, body, "GetMessagesResponse", TypeOf<interim::TGetMessagesOutput>(), &out));
  ASSERT_EQ(out.messages.size(), 1u);
  EXPECT_EQ(out.messages[0].msgid, "end");
}

// An answer of another operation, or one whose return is another operation's record, is refused:
// read as this one's, its fields would be missing and others skipped.
TEST(ReadAnswer, AnotherOperationsAnswerIsRefused) {
  // The mismatches tried are a different answer element, an xsi:type naming another record, and
  // that same type reached through an href.
  const TCostlyCase cases[] = {
      {"another answer element",
       envelope(R"(<NS1:GetScTimeSlotsResponse><return><requestResult><resultCode>201)"
                R"(</resultCode></requestResult></return></NS1:GetScTimeSlotsResponse>)")},
      {"another record",
       envelope(R"(<NS1:GetScEventsResponse><return xsi:type="NS2:TGetScTimeSlotsOutput">)"
                R"(<requestResult><resultCode>201</resultCode></requestResult></return>)"
                R"(</NS1:GetScEventsResponse>)")},
      {"another record by reference",
       envelope(R"(<NS1:GetScEventsResponse><return href="#1"/></NS1:GetScEventsResponse>)"
                R"(<NS2:TGetScTimeSlotsOutput id="1" xsi:type="NS2:TGetScTimeSlotsOutput"/>)")},
  };
  for (const TCostlyCase& c : cases) {
    SCOPED_TRACE(c.name);
    TGetScEventsOutput out;
    EXPECT_THROW(ReadResponse(200, c.body, kEvents, TypeOf<TGetScEventsOutput>(), &out),
                 ESoapError);
    // The first two bodies carry a result block with code 201, and this checks that none of it
    // reached out before the refusal.
    EXPECT_FALSE(out.requestResult);
  }
}

// A job asked to stop once the reader has looked at the request `looksBeforeStop` times.
class TStopAfterLooks : public ITransferMonitor {
 public:
  // looksBeforeStop is how many calls to cancelRequested answer false before every later call
  // answers true.
  explicit TStopAfterLooks(int looksBeforeStop) : FLooksBeforeStop(looksBeforeStop) {}
  // Logging is not under test, so nothing is recorded.
  TLogNode Log(const std::string&, TLogNode, TLogType) override { return kNoNode; }
  void UpdateLogNodeStatus(TLogNode, const std::string&, const std::string&, int) override {}
  // cancelRequested is const in the interface, which is why the counters it updates are mutable.
  // With 3, calls one to three return false and call four records the time and returns true. Later
  // calls keep that first time.
  bool cancelRequested() const override {
    if (++looks <= FLooksBeforeStop) return false;
    if (!stoppedAt) stoppedAt = std::chrono::steady_clock::now();
    return true;
  }
  // Counts the keep-alive calls the reader makes.
  void NotifyAlive() override { ++alive; }
  int stallTimeoutSec() const override { return 0; }

  mutable int looks = 0;
  int alive = 0;
  // Set at the first true answer, so the test can measure how long the reader went on after it.
  mutable std::optional<std::chrono::steady_clock::time_point> stoppedAt;

 private:
  const int FLooksBeforeStop;
};

// A long read looks at the job's stop request again and again, telling the job it is alive in
// between, and stops within a second of the request.
TEST(ReadAnswer, ALongReadStopsWhenTheJobIsAskedToStop) {
  // The 100,000 text items make a read long enough for the reader to look at the monitor several
  // times.
  const std::string body = envelope(
      "<NS1:PRTablesUpdateResponse><return><PRTableResultArray><item><RawValuesArray>" +
      repeated(R"(<item>["a row of the table",1,2,3]</item>)", 100000) +
      "</RawValuesArray></item></PRTableResultArray></return></NS1:PRTablesUpdateResponse>");
  hoapi::TPRTablesUpdateOutput out;
  // A first read without a monitor proves the body is valid, so the later failure can only come
  // from the stop request.
  ASSERT_TRUE(ReadResponse(200, body, "PRTablesUpdateResponse",
                           TypeOf<hoapi::TPRTablesUpdateOutput>(), &out));
  ASSERT_EQ(out.PRTableResultArray.at(0).RawValuesArray.size(), 100000u);
  // The stop starts from the fourth look on.
  TStopAfterLooks stop(3);
  try {
    hoapi::TPRTablesUpdateOutput again;
    ReadResponse(200, body, "PRTablesUpdateResponse", TypeOf<hoapi::TPRTablesUpdateOutput>(),
                 &again, &stop);
    FAIL() << "read";
  } catch (const ESoapTransportError& e) {
    EXPECT_NE(std::string(e.what()).find("asked to stop"), std::string::npos) << e.what();
  }
  const auto ended = std::chrono::steady_clock::now();
  // There are exactly four looks, and the true answer ends the read without another look. The
  // three keep-alive calls match the three looks that let the read go on.
  EXPECT_EQ(stop.looks, 4);
  EXPECT_EQ(stop.alive, 3);
  ASSERT_TRUE(stop.stoppedAt);
  // The time from the stop answer to the exception arriving here must stay under one second.
  EXPECT_LT(ended - *stop.stoppedAt, std::chrono::seconds(1));
}

// Texts of the answer in an error are clipped, with their size.
TEST(ReadAnswer, ErrorsClipTheAnswersTexts) {
  // This is 1 << 20 = 1,048,576 bytes, so a clipped text's size note begins with 1048.
  const std::string big(1 << 20, 'x');
  // Each case puts the huge text where the reader quotes it in an error: the fault string, the
  // answer element's name, the record type, a reference and a number.
  const TCostlyCase cases[] = {
      {"fault",
       envelope("<SOAP-ENV:Fault><faultstring>" + big + "</faultstring></SOAP-ENV:Fault>")},
      {"answer element", envelope("<NS1:" + big + "/>")},
      {"record type", envelope(R"(<NS1:GetScEventsResponse><return xsi:type="NS2:)" + big +
                               R"("/></NS1:GetScEventsResponse>)")},
      {"reference", envelope(R"(<NS1:GetScEventsResponse><return href="#)" + big +
                             R"("/></NS1:GetScEventsResponse>)")},
      {"number", envelope("<NS1:GetScEventsResponse><return><requestResult><resultCode>" +
                          std::string(1 << 20, '1') +
                          "</resultCode></requestResult></return></NS1:GetScEventsResponse>")},
  };
  for (const TCostlyCase& c : cases) {
    SCOPED_TRACE(c.name);
    TGetScEventsOutput out;
    try {
      ReadResponse(200, c.body, kEvents, TypeOf<TGetScEventsOutput>(), &out);
      ADD_FAILURE() << "read";
    } catch (const ESoapError& e) {
      const std::string text = e.what();
      // The whole message must stay under kOutsideTextBytes plus 200 bytes for the reader's own
      // words.
      EXPECT_LT(text.size(), kOutsideTextBytes + 200) << text.substr(0, 200);
      // Either the text is clipped and its size is given, or it is replaced by a note that it is
      // longer than 256 bytes.
      EXPECT_TRUE(text.find("... (1048") != std::string::npos ||
                  text.find("a text of more than 256 bytes") != std::string::npos)
          << text.substr(0, 200);
    }
  }
}

// --- writer ---

std::string write(const interim::TWriteToQfCorpLogInput& in, int* replaced = nullptr) {
  // The arguments are the namespaces for the operation and the types, the operation name, and
  // "input" as the parameter element. The result holds the XML and the count of replaced
  // characters.
  TRequestEnvelope e = WriteRequest({"urn:op", "urn:types"}, "WriteToQfCorpLog", "input",
                                    TypeOf<interim::TWriteToQfCorpLogInput>(), &in);
  // replaced is optional; callers that don't need the count pass null.
  if (replaced) *replaced = e.replacedCharacters;
  return e.xml;
}

// 2^31 = 2,147,483,648 is one past the largest 32-bit int, so it must raise an error naming the
// record and the field. -2^31, the smallest 32-bit int, must be written.
TEST(WriteRequest, AnIntBeyond32BitsRaises) {
  interim::TWriteToQfCorpLogInput in;
  in.resultCode = std::int64_t{1} << 31;
  try {
    write(in);
    FAIL() << "written";
  } catch (const ESoapError& e) {
    EXPECT_NE(std::string(e.what()).find("TWriteToQfCorpLogInput.resultCode"), std::string::npos)
        << e.what();
  }
  in.resultCode = -(std::int64_t{1} << 31);
  EXPECT_NO_THROW(write(in));
}

// A CR is written as &#13; so that it survives the reader's line-end normalisation. Characters
// that XML cannot carry are replaced and counted.
TEST(WriteRequest, CarriesCRAndReplacesWhatXmlCannotCarry) {
  interim::TWriteToQfCorpLogInput in;
  in.eventMsg = "a\r\nb";
  in.version = std::string("\x00\x0B\xEF\xBF\xBE\xEF\xBF\xBF\xF0\x9F\x98\x80", 12);
  in.eventDetail = std::string("x\x01y\xFFz\xED\xA0\x80", 8);
  int replaced = 0;
  const std::string xml = write(in, &replaced);
  EXPECT_NE(xml.find(">a&#13;\nb<"), std::string::npos) << xml;
  // No raw CR may appear anywhere in the envelope.
  EXPECT_EQ(xml.find('\r'), std::string::npos);
  // A stray byte is its Latin-1 character.
  EXPECT_NE(xml.find(">x\xEF\xBF\xBDy\xC3\xBFz\xC3\xAD\xC2\xA0\xC2\x80<"), std::string::npos)
      << xml;
  EXPECT_NE(xml.find(">\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xF0\x9F\x98\x80<"),
            std::string::npos);
  // The count covers the replacements in both fields together.
  EXPECT_EQ(replaced, 5);
}

// Round trip: the writer's envelope is fed to the reader, with the operation element taken as the
// answer element. Escaped markup, quotes, CR LF, a double near its range limit and the smallest
// 32-bit int must all come back equal.
TEST(WriteRequest, ReadsBackEqualThroughTheReader) {
  interim::TManageScTimeSlotInput in;
  in.authInfo = interim::TAuthInfo{"C1", "pw", "01", "0101"};
  in.timeslotid = "T<&>\"'é\r\n";
  in.sctimeslot.emplace();
  in.sctimeslot->fromtime = 0.1;
  in.sctimeslot->totime = -1.5e300;
  // -2147483648 is the smallest value a 32-bit int holds.
  in.sctimeslot->timeslotdurmins = {-2147483648, false};
  const std::string xml = WriteRequest({"urn:op", "urn:types"}, "ManageScTimeSlot", "input",
                                       TypeOf<interim::TManageScTimeSlotInput>(), &in)
                              .xml;
  // The request envelope read as if it were an answer: the operation element holds "input".
  interim::TManageScTimeSlotInput back;
  ASSERT_TRUE(
      ReadResponse(200, xml, "ManageScTimeSlot", TypeOf<interim::TManageScTimeSlotInput>(), &back));
  // Relies on the record's equality operator.
  EXPECT_EQ(back, in);
}

// --- seeded mutations ---

std::string mutate(std::string s, std::mt19937& rng) {
  // Each round picks one of six edits: overwrite a byte, erase, copy a slice elsewhere, insert a
  // token, truncate, or swap two bytes.
  std::uniform_int_distribution<int> kind(0, 5);
  // The mutation makes one to four rounds.
  const int rounds = 1 + static_cast<int>(rng() % 4);
  // Stops early once an erase or a truncation empties the string, because later steps take a
  // modulo by its size.
  for (int r = 0; r < rounds && !s.empty(); ++r) {
    const size_t at = rng() % s.size();
    // len runs from 1 to min(40, bytes from at to the end), so the erase and the substr stay
    // inside the string.
    const size_t len = 1 + rng() % std::min<size_t>(40, s.size() - at);
    switch (kind(rng)) {
      case 0:
        s[at] = static_cast<char>(rng());
        break;
      case 1:
        s.erase(at, len);
        break;
      case 2:
        // Copies up to len bytes from a random position; substr stops at the end of the string.
        s.insert(at, s.substr(rng() % s.size(), len));
        break;
      case 3: {
        // The tokens aim at the reader's edge cases: references, nil marks, array items, NUL and
        // CR character references, CDATA, comments, and a DOCTYPE declaring an entity along with
        // its use.
        static const char* tokens[] = {
            "href=\"#1\" ", "id=\"1\" ", "xsi:nil=\"true\" ",
            "<item>",       "</item>",   "&#0;",
            "&#13;",        "<![CDATA[", "]]>",
            "<!--",         "-->",       "<!DOCTYPE a [<!ENTITY e \"x\">]>",
            "&e;"};
        s.insert(at, tokens[rng() % std::size(tokens)]);
        break;
      }
      case 4:
        // Cuts the string at `at`, possibly to empty.
        s.resize(at);
        break;
      default:
        // The default branch covers kind 5.
        std::swap(s[at], s[rng() % s.size()]);
    }
  }
  return s;
}

TEST(ReadAnswer, SeededMutationsGiveAnAnswerOrAClearError) {
  // Runs cycle through the three recorded forms in turn.
  const std::vector<std::string> seeds = {kInline, kMultiRef, kOtherPrefixes};
  // A fixed seed makes every run produce the same inputs, so a failing input can be reproduced.
  std::mt19937 rng(20240305);
  // The loop stops at 20,000 runs or after 60 seconds, whichever comes first.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int runs = 0;
  for (; runs < 20000 && std::chrono::steady_clock::now() < deadline; ++runs) {
    const std::string input = mutate(seeds[runs % seeds.size()], rng);
    TGetScEventsOutput out;
    try {
      // Runs 0, 7, 14 and so on use status 500, so the non-200 path is mutated too.
      ReadResponse(runs % 7 ? 200 : 500, input, kEvents, TypeOf<TGetScEventsOutput>(), &out);
    } catch (const ESoapError& e) {
      // Any refusal must be an ESoapError with a message longer than ten characters; the input is
      // printed so it can be reproduced.
      ASSERT_GT(std::string(e.what()).size(), 10u) << input;
    } catch (const std::exception& e) {
      // Any other std::exception fails the test.
      FAIL() << "not an ESoapError: " << e.what() << "\n" << input;
    }
  }
  // Shows that the deadline left room for at least one run.
  EXPECT_GT(runs, 0);
}

}  // namespace
}  // namespace kestrune::soap
