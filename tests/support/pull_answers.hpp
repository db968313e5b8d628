// Answers of the head-office pull built by tests and benchmarks: the envelope of a PRTablesUpdate
// answer, and parts repeated to a size.
#pragma once

#include <cstddef>
#include <string>

namespace kestrune::test {

/// A PRTablesUpdate answer: `result` in its return, `refs` (multiRef values) beside it.
inline std::string PullAnswer(const std::string& result, const std::string& refs = "") {
  return R"(<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope )"
         R"(xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/" )"
         R"(xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><SOAP-ENV:Body>)"
         "<NS1:PRTablesUpdateResponse><return>" +
         result + "</return></NS1:PRTablesUpdateResponse>" + refs +
         "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

/// `part` repeated `times` times, built by doubling.
inline std::string Repeated(const std::string& part, std::size_t times) {
  std::string out;
  out.reserve(part.size() * times);
  for (std::string chunk = part; times != 0; times >>= 1) {
    if (times & 1) out += chunk;
    if (times > 1) chunk += chunk;
  }
  return out;
}

}  // namespace kestrune::test
