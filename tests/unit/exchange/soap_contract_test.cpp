// The contracts' descriptor tables against the field counts the contracts give.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "exchange/contract/hoapi_contract.hpp"
#include "exchange/contract/interim_contract.hpp"

namespace kestrune::soap {
namespace {

// Pairs a record's descriptor with the number of fields the contract gives it, so that one table
// can drive the count check below.
struct TCount {
  // The table stores the address of what TypeOf returns, so that descriptor has to stay alive for
  // the whole test run.
  const TType* type;
  size_t fields;
};

// Own fields (a head-office API record's inherited AuthInfo or RequestResult not counted).
const TCount kCounts[] = {
    {&TypeOf<interim::TAuthInfo>(), 4},
    {&TypeOf<interim::TRequestResult>(), 2},
    {&TypeOf<interim::TManageCashZInput>(), 10},
    {&TypeOf<interim::Tcashz>(), 18},
    {&TypeOf<interim::Tcashzdeposit>(), 13},
    {&TypeOf<interim::Tcashzdepositdetail>(), 8},
    {&TypeOf<interim::Tcashzdetail>(), 9},
    {&TypeOf<interim::Tcashzdetailhistory>(), 11},
    {&TypeOf<interim::Tcashzexchrate>(), 6},
    {&TypeOf<interim::Tpcash>(), 17},
    {&TypeOf<interim::Tcashzfloat>(), 13},
    {&TypeOf<interim::TManageOrderInput>(), 17},
    {&TypeOf<interim::Torder>(), 43},
    {&TypeOf<interim::Tgiftregister>(), 8},
    {&TypeOf<interim::Tinvoicetax>(), 7},
    {&TypeOf<interim::Torderdetail>(), 86},
    {&TypeOf<interim::Tnonlistedprod>(), 33},
    {&TypeOf<interim::Todsplitrep>(), 7},
    {&TypeOf<interim::Trepairheader>(), 46},
    {&TypeOf<interim::Trepairdetail>(), 32},
    {&TypeOf<interim::Tcaractvalue>(), 13},
    {&TypeOf<interim::Torderdetailtax>(), 7},
    {&TypeOf<interim::Tinvoice>(), 17},
    {&TypeOf<interim::Tpayment>(), 42},
    {&TypeOf<interim::Tinvdelslip>(), 49},
    {&TypeOf<interim::Textwarr>(), 34},
    {&TypeOf<interim::TManageCustomerInput>(), 9},
    {&TypeOf<interim::Tcustomer>(), 23},
    {&TypeOf<interim::Taddr>(), 18},
    {&TypeOf<interim::Tphonenumber>(), 11},
    {&TypeOf<interim::Tcustelemvalue>(), 13},
    {&TypeOf<interim::Tcustnote>(), 9},
    {&TypeOf<interim::Tcustomerpayproccard>(), 7},
    {&TypeOf<interim::TMembership>(), 6},
    {&TypeOf<interim::TManageCreditNoteInput>(), 4},
    {&TypeOf<interim::Tcreditnote>(), 9},
    {&TypeOf<interim::Tcreditnoteusage>(), 7},
    {&TypeOf<interim::TManageGiftCertInput>(), 5},
    {&TypeOf<interim::Tgiftcert>(), 11},
    {&TypeOf<interim::Tgiftcertusage>(), 9},
    {&TypeOf<interim::TManageEventCollectorInput>(), 2},
    {&TypeOf<interim::Teventcollector>(), 15},
    {&TypeOf<interim::TManageTimeCardInput>(), 5},
    {&TypeOf<interim::Templtimecard>(), 20},
    {&TypeOf<interim::Ttimecarddetail>(), 14},
    {&TypeOf<interim::Ttimecardtaskschedule>(), 10},
    {&TypeOf<interim::TManagePictureInput>(), 2},
    {&TypeOf<interim::Tpicture>(), 16},
    {&TypeOf<interim::TManageQuickJobInput>(), 4},
    {&TypeOf<interim::Tquickjob>(), 9},
    {&TypeOf<interim::Tquickjobattr>(), 7},
    {&TypeOf<interim::TManageRentalDetailInput>(), 3},
    {&TypeOf<interim::TRentalDetail>(), 19},
    {&TypeOf<interim::TManageMessageInput>(), 6},
    {&TypeOf<interim::Tmsg>(), 11},
    {&TypeOf<interim::Tmsgchannels>(), 4},
    {&TypeOf<interim::Tmsglinks>(), 7},
    {&TypeOf<interim::Tmsgto>(), 7},
    {&TypeOf<interim::TManageScTimeSlotInput>(), 3},
    {&TypeOf<interim::TScTimeSlot>(), 25},
    {&TypeOf<interim::TManageScEventInput>(), 3},
    {&TypeOf<interim::TScEvent>(), 13},
    {&TypeOf<interim::TWriteToQfCorpLogInput>(), 7},
    {&TypeOf<interim::TGetMessagesInput>(), 2},
    {&TypeOf<interim::TGetMessagesRequest>(), 3},
    {&TypeOf<interim::TGetMessagesOutput>(), 5},
    {&TypeOf<interim::TWholeMessage>(), 5},
    {&TypeOf<interim::TGetScTimeSlotsInput>(), 3},
    {&TypeOf<interim::TGetScTimeSlotsOutput>(), 4},
    {&TypeOf<interim::TGetScEventsInput>(), 3},
    {&TypeOf<interim::TGetScEventsOutput>(), 4},
    {&TypeOf<interim::TNullableInteger>(), 2},
    {&TypeOf<interim::TManageCashZOutput>(), 1},
    {&TypeOf<interim::TManageOrderOutput>(), 1},
    {&TypeOf<interim::TManageCustomerOutput>(), 1},
    {&TypeOf<interim::TManageCreditNoteOutput>(), 1},
    {&TypeOf<interim::TManageGiftCertOutput>(), 1},
    {&TypeOf<interim::TManageEventCollectorOutput>(), 1},
    {&TypeOf<interim::TManageTimeCardOutput>(), 1},
    {&TypeOf<interim::TManagePictureOutput>(), 1},
    {&TypeOf<interim::TManageQuickJobOutput>(), 1},
    {&TypeOf<interim::TManageRentalDetailOutput>(), 1},
    {&TypeOf<interim::TManageMessageOutput>(), 1},
    {&TypeOf<interim::TManageScTimeSlotOutput>(), 1},
    {&TypeOf<interim::TManageScEventOutput>(), 1},
    {&TypeOf<interim::TWriteToQfCorpLogOutput>(), 1},
    {&TypeOf<hoapi::TAuthInfo>(), 3},
    {&TypeOf<hoapi::TRequestResult>(), 2},
    {&TypeOf<hoapi::TInputRemotable>(), 1},
    {&TypeOf<hoapi::TOutputRemotable>(), 1},
    {&TypeOf<hoapi::TGetAgentRequestInput>(), 3},
    {&TypeOf<hoapi::TGetAgentRequestOutput>(), 1},
    {&TypeOf<hoapi::TAgentRequest>(), 11},
    {&TypeOf<hoapi::TPostAgentRequestStatusInput>(), 6},
    {&TypeOf<hoapi::TPostAgentRequestStatusOutput>(), 0},
    {&TypeOf<hoapi::TWriteCustRessInput>(), 1},
    {&TypeOf<hoapi::TCustRess>(), 17},
    {&TypeOf<hoapi::TCustRessStanding>(), 8},
    {&TypeOf<hoapi::TWriteCustRessOutput>(), 0},
    {&TypeOf<hoapi::TGetDeploymentBranchInformationInput>(), 5},
    {&TypeOf<hoapi::TGetDeploymentBranchInformationOutput>(), 27},
    {&TypeOf<hoapi::TSimpleCashZ>(), 3},
    {&TypeOf<hoapi::TManageRecordsInput>(), 1},
    {&TypeOf<hoapi::TRQ7745Record>(), 5},
    {&TypeOf<hoapi::TRQ7745Field>(), 8},
    {&TypeOf<hoapi::TManageRecordsOutput>(), 2},
    {&TypeOf<hoapi::TRecordRowsAffected>(), 2},
    {&TypeOf<hoapi::TQueueBinMoveInput>(), 8},
    {&TypeOf<hoapi::TQueueBinMoveOutput>(), 0},
    {&TypeOf<hoapi::TSkuSerialQty>(), 3},
    {&TypeOf<hoapi::TPRTablesUpdateInput>(), 2},
    {&TypeOf<hoapi::TPRTablesUpdateOutput>(), 2},
    {&TypeOf<hoapi::TPRTableResult>(), 4},
};

// For every row, this compares the length of the descriptor's field list with the expected count.
// It then checks that no field name appears twice within the same record. Failures print the
// record's name, and the field name for a duplicate.
TEST(Contract, EachRecordHasTheFieldCountOfItsContract) {
  for (const TCount& c : kCounts) {
    EXPECT_EQ(c.type->fields.size(), c.fields) << c.type->name;
    // A fresh set is made for each record, so the same field name in two different records is
    // allowed. insert reports false in .second when the name was already present, and that flags
    // the duplicate.
    std::set<std::string> names;
    for (const TField& f : c.type->fields)
      EXPECT_TRUE(names.insert(f.name).second) << c.type->name << "." << f.name << " twice";
  }
}

// Spot checks of descriptor data beyond the field lists: namespaces, base records and the
// descriptors of operations.
TEST(Contract, NamespacesAndBases) {
  // An interim record carries no namespace. ns is compared as a null pointer, not as text.
  EXPECT_EQ(TypeOf<interim::Tcashz>().ns, nullptr);
  // A head-office record carries a namespace URN, compared as text with STREQ.
  EXPECT_STREQ(TypeOf<hoapi::TCustRess>().ns, "urn:TessalineAPIPOSIntf");
  // The base is compared by address. The input record's base must be the very descriptor that
  // TypeOf returns for TInputRemotable, not an equal copy.
  EXPECT_EQ(TypeOf<hoapi::TQueueBinMoveInput>().base, &TypeOf<hoapi::TInputRemotable>());
  // The same rule holds for outputs, whose base is the TOutputRemotable descriptor.
  EXPECT_EQ(TypeOf<hoapi::TQueueBinMoveOutput>().base, &TypeOf<hoapi::TOutputRemotable>());
  // An operation descriptor exposes its wire name, a timeout class and the name of its parameter
  // element.
  EXPECT_STREQ(interim::kManageMsg.name, "ManageMsg");
  // A manage operation uses the Manage timeout class, while the GetScEvents operation below uses
  // Standard.
  EXPECT_EQ(interim::kManageMsg.timeouts, TCallTimeouts::Manage);
  EXPECT_EQ(interim::kGetScEvents.timeouts, TCallTimeouts::Standard);
  // parameter gives the element name used for the operation's request record, here
  // GetAgentRequestIn.
  EXPECT_STREQ(hoapi::kGetAgentRequest.parameter, "GetAgentRequestIn");
}

}  // namespace
}  // namespace kestrune::soap
