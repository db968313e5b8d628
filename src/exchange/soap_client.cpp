/*
 * Holds the head-office settings, works out where each service's calls go, and sends them. A typed
 * call reaches CallRaw, which builds the envelope, posts it over HTTP and reads the answer
 * element. Interim endpoints come from a fetched service document, kept in a mutex-guarded map
 * keyed by document address. Head-office API endpoints are built from the settings on each call
 * and fetch a document only when asked to. All default addresses rest on gHODefaultHost, so
 * ApplyHeadOfficeSettings must run before any address is resolved.
 */
#include "exchange/soap_client.hpp"

#include <curl/curl.h>

#include <map>
#include <memory>
#include <mutex>
#include <pugixml.hpp>
#include <string_view>

#include "agent/agent_params.hpp"
#include "common/log_interface.hpp"
#include "db/bo_connections.hpp"
#include "exchange/contract/hoapi_contract.hpp"
#include "exchange/soap_transport.hpp"

namespace kestrune {

std::string gInterimUrl;
std::string gHOApiUrl;
std::string gHODefaultHost;
namespace {
constexpr const char* kDefaultServicePwd = "TomLitUnRomanJaune";
}  // namespace

std::string gHOServicePwd = kDefaultServicePwd;

void ApplyHeadOfficeSettings(const TAgentParams& params) {
  gInterimUrl = params.interimUrl();
  gHOApiUrl = params.hoApiUrl();
  gHODefaultHost = params.getValue("HO_DEFAULT_HOST");
  const std::string pwd = params.getValue("HO_SERVICE_PWD");
  // An empty or absent HO_SERVICE_PWD keeps the built-in password rather than sending an empty
  // one.
  gHOServicePwd = pwd.empty() ? kDefaultServicePwd : pwd;
}

namespace soap {

bool CallRaw(const TEndpoint& endpoint, const char* operation, const char* parameter,
             TCallTimeouts timeouts, const TType& requestType, const void* request,
             const TType& responseType, void* response, ITransferMonitor* monitor) {
  const TRequestEnvelope envelope =
      WriteRequest(endpoint.ns, operation, parameter, requestType, request);
  // Characters XML cannot hold are counted, not refused. The count goes to the job's monitor when
  // there is one, else to the back-office trace log, and the call still goes out.
  if (envelope.replacedCharacters > 0) {
    const std::string line = std::string(operation) + ": " +
                             std::to_string(envelope.replacedCharacters) +
                             " character(s) that XML cannot carry were sent as U+FFFD.";
    if (monitor)
      monitor->Log(line);
    else if (ILogInterface* log = GetBOLogInterface())
      log->LogTrace(line);
  }
  // The SOAPAction joins the operation namespace and the operation with '#': operation "Foo" in
  // namespace N gives "N#Foo".
  const THttpAnswer answer =
      HttpExchange(endpoint.url, &envelope.xml,
                   {"Content-Type: text/xml; charset=utf-8",
                    "SOAPAction: \"" + endpoint.ns.operationNs + "#" + operation + "\"", "Expect:"},
                   timeouts, monitor);
  // The reader looks for the element named after the operation plus "Response", e.g.
  // "FooResponse".
  return ReadResponse(answer.status, answer.body, std::string(operation) + "Response", responseType,
                      response, monitor);
}

}  // namespace soap

namespace {

constexpr const char* kInterimPath = "/webservice_interim/SOAP/QFGSS/";
constexpr const char* kHOApiDefaultPort = "50003";
constexpr const char* kHOApiPath = "/soap/IPOSApi";
constexpr const char* kHOApiDocumentPath = "/wsdl/IPOSApi";

// Interim endpoints by document address; every read and write of the map holds gDocumentsLock.
std::mutex gDocumentsLock;
std::map<std::string, soap::TEndpoint> gDocuments;

// Both default addresses depend on HO_DEFAULT_HOST. `key` names the setting the caller found
// empty, so the error says which one to fill.
std::string defaultHost(const char* service, const char* key) {
  if (gHODefaultHost.empty())
    throw soap::ESoapError(std::string("The ") + service + " has no address: " + key +
                           " is empty and no HO_DEFAULT_HOST is set.");
  return gHODefaultHost;
}

// Drops a namespace prefix, so "wsdl:service" and "service" compare equal; a name without a colon
// is returned whole.
std::string_view localName(const char* name) {
  std::string_view n(name);
  const auto colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// The first element below `from` with this local name and, when given, this name attribute.
pugi::xml_node findElement(pugi::xml_node from, std::string_view local,
                           std::string_view nameAttr = {}) {
  for (pugi::xml_node c = from.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    if (localName(c.name()) == local &&
        (nameAttr.empty() || nameAttr == c.attribute("name").value()))
      return c;
  }
  return {};
}

// The first element below `from`, in document order, with this local name and attribute. Walked
// without recursion: a document may nest deeper than the stack.
pugi::xml_node findDescendant(pugi::xml_node from, std::string_view local, const char* attr) {
  return from.find_node([&](pugi::xml_node c) {
    return c.type() == pugi::node_element && localName(c.name()) == local && c.attribute(attr);
  });
}

// Fetches a service's document and reads it; `where` names it in errors.
pugi::xml_document fetchDocument(const std::string& url, const std::string& where,
                                 ITransferMonitor* monitor) {
  const soap::THttpAnswer answer =
      soap::HttpExchange(url, nullptr, {}, soap::TCallTimeouts::Standard, monitor);
  // Any status but 200 is a transport error, the kind of failure on which CallInterim drops its
  // cached document.
  if (answer.status != 200)
    throw soap::ESoapTransportError(where + " could not be fetched: HTTP status " +
                                    std::to_string(answer.status) + ".");
  pugi::xml_document doc;
  soap::ParseServiceText(answer.body, where, doc);
  return doc;
}

// The soap:address the document gives the service's port.
std::string portAddress(const pugi::xml_document& doc, const std::string& where,
                        const char* service, const char* port) {
  // The lookups are chained. A missing service or port yields an empty node, which makes the next
  // lookup empty too, so any gap ends in the empty-location error below.
  pugi::xml_node node =
      findElement(findElement(doc.document_element(), "service", service), "port", port);
  const std::string endpoint = findElement(node, "address").attribute("location").value();
  if (endpoint.empty())
    throw soap::ESoapTransportError(where + " names no address for " + service + "/" + port + ".");
  return endpoint;
}

soap::TEndpoint readInterimDocument(const std::string& url, ITransferMonitor* monitor) {
  const std::string where = "The interim service's document at " + url;
  const pugi::xml_document doc = fetchDocument(url, where, monitor);
  const std::string endpoint = portAddress(doc, where, "QFGSSService", "QFGSSPort");
  pugi::xml_node defs = doc.document_element();
  // The namespace comes from the first soap:body that carries one, else from the definitions'
  // targetNamespace; both the operations and the types use it.
  std::string ns = findDescendant(defs, "body", "namespace").attribute("namespace").value();
  if (ns.empty()) ns = defs.attribute("targetNamespace").value();
  if (ns.empty()) throw soap::ESoapTransportError(where + " names no namespace.");
  return {endpoint, {ns, ns}};
}

// The interim service's default endpoint, which is also the namespace of its operations.
std::string defaultInterimEndpoint() {
  return "http://" + defaultHost("interim service", "WS_INTERIM") + kInterimPath;
}

// The host an address names; empty when it names none.
std::string hostOf(const std::string& address) {
  // libcurl's URL parser extracts the host. An address it cannot parse, or one without a host,
  // yields empty, and the unique_ptr releases the handle on every path.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  char* host = nullptr;
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
    return "";
  std::string text = host;
  curl_free(host);
  return text;
}

// The namespace of the interim endpoint `address`: the default endpoint on the head office's
// host, which is the address's own host when HO_DEFAULT_HOST is not set.
std::string interimNamespaceFor(const std::string& address) {
  if (address.empty() || !gHODefaultHost.empty()) return defaultInterimEndpoint();
  const std::string host = hostOf(address);
  if (host.empty())
    throw soap::ESoapError("The interim service's address \"" + address +
                           "\" names no host and no HO_DEFAULT_HOST is set.");
  return "http://" + host + kInterimPath;
}

std::string defaultHOApiAddress(const char* path) {
  return "http://" + defaultHost("head-office API", "WS_HO") + ":" + kHOApiDefaultPort + path;
}

}  // namespace

std::string InterimDocumentUrl(const std::string& address) {
  // A given address is used as the document address unchanged, with no "?WSDL" added.
  if (!address.empty()) return address;
  return defaultInterimEndpoint() + "?WSDL";
}

soap::TEndpoint InterimEndpoint(const std::string& url, ITransferMonitor* monitor) {
  {
    // The lock is released before fetching, so a slow fetch does not block other lookups. Two
    // threads may then fetch the same document, and insert_or_assign keeps whichever finishes
    // last.
    std::lock_guard lock(gDocumentsLock);
    auto it = gDocuments.find(url);
    if (it != gDocuments.end()) return it->second;
  }
  soap::TEndpoint endpoint = readInterimDocument(url, monitor);
  std::lock_guard lock(gDocumentsLock);
  // Returns a copy of the stored entry, made while the lock is still held.
  return gDocuments.insert_or_assign(url, std::move(endpoint)).first->second;
}

void DropInterimDocument(const std::string& documentUrl) {
  std::lock_guard lock(gDocumentsLock);
  gDocuments.erase(documentUrl);
}

soap::TEndpoint HOApiEndpoint() { return GetHeadOfficeApiPort(false, gHOApiUrl, nullptr); }

soap::TEndpoint GetInterimServicePort(bool useWSDL, const std::string& address,
                                      ITransferMonitor* monitor) {
  if (useWSDL) return InterimEndpoint(InterimDocumentUrl(address), monitor);
  const std::string ns = interimNamespaceFor(address);
  // The same text serves as both the operation namespace and the type namespace.
  return {address.empty() ? ns : address, {ns, ns}};
}

soap::TEndpoint GetHeadOfficeApiPort(bool useWSDL, const std::string& address,
                                     ITransferMonitor* monitor) {
  std::string url = address;
  if (useWSDL) {
    // With useWSDL, a given `address` names the document, not the endpoint; the IPOSApiPort
    // location read from that document takes its place.
    const std::string document = url.empty() ? defaultHOApiAddress(kHOApiDocumentPath) : url;
    const std::string where = "The head-office API's document at " + document;
    url = portAddress(fetchDocument(document, where, monitor), where, "IPOSApiservice",
                      "IPOSApiPort");
  } else if (url.empty()) {
    url = defaultHOApiAddress(kHOApiPath);
  }
  // The API's namespace is always the contract's fixed one, whatever the document says, unlike the
  // interim service's.
  return {url, {hoapi::kInterfaceNs, hoapi::kInterfaceNs}};
}

}  // namespace kestrune
