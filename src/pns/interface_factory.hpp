// The interface-call format of the push link: the descriptors of the contract's interfaces, the
// URI and JSON bodies of a call, the error texts, and the contract text and hash by which client
// and server check that they declare the same interfaces.
//
//   URI      root "/" URI name "." method          root/WSSGeneral.Ping
//   request  [input values in argument order]      ["0101"]; callbacks travel as their ids
//   answer   {"result":[output values]} or {"result":{"name":value,...}}
//   contract {"contract":URI name,"implementation":word,"methods":[{"method":name,
//             "arguments":[{"argument":name,"direction":word,"type":word},...]},...]}
//   hash     '"' + hex8(Hash32(contract)) + hex8(zlib crc32(contract)) + '"'
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/bounded_json.hpp"
#include "pns/json_props.hpp"

namespace kestrune {

/// How deep the JSON the link reads (answers, callbacks, contracts) may nest; the contract's own
/// values nest 5 deep at most.
inline constexpr std::size_t kLinkJsonMaxDepth = 32;
/// How many values that JSON may hold: kLinkJsonFreeValues, one more for every
/// kLinkJsonBytesPerValue bytes of text, and never more than kLinkJsonMaxValues. A member of the
/// contract's objects spends 9 bytes at least ("CDS_":"",), so an ordinary message stays well
/// below; text that packs its values closer ([{},{},...]) would take some 30 times its size once
/// parsed, and thousands of recipients' rows more.
inline constexpr std::size_t kLinkJsonFreeValues = 1024;
inline constexpr std::size_t kLinkJsonBytesPerValue = 8;
inline constexpr std::size_t kLinkJsonMaxValues = 65536;

/// A failed call or an interface that breaks the format's rules.
class EInterfaceFactory : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A failed service definition.
class EServiceException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The value kinds of arguments.
enum class TInterfaceMethodValueType {
  imvNone,
  imvSelf,
  imvBoolean,
  imvEnum,
  imvSet,
  imvInteger,
  imvCardinal,
  imvInt64,
  imvDouble,
  imvDateTime,
  imvCurrency,
  imvRawUtf8,
  imvString,
  imvRawByteString,
  imvWideString,
  imvRecord,
  imvVariant,
  imvObject,
  imvRawJson,
  imvDynArray,
  imvInterface
};

/// The pseudo-methods, called like methods but of no interface, in this order; the agent sends
/// "_contract_" and, for a client-driven instance only, "_instance_" and "_free_".
inline constexpr std::array<std::string_view, 4> kServicePseudoMethods = {
    "_free_", "_contract_", "_signature_", "_instance_"};
/// The places in kServicePseudoMethods.
enum TServicePseudoMethod { imFree, imContract, imSignature, imInstance };

/// Input only, both ways, output only, function result.
enum class TInterfaceMethodValueDirection { imdConst, imdVar, imdOut, imdResult };

/// How the server holds the implementing object; part of the contract.
enum class TServiceInstanceImplementation {
  sicSingle,
  sicShared,
  sicClientDriven,
  sicPerSession,
  sicPerUser,
  sicPerGroup,
  sicPerThread
};

/// One argument value of a call, by kind: text, integer (also a callback's id), boolean, object.
using TCallArg = std::variant<std::string*, int*, bool*, TSynPersistent*>;

/// How this code describes an argument's type: the JSON writer and reader of its values, each
/// taking the value in the form of TCallArg its kind uses.
struct TArgRtti {
  TJson (*Write)(const TCallArg& value);
  /// Reads into the value (an object in place); false with `error` set.
  bool (*Read)(const nlohmann::json& json, const TCallArg& value, std::string& error);
};

/// One argument of a method; argument 0 is the receiver "Self".
struct TInterfaceMethodArgument {
  std::string ParamName;
  std::string ArgTypeName;
  /// The type's description; none for "Self".
  const TArgRtti* ArgRtti = nullptr;
  TInterfaceMethodValueType ValueType;
  TInterfaceMethodValueDirection ValueDirection;

  /// Sent in a request (const and var).
  bool IsInput() const;
  /// Returned in an answer (var, out and result).
  bool IsOutput() const;
};

/// One method of an interface, ancestors' methods first.
struct TInterfaceMethod {
  std::string Uri;
  std::string InterfaceDotMethodName;
  int ExecutionMethodIndex = 0;
  bool IsInherited = false;
  int HierarchyLevel = 0;
  std::vector<TInterfaceMethodArgument> Args;
  int ArgsResultIndex = -1, ArgsInFirst = -1, ArgsInLast = -1, ArgsOutFirst = -1, ArgsOutLast = -1;
  int ArgsInputValuesCount = 0, ArgsOutputValuesCount = 0;
  /// The first argument that is created before an execution and released after it (strings,
  /// objects, arrays, interfaces; -1 when none), and how many there are.
  int ArgsManagedFirst = -1, ArgsManagedCount = 0;
  /// The value kinds present, one bit per TInterfaceMethodValueType.
  uint32_t ArgsUsed = 0;
};

/// The descriptor of one registered interface of the contract.
class TInterfaceFactory {
 public:
  /// "IWSSGeneral" and the like.
  const std::string& InterfaceName() const { return FName; }
  /// "{2E96C053-...}".
  const std::string& InterfaceGuid() const { return FGuid; }
  /// The name less its leading "I": "WSSGeneral".
  const std::string& InterfaceUri() const { return FUri; }
  const std::vector<TInterfaceMethod>& Methods() const { return FMethods; }

  /// The method whose name equals `name` in any case (retried with "_" in front); -1 when none.
  int FindMethodIndex(std::string_view name) const;
  /// The same on "Interface.Method".
  int FindFullMethodIndex(std::string_view name) const;
  /// FindMethodIndex, raising EInterfaceFactory when nothing matches.
  int CheckMethodIndex(std::string_view name) const;
  /// The contract text of a service defined with `implementation`.
  std::string Contract(TServiceInstanceImplementation implementation) const;

