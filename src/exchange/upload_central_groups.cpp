#include "exchange/upload_central_groups.hpp"

#include "bo/bo_map.hpp"
#include "bo/bo_repository.hpp"
#include "bo/primary_key.hpp"
#include "bo/write_bo_with_clear_op_type.hpp"
#include "db/bo_connections.hpp"
#include "db/ib_error.hpp"
#include "tables/store/agenda.hpp"
#include "tables/store/message_requests.hpp"
#include "tables/store/messages.hpp"

namespace kestrune {

namespace {

constexpr const char* kStoreAlias = "BO_PW";
/// A head office that keeps answering "call again" cannot hold the run longer.
constexpr int kMaxMessagePasses = 51;

/// A draft waits; a recipient ready to send goes as sent.
bool readyMessage(TBusinessObject* header, const std::vector<TBusinessObject*>&, void* request,
                  TUploadRun&) {
  auto* msg = dynamic_cast<TBoPWMSG*>(header);
  if (msg == nullptr) return false;
  const TMsgStatus status = msg->getStatus();
  if (status == msUnknown || status == msDraft) return false;
  for (interim::Tmsgto& to : static_cast<interim::TManageMessageInput*>(request)->msgtos)
    if (!to.status.isNull && to.status.value == kMsgToReadyToSend) to.status.value = kMsgToSent;
  return true;
}

/// The recipients that went as sent are stored so once their markers are cleared.
void markRecipientsSent(const std::string& msgId, const std::vector<TBusinessObject*>&,
                        TUploadRun&) {
  TBoPWMSG* msg = TBoPWMSG::getInstance(msgId, anfNilIfNotInDb, afNothing, kStoreAlias);
  if (msg == nullptr) return;
  TBOMap* recipients = msg->PWMSGTO_Map();
  for (std::size_t i = 0; i < recipients->count(); ++i) {
    TBOIntegerField& status = static_cast<TBoPWMSGTO*>(recipients->getItem(i))->STATUS_Field();
    if (!status.isNull() && status.AsInteger() == kMsgToReadyToSend)
      status.SetAsInteger(kMsgToSent);
  }
}

const TUploadGroup& MessagesUpGroup() {
  static const TUploadGroup g{
      kStoreAlias,
      "PWMSG",
      "MSGID",
      "msgid",
      "msg",
      {{"PWMSGTO", "msgtos", "MSGID"},
       {"PWMSGLINKS", "msglinks", "MSGID"},
       {"PWMSGCHANNELS", "msgchannels", "MSGID"}},
      THeaderLookup::LoadFromDb,
      true,
      "",
      true,
      {},
      ManageOps<interim::kManageMsg>(),
      "Processing Messages tables (this is central) (upload to server from optypes)...",
      "Processing all the messages loaded in cache (",
      "Message ",
      "Error returned while processing Message ",
      "No Messages to send",
      true,
      markRecipientsSent,
      readyMessage,
      " drafts"};
  return g;
}

const TUploadGroup& TimeSlotGroup() {
  static const TUploadGroup g{kStoreAlias,
                              "PWSC_TIMESLOT",
                              "TIMESLOTID",
                              "timeslotid",
                              "sctimeslot",
                              {},
                              THeaderLookup::CreateEmpty,
                              false,
                              "",
                              false,
                              {{"PWSC_TIMESLOT", "label_", "LABEL"},
                               {"PWSC_TIMESLOT", "timeslotdurmins", "TIMESLOTSDURMINS"}},
                              ManageOps<interim::kManageScTimeSlot>(),
                              "Checking for Timeslots to upload (this is central)...",
                              "Processing all the timeslots loaded in cache (",
                              "Timeslot ",
                              "Error returned while processing timeslot ",
                              "No timeslot to send",
                              false};
  return g;
}

const TUploadGroup& ScEventGroup() {
  static const TUploadGroup g{kStoreAlias,
                              "PWSC_EVENT",
                              "SCEVENTID",
                              "sceventid",
                              "scevent",
                              {},
                              THeaderLookup::CreateEmpty,
                              false,
                              "",
                              false,
                              {{"PWSC_EVENT", "fromdatetime", "FORMDATETIME"}},
                              ManageOps<interim::kManageScEvent>(),
                              "Checking for Events to upload (this is central)...",
                              "Processing all the ScEvents loaded in cache (",
                              "Event ",
                              "Error returned while processing Event ",
                              "No Event to send",
                              false};
  return g;
}

/// Group 15: the messages and the recipients' new statuses of the users who asked a station for
/// their messages lately.
class TMessagesDown {
 public:
  explicit TMessagesDown(TUploadRun& run) : FRun(run) {}
  ~TMessagesDown() { gBORepository.RemoveAllBOFromMemory(); }

  void Run() {
    TJobThread& thread = FRun.thread;
    FNode = thread.Log("Processing Messages tables (receiving from server)...");
    FRun.groupNode = FNode;
    try {
      fetchPasses();
    } catch (const std::exception& e) {
      // The messages wait for the next run; the groups after this one still run.
      thread.Log(std::string("Error receiving messages. Detail: ") + e.what() + " - (Resumed)",
                 FNode, TLogType::ltError);
    }
    thread.UpdateLogNodeStatus(FNode, "",
                               std::to_string(FReceived) + " msgs received, " +
                                   std::to_string(FMsgErrors) + " in error, 0 ignored",
                               -1);
    const TLogNode tosNode = thread.Log("Updating recipients statuses from server...");
    thread.UpdateLogNodeStatus(tosNode, "",
                               std::to_string(FUpdated) + " updated, " + std::to_string(FToErrors) +
                                   " in error, " + std::to_string(FIgnored) + " ignored",
                               -1);
  }

