#include "exchange/contract/hoapi_contract.hpp"

namespace kestrune::hoapi {

namespace {
constexpr const char* kTypesNs = "urn:TessalineAPIPOSIntf";

constexpr const char* kFieldTypeNames[] = {"FTNone",    "FTString",   "FTFloat",
                                           "FTInteger", "FTDateTime", "FTMemo"};
constexpr const char* kRecordActionNames[] = {"MRANone", "MRAInsert", "MRAUpdate", "MRADelete"};
}  // namespace

const soap::TEnumType& SoapEnumOf(const TRQ7745FieldType*) {
  static constexpr soap::TEnumType kType{"TRQ7745FieldType", kTypesNs, kFieldTypeNames};
  return kType;
}

const soap::TEnumType& SoapEnumOf(const TManageRecordAction*) {
  static constexpr soap::TEnumType kType{"TManageRecordAction", kTypesNs, kRecordActionNames};
  return kType;
}

KESTRUNE_SOAP_TYPE(TAuthInfo, kTypesNs, KESTRUNE_SOAP_FIELD(qfclientId),
                   KESTRUNE_SOAP_FIELD(password), KESTRUNE_SOAP_FIELD(BranchId))
KESTRUNE_SOAP_TYPE(TRequestResult, kTypesNs, KESTRUNE_SOAP_FIELD(resultCode),
                   KESTRUNE_SOAP_FIELD(resultMessage))
KESTRUNE_SOAP_TYPE(TInputRemotable, kTypesNs, KESTRUNE_SOAP_FIELD(AuthInfo))
KESTRUNE_SOAP_TYPE(TOutputRemotable, kTypesNs, KESTRUNE_SOAP_FIELD(RequestResult))
KESTRUNE_SOAP_DERIVED_TYPE(TGetAgentRequestInput, kTypesNs, TInputRemotable,
                           KESTRUNE_SOAP_FIELD(BranchId), KESTRUNE_SOAP_FIELD(CashId),
                           KESTRUNE_SOAP_FIELD(REQUESTDATETIME))
KESTRUNE_SOAP_TYPE(TAgentRequest, kTypesNs, KESTRUNE_SOAP_FIELD(AGENTREQUESTID),
                   KESTRUNE_SOAP_FIELD(REQUESTDATETIME), KESTRUNE_SOAP_FIELD(REQUESTTYPE),
                   KESTRUNE_SOAP_FIELD(REQUESTPARAMS), KESTRUNE_SOAP_FIELD(OPTTABLENAME),
                   KESTRUNE_SOAP_FIELD(OPTKEYVALUE1), KESTRUNE_SOAP_FIELD(OPTKEYVALUE2),
                   KESTRUNE_SOAP_FIELD(OPTBRANCHID), KESTRUNE_SOAP_FIELD(OPTCASHID),
                   KESTRUNE_SOAP_FIELD(REQUESTEDBY), KESTRUNE_SOAP_FIELD(COMMENT))
KESTRUNE_SOAP_DERIVED_TYPE(TGetAgentRequestOutput, kTypesNs, TOutputRemotable,
                           KESTRUNE_SOAP_FIELD(AgentRequestArray))
KESTRUNE_SOAP_DERIVED_TYPE(TPostAgentRequestStatusInput, kTypesNs, TInputRemotable,
                           KESTRUNE_SOAP_FIELD(AGENTREQUESTID), KESTRUNE_SOAP_FIELD(BranchId),
                           KESTRUNE_SOAP_FIELD(CashId), KESTRUNE_SOAP_FIELD(Exec_dt),
                           KESTRUNE_SOAP_FIELD(IsSuccess), KESTRUNE_SOAP_FIELD(Exec_msg))
KESTRUNE_SOAP_EMPTY_DERIVED_TYPE(TPostAgentRequestStatusOutput, kTypesNs, TOutputRemotable)
KESTRUNE_SOAP_TYPE(TCustRessStanding, kTypesNs, KESTRUNE_SOAP_FIELD(RESSID),
                   KESTRUNE_SOAP_FIELD(GROUPCODE), KESTRUNE_SOAP_FIELD(ELIG_GRP),
                   KESTRUNE_SOAP_FIELD(LASTTRANSACTION), KESTRUNE_SOAP_FIELD(PAIRS_CURR_PER),
                   KESTRUNE_SOAP_FIELD(REM_BAL), KESTRUNE_SOAP_FIELD(NEXT_ELIGIBLE_DATE),
                   KESTRUNE_SOAP_FIELD(LAST_SHIPDATE))
KESTRUNE_SOAP_TYPE(TCustRess, kTypesNs, KESTRUNE_SOAP_FIELD(RESSID), KESTRUNE_SOAP_FIELD(SHIPTOID),
                   KESTRUNE_SOAP_FIELD(BRANCHID), KESTRUNE_SOAP_FIELD(RESSDEPT),
                   KESTRUNE_SOAP_FIELD(CLOCKID), KESTRUNE_SOAP_FIELD(CUSTRESSID),
                   KESTRUNE_SOAP_FIELD(RESSLASTNAME), KESTRUNE_SOAP_FIELD(RESSFIRSTNAME),
                   KESTRUNE_SOAP_FIELD(RESSOURCETYPE), KESTRUNE_SOAP_FIELD(PAYCODE),
                   KESTRUNE_SOAP_FIELD(PAYCODEDATE), KESTRUNE_SOAP_FIELD(LIMIT_TYPE),
                   KESTRUNE_SOAP_FIELD(RESSNOTE), KESTRUNE_SOAP_FIELD(REM_BAL),
                   KESTRUNE_SOAP_FIELD(LAST_SHIPDATE), KESTRUNE_SOAP_FIELD(COSTCENTER),
                   KESTRUNE_SOAP_FIELD(CustRessStandings))
KESTRUNE_SOAP_DERIVED_TYPE(TWriteCustRessInput, kTypesNs, TInputRemotable,
                           KESTRUNE_SOAP_FIELD(CustRess))
KESTRUNE_SOAP_EMPTY_DERIVED_TYPE(TWriteCustRessOutput, kTypesNs, TOutputRemotable)
KESTRUNE_SOAP_DERIVED_TYPE(TGetDeploymentBranchInformationInput, kTypesNs, TInputRemotable,
                           KESTRUNE_SOAP_FIELD(BranchId), KESTRUNE_SOAP_FIELD(OptCashId),
                           KESTRUNE_SOAP_FIELD(ReturnMaxTaxCtrlID),
                           KESTRUNE_SOAP_FIELD(GetAllPOSGens), KESTRUNE_SOAP_FIELD(ShortKey))
KESTRUNE_SOAP_TYPE(TSimpleCashZ, kTypesNs, KESTRUNE_SOAP_FIELD(CashUnit),
                   KESTRUNE_SOAP_FIELD(CashZId), KESTRUNE_SOAP_FIELD(ZStat))
KESTRUNE_SOAP_DERIVED_TYPE(TGetDeploymentBranchInformationOutput, kTypesNs, TOutputRemotable,
                           KESTRUNE_SOAP_FIELD(MaxTaxlCtrlID), KESTRUNE_SOAP_FIELD(LatestCashzList),
                           KESTRUNE_SOAP_FIELD(MaxPermId), KESTRUNE_SOAP_FIELD(MaxOrderId),
                           KESTRUNE_SOAP_FIELD(MaxInvoiceID), KESTRUNE_SOAP_FIELD(MaxCashZID),
                           KESTRUNE_SOAP_FIELD(MaxPaymentID), KESTRUNE_SOAP_FIELD(MaxCreditID),
                           KESTRUNE_SOAP_FIELD(MaxGiftCertID), KESTRUNE_SOAP_FIELD(MaxAddrID),
                           KESTRUNE_SOAP_FIELD(MaxActionID), KESTRUNE_SOAP_FIELD(MaxCustID),
                           KESTRUNE_SOAP_FIELD(MaxEventID), KESTRUNE_SOAP_FIELD(MaxTimeCardID),
                           KESTRUNE_SOAP_FIELD(MaxPictureID), KESTRUNE_SOAP_FIELD(MaxExtWarrID),
                           KESTRUNE_SOAP_FIELD(MaxRepairHeaderID),
                           KESTRUNE_SOAP_FIELD(MaxRentalDetailID),
                           KESTRUNE_SOAP_FIELD(MaxMembershipID), KESTRUNE_SOAP_FIELD(MaxMsgId),
                           KESTRUNE_SOAP_FIELD(MaxInvSkuTrGroupId),
                           KESTRUNE_SOAP_FIELD(MaxInvSkuTrId), KESTRUNE_SOAP_FIELD(MaxOptoExamId),
                           KESTRUNE_SOAP_FIELD(MaxCustByRoleId), KESTRUNE_SOAP_FIELD(MaxRessId),
                           KESTRUNE_SOAP_FIELD(MaxManifestId),
                           KESTRUNE_SOAP_FIELD(MaxMnEventHistId))
KESTRUNE_SOAP_TYPE(TRQ7745Field, kTypesNs, KESTRUNE_SOAP_FIELD(FieldName),
                   KESTRUNE_SOAP_FIELD(FieldType), KESTRUNE_SOAP_FIELD(ValueStr),
                   KESTRUNE_SOAP_FIELD(ValueInt), KESTRUNE_SOAP_FIELD(ValueFloat),
                   KESTRUNE_SOAP_FIELD(ValueDate), KESTRUNE_SOAP_FIELD(ValueMemo),
                   KESTRUNE_SOAP_FIELD(IsPrimaryKey))
KESTRUNE_SOAP_TYPE(TRQ7745Record, kTypesNs, KESTRUNE_SOAP_FIELD(RecordId),
                   KESTRUNE_SOAP_FIELD(TableName), KESTRUNE_SOAP_FIELD(Fields),
                   KESTRUNE_SOAP_FIELD(InsertIfNoRecordfound),
                   KESTRUNE_SOAP_FIELD(ManageRecordAction))
KESTRUNE_SOAP_DERIVED_TYPE(TManageRecordsInput, kTypesNs, TInputRemotable,
                           KESTRUNE_SOAP_FIELD(RecordArray))
KESTRUNE_SOAP_TYPE(TRecordRowsAffected, kTypesNs, KESTRUNE_SOAP_FIELD(RecordId),
                   KESTRUNE_SOAP_FIELD(RowsAffected))
KESTRUNE_SOAP_DERIVED_TYPE(TManageRecordsOutput, kTypesNs, TOutputRemotable,
                           KESTRUNE_SOAP_FIELD(RecordRowsAffected),
                           KESTRUNE_SOAP_FIELD(RowsAffected))
KESTRUNE_SOAP_TYPE(TSkuSerialQty, kTypesNs, KESTRUNE_SOAP_FIELD(skuid),
                   KESTRUNE_SOAP_FIELD(Serialnum), KESTRUNE_SOAP_FIELD(Qty))
KESTRUNE_SOAP_DERIVED_TYPE(TQueueBinMoveInput, kTypesNs, TInputRemotable,
                           KESTRUNE_SOAP_FIELD(BranchId), KESTRUNE_SOAP_FIELD(SourceBinId),
                           KESTRUNE_SOAP_FIELD(DestBInId), KESTRUNE_SOAP_FIELD(emplid),
                           KESTRUNE_SOAP_FIELD(bmtype), KESTRUNE_SOAP_FIELD(SkuSerialQtyArray),
                           KESTRUNE_SOAP_FIELD(Doctype), KESTRUNE_SOAP_FIELD(RefDoc))
KESTRUNE_SOAP_EMPTY_DERIVED_TYPE(TQueueBinMoveOutput, kTypesNs, TOutputRemotable)
KESTRUNE_SOAP_DERIVED_TYPE(TPRTablesUpdateInput, kTypesNs, TInputRemotable,
                           KESTRUNE_SOAP_FIELD(PRTableNameRequestArray),
                           KESTRUNE_SOAP_FIELD(PBatch))
KESTRUNE_SOAP_TYPE(TPRTableResult, kTypesNs, KESTRUNE_SOAP_FIELD(TableName),
                   KESTRUNE_SOAP_FIELD(FieldsCSV), KESTRUNE_SOAP_FIELD(RawValuesArray),
                   KESTRUNE_SOAP_FIELD(Msg))
KESTRUNE_SOAP_DERIVED_TYPE(TPRTablesUpdateOutput, kTypesNs, TOutputRemotable,
                           KESTRUNE_SOAP_FIELD(CurrentPbatch),
                           KESTRUNE_SOAP_FIELD(PRTableResultArray))

}  // namespace kestrune::hoapi
