#include "pns/interface_factory.hpp"

#include <gtest/gtest.h>

#include <array>

#include "pns/ws_classes.hpp"

namespace kestrune {
namespace {

using Sic = TServiceInstanceImplementation;

const TInterfaceMethod& Method(const TInterfaceFactory& f, const char* name) {
  return f.Methods()[f.CheckMethodIndex(name)];
}

TEST(InterfaceFactoryTest, ContractTextsAndHashes) {
  std::string general = FactoryIWSSGeneral().Contract(Sic::sicShared);
  std::string mailing = FactoryIWSSMailing().Contract(Sic::sicShared);
  EXPECT_EQ(general.size(), 756u);
  EXPECT_EQ(mailing.size(), 1096u);
  EXPECT_EQ(ContractHash(general), "\"BCF28AC7D3F76CAE\"");
  EXPECT_EQ(ContractHash(mailing), "\"B73E6D96FDE93DAC\"");
  EXPECT_EQ(general.substr(0, 62),
            "{\"contract\":\"WSSGeneral\",\"implementation\":\"shared\",\"methods\":[");
  EXPECT_EQ(Hash32("abc"), 0x62026261u);
  EXPECT_EQ(Hash32(""), 0u);
  EXPECT_EQ(Hash32("abcd"), 0x64636261u ^ ((0x64636261u * 2) << 16));
  EXPECT_EQ(ContractHash(general).size(), 18u);
}

TEST(InterfaceFactoryTest, AnyChangeChangesTheHash) {
  using K = TInterfaceMethodValueType;
  using D = TInterfaceMethodValueDirection;
  std::string base = ContractHash(FactoryIWSSGeneral().Contract(Sic::sicShared));
  std::vector<TInterfaceFactory::TMethodDecl> released = {
      {"CallbackReleased",
       {{"callback", "IInvokable", K::imvInterface, D::imdConst},
        {"interfaceName", "RawUtf8", K::imvRawUtf8, D::imdConst}}}};
  auto hashOf = [&](const char* param, const char* type, D dir) {
    TInterfaceFactory f("IWSSGeneral", "{}", released,
                        {{"RegisterOrReplaceClientInfo",
                          {{"wsClientInfo", "TWebSocketClientInfo", K::imvObject, D::imdConst},
                           {"callback", "IWSSGeneralCallback", K::imvInterface, D::imdConst},
                           {param, type, K::imvObject, dir}}},
                         {"Ping", {{"clientId", "string", K::imvString, D::imdConst}}}});
    return ContractHash(f.Contract(Sic::sicShared));
  };
  EXPECT_EQ(hashOf("result", "TGenRegisterOrReplaceClientInfoResult", D::imdVar), base);
  EXPECT_NE(hashOf("results", "TGenRegisterOrReplaceClientInfoResult", D::imdVar), base);
  EXPECT_NE(hashOf("result", "TGenRequestResult", D::imdVar), base);
  EXPECT_NE(hashOf("result", "TGenRegisterOrReplaceClientInfoResult", D::imdOut), base);
  EXPECT_NE(ContractHash(FactoryIWSSGeneral().Contract(Sic::sicClientDriven)), base);
  EXPECT_NE(FactoryIWSSGeneral().Contract(Sic::sicClientDriven).find("\"clientdriven\""),
            std::string::npos);
}

TEST(InterfaceFactoryTest, DescriptorsAndUris) {
  const auto& g = FactoryIWSSGeneral();
  EXPECT_EQ(g.InterfaceUri(), "WSSGeneral");
  EXPECT_EQ(g.FindMethodIndex("ping"), 2);
  EXPECT_EQ(g.FindMethodIndex("OnRequestResult"), -1);
  EXPECT_EQ(g.FindFullMethodIndex("wssgeneral.ping"), 2);
  EXPECT_THROW(g.CheckMethodIndex("Pong"), EInterfaceFactory);
  const auto& ping = Method(g, "Ping");
  EXPECT_EQ(MethodUri("root", ping), "root/WSSGeneral.Ping");
  EXPECT_EQ(ping.ExecutionMethodIndex, 5);
  EXPECT_EQ(ping.ArgsOutputValuesCount, 0);
  EXPECT_TRUE(g.Methods()[0].IsInherited);
  const auto& send = Method(FactoryIWSSMailing(), "SendMessage");
  EXPECT_EQ(MethodUri("root", send), "root/WSSMailing.SendMessage");
  EXPECT_EQ(send.ArgsInFirst, 1);
  EXPECT_EQ(send.ArgsInLast, 3);
  EXPECT_EQ(send.ArgsOutFirst, 3);
  EXPECT_EQ(send.ArgsInputValuesCount, 3);
  EXPECT_EQ(TInterfaceFactory::Get("iwssmailingcallback"), &FactoryIWSSMailingCallback());
  EXPECT_EQ(&TInterfaceFactory::Guid2TypeInfo("{2E96C053-2AD1-4801-B46B-44D21ACFC33B}"), &g);
  EXPECT_THROW(TInterfaceFactory::Guid2TypeInfo("{00000000-0000-0000-0000-000000000000}"),
               EInterfaceFactory);
  // The data-event service and its callback are registered beside the other four.
  const auto& dataEvent =
      TInterfaceFactory::Guid2TypeInfo("{E92CC72B-232F-4CE9-8AA4-06C35634A676}");
  EXPECT_EQ(&dataEvent, &FactoryIWSSDataEvent());
  EXPECT_EQ(dataEvent.InterfaceUri(), "WSSDataEvent");
  EXPECT_EQ(dataEvent.FindMethodIndex("DataEventSubscribe"), 1);
  EXPECT_EQ(MethodUri("root", Method(dataEvent, "SendDataEvent")),
            "root/WSSDataEvent.SendDataEvent");
  EXPECT_EQ(TInterfaceFactory::Get("IWSSDataEventCallback"), &FactoryIWSSDataEventCallback());
}

TEST(InterfaceFactoryTest, RequestBodies) {
  TWebSocketClientInfo ci;
  ci.ClientName = "Agent 0101 (1.0.0)";
  int callbackId = 1;
  TGenRegisterOrReplaceClientInfoResult result;
  EXPECT_EQ(WriteInputs(Method(FactoryIWSSGeneral(), "RegisterOrReplaceClientInfo"),
                        {&ci, &callbackId, &result}),
            "[{\"ContextEntries\":[],\"ClientId\":\"\",\"ClientName\":\"Agent 0101 (1.0.0)\","
            "\"MailingAllowDrafts\":false},1,{\"RequestId\":\"\",\"ResultType\":1,\"ResultCode\":"
            "201,\"ResultMessage\":\"\",\"ClientID\":\"\"}]");
  std::string clientId;
  EXPECT_EQ(WriteInputs(Method(FactoryIWSSGeneral(), "Ping"), {&clientId}), "[\"\"]");
  clientId = "a\"b\\c\n\xC3\xA9";
  EXPECT_EQ(WriteInputs(Method(FactoryIWSSGeneral(), "Ping"), {&clientId}),
            "[\"a\\\"b\\\\c\\n\xC3\xA9\"]");
  TMailSendMessageResult sent;
  std::string prefix = "[\"a\\\"b\\\\c\\n\xC3\xA9\",null,{\"RequestId\"";
  EXPECT_EQ(WriteInputs(Method(FactoryIWSSMailing(), "SendMessage"),
                        {&clientId, static_cast<TSynPersistent*>(nullptr), &sent})
                .substr(0, prefix.size()),
            prefix);
  EXPECT_EQ(WriteOutputs(Method(FactoryIWSSGeneral(), "Ping"), {&clientId}), "[]");
}

TEST(InterfaceFactoryTest, AnswerReading) {
  struct Case {
    const char* body;
    const char* error;  // empty: read
    const char* clientId;
    int code;
    TWSResultType type;
  };
  using T = TWSResultType;
  const Case cases[] = {
      {R"({"result":[{"RequestId":"r1","ResultType":1,"ResultCode":201,"ClientID":"C1"}]})", "",
       "C1", 201, T::wsrtResult},
      {R"({"id":0,"other":[1],"result":[{"ClientID":"C2","ResultCode":202}]})", "", "C2", 202,
       T::wsrtResult},
      {R"({"result":{"RESULT":{"clientid":"C3","ClassName":"X","Unknown":5}}})", "", "C3", 201,
       T::wsrtResult},
      {R"({"result":[{"ResultType":"wsrtError","ResultCode":500}]})", "", "keep", 500,
       T::wsrtError},
      {R"({"result":[{"ResultType":"wsrtNone"}]})", "", "keep", 201, T::wsrtUnknown},
      {R"({"result":[{"ResultType":9}]})", "", "keep", 201, T::wsrtUnknown},
      {R"({"result":[{"ResultType":3}]})", "", "keep", 201, T::wsrtCallCompleted},
      {R"({"result":[null]})", "", "keep", 201, T::wsrtResult},
      {R"({"result":{"other":{}}})", "unexpected parameter [other]", "", 0, T::wsrtResult},
      {R"({"result":[]})", "method returned value, but OutputJson=''", "", 0, T::wsrtResult},
      {R"({"result":{}})", "method returned value, but OutputJson=''", "", 0, T::wsrtResult},
      {R"({"result":"x"})", "JSON array/object result expected", "", 0, T::wsrtResult},
      {R"({"foo":1})", "Invalid returned JSON content: expects {result:...}, got {\"foo\":1}", "",
       0, T::wsrtResult},
      {R"([1,2])", "Invalid returned JSON content: expects {result:...}, got [1,2]", "", 0,
       T::wsrtResult},
      {"not json", "Invalid returned JSON content: expects {result:...}, got not json", "", 0,
       T::wsrtResult},
      {R"({"result":[{"ResultCode":"201"}]})",
       "TGenRegisterOrReplaceClientInfoResult.ResultCode: invalid value", "", 0, T::wsrtResult},
      {R"({"result":[5]})", "TGenRegisterOrReplaceClientInfoResult: JSON object expected", "", 0,
       T::wsrtResult},
  };
  const auto& reg = Method(FactoryIWSSGeneral(), "RegisterOrReplaceClientInfo");
  for (const auto& c : cases) {
    TWebSocketClientInfo ci;
    int id = 0;
    TGenRegisterOrReplaceClientInfoResult r;
    r.ClientID = "keep";
    std::string error;
    bool ok = ReadOutputs(reg, c.body, {&ci, &id, &r}, error);
    EXPECT_EQ(ok, c.error[0] == 0) << c.body;
    EXPECT_EQ(error, c.error) << c.body;
    if (!ok) continue;
    EXPECT_EQ(r.ClientID, c.clientId) << c.body;
    EXPECT_EQ(r.ResultCode, c.code) << c.body;
    EXPECT_EQ(r.ResultType, c.type) << c.body;
  }
  std::string clientId, error;
  EXPECT_TRUE(
      ReadOutputs(Method(FactoryIWSSGeneral(), "Ping"), R"({"result":[]})", {&clientId}, error));
  std::string longBody = "{\"x\":\"" + std::string(2000, 'y') + "\"}";
  ReadOutputs(Method(FactoryIWSSGeneral(), "Ping"), longBody, {&clientId}, error);
  EXPECT_EQ(error.size(),
            std::string("Invalid returned JSON content: expects {result:...}, got ").size() + 1024);
}

TEST(InterfaceFactoryTest, CallbackInputs) {
  const auto& onReceive = Method(FactoryIWSSMailingCallback(), "OnReceiveMessage");
  struct Case {
    const char* body;
    bool ok;
    const char* requestId;
    const char* msgId;
  };
  const Case cases[] = {
      {R"(["R1",{"MsgId":"M1"}])", true, "R1", "M1"},
      {R"({"WSMESSAGE":{"MsgId":"M2"},"requestid":"R2","extra":1})", true, "R2", "M2"},
      {"null", true, "", ""},
      {"", true, "", ""},
      {"  [\"R3\"]", false, "", ""},
      {"5", false, "", ""},
      {"[5,{}]", false, "", ""},
      {"[\"R4\",{\"CDS_\":\"tomorrow\"}]", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string requestId;
    TWebSocketMSG msg;
    EXPECT_EQ(ReadInputs(onReceive, c.body, {&requestId, &msg}), c.ok) << c.body;
    if (!c.ok) continue;
    EXPECT_EQ(requestId, c.requestId) << c.body;
    EXPECT_EQ(msg.MsgId, c.msgId) << c.body;
  }
}

TEST(InterfaceFactoryTest, ErrorTexts) {
  EXPECT_EQ(CallErrorText("root/WSSGeneral.Ping", "[\"0101\"]", 404, ""),
            "URI root/WSSGeneral.Ping [\"0101\"] returned status 'Not Found' (404 - Network "
            "problem or request timeout)");
  EXPECT_EQ(CallErrorText("root/WSSGeneral.Ping", "[]", 418, ""),
            "URI root/WSSGeneral.Ping [] returned status 'Invalid Request' (418)");
  EXPECT_EQ(CallErrorText("u", "[]", 503, ""),
            "URI u [] returned status 'Service Unavailable' (503 - Check the communication "
            "parameters and network config)");
  EXPECT_EQ(CallErrorText("u", "[]", 500, "boom"), "boom");
  const auto& ping = Method(FactoryIWSSGeneral(), "Ping");
  EXPECT_EQ(FakeCallErrorText(FactoryIWSSGeneral(), ping, "x"),
            "TInterfacedObjectFakeClient.FakeCall(IWSSGeneral.Ping) failed: 'x'");
  EXPECT_EQ(&FakeCallMethod(FactoryIWSSGeneral(), 2), &ping);
  for (int index : {3, -1}) {
    try {
      FakeCallMethod(FactoryIWSSGeneral(), index);
      ADD_FAILURE() << index;
    } catch (const EInterfaceFactory& e) {
      EXPECT_EQ(e.what(),
                "TInterfacedObjectFakeClient.FakeCall(IWSSGeneral) failed: out of range " +
                    std::to_string(index));
    }
  }
  using K = TInterfaceMethodValueType;
  using D = TInterfaceMethodValueDirection;
  try {
    TInterfaceFactory("IX", "{}", {}, {{"Set", {{"rate", "double", K::imvDouble, D::imdConst}}}});
    ADD_FAILURE();
  } catch (const EInterfaceFactory& e) {
    EXPECT_STREQ(e.what(),
                 "TInterfaceFactory.Create: IX.Set [rate] parameter has unexpected type double");
  }
}

// A bad table is refused when its descriptor is built, each fault with its own text.
TEST(InterfaceFactoryTest, BadTablesAreRefused) {
  using K = TInterfaceMethodValueType;
  using D = TInterfaceMethodValueDirection;
  using Decl = TInterfaceFactory::TMethodDecl;
  const Decl ping = {"Ping", {{"clientId", "string", K::imvString, D::imdConst}}};
  std::vector<std::string> names;
  for (int i = 0; i < 129; ++i) names.push_back("M" + std::to_string(i));
  std::vector<Decl> tooMany;
  for (const auto& name : names) tooMany.push_back({name.c_str(), {}});
  const auto one = [](TInterfaceFactory::TArgDecl arg) {
    return std::vector<Decl>{{"Call", {arg}}};
  };
  struct Case {
    const char* guid;
    std::vector<Decl> own;
    const char* error;
  };
  const Case cases[] = {
      {"", {ping}, "TInterfaceFactory.Create: IX has no GUID"},
      {"{G}",
       {},
       "TInterfaceFactory.Create(IX): interface has no RTTI - it should inherit from IInvokable "
       "or add some methods"},
      {"{G}", tooMany,
       "TInterfaceFactory.Create(IX): interface has too many methods (129), so breaks the "
       "Interface Segregation Principle and our internal buffers provision"},
      {"{G}", {ping, {"PING", {}}}, "TInterfaceFactory.Create(IX): two methods named PING"},
      {"{G}", one({"b", "Byte", K::imvNone, D::imdConst}),
       "TInterfaceFactory.Create: IX.Call [b] parameter has unexpected type Byte - use "
       "integer/cardinal instead"},
      {"{G}", one({"e", "Extended", K::imvNone, D::imdConst}),
       "TInterfaceFactory.Create: IX.Call [e] parameter has unexpected type Extended"},
      {"{G}", one({"Result", "TWebSocketMSG", K::imvObject, D::imdResult}),
       "TInterfaceFactory.Create: IX.Call [Result] parameter has unexpected type TWebSocketMSG - "
       "class not allowed as function result: use a var/out parameter"},
      {"{G}", one({"callback", "IWSSMailingCallback", K::imvInterface, D::imdOut}),
       "TInterfaceFactory.Create: IX.Call [callback] parameter has unexpected type "
       "IWSSMailingCallback"},
      {"{G}", one({"entries", "TContextEntries", K::imvDynArray, D::imdConst, true}),
       "IX.Call: entries parameter should be declared as const, var or out"},
      {"{G}", one({"guid", "TGuid", K::imvRecord, D::imdConst, true}),
       "IX.Call: guid parameter should be declared as const, var or out"},
      {"{G}", one({"callback", "IWSSMailingCallback", K::imvInterface, D::imdConst, true}),
       "IX.Call: callback parameter should be declared as const"},
  };
  for (const auto& c : cases) {
    try {
      TInterfaceFactory("IX", c.guid, {}, c.own);
      ADD_FAILURE() << c.error;
    } catch (const EInterfaceFactory& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  // The same names in another case are one name; an inherited method counts too.
  EXPECT_THROW(TInterfaceFactory("IX", "{G}", {ping}, {{"ping", {}}}), EInterfaceFactory);
  EXPECT_EQ(
      TInterfaceFactory("IX", "{G}", {}, std::vector<Decl>(tooMany.begin(), tooMany.end() - 1))
          .Methods()
          .size(),
      128u);
}

TEST(InterfaceFactoryTest, PseudoMethods) {
  EXPECT_EQ(kServicePseudoMethods,
            (std::array<std::string_view, 4>{"_free_", "_contract_", "_signature_", "_instance_"}));
  EXPECT_EQ(PseudoMethodUri("root", FactoryIWSSMailing(), imContract),
            "root/WSSMailing._contract_");
  EXPECT_EQ(PseudoMethodUri("root", FactoryIWSSGeneral(), imInstance),
            "root/WSSGeneral._instance_");
}

// The JSON the link reads holds a bounded number of values for its size: a text that packs
// them close is refused before it is parsed, an ordinary message of any size is read.
TEST(InterfaceFactoryTest, CloselyPackedValuesAreRefused) {
  const auto& onReceive = Method(FactoryIWSSMailingCallback(), "OnReceiveMessage");
  const auto recipients = [](size_t count, const char* item) {
    std::string body = R"(["R",{"MsgId":"M1","MsgTo":[)";
    for (size_t i = 0; i < count; ++i) body += (i ? "," : "") + std::string(item);
    return body + "]}]";
  };
  const std::string ordinary =
      R"({"VUserType":"EMP","VUserId":"42","Status":4,"ReceivedDate":"","CDS_":"","OpType":""})";
  struct Case {
    const char* name;
    std::string body;
    bool read;
    size_t recipients;
  };
  const Case cases[] = {
      {"a few empty items", recipients(300, "{}"), true, 300},
      {"empty items packed close", recipients(20000, "{}"), false, 0},
      {"nulls packed close", recipients(20000, "null"), false, 0},
      {"many ordinary recipients", recipients(9000, ordinary.c_str()), true, 9000},
      {"more recipients than an array makes", recipients(17000, R"({"OpType":"UUUUUUUUUUUU"})"),
       false, 0},
      {"a long body", R"(["R",{"MsgId":"M1","MsgBody":")" + std::string(4u << 20, 'b') + "\"}]",
       true, 0},
  };
  for (const auto& c : cases) {
    std::string requestId;
    TWebSocketMSG msg;
    EXPECT_EQ(ReadInputs(onReceive, c.body, {&requestId, &msg}), c.read) << c.name;
    EXPECT_EQ(msg.MsgTo.size(), c.recipients) << c.name;
  }
  const auto& send = Method(FactoryIWSSMailing(), "SendMessage");
  std::string clientId, error;
  TWebSocketMSG msg;
  TMailSendMessageResult result;
  std::string packed = R"({"result":[)";
  for (int i = 0; i < 3000; ++i) packed += "{},";
  packed += "{}]}";
  EXPECT_FALSE(ReadOutputs(send, packed, {&clientId, &msg, &result}, error));
  EXPECT_EQ(error, "JSON answer of " + std::to_string(packed.size()) + " bytes holds more than " +
                       std::to_string(LinkJsonMaxValues(packed.size())) + " values");
  EXPECT_EQ(LinkJsonMaxValues(0), 1024u);
  EXPECT_EQ(LinkJsonMaxValues(80000), 11024u);
  EXPECT_EQ(LinkJsonMaxValues(16u << 20), 65536u);
}

}  // namespace
}  // namespace kestrune
