// SOAP 1.1 envelopes in RPC style with SOAP encoding, written and read by walking the records'
// descriptor tables.
//
// Written: every accessor carries xsi:type; records inline (no multiRef); an absent record as
// xsi:nil; arrays as SOAP-ENC:Array with their arrayType and "item" elements; numbers in the
// fixed xsd forms, never the machine's locale. A CR goes as "&#13;" so texts arrive exact; a
// character that XML 1.0 cannot carry goes as U+FFFD and is counted.
//
// Read, tolerantly: any prefixes, fields by local name in any order, unknown elements ignored,
// multiRef values reached through href (cycles and depth bounded; the work of reading bounded by
// the answer's size, so no answer can ask for more than a few times its size; the memory of the
// parse and of the values read bounded, counted before the tree is built). The answer must be
// the called operation's. Texts of the answer in errors are clipped.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "exchange/soap_descriptor.hpp"

namespace kestrune {
class ITransferMonitor;
}

namespace pugi {
class xml_document;
}

namespace kestrune::soap {

/// Any failure of a SOAP call; the message says what went wrong.
class ESoapError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The server answered with a SOAP Fault; the message is its faultstring.
class ESoapFault : public ESoapError {
 public:
  using ESoapError::ESoapError;
};

/// No SOAP answer came back. A plain ESoapTransportError says that the service was not reached
/// (no connection, nothing of the request went out, the job asked to stop): no later call of the
/// run would reach it either. Its subclass ESoapCallFailed says that it was reached.
class ESoapTransportError : public ESoapError {
 public:
  using ESoapError::ESoapError;
};

/// The service was reached but this call got no SOAP answer: an answer that is no SOAP envelope
/// (a page of its web server, of a proxy or a firewall, at any status), one beyond the size cap,
/// a connection lost once the request went out, or no whole answer in time. It may have cost a
/// long wait; the next call may still be answered.
class ESoapCallFailed : public ESoapTransportError {
 public:
  using ESoapTransportError::ESoapTransportError;
};

/// A complete answer that is no SOAP envelope, at any HTTP status.
class ESoapNotSoap : public ESoapCallFailed {
 public:
  ESoapNotSoap(long httpStatus, const std::string& message)
      : ESoapCallFailed(message), status(httpStatus) {}
  /// The answer's HTTP status.
  long status;
};

/// Whether an HTTP status is a proxy's word that the service behind it is down or restarting.
inline bool IsServiceDownStatus(long status) {
  return status == 502 || status == 503 || status == 504;
}

/// The service took the call but gave no whole answer in time (its deadline, or a silence past
/// its limit).
class ESoapTimeOut : public ESoapCallFailed {
 public:
  using ESoapCallFailed::ESoapCallFailed;
};

/// What a failed call says of its service and what it may have cost.
enum class TCallFailure : std::uint8_t {
  /// Anything else: a Fault, a refused result, an answer that does not fit, a request that cannot
  /// be written. The service answered, or was never asked.
  Other,
  /// ESoapCallFailed other than a time-out, ServiceDown and Page.
  NoAnswer,
  /// ESoapNotSoap at a status that says the service behind a proxy is down (IsServiceDownStatus);
  /// taken as NoAnswer, save where a caller asks which item's call brought the service down.
  ServiceDown,
  /// Any other ESoapNotSoap: something answered with a page (an error page, a filter's); taken as
  /// NoAnswer, save where a caller asks whether the service answered after a call.
  Page,
  /// ESoapTimeOut.
  TimedOut,
  /// A plain ESoapTransportError.
  NotReached,
};

/// The kind of a call's failure.
inline TCallFailure CallFailureOf(const std::exception& e) {
  if (dynamic_cast<const ESoapTimeOut*>(&e) != nullptr) return TCallFailure::TimedOut;
  if (const auto* page = dynamic_cast<const ESoapNotSoap*>(&e))
    return IsServiceDownStatus(page->status) ? TCallFailure::ServiceDown : TCallFailure::Page;
  if (dynamic_cast<const ESoapCallFailed*>(&e) != nullptr) return TCallFailure::NoAnswer;
  if (dynamic_cast<const ESoapTransportError*>(&e) != nullptr) return TCallFailure::NotReached;
  return TCallFailure::Other;
}

/// The namespaces an envelope is written in.
struct TServiceNamespaces {
  /// Namespace of the operation element (and of the SOAPAction).
  std::string operationNs;
  /// Namespace of the record types whose table leaves it to the service.
  std::string typeNs;
};

/// A request envelope and how many characters in it had to be replaced by U+FFFD.
struct TRequestEnvelope {
  std::string xml;
  int replacedCharacters = 0;
};

/// The envelope of one call: operation element, its one parameter holding `record` of `type`.
/// Raises ESoapError for an int beyond 32 bits or an enumeration value out of its range.
TRequestEnvelope WriteRequest(const TServiceNamespaces& ns, const std::string& operation,
                              const std::string& parameter, const TType& type, const void* record);

/// Reads an answer into `record` (a default-constructed record of `type`). Returns false when
/// the answer holds no return value (the record stays as it was). Raises ESoapFault for a Fault
/// (its faultstring clipped), ESoapNotSoap for a body that is no SOAP envelope (at any status) and
/// for an HTTP status other than 200 without a Fault, ESoapTransportError for the job's stop
/// request, ESoapError for an answer element other than `answerElement` (the operation's name
/// followed by "Response"), a return value typed as another record, content that does not fit the
/// record, or one that costs more time or memory to read than its size allows. While it reads,
/// the reader looks at the stop request of the monitor (which may be nullptr) and tells it that
/// it is alive.
bool ReadResponse(long httpStatus, std::string_view body, std::string_view answerElement,
                  const TType& type, void* record, ITransferMonitor* monitor = nullptr);

/// Parses a text of the head office other than an answer (a service's document) into `doc`.
/// Raises ESoapTransportError, naming the text by `where`, for one that is not XML or whose tree
/// would take more memory than an answer's may.
void ParseServiceText(std::string_view text, const std::string& where, pugi::xml_document& doc);

/// The text with every character that XML 1.0 cannot carry replaced by U+FFFD; `replaced` is
/// increased by their number. A byte that is no part of a UTF-8 character is taken as its Latin-1
/// character, as everywhere in the agent.
std::string XmlSafeText(std::string_view text, int& replaced);

}  // namespace kestrune::soap
