#include "exchange/ho_api_wrapper.hpp"

#include <map>
#include <set>

#include "bo/language_utils.hpp"
#include "common/text_utils.hpp"
#include "common/utils.hpp"
#include "db/bo_exception.hpp"
#include "exchange/soap_client.hpp"
#include "exchange/wrapper_common.hpp"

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
  request.PRTableNameRequestArray = SplitByDelimiters(tableNames, ",");
  if (!request.PRTableNameRequestArray.empty() && request.PRTableNameRequestArray.back().empty())
    request.PRTableNameRequestArray.pop_back();
  request.PBatch = pbatch;
  return call(hoapi::kPRTablesUpdate, request, clientId, kPRTablesTexts, log, monitor);
}

int ManageRecords(hoapi::TManageRecordsInput& request, const std::string& clientId,
                  ILogInterface* log, ITransferMonitor* monitor) {
  return static_cast<int>(
      call(hoapi::kManageRecords, request, clientId, kManageRecordsTexts, log, monitor)
          .RowsAffected);
}

namespace {

// A date-time field goes as date-time text when it has a time of day, else as date text.
std::string dateFieldText(TDateTime value) {
  const TTimeParts t = DecodeTime(value);
  const bool hasTime = t.Hour || t.Min || t.Sec || t.MSec;
  return hasTime ? DateTimeToHOText(value) : DateToHOText(value);
}

// Fills the field's kind and value; false for a kind the generic record has not.
bool fillField(TBOField& field, hoapi::TRQ7745Field& out) {
  using hoapi::TRQ7745FieldType;
  switch (field.DataType()) {
    case bftString:
      if (field.isBlob()) {
        out.FieldType = TRQ7745FieldType::FTMemo;
        out.ValueMemo = field.AsString();
      } else {
        out.FieldType = TRQ7745FieldType::FTString;
        out.ValueStr = field.AsString();
      }
      return true;
    case bftInteger:
      out.FieldType = TRQ7745FieldType::FTInteger;
      out.ValueInt = static_cast<TBOIntegerField&>(field).AsInteger();
      return true;
    case bftDateTime:
      out.FieldType = TRQ7745FieldType::FTDateTime;
      out.ValueDate = dateFieldText(static_cast<TBODateTimeField&>(field).AsDateTime());
      return true;
    case bftFloat:
      out.FieldType = TRQ7745FieldType::FTFloat;
      out.ValueFloat = static_cast<TBOFloatField&>(field).AsFloat();
      return true;
    default:
      return false;
  }
}

}  // namespace

int ManageBORecordAtHO(TBusinessObject* bo, const std::string& tableName,
                       bool insertIfNoRecordFound, const std::string& excludedFields,
                       bool sendAllFields, const std::string& fieldNameMap, bool deleteAtHO,
                       const std::string& clientId, ILogInterface* log, bool writeLocallyAfter,
                       ITransferMonitor* monitor) {
  if (!bo) return 0;
  hoapi::TRQ7745Record record;
  record.TableName = tableName;
  record.InsertIfNoRecordfound = insertIfNoRecordFound;
  if (deleteAtHO)
    record.ManageRecordAction = hoapi::TManageRecordAction::MRADelete;
  else if (!bo->isModified() && !sendAllFields)
    return 0;

  std::map<std::string, std::string> names;
  for (const std::string& pair : SplitByDelimiters(UpperCase(fieldNameMap), ",")) {
    const size_t eq = pair.find('=');
    if (eq != std::string::npos) names.emplace(pair.substr(0, eq), pair.substr(eq + 1));
  }
  std::set<std::string> excluded;
  for (const std::string& name : SplitByDelimiters(UpperCase(excludedFields), ","))
    excluded.insert(name);

  for (const auto& owned : bo->Fields()) {
    TBOField& field = *owned;
    const std::string column = field.FieldName();
    const bool key = bo->isKeyField(column);
    if (!key && (excluded.contains(UpperCase(column)) || deleteAtHO ||
                 (!field.isModified() && !sendAllFields)))
      continue;
    hoapi::TRQ7745Field out;
    const auto renamed = names.find(UpperCase(column));
    out.FieldName = renamed == names.end() ? column : renamed->second;
    out.IsPrimaryKey = key;
    if (fillField(field, out)) record.Fields.push_back(std::move(out));
  }

  hoapi::TManageRecordsInput request;
  request.RecordArray.push_back(std::move(record));
  const int rows = ManageRecords(request, clientId, log, monitor);
  if (rows <= 0)
    throw EBOException(TranslateBOText("Write request at HO did not affect any record.",
                                       "La requête d'écriture au siège social n'a affecté aucun "
                                       "enregistrement."),
                       bo);
  if (writeLocallyAfter) bo->WriteToDB(boukUnknown, true, true, false, true);
  return rows;
}

}  // namespace kestrune
