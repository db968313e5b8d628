#include "exchange/interim_wrapper.hpp"

#include <stdexcept>

#include "common/text_utils.hpp"
#include "common/utils.hpp"
#include "exchange/wrapper_common.hpp"
#include "tables/store/agenda.hpp"
#include "tables/store/message_requests.hpp"
#include "tables/store/messages.hpp"

namespace kestrune {

void PrepareManageRequest(interim::TManageOrderInput& request) {
  if (!request.orderHeader) return;
  request.orderHeader->lockcashid.clear();
  request.orderHeader->lockdt.clear();
}

void PrepareManageRequest(interim::TManageRentalDetailInput& request) {
  if (!request.rentaldetail)
    throw std::runtime_error("Rental Detail not specified in TManageRentalDetailInput");
  request.rentaldetailid = request.rentaldetail->rentaldetailid;
}

TManageResult ManageResultOf(const std::optional<interim::TRequestResult>& result) {
  if (!result) return {0, "The answer has no result block."};
  return {static_cast<int>(result->resultCode), ClipText(result->resultMessage)};
}

namespace {

// The texts of one Get wrapper: the long text (the error's message follows), the short one and
// the start of the message for a refusal without message.
struct TGetTexts {
  const char* longText;
  const char* shortText;
  const char* codeText;
};

constexpr TGetTexts kMessagesTexts{
    "Messages retreival service is not available at the moment. Detail: ",
    "Messages retreival service is not available at the moment.",
    "Messages retreival service returned error code "};
constexpr TGetTexts kTimeSlotsTexts{
    "TimeSlots retreival service is not available at the moment. Detail: ",
    "TimeSlots retreival service is not available at the moment.",
    "TimeSlots retreival service returned error code "};
constexpr TGetTexts kEventsTexts{
    "Events retreival service is not available at the moment. Detail: ",
    "Events retreival service is not available at the moment.",
    "Events retreival service returned error code "};

void require(const void* what, const char* text) {
  if (!what) throw std::logic_error(text);
}

interim::TAuthInfo authOf(const TGetIdentity& who) {
  return interim::TAuthInfo{who.clientId, gHOServicePwd, who.branchId, who.cashId};
}

// The call, its failure and the result code's test; the answer's time and callAgain read before
// the caller fills anything.
template <class Request, class Response>
Response callGet(const soap::TOperation<Request, Response>& op, const Request& request,
                 const TGetTexts& texts, ILogInterface* log, ITransferMonitor* monitor,
                 TGetResult& result) {
  soap::TAnswer<Response> answer;
  try {
    answer = CallInterim(op, request, monitor);
  } catch (const std::exception& e) {
    if (!log)
      throw EServiceNotAvail(texts.longText + std::string(e.what()), soap::CallFailureOf(e));
    log->LogError(texts.longText + std::string(e.what()));
    throw EServiceNotAvail(texts.shortText, soap::CallFailureOf(e));
  }
  if (!answer.value.requestResult)
    throw EServiceNotAvail(std::string(op.name) + ": the answer has no result block.");
  const interim::TRequestResult& block = *answer.value.requestResult;
  if (block.resultCode >= 300) {
    std::string message = ClipText(block.resultMessage);
    if (message.empty())
      message = texts.codeText + std::to_string(block.resultCode) + " without any message.";
    if (block.resultCode == 405) message = "Error occured at web server side:\r\n" + message;
    throw std::runtime_error(message);
  }
  result.retcode = static_cast<int>(block.resultCode);
  result.outputDT = HOTextToDateTime(answer.value.outputDTgmt);
  result.callAgain = answer.value.callAgain;
  return std::move(answer.value);
}

void setNullableInteger(TBOIntegerField& field, const interim::TNullableInteger& value) {
  if (value.isNull)
    field.Clear();
  else
    field.SetAsInteger(static_cast<std::int32_t>(value.value));
}

TBoPWMSGTO* msgToOf(const interim::Tmsgto& to, const std::string& alias) {
  TBoPWMSGTO* row = TBoPWMSGTO::getInstance(to.vusertype, to.vuserid, to.msgid,
                                            anfCreateEmptyIfNotInDB, afNothing, alias);
  setNullableInteger(row->STATUS_Field(), to.status);
  SetDateTimeFieldFromText(&row->RECEIVEDDATE_Field(), to.receiveddate);
  SetDateTimeFieldFromText(&row->CDS__Field(), to.cds_);
  return row;
}

TBoPWMSG* messageOf(const interim::TWholeMessage& whole, const std::string& alias) {
  TBoPWMSG* msg = TBoPWMSG::getInstance(whole.msgid, anfCreateEmptyIfNotInDB, afNothing, alias);
  if (whole.msg) {
    const interim::Tmsg& m = *whole.msg;
    msg->PARENTMSGID_Field().SetAsString(m.parentmsgid);
    msg->SUBJECT_Field().SetAsString(m.subject);
    msg->PRIORITYLEVEL_Field().SetAsString(m.prioritylevel);
    msg->DELETED_Field().SetAsString(m.deleted);
    msg->SENDERNAME_Field().SetAsString(m.sendername);
    msg->SENDERVUSERTYPE_Field().SetAsString(m.sendervusertype);
    msg->SENDERVUSERID_Field().SetAsString(m.sendervuserid);
    SetDateTimeFieldFromText(&msg->CDS__Field(), m.cds_);
    msg->MSGBODY_Field().SetAsString(NormalizeLineBreaks(m.msgbody));
  }
  for (const interim::Tmsgto& to : whole.msgtos)
    msg->PWMSGTO_Map()->AddBO(msgToOf(to, alias), false);
  for (const interim::Tmsglinks& link : whole.msglinks) {
    TBoPWMSGLINKS* row =
        TBoPWMSGLINKS::getInstance(link.msgid, link.entitytype, link.entitykeyname,
                                   link.entitykeyvalue, anfCreateEmptyIfNotInDB, afNothing, alias);
    SetDateTimeFieldFromText(&row->CDS__Field(), link.cds_);
    row->ENTITYNAME_Field().SetAsString(link.entityname);
    msg->PWMSGLINKS_Map()->AddBO(row, false);
  }
  for (const interim::Tmsgchannels& channel : whole.msgchannels) {
    TBoPWMSGCHANNELS* row = TBoPWMSGCHANNELS::getInstance(
        channel.channelid, channel.msgid, anfCreateEmptyIfNotInDB, afNothing, alias);
    SetDateTimeFieldFromText(&row->CDS__Field(), channel.cds_);
    msg->PWMSGCHANNELS_Map()->AddBO(row, false);
  }
  return msg;
}

}  // namespace

TGetResult getMessages(TBOMap* requests, TBOMap* messagesToFill, TBOMap* updatedTosToFill,
                       const std::string& alias, const TGetIdentity& who, ILogInterface* log,
                       ITransferMonitor* monitor) {
  TGetResult result;
  if (!requests) return result;
  require(messagesToFill, "Expected mapOfMsgToFill in call to getMessages");
  require(updatedTosToFill, "Expected updatedTosMapToFill in call to getMessages");
  interim::TGetMessagesInput request;
  request.authInfo = authOf(who);
  for (std::size_t i = 0; i < requests->count(); ++i) {
    const auto& row = static_cast<const TBOPWMSGREQUEST2&>(*requests->getItem(i));
    request.getMessagesRequests.push_back(
        {row.VUSERTYPE_Field().AsString(), row.VUSERID_Field().AsString(),
         DateTimeToHOText(row.LASTDOWNLOADDT_Field().AsDateTime())});
  }
  const auto answer = callGet(interim::kGetMessages, request, kMessagesTexts, log, monitor, result);
  for (const interim::TWholeMessage& whole : answer.messages)
    messagesToFill->AddBO(messageOf(whole, alias), false);
  for (const interim::Tmsgto& to : answer.updatedTos)
    updatedTosToFill->AddBO(msgToOf(to, alias), false);
  return result;
}

TGetResult GetScTimeSlots(TBOMap* timeSlotsToFill, const std::string& branch, TDateTime fromDTgmt,
                          const std::string& alias, const TGetIdentity& who, ILogInterface* log,
                          ITransferMonitor* monitor) {
  TGetResult result;
  require(timeSlotsToFill, "Expected mapToFill in call to GetScTimeSlots");
  interim::TGetScTimeSlotsInput request;
  request.authInfo = authOf(who);
  request.branchid = branch;
  request.fromDTgmt = DateTimeToHOText(fromDTgmt);
  const auto answer =
      callGet(interim::kGetScTimeSlots, request, kTimeSlotsTexts, log, monitor, result);
  for (const interim::TScTimeSlot& slot : answer.scTimeSlots) {
    TBoPWSC_TIMESLOT* row =
        TBoPWSC_TIMESLOT::getInstance(slot.timeslotid, anfCreateEmptyIfNotInDB, afNothing, alias);
    const std::pair<TBOStringField&, const std::string&> texts[] = {
        {row->BRANCHID_Field(), slot.branchid}, {row->ROOMID_Field(), slot.roomid},
        {row->EMPLID_Field(), slot.emplid},     {row->AVAIL_Field(), slot.avail},
        {row->ISACTIVE_Field(), slot.isactive}, {row->ISPRESET_Field(), slot.ispreset},
        {row->LABEL_Field(), slot.label_},      {row->MONDAY_Field(), slot.monday},
        {row->TUESDAY_Field(), slot.tuesday},   {row->WEDNESDAY_Field(), slot.wednesday},
        {row->THURSDAY_Field(), slot.thursday}, {row->FRIDAY_Field(), slot.friday},
        {row->SATURDAY_Field(), slot.saturday}, {row->SUNDAY_Field(), slot.sunday},
        {row->DELETED_Field(), slot.deleted}};
    for (const auto& [field, text] : texts) field.SetAsString(text);
    SetDateFieldFromText(&row->FROMDATE_Field(), slot.fromdate);
    SetDateFieldFromText(&row->TODATE_Field(), slot.todate);
    row->FROMTIME_Field().SetAsFloat(slot.fromtime);
    row->TOTIME_Field().SetAsFloat(slot.totime);
    setNullableInteger(row->TIMESLOTSDURMINS_Field(), slot.timeslotdurmins);
    setNullableInteger(row->MINSBETWEENSLOTS_Field(), slot.minsbetweenslots);
    SetDateTimeFieldFromText(&row->CDS__Field(), slot.cds_);
    timeSlotsToFill->AddBO(row, false);
  }
  return result;
}

TGetResult GetScEvents(TBOMap* eventsToFill, const std::string& branch, TDateTime fromDTgmt,
                       const std::string& alias, const TGetIdentity& who, ILogInterface* log,
                       ITransferMonitor* monitor) {
  TGetResult result;
  require(eventsToFill, "Expected mapToFill in call to GetScEvents");
  interim::TGetScEventsInput request;
  request.authInfo = authOf(who);
  request.branchid = branch;
  request.fromDTgmt = DateTimeToHOText(fromDTgmt);
  const auto answer = callGet(interim::kGetScEvents, request, kEventsTexts, log, monitor, result);
  for (const interim::TScEvent& event : answer.scEvents) {
    TBoPWSC_EVENT* row =
        TBoPWSC_EVENT::getInstance(event.sceventid, anfCreateEmptyIfNotInDB, afNothing, alias);
    const std::pair<TBOStringField&, const std::string&> texts[] = {
        {row->BRANCHID_Field(), event.branchid},         {row->ROOMID_Field(), event.roomid},
        {row->RESSEMPLID_Field(), event.ressemplid},     {row->DELETED_Field(), event.deleted},
        {row->ACTIONTYPEID_Field(), event.actiontypeid}, {row->STATUS_Field(), event.status}};
    for (const auto& [field, text] : texts) field.SetAsString(text);
    SetDateTimeFieldFromText(&row->FORMDATETIME_Field(), event.fromdatetime);
    SetDateTimeFieldFromText(&row->TODATETIME_Field(), event.todatetime);
    SetDateTimeFieldFromText(&row->CDS__Field(), event.cds_);
    row->NOTE_Field().SetAsString(NormalizeLineBreaks(event.note));
    eventsToFill->AddBO(row, false);
  }
  return result;
}

}  // namespace kestrune
