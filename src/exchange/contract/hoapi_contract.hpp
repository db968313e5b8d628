// The head-office API's records and the seven operations the agent calls. Requests derive from
// TInputRemotable (AuthInfo first on the wire), answers from TOutputRemotable (RequestResult
// first). The types live in "urn:TessalineAPIPOSIntf"; the port in the interface namespace.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exchange/soap_descriptor.hpp"

namespace kestrune::hoapi {

/// Namespace of the port's operations and of its SOAPAction.
inline constexpr const char* kInterfaceNs = "urn:TessalineAPIPOSIntf-IPOSApi";

struct TAuthInfo {
  std::string qfclientId;
  std::string password;
  std::string BranchId;
  friend bool operator==(const TAuthInfo&, const TAuthInfo&) = default;
};
KESTRUNE_SOAP_RECORD(TAuthInfo);

struct TRequestResult {
  std::int64_t resultCode = 0;
  std::string resultMessage;
  friend bool operator==(const TRequestResult&, const TRequestResult&) = default;
};
KESTRUNE_SOAP_RECORD(TRequestResult);

struct TInputRemotable {
  std::optional<TAuthInfo> AuthInfo;
  friend bool operator==(const TInputRemotable&, const TInputRemotable&) = default;
};
KESTRUNE_SOAP_RECORD(TInputRemotable);

struct TOutputRemotable {
  std::optional<TRequestResult> RequestResult;
  friend bool operator==(const TOutputRemotable&, const TOutputRemotable&) = default;
};
KESTRUNE_SOAP_RECORD(TOutputRemotable);

struct TGetAgentRequestInput : TInputRemotable {
  std::string BranchId;
  std::string CashId;
  std::string REQUESTDATETIME;
  friend bool operator==(const TGetAgentRequestInput&, const TGetAgentRequestInput&) = default;
};
KESTRUNE_SOAP_RECORD(TGetAgentRequestInput);

struct TAgentRequest {
  std::string AGENTREQUESTID;
  std::string REQUESTDATETIME;
  std::string REQUESTTYPE;
  std::string REQUESTPARAMS;
  std::string OPTTABLENAME;
  std::string OPTKEYVALUE1;
  std::string OPTKEYVALUE2;
  std::string OPTBRANCHID;
  std::string OPTCASHID;
  std::string REQUESTEDBY;
  std::string COMMENT;
  friend bool operator==(const TAgentRequest&, const TAgentRequest&) = default;
};
KESTRUNE_SOAP_RECORD(TAgentRequest);

struct TGetAgentRequestOutput : TOutputRemotable {
  std::vector<TAgentRequest> AgentRequestArray;
  friend bool operator==(const TGetAgentRequestOutput&, const TGetAgentRequestOutput&) = default;
};
KESTRUNE_SOAP_RECORD(TGetAgentRequestOutput);

struct TPostAgentRequestStatusInput : TInputRemotable {
  std::string AGENTREQUESTID;
  std::string BranchId;
  std::string CashId;
  std::string Exec_dt;
  std::string IsSuccess;
  std::string Exec_msg;
  friend bool operator==(const TPostAgentRequestStatusInput&,
                         const TPostAgentRequestStatusInput&) = default;
};
KESTRUNE_SOAP_RECORD(TPostAgentRequestStatusInput);

struct TPostAgentRequestStatusOutput : TOutputRemotable {
  friend bool operator==(const TPostAgentRequestStatusOutput&,
                         const TPostAgentRequestStatusOutput&) = default;
};
KESTRUNE_SOAP_RECORD(TPostAgentRequestStatusOutput);

struct TCustRessStanding {
  std::string RESSID;
  std::int64_t GROUPCODE = 0;
  std::string ELIG_GRP;
  std::string LASTTRANSACTION;
  std::int64_t PAIRS_CURR_PER = 0;
  double REM_BAL = 0;
  std::string NEXT_ELIGIBLE_DATE;
  std::string LAST_SHIPDATE;
  friend bool operator==(const TCustRessStanding&, const TCustRessStanding&) = default;
};
KESTRUNE_SOAP_RECORD(TCustRessStanding);

struct TCustRess {
  std::string RESSID;
  std::string SHIPTOID;
  std::string BRANCHID;
  std::string RESSDEPT;
  std::string CLOCKID;
  std::string CUSTRESSID;
  std::string RESSLASTNAME;
  std::string RESSFIRSTNAME;
  std::string RESSOURCETYPE;
  std::string PAYCODE;
  std::string PAYCODEDATE;
  std::string LIMIT_TYPE;
  std::string RESSNOTE;
  double REM_BAL = 0;
  std::string LAST_SHIPDATE;
  std::string COSTCENTER;
  std::vector<TCustRessStanding> CustRessStandings;
  friend bool operator==(const TCustRess&, const TCustRess&) = default;
};
KESTRUNE_SOAP_RECORD(TCustRess);

struct TWriteCustRessInput : TInputRemotable {
  std::optional<TCustRess> CustRess;
  friend bool operator==(const TWriteCustRessInput&, const TWriteCustRessInput&) = default;
};
KESTRUNE_SOAP_RECORD(TWriteCustRessInput);

struct TWriteCustRessOutput : TOutputRemotable {
  friend bool operator==(const TWriteCustRessOutput&, const TWriteCustRessOutput&) = default;
};
KESTRUNE_SOAP_RECORD(TWriteCustRessOutput);

struct TGetDeploymentBranchInformationInput : TInputRemotable {
  std::string BranchId;
  std::string OptCashId;
  bool ReturnMaxTaxCtrlID = false;
  bool GetAllPOSGens = false;
  std::string ShortKey;
  friend bool operator==(const TGetDeploymentBranchInformationInput&,
                         const TGetDeploymentBranchInformationInput&) = default;
};
KESTRUNE_SOAP_RECORD(TGetDeploymentBranchInformationInput);

struct TSimpleCashZ {
  std::string CashUnit;
  std::string CashZId;
  std::string ZStat;
  friend bool operator==(const TSimpleCashZ&, const TSimpleCashZ&) = default;
};
KESTRUNE_SOAP_RECORD(TSimpleCashZ);

struct TGetDeploymentBranchInformationOutput : TOutputRemotable {
  std::string MaxTaxlCtrlID;
  std::vector<TSimpleCashZ> LatestCashzList;
  std::string MaxPermId;
  std::string MaxOrderId;
  std::string MaxInvoiceID;
  std::string MaxCashZID;
  std::string MaxPaymentID;
  std::string MaxCreditID;
  std::string MaxGiftCertID;
  std::string MaxAddrID;
  std::string MaxActionID;
  std::string MaxCustID;
  std::string MaxEventID;
  std::string MaxTimeCardID;
  std::string MaxPictureID;
  std::string MaxExtWarrID;
  std::string MaxRepairHeaderID;
  std::string MaxRentalDetailID;
  std::string MaxMembershipID;
  std::string MaxMsgId;
  std::string MaxInvSkuTrGroupId;
  std::string MaxInvSkuTrId;
  std::string MaxOptoExamId;
  std::string MaxCustByRoleId;
  std::string MaxRessId;
  std::string MaxManifestId;
  std::string MaxMnEventHistId;
  friend bool operator==(const TGetDeploymentBranchInformationOutput&,
                         const TGetDeploymentBranchInformationOutput&) = default;
};
KESTRUNE_SOAP_RECORD(TGetDeploymentBranchInformationOutput);

/// The kind of a generic record's field; only the matching value field is filled.
enum class TRQ7745FieldType { FTNone, FTString, FTFloat, FTInteger, FTDateTime, FTMemo };
const soap::TEnumType& SoapEnumOf(const TRQ7745FieldType*);

/// What the head office is to do with a generic record.
enum class TManageRecordAction { MRANone, MRAInsert, MRAUpdate, MRADelete };
const soap::TEnumType& SoapEnumOf(const TManageRecordAction*);

struct TRQ7745Field {
  std::string FieldName;
  TRQ7745FieldType FieldType = TRQ7745FieldType::FTNone;
  std::string ValueStr;
  std::int64_t ValueInt = 0;
  double ValueFloat = 0;
  std::string ValueDate;
  std::string ValueMemo;
  bool IsPrimaryKey = false;
  friend bool operator==(const TRQ7745Field&, const TRQ7745Field&) = default;
};
KESTRUNE_SOAP_RECORD(TRQ7745Field);

struct TRQ7745Record {
  std::string RecordId;
  std::string TableName;
  std::vector<TRQ7745Field> Fields;
  bool InsertIfNoRecordfound = false;
  TManageRecordAction ManageRecordAction = TManageRecordAction::MRANone;
  friend bool operator==(const TRQ7745Record&, const TRQ7745Record&) = default;
};
KESTRUNE_SOAP_RECORD(TRQ7745Record);

struct TManageRecordsInput : TInputRemotable {
  std::vector<TRQ7745Record> RecordArray;
  friend bool operator==(const TManageRecordsInput&, const TManageRecordsInput&) = default;
};
KESTRUNE_SOAP_RECORD(TManageRecordsInput);

struct TRecordRowsAffected {
  std::string RecordId;
  std::int64_t RowsAffected = 0;
  friend bool operator==(const TRecordRowsAffected&, const TRecordRowsAffected&) = default;
};
KESTRUNE_SOAP_RECORD(TRecordRowsAffected);

struct TManageRecordsOutput : TOutputRemotable {
  std::vector<TRecordRowsAffected> RecordRowsAffected;
  std::int64_t RowsAffected = 0;
  friend bool operator==(const TManageRecordsOutput&, const TManageRecordsOutput&) = default;
};
KESTRUNE_SOAP_RECORD(TManageRecordsOutput);

struct TSkuSerialQty {
  std::string skuid;
  std::string Serialnum;
  std::int64_t Qty = 0;
  friend bool operator==(const TSkuSerialQty&, const TSkuSerialQty&) = default;
};
KESTRUNE_SOAP_RECORD(TSkuSerialQty);

struct TQueueBinMoveInput : TInputRemotable {
  std::string BranchId;
  std::string SourceBinId;
  std::string DestBInId;
  std::string emplid;
  std::string bmtype;
  std::vector<TSkuSerialQty> SkuSerialQtyArray;
  std::string Doctype;
  std::string RefDoc;
  friend bool operator==(const TQueueBinMoveInput&, const TQueueBinMoveInput&) = default;
};
KESTRUNE_SOAP_RECORD(TQueueBinMoveInput);

struct TQueueBinMoveOutput : TOutputRemotable {
  friend bool operator==(const TQueueBinMoveOutput&, const TQueueBinMoveOutput&) = default;
};
KESTRUNE_SOAP_RECORD(TQueueBinMoveOutput);

struct TPRTablesUpdateInput : TInputRemotable {
  std::vector<std::string> PRTableNameRequestArray;
  std::int64_t PBatch = 0;
  friend bool operator==(const TPRTablesUpdateInput&, const TPRTablesUpdateInput&) = default;
};
KESTRUNE_SOAP_RECORD(TPRTablesUpdateInput);

struct TPRTableResult {
  std::string TableName;
  std::string FieldsCSV;
  std::vector<std::string> RawValuesArray;
  std::string Msg;
  friend bool operator==(const TPRTableResult&, const TPRTableResult&) = default;
};
KESTRUNE_SOAP_RECORD(TPRTableResult);

struct TPRTablesUpdateOutput : TOutputRemotable {
  std::int64_t CurrentPbatch = 0;
  std::vector<TPRTableResult> PRTableResultArray;
  friend bool operator==(const TPRTablesUpdateOutput&, const TPRTablesUpdateOutput&) = default;
};
KESTRUNE_SOAP_RECORD(TPRTablesUpdateOutput);

/// The operations the agent calls, each with the name of its one parameter.
inline constexpr soap::TOperation<TGetAgentRequestInput, TGetAgentRequestOutput> kGetAgentRequest{
    "GetAgentRequest", "GetAgentRequestIn", soap::TCallTimeouts::Standard};
inline constexpr soap::TOperation<TPostAgentRequestStatusInput, TPostAgentRequestStatusOutput>
    kPostAgentRequestStatus{"PostAgentRequestStatus", "PostAgentRequestStatusIn",
                            soap::TCallTimeouts::Standard};
inline constexpr soap::TOperation<TWriteCustRessInput, TWriteCustRessOutput> kWriteCustRess{
    "WriteCustRess", "WriteCustRessInput", soap::TCallTimeouts::Standard};
inline constexpr soap::TOperation<TGetDeploymentBranchInformationInput,
                                  TGetDeploymentBranchInformationOutput>
    kGetDeploymentBranchInformation{"GetDeploymentBranchInformation",
                                    "GetDeploymentBranchInformationInput",
                                    soap::TCallTimeouts::Standard};
inline constexpr soap::TOperation<TManageRecordsInput, TManageRecordsOutput> kManageRecords{
    "ManageRecords", "ManageRecordsInput", soap::TCallTimeouts::Standard};
inline constexpr soap::TOperation<TQueueBinMoveInput, TQueueBinMoveOutput> kQueueBinMove{
    "QueueBinMove", "QueueBinMoveInput", soap::TCallTimeouts::Standard};
inline constexpr soap::TOperation<TPRTablesUpdateInput, TPRTablesUpdateOutput> kPRTablesUpdate{
    "PRTablesUpdate", "PRTablesUpdateInput", soap::TCallTimeouts::Standard};

}  // namespace kestrune::hoapi
