#include "exchange/soap_transport.hpp"

#include <curl/curl.h>

#include <chrono>
#include <memory>

#include "common/format_settings.hpp"
#include "common/text_utils.hpp"
#include "exchange/soap_envelope.hpp"

namespace kestrune::soap {

namespace {

// The Manage calls wait ten minutes to connect, send and receive; other calls a minute to
// connect and two without data.
constexpr long kManageTimeoutMs = 600'000;
constexpr long kConnectTimeoutMs = 60'000;
constexpr long kSilenceTimeoutMs = 120'000;

using Clock = std::chrono::steady_clock;

struct TExchange {
  ITransferMonitor* monitor = nullptr;
  std::string body;
  std::size_t maxBody = 0;
  curl_off_t moved = 0;
  // Silence is measured here rather than by libcurl's low-speed check, which averages over
  // several seconds and so overshoots a short limit by seconds.
  std::chrono::milliseconds silence{0};
  Clock::time_point lastMove = Clock::now();
  Clock::time_point deadline;
  bool cancelled = false;
  bool silent = false;
  bool overdue = false;
  bool oversized = false;
  /// The requests sent: libcurl sends a request again, on a new connection, when the kept one it
  /// went out on dropped without an answer.
  int requests = 0;

  static int onRequest(void* p, char*, char*, int, int) {
    ++static_cast<TExchange*>(p)->requests;
    return CURL_PREREQFUNC_OK;
  }

  static size_t onWrite(char* data, size_t size, size_t n, void* p) {
    auto& x = *static_cast<TExchange*>(p);
    if (size * n > x.maxBody - x.body.size()) {
      x.oversized = true;
      return 0;
    }
    x.body.append(data, size * n);
    return size * n;
  }

  // Called while data moves and, about once a second, while it does not.
  static int onProgress(void* p, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto& x = *static_cast<TExchange*>(p);
    if (x.monitor && x.monitor->cancelRequested()) {
      x.cancelled = true;
      return 1;
    }
    const auto now = Clock::now();
    // A server that sends a byte now and then keeps the job alive, but not past the deadline.
    if (now > x.deadline) {
      x.overdue = true;
      return 1;
    }
    if (dlnow + ulnow != x.moved) {
      x.moved = dlnow + ulnow;
      x.lastMove = now;
      if (x.monitor) x.monitor->NotifyAlive();
    } else if (now - x.lastMove > x.silence) {
      x.silent = true;
      return 1;
    }
    return 0;
  }
};

struct TCurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct TSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string seconds(std::chrono::milliseconds ms) { return FloatToStr(ms.count() / 1000.0); }

/// Whether the exchange failed once some of the request had gone out on a connection (the
/// service's worker failing on it, a connection lost under the answer): the service was reached.
/// A failure to resolve, connect or agree on TLS is one before any exchange, unless the request
/// had gone out on a kept connection that dropped and libcurl was sending it again.
bool requestWentOut(CURL* c, CURLcode rc, const TExchange& x) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return x.requests > 0;
    default:
      break;
  }
  long requestBytes = 0;
  curl_off_t bodyBytes = 0;
  curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &requestBytes);
  curl_easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &bodyBytes);
  return requestBytes > 0 || bodyBytes > 0;
}

}  // namespace

THttpLimits gHttpLimits;

THttpAnswer HttpExchange(const std::string& url, const std::string* postBody,
                         const std::vector<std::string>& headers, TCallTimeouts timeouts,
                         ITransferMonitor* monitor) {
  // One handle per thread keeps its connections open between calls: a run's thousands of calls
  // to one service then cost no new connection (nor TLS handshake) each.
  thread_local std::unique_ptr<CURL, TCurlDeleter> curl(curl_easy_init());
  if (!curl) throw ESoapTransportError("libcurl: out of memory.");
  curl_easy_reset(curl.get());
  std::unique_ptr<curl_slist, TSlistDeleter> list;
  for (const std::string& h : headers) {
    curl_slist* next = curl_slist_append(list.get(), h.c_str());
    if (!next) throw ESoapTransportError("libcurl: out of memory.");
    list.release();
    list.reset(next);
  }
  // The waits are counted from here.
  if (monitor) monitor->NotifyAlive();
  const bool manage = timeouts == TCallTimeouts::Manage;
  const long connectMs = CutToStallTimeout(manage ? kManageTimeoutMs : kConnectTimeoutMs, monitor);
  TExchange x;
  x.monitor = monitor;
  x.maxBody = gHttpLimits.maxAnswerBytes;
  x.silence = std::chrono::milliseconds(
      CutToStallTimeout(manage ? kManageTimeoutMs : kSilenceTimeoutMs, monitor));
  const std::chrono::milliseconds deadline =
      manage ? gHttpLimits.manageDeadline : gHttpLimits.standardDeadline;
  x.deadline = Clock::now() + deadline;
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &TExchange::onWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &TExchange::onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &TExchange::onRequest);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &x);
  if (postBody) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, postBody->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody->size()));
  }
  const CURLcode rc = curl_easy_perform(c);
  // The address may come from a service document: outside text.
  const std::string callTo = "Call to " + ClipText(url);
  if (x.cancelled) throw ESoapTransportError(callTo + " cancelled: the job was asked to stop.");
  if (x.silent || x.overdue) {
    const std::string text = callTo + " failed: " +
                             (x.silent ? "no data for " + seconds(x.silence)
                                       : "no whole answer within " + seconds(deadline)) +
                             " s.";
    // A service that took the request did not answer it; one that took nothing was not reached.
    if (x.moved > 0) throw ESoapTimeOut(text);
    throw ESoapTransportError(text);
  }
  if (x.oversized)
    throw ESoapCallFailed(callTo + " failed: the answer exceeds " + std::to_string(x.maxBody) +
                          " bytes.");
  if (rc != CURLE_OK) {
    const std::string text =
        callTo + " failed: " + (error[0] ? std::string(error) : curl_easy_strerror(rc));
    if (requestWentOut(c, rc, x)) throw ESoapCallFailed(text);
    throw ESoapTransportError(text);
  }
  THttpAnswer answer;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  // The request went out, its connection dropped, and the service was down when it went again:
  // its call failed as its line did, not on the service's word that it is down.
  if (x.requests > 1 && IsServiceDownStatus(answer.status))
    throw ESoapCallFailed(callTo + " failed: the connection dropped once the request went out, "
                                   "and sent again it was answered with HTTP status " +
                          std::to_string(answer.status) + ".");
  answer.body = std::move(x.body);
  // Grown by doubling, the body may hold twice its size; the reader's bound counts it once.
  answer.body.shrink_to_fit();
  return answer;
}

}  // namespace kestrune::soap
