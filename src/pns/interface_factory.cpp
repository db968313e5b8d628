#include "pns/interface_factory.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>

#include "common/text_utils.hpp"

namespace kestrune {
namespace {

using K = TInterfaceMethodValueType;
using D = TInterfaceMethodValueDirection;

constexpr std::size_t kMaxMethods = 128;

std::string_view KindWord(const TInterfaceMethodArgument& a) {
  switch (a.ValueType) {
    case K::imvNone:
      return "??";
    case K::imvSelf:
      return "self";
    case K::imvBoolean:
      return "boolean";
    case K::imvInteger:
      return "integer";
    case K::imvCardinal:
      return "cardinal";
    case K::imvInt64:
      return "int64";
    case K::imvDouble:
      return "double";
    case K::imvDateTime:
      return "datetime";
    case K::imvCurrency:
      return "currency";
    case K::imvRawUtf8:
    case K::imvString:
    case K::imvRawByteString:
    case K::imvWideString:
      return "utf8";
    case K::imvVariant:
      return "variant";
    case K::imvRawJson:
      return "json";
    case K::imvEnum:
    case K::imvSet:
    case K::imvRecord:
    case K::imvObject:
    case K::imvDynArray:
    case K::imvInterface:
      break;
  }
  return a.ArgTypeName;
}

std::string_view DirectionWord(D d) {
  switch (d) {
    case D::imdConst:
      return "in";
    case D::imdVar:
      return "both";
    default:
      return "out";
  }
}

const std::vector<TInterfaceFactory::TMethodDecl>& CallbackReleasedDecl() {
  static const std::vector<TInterfaceFactory::TMethodDecl> decl = {
      {"CallbackReleased",
       {{"callback", "IInvokable", K::imvInterface, D::imdConst},
        {"interfaceName", "RawUtf8", K::imvRawUtf8, D::imdConst}}}};
  return decl;
}

// The contract's interfaces, their common ancestor, and the root a callback may be passed as.
const std::array<const TInterfaceFactory*, 8>& Registered() {
  static const std::array<const TInterfaceFactory*, 8> list = {
      &FactoryIWSSMailing(),
      &FactoryIWSSMailingCallback(),
      &FactoryIWSSGeneral(),
      &FactoryIWSSGeneralCallback(),
      &FactoryIWSSDataEvent(),
      &FactoryIWSSDataEventCallback(),
      &FactoryIServiceWithCallbackReleased(),
      &TInterfaceFactory::IInvokableRoot()};
  return list;
}

// The description of the scalar types: text, integer and boolean travel as themselves.
template <class T>
const TArgRtti& ScalarRtti() {
  static const TArgRtti rtti = {
      [](const TCallArg& v) { return TJson(*std::get<T*>(v)); },
      [](const nlohmann::json& json, const TCallArg& v, std::string& error) {
        if (JsonToValue(json, *std::get<T*>(v))) return true;
        error = "invalid value";
        return false;
      }};
  return rtti;
}

// The description of the data classes: an object by its published properties, null for none.
const TArgRtti& ObjectRtti() {
  static const TArgRtti rtti = {
      [](const TCallArg& v) {
        const TSynPersistent* p = std::get<TSynPersistent*>(v);
        return p ? p->ToJson() : TJson(nullptr);
      },
      [](const nlohmann::json& json, const TCallArg& v, std::string& error) {
        TSynPersistent* p = std::get<TSynPersistent*>(v);
        return p && p->FromJson(json, error);
      }};
  return rtti;
}

// The description of a kind; null for "Self" and the kinds the contract does not use.
const TArgRtti* RttiOf(K kind) {
  switch (kind) {
    case K::imvRawUtf8:
    case K::imvString:
      return &ScalarRtti<std::string>();
    case K::imvBoolean:
      return &ScalarRtti<bool>();
    case K::imvInteger:
    case K::imvInterface:  // a callback travels as its id
      return &ScalarRtti<int>();
    case K::imvObject:
      return &ObjectRtti();
    default:
      return nullptr;
  }
}

bool IsManaged(K kind) {
  switch (kind) {
    case K::imvRawUtf8:
    case K::imvString:
    case K::imvRawByteString:
    case K::imvWideString:
    case K::imvRawJson:
    case K::imvVariant:
    case K::imvObject:
    case K::imvDynArray:
    case K::imvInterface:
      return true;
    default:
      return false;
  }
}

template <class Pick>
std::string WriteArgs(const TInterfaceMethod& method, const std::vector<TCallArg>& args,
                      Pick pick) {
  TJson arr = TJson::array();
  for (size_t i = 1; i < method.Args.size() && i - 1 < args.size(); ++i)
    if (pick(method.Args[i])) arr.push_back(method.Args[i].ArgRtti->Write(args[i - 1]));
  return DumpJson(arr);
}

// Reads `value` (an array in argument order or an object by argument names) into the arguments
// that `pick` selects. An unknown member name is an error only when `strictNames`.
template <class Pick>
bool ReadArgs(const TInterfaceMethod& method, const nlohmann::json& value,
              const std::vector<TCallArg>& args, Pick pick, bool strictNames, std::string& error) {
  if (value.is_array()) {
    size_t k = 0;
    for (size_t i = 1; i < method.Args.size() && i - 1 < args.size(); ++i) {
      if (!pick(method.Args[i])) continue;
      if (k >= value.size()) {
        error = fmt::format("missing value for {}", method.Args[i].ParamName);
        return false;
      }
      if (!method.Args[i].ArgRtti->Read(value[k++], args[i - 1], error)) return false;
    }
    return true;
  }
  for (auto it = value.begin(); it != value.end(); ++it) {
    bool found = false;
    for (size_t i = 1; i < method.Args.size() && i - 1 < args.size() && !found; ++i) {
      if (!pick(method.Args[i]) || !SameText(method.Args[i].ParamName, it.key())) continue;
      found = true;
      if (!method.Args[i].ArgRtti->Read(it.value(), args[i - 1], error)) return false;
    }
    if (!found && strictNames) {
      error = fmt::format("unexpected parameter [{}]", it.key());
      return false;
    }
  }
  return true;
}

// Integers too small for a kind of their own: refused, with a hint to the ones that have one.
bool IsSmallOrdinal(std::string_view typeName) {
  for (std::string_view name : {"Byte", "Word", "ShortInt", "SmallInt"})
    if (SameText(typeName, name)) return true;
  return false;
}

bool IsInputArg(const TInterfaceMethodArgument& a) { return a.IsInput(); }
bool IsOutputArg(const TInterfaceMethodArgument& a) { return a.IsOutput(); }

std::string_view StatusHint(int status) {
  switch (status) {
    case 401:
      return "No active session";
    case 403:
      return "Security error";
    case 404:
      return "Network problem or request timeout";
    case 405:
      return "Method forbidden for this User group";
    case 406:
      return "Invalid input parameters";
    case 501:
      return "Server not reachable or broken connection";
    case 503:
      return "Check the communication parameters and network config";
    default:
      return {};
  }
}

}  // namespace

bool TInterfaceMethodArgument::IsInput() const {
  return ValueType != K::imvSelf && (ValueDirection == D::imdConst || ValueDirection == D::imdVar);
}

bool TInterfaceMethodArgument::IsOutput() const { return ValueDirection != D::imdConst; }

TInterfaceFactory::TInterfaceFactory(TRootTag, std::string name)
    : FName(std::move(name)), FUri(FName.substr(1)) {}

const TInterfaceFactory& TInterfaceFactory::IInvokableRoot() {
  static const TInterfaceFactory f(TRootTag{}, "IInvokable");
  return f;
}

TInterfaceFactory::TInterfaceFactory(std::string name, std::string guid,
                                     const std::vector<TMethodDecl>& inherited,
                                     const std::vector<TMethodDecl>& own)
    : FName(std::move(name)), FGuid(std::move(guid)), FUri(FName.substr(1)) {
  if (FGuid.empty())
    throw EInterfaceFactory(fmt::format("TInterfaceFactory.Create: {} has no GUID", FName));
  if (inherited.empty() && own.empty())
    throw EInterfaceFactory(
        fmt::format("TInterfaceFactory.Create({}): interface has no RTTI - it should inherit "
                    "from IInvokable or add some methods",
                    FName));
  if (inherited.size() + own.size() > kMaxMethods)
    throw EInterfaceFactory(fmt::format(
        "TInterfaceFactory.Create({}): interface has too many methods ({}), so breaks the "
        "Interface Segregation Principle and our internal buffers provision",
        FName, inherited.size() + own.size()));
  auto add = [&](const TMethodDecl& decl, bool isInherited) {
    if (std::any_of(FMethods.begin(), FMethods.end(),
                    [&](const TInterfaceMethod& m) { return SameText(m.Uri, decl.name); }))
      throw EInterfaceFactory(
          fmt::format("TInterfaceFactory.Create({}): two methods named {}", FName, decl.name));
    TInterfaceMethod m;
    m.Uri = decl.name;
    m.InterfaceDotMethodName = FUri + "." + m.Uri;
    m.ExecutionMethodIndex = static_cast<int>(FMethods.size()) + 3;
    m.IsInherited = isInherited;
    m.HierarchyLevel = isInherited ? 0 : 1;
    m.Args.push_back({"Self", "", nullptr, K::imvSelf, D::imdConst});
    for (const auto& a : decl.args) {
      const auto unexpected = [&](std::string_view hint) {
        return EInterfaceFactory(
            fmt::format("TInterfaceFactory.Create: {}.{} [{}] parameter has unexpected type {}{}",
                        FName, decl.name, a.name, a.typeName, hint));
      };
      if (a.kind == K::imvNone)
        throw unexpected(IsSmallOrdinal(a.typeName) ? " - use integer/cardinal instead" : "");
      if (a.kind == K::imvObject && a.direction == D::imdResult)
        throw unexpected(" - class not allowed as function result: use a var/out parameter");
      if (a.kind == K::imvInterface && (a.direction == D::imdVar || a.direction == D::imdOut))
        throw unexpected("");
      if ((a.kind == K::imvRecord || a.kind == K::imvDynArray) && a.byValue)
        throw EInterfaceFactory(
            fmt::format("{}.{}: {} parameter should be declared as const, var or out", FName,
                        decl.name, a.name));
      if (a.kind == K::imvInterface && a.byValue)
        throw EInterfaceFactory(fmt::format("{}.{}: {} parameter should be declared as const",
                                            FName, decl.name, a.name));
      // The kinds the contract does not use have no JSON form here.
      const TArgRtti* rtti = RttiOf(a.kind);
      if (!rtti) throw unexpected("");
      m.Args.push_back({a.name, a.typeName, rtti, a.kind, a.direction});
    }
    m.ArgsUsed |= 1u << static_cast<unsigned>(K::imvSelf);
    for (int i = 1; i < static_cast<int>(m.Args.size()); ++i) {
      const auto& a = m.Args[i];
      m.ArgsUsed |= 1u << static_cast<unsigned>(a.ValueType);
      if (IsManaged(a.ValueType)) {
        if (m.ArgsManagedFirst < 0) m.ArgsManagedFirst = i;
        ++m.ArgsManagedCount;
      }
      if (a.ValueDirection == D::imdResult) m.ArgsResultIndex = i;
      if (a.IsInput()) {
        if (m.ArgsInFirst < 0) m.ArgsInFirst = i;
        m.ArgsInLast = i;
        ++m.ArgsInputValuesCount;
      }
      if (a.IsOutput()) {
        if (m.ArgsOutFirst < 0) m.ArgsOutFirst = i;
        m.ArgsOutLast = i;
        ++m.ArgsOutputValuesCount;
      }
    }
    FMethods.push_back(std::move(m));
  };
  for (const auto& d : inherited) add(d, true);
  for (const auto& d : own) add(d, false);
}

int TInterfaceFactory::FindMethodIndex(std::string_view name) const {
  for (size_t i = 0; i < FMethods.size(); ++i)
    if (SameText(FMethods[i].Uri, name)) return static_cast<int>(i);
  if (!name.empty() && name[0] != '_') return FindMethodIndex("_" + std::string(name));
  return -1;
}

int TInterfaceFactory::FindFullMethodIndex(std::string_view name) const {
  for (size_t i = 0; i < FMethods.size(); ++i)
    if (SameText(FMethods[i].InterfaceDotMethodName, name)) return static_cast<int>(i);
  if (!name.empty() && name[0] != '_') return FindFullMethodIndex("_" + std::string(name));
  return -1;
}

int TInterfaceFactory::CheckMethodIndex(std::string_view name) const {
  int i = FindMethodIndex(name);
  if (i < 0)
    throw EInterfaceFactory(
        fmt::format("TInterfaceFactory.CheckMethodIndex: {}.{} not found", FName, name));
  return i;
}

std::string TInterfaceFactory::Contract(TServiceInstanceImplementation implementation) const {
  TJson methods = TJson::array();
  for (const auto& m : FMethods) {
    TJson args = TJson::array();
    for (const auto& a : m.Args)
      args.push_back({{"argument", a.ParamName},
                      {"direction", DirectionWord(a.ValueDirection)},
                      {"type", KindWord(a)}});
    methods.push_back({{"method", m.Uri}, {"arguments", std::move(args)}});
  }
  TJson contract = {{"contract", FUri},
                    {"implementation", ImplementationWord(implementation)},
                    {"methods", std::move(methods)}};
  return DumpJson(contract);
}

const TInterfaceFactory* TInterfaceFactory::Get(std::string_view name) {
  for (auto f : Registered())
    if (SameText(f->InterfaceName(), name)) return f;
  return nullptr;
}

const TInterfaceFactory* TInterfaceFactory::Find(std::string_view guid) {
  if (guid.empty()) return nullptr;
  for (auto f : Registered())
    if (SameText(f->InterfaceGuid(), guid)) return f;
  return nullptr;
}

const TInterfaceFactory& TInterfaceFactory::Guid2TypeInfo(std::string_view guid) {
  if (const TInterfaceFactory* f = Find(guid)) return *f;
  throw EInterfaceFactory(
      fmt::format("TInterfaceFactory.Guid2TypeInfo({}): Interface not registered - use "
                  "TInterfaceFactory.RegisterInterfaces()",
                  guid));
}

const TInterfaceFactory& FactoryIServiceWithCallbackReleased() {
  static const TInterfaceFactory f("IServiceWithCallbackReleased",
                                   "{8D518FCB-62C3-42EB-9AE7-96ED322140F7}", {},
                                   CallbackReleasedDecl());
  return f;
}

const TInterfaceFactory& FactoryIWSSGeneral() {
  static const TInterfaceFactory f(
      "IWSSGeneral", "{2E96C053-2AD1-4801-B46B-44D21ACFC33B}", CallbackReleasedDecl(),
      {{"RegisterOrReplaceClientInfo",
        {{"wsClientInfo", "TWebSocketClientInfo", K::imvObject, D::imdConst},
         {"callback", "IWSSGeneralCallback", K::imvInterface, D::imdConst},
         {"result", "TGenRegisterOrReplaceClientInfoResult", K::imvObject, D::imdVar}}},
       {"Ping", {{"clientId", "string", K::imvString, D::imdConst}}}});
  return f;
}

const TInterfaceFactory& FactoryIWSSGeneralCallback() {
  static const TInterfaceFactory f(
      "IWSSGeneralCallback", "{DE12ECFB-B596-4B80-83B7-C4EBE66F8545}", {},
      {{"OnRequestResult",
        {{"requestResultOutput", "TGenRequestResult", K::imvObject, D::imdConst}}}});
  return f;
}

const TInterfaceFactory& FactoryIWSSMailing() {
  static const TInterfaceFactory f(
      "IWSSMailing", "{9DB30012-547C-4D9B-BD29-854D085A7DD1}", CallbackReleasedDecl(),
      {{"MailSubscribe",
        {{"clientId", "string", K::imvString, D::imdConst},
         {"callback", "IWSSMailingCallback", K::imvInterface, D::imdConst},
         {"result", "TMailSubscribeResult", K::imvObject, D::imdVar}}},
       {"SendMessage",
        {{"clientId", "string", K::imvString, D::imdConst},
         {"wsMessage", "TWebSocketMSG", K::imvObject, D::imdConst},
         {"result", "TMailSendMessageResult", K::imvObject, D::imdVar}}},
       {"RequestMessages",
        {{"wsClientInfo", "TWebSocketClientInfo", K::imvObject, D::imdConst},
         {"result", "TMailRequestMessagesResult", K::imvObject, D::imdVar}}}});
  return f;
}

const TInterfaceFactory& FactoryIWSSMailingCallback() {
  static const TInterfaceFactory f("IWSSMailingCallback", "{4690722B-D1D7-4C82-9845-72684371A988}",
                                   {},
                                   {{"OnReceiveMessage",
                                     {{"requestid", "string", K::imvString, D::imdConst},
                                      {"wsMessage", "TWebSocketMSG", K::imvObject, D::imdConst}}}});
  return f;
}

const TInterfaceFactory& FactoryIWSSDataEvent() {
  static const TInterfaceFactory f(
      "IWSSDataEvent", "{E92CC72B-232F-4CE9-8AA4-06C35634A676}", CallbackReleasedDecl(),
      {{"DataEventSubscribe",
        {{"clientId", "string", K::imvString, D::imdConst},
         {"wsDataEventTypeSubscriptionsObj", "TWSDataEventTypeSubscriptionsObj", K::imvObject,
          D::imdConst},
         {"callback", "IWSSDataEventCallback", K::imvInterface, D::imdConst},
         {"result", "TDataEventSubscribeResult", K::imvObject, D::imdVar}}},
       {"SendDataEvent",
        {{"clientId", "string", K::imvString, D::imdConst},
         {"wsDataEvent", "TWebSocketDataEvent", K::imvObject, D::imdConst},
         {"result", "TSendDataEventResult", K::imvObject, D::imdVar}}}});
  return f;
}

const TInterfaceFactory& FactoryIWSSDataEventCallback() {
  static const TInterfaceFactory f(
      "IWSSDataEventCallback", "{B2A96018-B908-4B03-83C3-CA4E61EAB562}", {},
      {{"OnReceiveDataEvent",
        {{"wsDataEvent", "TWebSocketDataEvent", K::imvObject, D::imdConst}}}});
  return f;
}

std::string_view ImplementationWord(TServiceInstanceImplementation implementation) {
  static constexpr std::array<std::string_view, 7> words = {
      "single", "shared", "clientdriven", "persession", "peruser", "pergroup", "perthread"};
  return words[static_cast<size_t>(implementation)];
}

uint32_t Hash32(std::string_view data) {
  auto p = reinterpret_cast<const uint8_t*>(data.data());
  size_t n = data.size();
  uint32_t s1 = 0, s2 = 0;
  auto word = [](const uint8_t* q) {
    return q[0] | (q[1] << 8) | (q[2] << 16) | (static_cast<uint32_t>(q[3]) << 24);
  };
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s1 += word(p + i);
    s2 += s1;
  }
  uint32_t tail = 0;
  for (size_t k = 0; i + k < n; ++k) tail |= static_cast<uint32_t>(p[i + k]) << (8 * k);
  s1 += tail;
  s2 += s1;
  return n == 0 ? 0 : s1 ^ (s2 << 16);
}

