#include "exchange/ho_api_wrapper.hpp"

#include "exchange/soap_client.hpp"

namespace kestrune {

namespace {

// The texts of one wrapper: what it logs before the error's message, what it raises when the
// call fails (the error's message follows when `detail`), and the prefix of a 405 message.
struct TWrapperTexts {
  const char* logText;
  const char* raisedText;
  bool detail;
  const char* prefix405;
};

constexpr TWrapperTexts kDeploymentTexts{
    "Deployment Branch Information service is not available at the moment. Detail: ",
    "Deployment Branch Information is not available at the moment. \r\nDetail: ", true,
    "Deployment Branch Information: Error occured at HO server side:\r\n"};
constexpr TWrapperTexts kPRTablesTexts{
    "PRTablesUpdate service is not available at the moment. Detail: ",
    "PRTablesUpdate is not available at the moment. \r\nDetail: ", true,
    "PRTablesUpdate: Error occured at HO server side:\r\n"};
constexpr TWrapperTexts kManageRecordsTexts{
    "Record Management service is not available at the moment. Detail: ",
    "Record Management service is not available at the moment. \r\nDetail: ", true,
    "Record Management Service: Error occured at HO server side:\r\n"};

// The common steps: the call, its failure, and the result code's test.
template <class Request, class Response>
Response call(const soap::TOperation<Request, Response>& op, Request& request,
              const std::string& clientId, const TWrapperTexts& texts, ILogInterface* log,
              ITransferMonitor* monitor) {
  request.AuthInfo = hoapi::TAuthInfo{clientId, gHOServicePwd, ""};
  soap::TAnswer<Response> answer;
  try {
    answer = CallHOApi(op, request, monitor);
  } catch (const std::exception& e) {
    if (log) log->LogError(texts.logText + std::string(e.what()));
    throw EApiServiceNotAvail(texts.raisedText + (texts.detail ? std::string(e.what()) : ""));
  }
  if (!answer.value.RequestResult)
    throw EApiServiceNotAvail(std::string(op.name) + ": the answer has no result block.");
  const hoapi::TRequestResult& result = *answer.value.RequestResult;
  if (result.resultCode >= 300) {
    std::string message = result.resultMessage;
    if (result.resultCode == 405) message = texts.prefix405 + message;
    throw std::runtime_error(message);
  }
  return std::move(answer.value);
}

}  // namespace

hoapi::TGetDeploymentBranchInformationOutput GetDeploymentBranchInformation(
    const std::string& clientId, const std::string& branchId, ILogInterface* log,
    bool returnMaxTaxCtrlID, bool getAllPOSGens, const std::string& shortKey,
    ITransferMonitor* monitor) {
  hoapi::TGetDeploymentBranchInformationInput request;
  request.BranchId = branchId;
  request.ReturnMaxTaxCtrlID = returnMaxTaxCtrlID;
  request.GetAllPOSGens = getAllPOSGens;
  request.ShortKey = shortKey;
  return call(hoapi::kGetDeploymentBranchInformation, request, clientId, kDeploymentTexts, log,
              monitor);
}

hoapi::TPRTablesUpdateOutput PRTablesUpdate(const std::string& clientId,
                                            const std::string& tableNames, int pbatch,
                                            ILogInterface* log, ITransferMonitor* monitor) {
  hoapi::TPRTablesUpdateInput request;
  for (size_t start = 0; start < tableNames.size();) {
    const size_t comma = tableNames.find(',', start);
    request.PRTableNameRequestArray.push_back(tableNames.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  request.PBatch = pbatch;
  return call(hoapi::kPRTablesUpdate, request, clientId, kPRTablesTexts, log, monitor);
}

int ManageRecords(hoapi::TManageRecordsInput& request, const std::string& clientId,
                  ILogInterface* log, ITransferMonitor* monitor) {
  return static_cast<int>(
      call(hoapi::kManageRecords, request, clientId, kManageRecordsTexts, log, monitor)
          .RowsAffected);
}

}  // namespace kestrune
