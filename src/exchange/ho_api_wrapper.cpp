#include "exchange/ho_api_wrapper.hpp"

#include <cmath>
#include <map>
#include <optional>
#include <set>

#include "bo/language_utils.hpp"
#include "common/text_utils.hpp"
#include "common/utils.hpp"
#include "db/bo_connections.hpp"
#include "db/bo_exception.hpp"
#include "db/ib_error.hpp"
#include "exchange/soap_client.hpp"
#include "exchange/wrapper_common.hpp"
#include "tables/catalogue/stock.hpp"
#include "tables/rules_text.hpp"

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
constexpr TWrapperTexts kQueueBinMoveTexts{
    "Case Move Queueing service at HO is not available at the moment. Detail: ",
    "Case Move Queueing service at HO is not available at the moment.", false,
    "Error occured at HO server side:\r\n"};
constexpr TWrapperTexts kAgentRequestStatusTexts{
    "PostAgentRequestStatus service is not available at the moment. Detail: ",
    "PostAgentRequestStatus is not available at the moment.", false,
    "Error occured at HO server side:\r\n"};
constexpr TWrapperTexts kCustRessTexts{
    "CustRess Writing service is not available at the moment. Detail: ",
    "CustRess Writing service is not available at the moment.", false,
    "Error occured during CustRess writing at HO server side:\r\n"};
constexpr TWrapperTexts kFetchAgentRequestTexts{
    "Agent Request download service is not available at the moment. Detail: ",
    "Agent Request download service is not available at the moment. Detail: ", true,
    "Error occured at HO server side:\r\n"};
constexpr TWrapperTexts kManageRecordsTexts{
    "Record Management service is not available at the moment. Detail: ",
    "Record Management service is not available at the moment. \r\nDetail: ", true,
    "Record Management Service: Error occured at HO server side:\r\n"};

