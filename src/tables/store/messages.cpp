/*
 * Implements store messages and their detail rows. A message's status is derived from its
 * recipients' STATUS codes. NewMsgTo, NewMsgLink and NewMsgChannel find or create a detail row and
 * add it to the message's map unless its key is there already. When the database lookup throws, an
 * empty row is made instead, and the same flag makes the detail map be fetched with noLoad set.
 * NewMsgTo caches the keys of "BANNER" recipients against the map's PresenceVersion, so that
 * repeated adds do not rescan the map.
 */
#include "tables/store/messages.hpp"

#include <exception>

#include "bo/bo_map.hpp"
#include "common/utils.hpp"
#include "tables/catalogue/product.hpp"
#include "tables/catalogue/sku.hpp"
#include "tables/revived_row.hpp"
#include "tables/rules_text.hpp"

namespace kestrune {

namespace {

constexpr const char* kBanner = "BANNER";
constexpr std::size_t kEntityNameLength = 150;

/// The row is neither marked "D" nor to be deleted on the next write.
bool InForce(TBusinessObject& row, TBOStringField& opType) {
  return opType.AsString() != "D" && !row.DeleteOnNextWriteToDb();
}

/// The row of that key through the repository, read from the database when missing there; when
/// the database cannot be used, an empty row made without reading, and `fellBack` set.
template <typename TLookup>
auto LookupOrMakeEmpty(TLookup&& lookup, bool& fellBack) {
  try {
    // Any std::exception from the database lookup switches to making an empty row.
    return lookup(anfCreateEmptyIfNotInDB);
  } catch (const std::exception&) {
    fellBack = true;
    // This second call has no handler, so an exception here reaches the caller.
    return lookup(anfCreateEmpty);
  }
}

/// Adds the row to a detail map unless a row of its key is there.
void AddIfAbsent(TBOMap& map, TBusinessObject* row) {
  // When the key is present, the row already in the map stays and the passed pointer is not added.
  if (map.indexOf(row->BOKey()) < 0) map.AddBO(row, true);
}

}  // namespace

// ---- TBoPWMSG -------------------------------------------------------------------------------

TMsgStatus TBoPWMSG::getStatus() {
  // A deleted message is msDeleted whatever its recipients say.
  if (DELETED_Field().AsString() == "Y") return msDeleted;
  TBOMap* recipients = PWMSGTO_Map();
  if (recipients->count() == 0) return msDraft;
  TMsgStatus result = msDraft;
  bool someoneRead = false;
  bool someoneDidNotRead = false;
  for (std::size_t i = 0; i < recipients->count(); ++i) {
    auto* recipient = static_cast<TBoPWMSGTO*>(recipients->getItem(i));
    const int status = recipient->STATUS_Field().AsInteger();
    // A recipient with status -1 affects no result.
    if (status == kMsgToNotEffective) continue;
    if (status == kMsgToReadyToSend) result = msReadyToSend;
    // The last ReadyToSend or Sent recipient in map order decides. Example: [Sent, ReadyToSend]
    // gives msReadyToSend.
    if (status == kMsgToSent) result = msSent;
    if (status == kMsgToRead || status == kMsgToArchived) someoneRead = true;
    if (status == kMsgToAdded || status == kMsgToReadyToSend || status == kMsgToSent) {
      someoneDidNotRead = true;
    }
  }
  // Reading outranks sending. One Read and one Sent give msPartiallyRead, Read and Archived alone
  // give msFullyRead, and all recipients at -1 give msDraft.
  if (someoneRead) return someoneDidNotRead ? msPartiallyRead : msFullyRead;
  return result;
}

TBoPWMSGTO* TBoPWMSG::NewMsgTo(const std::string& vuserType, const std::string& vuserid) {
  // noLoad turns true on fallback, so the map fetch below avoids the database too.
  bool noLoad = false;
  TBoPWMSGTO* recipient = LookupOrMakeEmpty(
      [&](TActionIfNotFound action) {
        return TBoPWMSGTO::getInstance(vuserType, vuserid, MSGID_Field().AsString(), action,
                                       afNothing, BOAlias());
      },
      noLoad);
  // The status is reset to 0 even for a recipient that already existed.
  recipient->STATUS_Field().SetAsInteger(kMsgToAdded);
  TBOMap* recipients = PWMSGTO_Map("", false, noLoad, false);
  // The "BANNER" recipients are gathered again only when the map changed otherwise; each is
  // taken out of force once, not once for every later recipient.
  if (recipients->PresenceVersion() != FBannersVersion) {
    FBannersInForce.clear();
    for (std::size_t i = 0; i < recipients->count(); ++i) {
      TBusinessObject* other = recipients->getItem(i);
      if (static_cast<TBoPWMSGTO*>(other)->VUSERTYPE_Field().AsString() == kBanner)
        FBannersInForce.insert(other->BOKey());
    }
  }
  if (recipient->VUSERTYPE_Field().AsString() == kBanner) {
    // A new banner joins the set, so a later non-banner recipient disables it as well.
    FBannersInForce.insert(recipient->BOKey());
  } else {
    for (const std::string& key : FBannersInForce) {
      const int at = recipients->indexOf(key);
      if (at >= 0)
        static_cast<TBoPWMSGTO*>(recipients->getItem(static_cast<std::size_t>(at)))
            ->STATUS_Field()
            .SetAsInteger(kMsgToNotEffective);
    }
    // Banners already disabled need no revisit until the map changes another way.
    FBannersInForce.clear();
  }
  AddIfAbsent(*recipients, recipient);
  // The version is recorded after this add, so the add itself does not force a rescan next time.
  FBannersVersion = recipients->PresenceVersion();
  return recipient;
}

TBoPWMSGLINKS* TBoPWMSG::NewMsgLink(const std::string& entityType, const std::string& entityKeyName,
                                    const std::string& entityKeyValue,
                                    const std::string& entityName) {
  bool noLoad = false;
  TBoPWMSGLINKS* link = LookupOrMakeEmpty(
      [&](TActionIfNotFound action) {
        return TBoPWMSGLINKS::getInstance(MSGID_Field().AsString(), entityType, entityKeyName,
                                          entityKeyValue, action, afNothing, BOAlias());
      },
      noLoad);
  link->ENTITYNAME_Field().SetAsString(FirstChars(entityName, kEntityNameLength));
  // Marking "U" restores a link whose stored row was marked deleted.
  ReviveRow(*link, link->OPTYPE_Field(), "U");
  AddIfAbsent(*PWMSGLINKS_Map("", false, noLoad, false), link);
  return link;
}

TBoPWMSGCHANNELS* TBoPWMSG::NewMsgChannel(const std::string& channelId, bool noLoad) {
  const auto lookup = [&](TActionIfNotFound action) {
    return TBoPWMSGCHANNELS::getInstance(channelId, MSGID_Field().AsString(), action, afNothing,
                                         BOAlias());
  };
  // With noLoad the database is never read; otherwise a failed read falls back to an empty row.
  TBoPWMSGCHANNELS* channel = noLoad ? lookup(anfCreateEmpty) : LookupOrMakeEmpty(lookup, noLoad);
  AddIfAbsent(*PWMSGCHANNELS_Map("", false, noLoad, false), channel);
  return channel;
}

TMsgPriority TBoPWMSG::priority() {
  const std::string level = PRIORITYLEVEL_Field().AsString();
  if (level == "H") return mpHigh;
  if (level == "L") return mpLow;
  return mpNormal;
}

void TBoPWMSG::setPriority(TMsgPriority value) {
  // Any value other than high or low stores "N".
  PRIORITYLEVEL_Field().SetAsString(value == mpHigh ? "H" : value == mpLow ? "L" : "N");
}

std::string TBoPWMSG::getSingleLinkKeyValue(const std::string& entityType) {
  TBOMap* links = PWMSGLINKS_Map();
  std::string found;
  int matches = 0;
  for (std::size_t i = 0; i < links->count(); ++i) {
    auto* link = static_cast<TBoPWMSGLINKS*>(links->getItem(i));
    // Only the stored type is upper-cased, so the argument must be upper case to match.
    if (UpperCase(link->ENTITYTYPE_Field().AsString()) == entityType) {
      found = link->ENTITYKEYVALUE_Field().AsString();
      ++matches;
    }
  }
  // Example: two "CUSTOMER" links give "", and one gives its key value.
  return matches == 1 ? found : "";
}

bool TBoPWMSG::isArchivedAtLeastOnce() {
  TBOMap* recipients = PWMSGTO_Map();
  for (std::size_t i = 0; i < recipients->count(); ++i) {
    auto* recipient = static_cast<TBoPWMSGTO*>(recipients->getItem(i));
    if (recipient->STATUS_Field().AsInteger() == kMsgToArchived) return true;
  }
  return false;
}

bool TBoPWMSG::isAvailabilityDeclaration() {
  return UpperCase(MSGBODY_Field().AsString()).find("ACTIONTYPE=AVAILABILITY_DECLARATION") !=
         std::string::npos;
}

// ---- Recipients, channels, links -------------------------------------------------------------

bool TBoPWMSGTO::isEffective() { return STATUS_Field().AsInteger() != kMsgToNotEffective; }

bool TBoPWMSGTO::isRead() {
  // The threshold 5 and the RECEIVEDDATE are both required.
  return STATUS_Field().AsInteger() >= 5 && !RECEIVEDDATE_Field().isNull();
}

bool TBoPWMSGCHANNELS::isEffective() { return InForce(*this, OPTYPE_Field()); }

bool TBoPWMSGLINKS::isEffective() { return InForce(*this, OPTYPE_Field()); }

std::string TBoPWMSGLINKS::getOpTypeWhereCondition() {
  std::string condition = RevivedOpTypeWhereCondition(OPTYPE_Field());
  // An empty revived condition falls back to the base condition.
  return condition.empty() ? TBasePWMSGLINKS::getOpTypeWhereCondition() : condition;
}

bool TBoPWMSGLINKS::isShownOnPrint() { return ENTITYTYPE_Field().AsString() != "AUTOREPLY"; }

std::string TBoPWMSGLINKS::getStrValue(const std::string& fieldOrValueName) {
  if (fieldOrValueName != "VAL_MSGLINK_AUTO_DESC_LINE1") {
    return TBasePWMSGLINKS::getStrValue(fieldOrValueName);
  }
  std::string text = ENTITYNAME_Field().AsString();
  const std::string keyValue = ENTITYKEYVALUE_Field().AsString();
  const std::string entityType = ENTITYTYPE_Field().AsString();
  // The product code goes in front unless the text already shows it.
  const auto withCode = [](const std::string& productId, const std::string& desc) {
    // Example: product "P12" and description "Lamp" give "P12 - Lamp", while "P12 Lamp" stays as
    // it is.
    return desc.find(productId) != std::string::npos ? desc : productId + " - " + desc;
  };
  if (!keyValue.empty() && entityType == "INVBOSKUSUMM") {
    if (TBoPRSKU* sku = TBoPRSKU::getInstance(keyValue, anfNilIfNotInDb, afNothing)) {
      text = withCode(sku->PRODUCTID_Field().AsString(),
                      sku->SKUID_Field().AsString() + " - " + sku->prodAndSkuDescSimple());
    }
  } else if (!keyValue.empty() && entityType == "INVENTORYMASTER") {
    if (TBoPRPRODUCT* product = TBoPRPRODUCT::getInstance(keyValue, anfNilIfNotInDb, afNothing)) {
      text = withCode(product->PRODUCTID_Field().AsString(), product->getDesc(true, lUnknown));
    }
  }
  // When no entity row or name gave text, the entity type passed through CapitalizeFirst is joined
  // by a blank to the key value.
  if (text.empty()) text = CapitalizeFirst(entityType) + " " + keyValue;
  return text;
}

}  // namespace kestrune