  /// The registered descriptor of that name (any case), or null.
  static const TInterfaceFactory* Get(std::string_view name);
  /// The registered descriptor of that GUID, or null (also for an empty GUID).
  static const TInterfaceFactory* Find(std::string_view guid);
  /// The registered descriptor of that GUID; raises EInterfaceFactory when none.
  static const TInterfaceFactory& Guid2TypeInfo(std::string_view guid);

  /// One argument of a method table, for the table below.
  struct TArgDecl {
    const char* name;
    const char* typeName;
    TInterfaceMethodValueType kind;
    TInterfaceMethodValueDirection direction;
    /// Declared without const, var or out: an input passed by value.
    bool byValue = false;
  };
  /// One method of a method table.
  struct TMethodDecl {
    const char* name;
    std::vector<TArgDecl> args;
  };
  /// Builds a descriptor: the ancestors' methods (inherited) then the interface's own. Raises
  /// EInterfaceFactory for an interface without a GUID ("TInterfaceFactory.Create: <name> has no
  /// GUID"), without methods ("... interface has no RTTI ..."), with more than 128 methods or
  /// two of one name, and for a parameter of a kind it refuses: a kind without a JSON form
  /// here ("... [<param>] parameter has unexpected type <type>", with a hint for small integers
  /// and for a class as function result), an interface as var or out, a record or array passed
  /// by value ("<interface>.<method>: <param> parameter should be declared as const, var or
  /// out"), an interface passed by value ("... should be declared as const").
  TInterfaceFactory(std::string name, std::string guid, const std::vector<TMethodDecl>& inherited,
                    const std::vector<TMethodDecl>& own);

  /// The root a callback may be passed as ("IInvokable"): no GUID and no method, so the server
  /// can call nothing on it.
  static const TInterfaceFactory& IInvokableRoot();

 private:
  struct TRootTag {};
  TInterfaceFactory(TRootTag, std::string name);

  std::string FName, FGuid, FUri;
  std::vector<TInterfaceMethod> FMethods;
};

/// The ancestor of every service: its one method, CallbackReleased, comes first in each.
const TInterfaceFactory& FactoryIServiceWithCallbackReleased();
/// The contract's interfaces (services and their callbacks).
const TInterfaceFactory& FactoryIWSSGeneral();
const TInterfaceFactory& FactoryIWSSGeneralCallback();
const TInterfaceFactory& FactoryIWSSMailing();
const TInterfaceFactory& FactoryIWSSMailingCallback();
const TInterfaceFactory& FactoryIWSSDataEvent();
const TInterfaceFactory& FactoryIWSSDataEventCallback();

/// The implementation's word in the contract ("shared", "clientdriven").
std::string_view ImplementationWord(TServiceInstanceImplementation implementation);
/// The 32-bit hash of the contract: sums of little-endian words, then s1 ^ (s2 << 16).
uint32_t Hash32(std::string_view data);
/// The 18-character hash of a contract text, quotes included.
std::string ContractHash(std::string_view contract);

/// The URI of a call: root "/" Interface.Method ("root/WSSGeneral.Ping").
std::string MethodUri(std::string_view root, const TInterfaceMethod& method);
/// The URI of a pseudo-method of a service: root "/" Interface "." pseudo-method
/// ("root/WSSGeneral._contract_").
std::string PseudoMethodUri(std::string_view root, const TInterfaceFactory& factory,
                            TServicePseudoMethod pseudoMethod);

/// The values a JSON text of `textBytes` bytes that the link reads may hold.
std::size_t LinkJsonMaxValues(std::size_t textBytes);
/// Parses JSON the link reads within kLinkJsonMaxDepth and LinkJsonMaxValues.
TJsonParse ParseLinkJson(std::string_view text, nlohmann::json& json);

/// The request body of a call: "[" the input values "]". `args` holds one value per argument
/// after "Self", in order.
std::string WriteInputs(const TInterfaceMethod& method, const std::vector<TCallArg>& args);
/// The answer's "result" array: "[" the output values "]".
std::string WriteOutputs(const TInterfaceMethod& method, const std::vector<TCallArg>& args);
/// Reads an answer body into the output arguments (a var object in place). False with the
/// reading error in `error`, also for a body ParseLinkJson refuses.
bool ReadOutputs(const TInterfaceMethod& method, std::string_view body,
                 const std::vector<TCallArg>& args, std::string& error);
/// Reads a request body into the input arguments: an array in order, an object by names, or
/// null / nothing for the defaults. False when it cannot be read or ParseLinkJson refuses it.
bool ReadInputs(const TInterfaceMethod& method, std::string_view body,
                const std::vector<TCallArg>& args);

/// The HTTP reason phrase of a status ("Not Found").
std::string_view StatusReason(int status);
/// The error text of a failed call: the answer's body when it has one, else
/// "URI % % returned status '%' (%%)" with the reason and its hint.
std::string CallErrorText(std::string_view uri, std::string_view requestBody, int status,
                          std::string_view answerBody);
/// The method a proxy calls by its index; raises EInterfaceFactory
/// "TInterfacedObjectFakeClient.FakeCall(<interface>) failed: out of range <index>" for an index
/// beyond the table.
const TInterfaceMethod& FakeCallMethod(const TInterfaceFactory& factory, int index);
/// "TInterfacedObjectFakeClient.FakeCall(IWSSGeneral.Ping) failed: '...'".
std::string FakeCallErrorText(const TInterfaceFactory& factory, const TInterfaceMethod& method,
                              std::string_view error);

}  // namespace kestrune
