// Store messages: a message with its recipients, distribution channels and links to business
// entities. The upload job and the push link send the messages written at the store; the
// messages job stores those received with NewMsgTo, NewMsgLink and NewMsgChannel.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "bo/bo_list.hpp"
#include "tables/generated/store_tables.hpp"
#include "tables/owned_slot.hpp"

namespace kestrune {

/// The state of a message, derived from its recipients.
enum TMsgStatus {
  msUnknown,
  msDraft,
  msReadyToSend,
  msSent,
  msPartiallyRead,
  msFullyRead,
  msDeleted
};
/// PRIORITYLEVEL "N", "H", "L".
enum TMsgPriority { mpNormal, mpHigh, mpLow };

/// Recipient STATUS codes.
inline constexpr int kMsgToAdded = 0;
inline constexpr int kMsgToReadyToSend = 2;
inline constexpr int kMsgToSent = 4;
inline constexpr int kMsgToRead = 6;
inline constexpr int kMsgToArchived = 8;
/// A "BANNER" recipient once the message has a recipient of another user type.
inline constexpr int kMsgToNotEffective = -1;

class TBoPWMSGTO;
class TBoPWMSGLINKS;
class TBoPWMSGCHANNELS;

class TBoPWMSG final : public TBasePWMSG {
 public:
  TBoPWMSG(const TPrimaryKey& aPK, const std::string& aBOAlias) : TBasePWMSG(aPK, aBOAlias) {}

  /// The message and its changed rows that the upload job sends; not owned.
  TBOList& BoWithOpTypeToSendList() { return FBoWithOpTypeToSendList; }
  /// The interim service's request for this message (a TManageMessageInput), made on first use.
  template <typename TManageMessageInput>
  TManageMessageInput* getManageMessageInput() {
    return FManageMessageInput.get<TManageMessageInput>();
  }
  /// An object the message owns once set: the push link's record built for it.
  TOwnedSlot& aggObjectToReleaseAtFreeIfSet() { return FAggObjectToReleaseAtFreeIfSet; }

  /// msDeleted, msDraft without recipients, else what the recipients' statuses say.
  TMsgStatus getStatus();
  /// The recipient row of that user, status 0, in the recipient map; a non-"BANNER" recipient
  /// takes the "BANNER" ones out of force. A database that cannot be read gives an empty row.
  /// Costs its own row, not the map's: the map is walked again only when it changed otherwise.
  TBoPWMSGTO* NewMsgTo(const std::string& vuserType, const std::string& vuserid);
  /// The link row of that entity, named by the first 150 characters of entityName and in force
  /// again, in the link map.
  TBoPWMSGLINKS* NewMsgLink(const std::string& entityType, const std::string& entityKeyName,
                            const std::string& entityKeyValue, const std::string& entityName);
  /// The channel row, in the channel map; noLoad makes it without reading the database.
  TBoPWMSGCHANNELS* NewMsgChannel(const std::string& channelId, bool noLoad);

  /// PRIORITYLEVEL as a priority ("H" high, "L" low, anything else normal).
  TMsgPriority priority();
  void setPriority(TMsgPriority value);
  /// ENTITYKEYVALUE of the one link of that entity type (any case); empty for none or several.
  std::string getSingleLinkKeyValue(const std::string& entityType);
  /// A recipient has archived the message.
  bool isArchivedAtLeastOnce();
  /// The body declares an availability ("ACTIONTYPE=AVAILABILITY_DECLARATION", any case).
  bool isAvailabilityDeclaration();
  /// A message may always have answers.
  bool hasChildren() const { return true; }

 private:
  // Members go in reverse: the request, the attached object, then the send list.
  TBOList FBoWithOpTypeToSendList;
  TOwnedSlot FAggObjectToReleaseAtFreeIfSet;
  TOwnedSlot FManageMessageInput;
  /// The keys of the "BANNER" recipients NewMsgTo may still have to take out of force, and the
  /// version of the recipient map they were gathered from (no two maps share one).
  std::unordered_set<std::string> FBannersInForce;
  std::uint64_t FBannersVersion = 0;
};

class TBoPWMSGTO final : public TBasePWMSGTO {
 public:
  TBoPWMSGTO(const TPrimaryKey& aPK, const std::string& aBOAlias) : TBasePWMSGTO(aPK, aBOAlias) {}
  /// STATUS is not -1.
  bool isEffective();
  /// STATUS 5 or more with a RECEIVEDDATE.
  bool isRead();
};

class TBoPWMSGCHANNELS final : public TBasePWMSGCHANNELS {
 public:
  TBoPWMSGCHANNELS(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWMSGCHANNELS(aPK, aBOAlias) {}
  /// Neither marked "D" nor to be deleted on the next write.
  bool isEffective();
};

class TBoPWMSGLINKS final : public TBasePWMSGLINKS {
 public:
  TBoPWMSGLINKS(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWMSGLINKS(aPK, aBOAlias) {}
  /// Neither marked "D" nor to be deleted on the next write.
  bool isEffective();
  /// Every link but an "AUTOREPLY" one is printed.
  bool isShownOnPrint();
  /// "VAL_MSGLINK_AUTO_DESC_LINE1": the linked SKU's or product's description with its product
  /// code, else ENTITYNAME, else "Entitytype KEYVALUE"; other names as the base.
  std::string getStrValue(const std::string& fieldOrValueName) override;

 protected:
  /// A link that comes back may overwrite its stored "D".
  std::string getOpTypeWhereCondition() override;
};

}  // namespace kestrune