std::string ContractHash(std::string_view contract) {
  uLong crc =
      crc32(0, reinterpret_cast<const Bytef*>(contract.data()), static_cast<uInt>(contract.size()));
  return fmt::format("\"{:08X}{:08X}\"", Hash32(contract), static_cast<uint32_t>(crc));
}

std::string MethodUri(std::string_view root, const TInterfaceMethod& method) {
  return std::string(root) + "/" + method.InterfaceDotMethodName;
}

std::string PseudoMethodUri(std::string_view root, const TInterfaceFactory& factory,
                            TServicePseudoMethod pseudoMethod) {
  return fmt::format("{}/{}.{}", root, factory.InterfaceUri(), kServicePseudoMethods[pseudoMethod]);
}

std::size_t LinkJsonMaxValues(std::size_t textBytes) {
  return std::min(kLinkJsonMaxValues, kLinkJsonFreeValues + textBytes / kLinkJsonBytesPerValue);
}

TJsonParse ParseLinkJson(std::string_view text, nlohmann::json& json) {
  return ParseBoundedJson(text, kLinkJsonMaxDepth, json, LinkJsonMaxValues(text.size()));
}

std::string WriteInputs(const TInterfaceMethod& method, const std::vector<TCallArg>& args) {
  return WriteArgs(method, args, IsInputArg);
}