 private:
  /// Fetches and stores pass after pass while the head office has more; raises when a call or
  /// a pivot's write fails.
  void fetchPasses() {
    TJobThread& thread = FRun.thread;
    for (int pass = 0; pass < kMaxMessagePasses; ++pass) {
      // Each user is asked for from their own pivot: one who asked only since an earlier pass
      // still gets the messages that pass went past.
      TBOMap pivots(false, true);
      for (const auto& [type, id] : RecentMsgRequestUsers())
        pivots.AddBO(TBOPWMSGREQUEST2::getInstance(kAgentMsgRequestCashId, type, id,
                                                   anfCreateEmptyIfNotInDB, afNothing, kStoreAlias),
                     true);
      // Nobody asks any more: no call, whatever the last one answered.
      if (pivots.count() == 0) break;
      TBOMap messages(false, true), updatedTos(false, true);
      const TGetResult result =
          getMessages(&pivots, &messages, &updatedTos, kStoreAlias,
                      {FRun.who.clientId, FRun.who.branchId, FRun.who.cashId}, nullptr, &thread);
      if (messages.count() > 0)
        thread.Log("Receiving " + std::to_string(messages.count()) + " messages...", FNode);
      // A row whose content cannot be stored is logged with its key and left behind: were the
      // pivots to wait for it, nothing after it would ever come down. A conflict with another
      // writer or a lost connection ends the pass before the pivots move.
      for (std::size_t i = 0; i < messages.count(); ++i)
        storeMessage(static_cast<TBoPWMSG&>(*messages.getItem(i)));
      for (std::size_t i = 0; i < updatedTos.count(); ++i)
        storeRecipient(static_cast<TBoPWMSGTO&>(*updatedTos.getItem(i)));
      for (std::size_t i = 0; i < pivots.count(); ++i)
        movePivot(static_cast<TBOPWMSGREQUEST2&>(*pivots.getItem(i)), result.outputDT);
      if (!result.callAgain) break;
    }
  }

  /// A pivot only moves forward; a conflict with another writer is written once more.
  static void movePivot(TBOPWMSGREQUEST2& pivot, TDateTime out) {
    TBODateTimeField& at = pivot.LASTDOWNLOADDT_Field();
    if (!at.isNull() && !(at.AsDateTime() < out)) return;
    at.SetAsDateTime(out);
    pivot.WriteToDBRefreshOnOptLock();
  }

  /// The message with its recipients, links and channels in one transaction; a failure undoes
  /// the message alone, logged when its content is at fault, else raised.
  void storeMessage(TBoPWMSG& msg) {
    if (msg.PARENTMSGID_Field().AsString().empty()) msg.PARENTMSGID_Field().Clear();
    StartHotTransaction(kStoreAlias, true);
    try {
      WriteFetchedRow(msg);
      // The maps hold the message's stored rows besides what the call returned: only the rows
      // the answer brought or changed are written.
      for (TBOMap* rows :
           {msg.PWMSGTO_Map("", false, true, false), msg.PWMSGLINKS_Map("", false, true, false),
            msg.PWMSGCHANNELS_Map("", false, true, false)})
        for (std::size_t i = 0; i < rows->count(); ++i)
          if (TBusinessObject* row = rows->getItem(i); row->isNewBO() || row->isModified())
            WriteFetchedRow(*row);
      CommitHotTransaction(kStoreAlias, true);
      ++FReceived;
    } catch (const std::exception& e) {
      RollbackHotTransaction(kStoreAlias, true);
      if (IsPassingDbFailure(e)) throw;
      ++FMsgErrors;
      FRun.thread.Log(
          "Error receiving message " + msg.MSGID_Field().AsString() + ". Detail: " + e.what(),
          FNode, TLogType::ltError);
    }
  }

  /// A new status of a recipient of a message the store holds; others are not this store's, and a
  /// recipient changed here and not sent yet keeps its own (both ignored). A failure of its
  /// content is logged; a passing one is raised.
  void storeRecipient(TBoPWMSGTO& to) {
    try {
      if (TBoPWMSG::getInstance(to.MSGID_Field().AsString(), anfNilIfNotInDb, afNothing,
                                kStoreAlias) == nullptr) {
        ++FIgnored;
        return;
      }
      ++(WriteFetchedRow(to) ? FUpdated : FIgnored);
    } catch (const std::exception& e) {
      if (IsPassingDbFailure(e)) throw;
      ++FToErrors;
      FRun.thread.Log("Error updating recipient " + PKValuesCSV(to.pk()) + ". Detail: " + e.what(),
                      FNode, TLogType::ltError);
    }
  }

  TUploadRun& FRun;
  TLogNode FNode = kNoNode;
  int FReceived = 0, FMsgErrors = 0, FUpdated = 0, FToErrors = 0, FIgnored = 0;
};

}  // namespace

void RunCentralGroups(TUploadRun& run, bool interimMessages) {
  if (interimMessages) {
    RunUploadGroup(MessagesUpGroup(), run);
    TMessagesDown(run).Run();
  }
  RunUploadGroup(TimeSlotGroup(), run);
  RunUploadGroup(ScEventGroup(), run);
}

}  // namespace kestrune
