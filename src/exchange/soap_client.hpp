// Calls of the head office's two SOAP services and where they are reached.
//
// The interim service is found through its document: fetched from gInterimUrl, it names the
// endpoint (soap:address of QFGSSService/QFGSSPort) and the namespace of the operations and
// types (the soap:body namespace, else the targetNamespace). It is kept per address and fetched
// again after a call fails in transport. The head-office API is called at gHOApiUrl without its
// document. An empty address takes the built-in default on gHODefaultHost.
//
// REQUIRES: the settings below are written before any job thread calls a service, and only
// read afterwards.
#pragma once

#include <string>

#include "agent/transfer_monitor.hpp"
#include "exchange/soap_descriptor.hpp"
#include "exchange/soap_envelope.hpp"

namespace kestrune {

class TAgentParams;

/// The interim service's document address: WS_INTERIM after its version rewrite.
extern std::string gInterimUrl;
/// The head-office API's endpoint: WS_HO.
extern std::string gHOApiUrl;
/// Host of the services' default addresses (HO_DEFAULT_HOST); empty: an empty address is an
/// error.
extern std::string gHODefaultHost;
/// The fixed password of the services' authentication block (HO_SERVICE_PWD). Never logged.
extern std::string gHOServicePwd;

/// Sets the four settings from the loaded parameters.
void ApplyHeadOfficeSettings(const TAgentParams& params);

namespace soap {

/// Where one service's calls go.
struct TEndpoint {
  std::string url;
  TServiceNamespaces ns;
};

/// Sends one request and reads the answer into `response`; false when the answer holds no
/// return value. Raises the ESoapError family.
bool CallRaw(const TEndpoint& endpoint, const char* operation, const char* parameter,
             TCallTimeouts timeouts, const TType& requestType, const void* request,
             const TType& responseType, void* response, ITransferMonitor* monitor);

/// An answer, and whether it held a return value at all.
template <class Response>
struct TAnswer {
  Response value{};
  bool received = false;
};

template <class Request, class Response>
TAnswer<Response> Call(const TEndpoint& endpoint, const TOperation<Request, Response>& op,
                       const Request& request, ITransferMonitor* monitor) {
  TAnswer<Response> answer;
  answer.received = CallRaw(endpoint, op.name, op.parameter, op.timeouts, TypeOf<Request>(),
                            &request, TypeOf<Response>(), &answer.value, monitor);
  return answer;
}

}  // namespace soap

/// The interim document's address: `address` (gInterimUrl when not given), else the default
/// endpoint followed by "?WSDL".
std::string InterimDocumentUrl(const std::string& address = gInterimUrl);
/// The interim endpoint named by the document at that address, fetched on first use.
soap::TEndpoint InterimEndpoint(const std::string& documentUrl, ITransferMonitor* monitor);
/// Forgets the document fetched from that address.
void DropInterimDocument(const std::string& documentUrl);
/// The head-office API's endpoint: gHOApiUrl, else the default one.
soap::TEndpoint HOApiEndpoint();
/// The interim service's port. With useWSDL, as its document at `address` names it (see
/// InterimDocumentUrl); without, the endpoint `address` itself (empty: the default endpoint
/// "/webservice_interim/SOAP/QFGSS/" on gHODefaultHost), whose namespace is the default
/// endpoint's URL (on the address's own host when gHODefaultHost is empty). Raises the ESoapError
/// family.
soap::TEndpoint GetInterimServicePort(bool useWSDL, const std::string& address,
                                      ITransferMonitor* monitor);
/// The head-office API's port. With useWSDL, the address that the document at `address`
/// (empty: "/wsdl/IPOSApi" on port 50003 of gHODefaultHost) gives IPOSApiservice/IPOSApiPort;
/// without, the endpoint `address` itself (empty: "/soap/IPOSApi" on port 50003). Raises the
/// ESoapError family.
soap::TEndpoint GetHeadOfficeApiPort(bool useWSDL, const std::string& address,
                                     ITransferMonitor* monitor);

/// A call of the interim service through its document at `address` (see InterimDocumentUrl);
/// a transport failure drops the cached document.
template <class Request, class Response>
soap::TAnswer<Response> CallInterim(const soap::TOperation<Request, Response>& op,
                                    const Request& request, ITransferMonitor* monitor,
                                    const std::string& address = gInterimUrl) {
  const std::string documentUrl = InterimDocumentUrl(address);
  try {
    return soap::Call(InterimEndpoint(documentUrl, monitor), op, request, monitor);
  } catch (const soap::ESoapTransportError&) {
    DropInterimDocument(documentUrl);
    throw;
  }
}

/// A call of the head-office API.
template <class Request, class Response>
soap::TAnswer<Response> CallHOApi(const soap::TOperation<Request, Response>& op,
                                  const Request& request, ITransferMonitor* monitor) {
  return soap::Call(HOApiEndpoint(), op, request, monitor);
}

}  // namespace kestrune