std::string WriteOutputs(const TInterfaceMethod& method, const std::vector<TCallArg>& args) {
  return WriteArgs(method, args, IsOutputArg);
}

bool ReadOutputs(const TInterfaceMethod& method, std::string_view body,
                 const std::vector<TCallArg>& args, std::string& error) {
  nlohmann::json json;
  switch (ParseLinkJson(body, json)) {
    case TJsonParse::TooDeep:
      error = fmt::format("JSON answer nested deeper than {} levels", kLinkJsonMaxDepth);
      return false;
    case TJsonParse::TooManyValues:
      error = fmt::format("JSON answer of {} bytes holds more than {} values", body.size(),
                          LinkJsonMaxValues(body.size()));
      return false;
    default:
      break;
  }
  auto it = json.is_object() ? json.find("result") : json.end();
  if (!json.is_object() || it == json.end()) {
    error = fmt::format("Invalid returned JSON content: expects {{result:...}}, got {}",
                        body.substr(0, 1024));
    return false;
  }
  const auto& result = *it;
  if (!result.is_array() && !result.is_object()) {
    error = "JSON array/object result expected";
    return false;
  }
  if (method.ArgsOutputValuesCount > 0 && result.empty()) {
    error = "method returned value, but OutputJson=''";
    return false;
  }
  return ReadArgs(method, result, args, IsOutputArg, true, error);
}