// The common steps: the call, its failure, and the result code's test.
template <class Request, class Response>
Response call(const soap::TOperation<Request, Response>& op, Request& request,
              const std::string& clientId, const TWrapperTexts& texts, ILogInterface* log,
              ITransferMonitor* monitor, bool resultOptional = false) {
  request.AuthInfo = hoapi::TAuthInfo{clientId, gHOServicePwd, ""};
  soap::TAnswer<Response> answer;
  try {
    answer = CallHOApi(op, request, monitor);
  } catch (const std::exception& e) {
    if (log) log->LogError(texts.logText + std::string(e.what()));
    throw EApiServiceNotAvail(texts.raisedText + (texts.detail ? std::string(e.what()) : ""),
                              soap::CallFailureOf(e), e.what());
  }
  if (!answer.value.RequestResult) {
    if (resultOptional) return std::move(answer.value);
    throw EApiServiceNotAvail(std::string(op.name) + ": the answer has no result block.");
  }
  const hoapi::TRequestResult& result = *answer.value.RequestResult;
  if (result.resultCode >= 300) {
    std::string message = ClipText(result.resultMessage);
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
  // A delete that finds nothing there has nothing left to do.
  if (rows < 0 || (rows == 0 && !deleteAtHO))
    throw EBOException(TranslateBOText("Write request at HO did not affect any record.",
                                       "La requête d'écriture au siège social n'a affecté aucun "
                                       "enregistrement."),
                       bo);
  if (writeLocallyAfter) bo->WriteToDB(boukUnknown, true, true, false, true);
  return rows;
}

namespace {

void require(bool holds, const char* text) {
  if (!holds) throw std::logic_error(text);
}

/// The agent-status row that holds the bins the head office took of a move.
std::string binMoveProgressId(TBasePWBINMOVE& binMove) {
  return "Case Move " + binMove.BINMOVEID_Field().AsString();
}

}  // namespace

void QueueBinMove(const std::string& branchId, TBasePWBINMOVE* binMove, TBOMap* skuSerialRows,
                  const std::string& clientId, ILogInterface* log, ITransferMonitor* monitor) {
  if (!binMove || !skuSerialRows || skuSerialRows->count() == 0) return;
  if (branchId.empty())
    throw std::runtime_error("Branch ID must be specified in call to QueueBinMove.");
  const std::string destBinId = binMove->DESTBINID_Field().AsString();
  std::string destination = "NA";
  if (!destBinId.empty() && destBinId != "NA") {
    TBOPRBin* bin = TBOPRBin::getInstance(destBinId, anfNilIfNotInDb, afNothing);
    if (!bin) throw std::runtime_error("Destination case " + destBinId + " not found.");
    destination = bin->BINID_Field().AsString();
  }
  if (binMove->BMTYPE_Field().AsString().empty())
    throw std::runtime_error("Bin Move Type not specified.");

  hoapi::TQueueBinMoveInput request;
  request.BranchId = branchId;
  request.DestBInId = destination;
  request.emplid = binMove->EMPLID_Field().AsString();
  request.bmtype = binMove->BMTYPE_Field().AsString();
  request.Doctype = binMove->DOCTYPE_Field().AsString();
  request.RefDoc = binMove->REFDOCID_Field().AsString();
  // The source bins the head office took in an earlier call of this move, one per line: they
  // are not sent again.
  const std::string alias = binMove->BOAlias();
  const std::string progressId = binMoveProgressId(*binMove);
  std::string accepted =
      BoGetSqlValueStr(alias, "select DETAIL from PWAGENTSTATUS where AGENTSTATUSID = ?", true, "",
                       {TDbValue(progressId)});
  std::set<std::string> done;
  for (size_t from = 0, end; (end = accepted.find('\n', from)) != std::string::npos; from = end + 1)
    done.insert(accepted.substr(from, end - from));
  auto send = [&](const std::string& sourceBin) {
    if (!done.contains(sourceBin)) {
      request.SourceBinId = sourceBin;
      call(hoapi::kQueueBinMove, request, clientId, kQueueBinMoveTexts, log, monitor, true);
      accepted += sourceBin + "\n";
      done.insert(sourceBin);
      const TParams params{{"AGENTSTATUSID", TDbValue(progressId)},
                           {"SUMMARYLINE", TDbValue("Case move partly queued at HO.")},
                           {"DETAIL", TDbValue(accepted)},
                           {"LASTSTATUSDATETIME", TDbValue(Now())}};
      BoExecSQL(alias,
                "update or insert into PWAGENTSTATUS (AGENTSTATUSID, SUMMARYLINE, DETAIL, "
                "LASTSTATUSDATETIME) values (?, ?, ?, ?) matching (AGENTSTATUSID)",
                true, &params);
    }
    request.SkuSerialQtyArray.clear();
  };
  TBOSortedList rows;
  skuSerialRows->FillSortedList("SOURCEBINID", rows, false);
  std::optional<std::string> current;
  for (const auto& [key, bo] : rows) {
    const auto& row = static_cast<const TBasePWBINMOVESKUSERIAL&>(*bo);
    const std::string source = row.SOURCEBINID_Field().AsString();
    if (source != current) {
      if (current) send(*current);
      current = source;
    }
    if (const int qty = row.QTY_Field().AsInteger(); qty != 0)
      request.SkuSerialQtyArray.push_back(
          {row.SKUID_Field().AsString(), row.SERIALNUM_Field().AsString(), qty});
  }
  if (current && !request.SkuSerialQtyArray.empty()) send(*current);
}

void ForgetBinMoveProgress(TBasePWBINMOVE& binMove) {
  const TParams params{{"AGENTSTATUSID", TDbValue(binMoveProgressId(binMove))}};
  BoExecSQL(binMove.BOAlias(), "delete from PWAGENTSTATUS where AGENTSTATUSID = ?", true, &params);
}

std::string PostAgentRequestStatus(TBasePWAGENTREQUEST* request, const std::string& clientId,
                                   bool isSuccess, ILogInterface* log, ITransferMonitor* monitor) {
  require(request, "aBoPWAgentRequest must not be nil in call to PostAgentRequestStatus");
  if (std::fabs(request->EXECUTEDDATETIME_Field().AsDateTime().Value) < 0.0001)
    request->EXECUTEDDATETIME_Field().SetAsDateTime(NowUTC());
  hoapi::TPostAgentRequestStatusInput input;
  input.AGENTREQUESTID = request->AGENTREQUESTID_Field().AsString();
  input.BranchId = request->OPTBRANCHID_Field().AsString();
  input.CashId = request->OPTCASHID_Field().AsString();
  input.IsSuccess = isSuccess ? "Y" : "N";
  input.Exec_msg = request->EXECUTIONSTATUS_Field().AsString();
  input.Exec_dt = DateTimeToHOText(request->EXECUTEDDATETIME_Field().AsDateTime());
  return call(hoapi::kPostAgentRequestStatus, input, clientId, kAgentRequestStatusTexts, log,
              monitor)
      .RequestResult->resultMessage;
}

int WriteCustRess(TBasePRCUSTRESS& custRess, const std::string& clientId, ILogInterface* log,
                  ITransferMonitor* monitor) {
  hoapi::TCustRess out;
  out.RESSID = custRess.RESSID_Field().AsString();
  out.SHIPTOID = custRess.SHIPTOID_Field().AsString();
  out.BRANCHID = custRess.BRANCHID_Field().AsString();
  out.RESSDEPT = custRess.RESSDEPT_Field().AsString();
  out.CLOCKID = custRess.CLOCKID_Field().AsString();
  out.CUSTRESSID = custRess.CUSTRESSID_Field().AsString();
  out.RESSLASTNAME = custRess.RESSLASTNAME_Field().AsString();
  out.RESSFIRSTNAME = custRess.RESSFIRSTNAME_Field().AsString();
  out.RESSOURCETYPE = custRess.RESSOURCETYPE_Field().AsString();
  out.PAYCODE = custRess.PAYCODE_Field().AsString();
  out.PAYCODEDATE = DateToHOText(custRess.PAYCODEDATE_Field().AsDateTime());
  out.LIMIT_TYPE = custRess.LIMIT_TYPE_Field().AsString();
  out.RESSNOTE = custRess.RESSNOTE_Field().AsString();
  out.REM_BAL = custRess.REM_BAL_Field().AsFloat();
  out.LAST_SHIPDATE = DateToHOText(custRess.LAST_SHIPDATE_Field().AsDateTime());
  out.COSTCENTER = custRess.COSTCENTER_Field().AsString();
  TBOMap& standings = *custRess.PRCUSTRESSSTANDING_Map();
  for (std::size_t i = 0; i < standings.count(); ++i) {
    const auto& row = static_cast<const TBasePRCUSTRESSSTANDING&>(*standings.getItem(i));
    out.CustRessStandings.push_back(
        {row.RESSID_Field().AsString(), row.GROUPCODE_Field().AsInteger(),
         row.ELIG_GRP_Field().AsString(), DateToHOText(row.LASTTRANSACTION_Field().AsDateTime()),
         row.PAIRS_CURR_PER_Field().AsInteger(), row.REM_BAL_Field().AsFloat(),
         DateToHOText(row.NEXT_ELIGIBLE_DATE_Field().AsDateTime()),
         DateToHOText(row.LAST_SHIPDATE_Field().AsDateTime())});
  }
  hoapi::TWriteCustRessInput input;
  input.CustRess = std::move(out);
  return static_cast<int>(call(hoapi::kWriteCustRess, input, clientId, kCustRessTexts, log, monitor)
                              .RequestResult->resultCode);
}

void FetchAgentRequest(const std::string& branchId, const std::string& stationId, TBOMap* mapToFill,
                       const std::string& clientId, TDateTime requestDateTime, ILogInterface* log,
                       ITransferMonitor* monitor) {
  require(!branchId.empty(), "Branch must be specified in call to FetchAgentRequest");
  require(!stationId.empty(), "Station ID must be specified in call to FetchAgentRequest");
  require(requestDateTime.Value > 0.0001,
          "RequestDateTime must be specified in call to FetchAgentRequest");
  require(mapToFill, "mapToFill must not be nil in call to FetchAgentRequest");
  hoapi::TGetAgentRequestInput input;
  input.BranchId = branchId;
  input.CashId = stationId;
  input.REQUESTDATETIME = DateTimeToHOText(requestDateTime);
  const auto answer =
      call(hoapi::kGetAgentRequest, input, clientId, kFetchAgentRequestTexts, log, monitor);
  // A request that cannot be stored for its own content is refused alone, logged: the requests
  // after it still come down. A conflict or a lost connection ends the fetch before the pivot
  // moves.
  const auto refuse = [&](const std::string& id, const std::string& why) {
    // The id is the head office's text: clipped like the error that may quote it.
    const std::string line = "Agent request " + ClipText(id) + " refused: " + why;
    if (log)
      log->LogError(line);
    else if (monitor)
      monitor->Log(line, kNoNode, TLogType::ltError);
    else if (ILogInterface* framework = GetBOLogInterface())
      framework->LogError(line);
  };
  for (const hoapi::TAgentRequest& in : answer.AgentRequestArray) {
    TBoPWAGENTREQUEST* row = nullptr;
    try {
      row = TBoPWAGENTREQUEST::getInstance(in.AGENTREQUESTID, anfCreateEmptyIfNotInDB, afNothing);
      // The date first: a request refused for it has nothing else set.
      SetDateTimeFieldFromText(&row->REQUESTDATETIME_Field(), in.REQUESTDATETIME);
      const std::pair<TBOStringField&, const std::string&> texts[] = {
          {row->OPTBRANCHID_Field(), in.OPTBRANCHID},
          {row->OPTCASHID_Field(), in.OPTCASHID},
          {row->REQUESTTYPE_Field(), in.REQUESTTYPE},
          {row->OPTTABLENAME_Field(), in.OPTTABLENAME},
          {row->OPTKEYVALUE1_Field(), in.OPTKEYVALUE1},
          {row->OPTKEYVALUE2_Field(), in.OPTKEYVALUE2},
          {row->REQUESTPARAMS_Field(), in.REQUESTPARAMS},
          {row->REQUESTEDBY_Field(), in.REQUESTEDBY},
          {row->COMMENT_Field(), in.COMMENT}};
      for (const auto& [field, text] : texts) SetStringFieldFromText(&field, text);
      // Who asked and why only describe the request: cut to their columns. Every text the
      // request acts on must arrive whole, or the request is refused.
      for (TBOStringField* note : {&row->REQUESTEDBY_Field(), &row->COMMENT_Field()})
        if (const int size = row->ClassInfo().FieldsInfos[note->FieldIndex()].Size();
            size > 0 && !note->isNull())
          note->SetAsString(FirstChars(note->AsString(), static_cast<std::size_t>(size)));
      row->WriteToDB(boukUnknown, true, true, false, true);
    } catch (const std::exception& e) {
      if (IsPassingDbFailure(e)) throw;
      refuse(in.AGENTREQUESTID, e.what());
      continue;
    }
    mapToFill->AddBO(row, false);
  }
}

}  // namespace kestrune