bool ReadInputs(const TInterfaceMethod& method, std::string_view body,
                const std::vector<TCallArg>& args) {
  if (method.ArgsInputValuesCount == 0) return true;
  nlohmann::json json;
  if (ParseLinkJson(body.empty() ? std::string_view("null") : body, json) != TJsonParse::Parsed)
    return false;
  if (json.is_null()) return true;
  if (!json.is_array() && !json.is_object()) return false;
  std::string error;
  return ReadArgs(method, json, args, IsInputArg, false, error);
}

std::string_view StatusReason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 511:
      return "Network Authentication Required";
    default:
      return "Invalid Request";
  }
}

std::string CallErrorText(std::string_view uri, std::string_view requestBody, int status,
                          std::string_view answerBody) {
  if (!answerBody.empty()) return std::string(answerBody);
  std::string_view hint = StatusHint(status);
  return fmt::format("URI {} {} returned status '{}' ({}{}{})", uri, requestBody,
                     StatusReason(status), status, hint.empty() ? "" : " - ", hint);
}

const TInterfaceMethod& FakeCallMethod(const TInterfaceFactory& factory, int index) {
  if (index < 0 || index >= static_cast<int>(factory.Methods().size()))
    throw EInterfaceFactory(
        fmt::format("TInterfacedObjectFakeClient.FakeCall({}) failed: out of range {}",
                    factory.InterfaceName(), index));
  return factory.Methods()[index];
}

std::string FakeCallErrorText(const TInterfaceFactory& factory, const TInterfaceMethod& method,
                              std::string_view error) {
  return fmt::format("TInterfacedObjectFakeClient.FakeCall({}.{}) failed: '{}'",
                     factory.InterfaceName(), method.Uri, error);
}

}  // namespace kestrune
