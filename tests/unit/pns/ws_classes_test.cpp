/*
 * Tests the WebSocket data classes: how messages, client info and data-event subscriptions copy
 * with Assign, build keys and round-trip through JSON. The tests also cover the text and numeric
 * date forms that JsonToDateTime accepts and DateTimeToJsonText writes. SampleMessage builds one
 * message with a channel, a link and a recipient, and several tests serialize it and compare the
 * result.
 */
#include "pns/ws_classes.hpp"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

TWebSocketMSG SampleMessage() {
  TWebSocketMSG m;
  m.MsgId = "M1";
  m.Subject = "Stock";
  m.SenderName = "HO";
  m.CDS_ = EncodeDateTime(2026, 12, 13, 10, 30, 0, 0);
  TWebSocketMSGCHANNELS c;
  c.ChannelId = "C1";
  m.MsgChannels.push_back(c);
  TWebSocketMSGLINKS l;
  l.EntityType = "ORDER";
  l.EntityKeyValue = "7";
  m.MsgLinks.push_back(l);
  TWebSocketMSGTO to;
  to.VUserType = "STORE";
  to.VUserId = "0101";
  to.Status = 2;
  m.MsgTo.push_back(to);
  m.OpType = "I";
  return m;
}

TEST(WsClassesTest, ContextEntryKeyAndFilterDate) {
  TWSContextEntry e;
  // AsKey needs both EntityType and EntityId. With either empty it throws std::logic_error, and
  // with both set it joins them as "STORE=0101".
  EXPECT_THROW(e.AsKey(), std::logic_error);
  e.EntityType = "STORE";
  try {
    e.AsKey();
    FAIL();
  } catch (const std::logic_error& ex) {
    EXPECT_STREQ(ex.what(), "Both a Context and ContextID are required.");
  }
  e.EntityId = "0101";
  EXPECT_EQ(e.AsKey(), "STORE=0101");

  // SetClock fixes the current time. With no LastGmtDate the filter text uses the clock moved back
  // a month, so December 13 becomes "11/13/2026 08:05:09". Once LastGmtDate is set, that date
  // itself is written.
  SetClock([] { return ToTimePointUTC(EncodeDateTime(2026, 12, 13, 8, 5, 9, 0)); });
  EXPECT_EQ(e.LastGMTDateForFilterStr(), "11/13/2026 08:05:09");
  SetClock({});
  e.LastGmtDate = EncodeDateTime(2026, 1, 2, 3, 4, 5, 0);
  EXPECT_EQ(e.LastGMTDateForFilterStr(), "01/02/2026 03:04:05");
}

TEST(WsClassesTest, ClientInfoContexts) {
  TWebSocketClientInfo ci;
  ci.AddContextEntry("STORE", "0101", TDateTime());
  ci.AddContextEntry("USER", "7", TDateTime(46000));
  // Removing a key that is not present changes nothing, so both entries remain.
  ci.RemoveContextByKey("USER=8");
  EXPECT_EQ(ci.ContextEntries.size(), 2u);
  TWSContextEntry* found;
  // HasContextKey hands back a pointer to the stored entry, here the one added with day 46000.
  ASSERT_TRUE(ci.HasContextKey("USER=7", found));
  EXPECT_EQ(found->LastGmtDate.Value, 46000);
  ci.RemoveContextByKey("STORE=0101");
  EXPECT_FALSE(ci.HasContextKey("STORE=0101"));
  ci.ClientId = "id";
  ci.ClientName = "Agent";
  ci.MailingAllowDrafts = true;
  TWebSocketClientInfo copy;
  copy.AddContextEntry("X", "Y", TDateTime());
  // Assign replaces copy's own "X=Y" entry with ci's list. The expected JSON shows
  // MailingAllowDrafts left false and day 46000 written as the date-only "2025-12-09".
  copy.Assign(ci);
  EXPECT_EQ(DumpJson(copy.ToJson()),
            "{\"ContextEntries\":[{\"EntityType\":\"USER\",\"EntityId\":\"7\",\"LastGmtDate\":"
            "\"2025-12-09\"}],\"ClientId\":\"id\",\"ClientName\":\"Agent\",\"MailingAllowDrafts\":"
            "false}");
}

TEST(WsClassesTest, MessageCopyAndHeader) {
  auto* source = new TWebSocketMSG(SampleMessage());
  TAgentWebSocketMsg queued;
  queued.requestid = "R9";
  // Assign from a plain TWebSocketMSG leaves queued's own requestid.
  queued.Assign(*source);
  EXPECT_EQ(queued.requestid, "R9") << "a plain message carries no request id";
  // source is deleted before queued is read, so Assign must have copied the recipient list.
  delete source;
  EXPECT_EQ(queued.MsgTo[0].VUserId, "0101");
  TAgentWebSocketMsg other;
  other.Assign(queued);
  EXPECT_EQ(other.requestid, "R9");
  // Assign between two agent messages carries requestid, yet the JSON matches the plain sample's,
  // so the JSON text omits requestid.
  EXPECT_EQ(DumpJson(other.ToJson()), DumpJson(SampleMessage().ToJson()));
  EXPECT_TRUE(other.HasHeader());
  other.SenderName.clear();
  // Clearing SenderName alone is enough to make HasHeader false.
  EXPECT_FALSE(other.HasHeader());
}

TEST(WsClassesTest, MessageJsonRoundTrip) {
  std::string text = DumpJson(SampleMessage().ToJson());
  // The first 78 characters fix the field order MsgId, ParentMsgId, Subject, CDS_. An empty
  // ParentMsgId is still written, and the date carries no zone.
  EXPECT_EQ(text.substr(0, 78),
            "{\"MsgId\":\"M1\",\"ParentMsgId\":\"\",\"Subject\":\"Stock\",\"CDS_\":\"2026-12-13T10:"
            "30:00\",");
  TWebSocketMSG back;
  std::string error;
  ASSERT_TRUE(back.FromJson(nlohmann::json::parse(text), error)) << error;
  EXPECT_EQ(DumpJson(back.ToJson()), text);
  // Status must be a number, and the error names the path from the message through the list index
  // to the field.
  EXPECT_FALSE(back.FromJson(nlohmann::json::parse("{\"MsgTo\":[{\"Status\":\"x\"}]}"), error));
  EXPECT_EQ(error, "TWebSocketMSG.MsgTo[0]: TWebSocketMSGTO.Status: invalid value");
}

TEST(WsClassesTest, DateTimeText) {
  struct Case {
    TDateTime value;
    const char* text;
  };
  // An empty TDateTime gives "", a date alone has no time part, and a time alone starts at "T".
  // Milliseconds are dropped, not rounded, so 23:59:59.999 stays in its second.
  const Case cases[] = {
      {TDateTime(), ""},
      {EncodeDate(2026, 12, 13), "2026-12-13"},
      {EncodeTime(10, 30, 5, 0), "T10:30:05"},
      {EncodeDateTime(2026, 12, 13, 23, 59, 59, 999), "2026-12-13T23:59:59"},
      {EncodeDateTime(1899, 12, 29, 6, 0, 0, 0), "1899-12-29T06:00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DateTimeToJsonText(c.value), c.text);
    // back starts at -1 so a parse that wrote nothing would be caught.
    TDateTime back(-1);
    ASSERT_TRUE(JsonToDateTime(c.text, back)) << c.text;
    EXPECT_EQ(DateTimeToJsonText(back), c.text);
  }
  // Every whole second of a day keeps its second.
  TDateTime day = EncodeDate(2026, 12, 13);
  for (int s = 0; s < 86400; ++s) {
    std::string text = DateTimeToJsonText(day + s / 86400.0);
    // For s = 3725 this gives h = 1, n = 2, sec = 5, so the text ends "T01:02:05". At s = 0 the
    // time is zero and only the date is written.
    int h = s / 3600, n = s / 60 % 60, sec = s % 60;
    char expected[32];
    snprintf(expected, sizeof expected, "2026-12-13T%02d:%02d:%02d", h, n, sec);
    if (s == 0) snprintf(expected, sizeof expected, "2026-12-13");
    ASSERT_EQ(text, expected);
  }
  TDateTime v;
  // A JSON number is taken as the day value as it is.
  EXPECT_TRUE(JsonToDateTime(46000.25, v));
  EXPECT_EQ(v.Value, 46000.25);
  // Each is refused: month 13, hour 25, a space instead of "T", a trailing "Z", and "T" with
  // nothing after it.
  for (const char* bad : {"2026-13-01", "x", "2026-12-13T25:00:00", "2026-12-13 10:00:00",
                          "2026-12-13T10:00:00Z", "T"})
    EXPECT_FALSE(JsonToDateTime(bad, v)) << bad;
  EXPECT_FALSE(JsonToDateTime(true, v));
}

// A date sent as a number of days is read only within the years the text form names (1 to
// 9999); beyond, it is refused whole, never decoded into another date.
TEST(WsClassesTest, NumericDatesWithinTheTextsYears) {
  struct Case {
    double days;
    const char* text;  // null: refused
  };
  const Case cases[] = {
      {1e300, nullptr},
      {-1e300, nullptr},
      {3e6, nullptr},  // year 10113
      {2958466.0, nullptr},
      {2958465.9999999999, nullptr},  // rounds into year 10000
      {2958465.5, "9999-12-31T12:00:00"},
      {-693593.5, "0001-01-01T12:00:00"},
      {-693594.0, nullptr},
      {46000.25, "2025-12-09T06:00:00"},
  };
  for (const auto& c : cases) {
    // v starts at -7, and a refused number must leave it there, so its text is compared with that
    // of TDateTime(-7).
    TDateTime v(-7);
    EXPECT_EQ(JsonToDateTime(c.days, v), c.text != nullptr) << c.days;
    EXPECT_EQ(DateTimeToJsonText(v), c.text ? c.text : DateTimeToJsonText(TDateTime(-7))) << c.days;
  }
  TWebSocketMSG msg;
  std::string error;
  // EDS_ goes through the same range check, and the error names the class and the field.
  EXPECT_FALSE(msg.FromJson(nlohmann::json::parse(R"({"MsgId":"M1","EDS_":1e300})"), error));
  EXPECT_EQ(error, "TWebSocketMSG.EDS_: invalid value");
}

TEST(WsClassesTest, DataEventClasses) {
  struct Case {
    TWSDataEventTypeSubscription sub;
    int lastId;
    double lastCds;
    bool previous;
  };
  const TDateTime cds = EncodeDateTime(2026, 12, 13, 9, 0, 0, 0);
  // A type alone sends no previous data. A last event id or a last CDS turns TransmitPreviousData
  // on, and an empty FilterExpression gives the key suffix "*".
  const Case cases[] = {{TWSDataEventTypeSubscription("STOCK"), 0, 0, false},
                        {TWSDataEventTypeSubscription("STOCK", 42), 42, 0, true},
                        {TWSDataEventTypeSubscription("STOCK", cds), 0, cds.Value, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.sub.DataEventTypeId, "STOCK");
    EXPECT_EQ(c.sub.LastTransmittedDataEventId, c.lastId);
    EXPECT_EQ(c.sub.LastTransmittedDataEventCDS.Value, c.lastCds);
    EXPECT_EQ(c.sub.TransmitPreviousData, c.previous);
    EXPECT_EQ(c.sub.AsKey(), "STOCK_*");
  }
  TWSDataEventTypeSubscription filtered("PRICE");
  filtered.FilterExpression = "BR=01";
  EXPECT_EQ(filtered.AsKey(), "PRICE_BR=01");

  // borrowed owns nothing, yet Assign makes copy owning, and copy's two entries survive when
  // borrowed is cleared.
  TWSDataEventTypeSubscriptionsObj borrowed(false);
  EXPECT_FALSE(borrowed.OwnsObjects());
  borrowed.AddDETSubscription(cases[1].sub);
  borrowed.AddDETSubscription(filtered);
  TWSDataEventTypeSubscriptionsObj copy(false);
  copy.Assign(borrowed);
  EXPECT_TRUE(copy.OwnsObjects());
  borrowed.ClearDETSubscriptions();
  EXPECT_TRUE(borrowed.DETSubArray().empty());
  ASSERT_EQ(copy.DETSubArray().size(), 2u);
  EXPECT_EQ(copy.DETSubArray()[1].AsKey(), "PRICE_BR=01");
  EXPECT_TRUE(TWSDataEventTypeSubscriptionsObj().OwnsObjects());
  // A zero LastTransmittedDataEventCDS is written as "".
  EXPECT_EQ(
      copy.ToJson().dump(),
      R"({"DETSubArray":[{"DataEventTypeId":"STOCK","LastTransmittedDataEventId":42,)"
      R"("LastTransmittedDataEventCDS":"","TransmitPreviousData":true,"FilterExpression":""},)"
      R"({"DataEventTypeId":"PRICE","LastTransmittedDataEventId":0,)"
      R"("LastTransmittedDataEventCDS":"","TransmitPreviousData":false,)"
      R"("FilterExpression":"BR=01"}]})");

  TWebSocketDataEvent event;
  event.DataEventId = 5;
  event.DataEventTypeId = "STOCK";
  event.EntityKey = "SKU1";
  event.AdditionalData = "+3";
  event.CDS_ = cds;
  event.FilterData = "BR=01";
  TWebSocketDataEvent copied;
  copied.Assign(event);
  EXPECT_EQ(copied.FilterData, "BR=01");
  // FilterData is not published.
  EXPECT_EQ(copied.ToJson().dump(),
            R"({"DataEventId":5,"DataEventTypeId":"STOCK","EntityKey":"SKU1",)"
            R"("AdditionalData":"+3","CDS_":"2026-12-13T09:00:00"})");
  TSendDataEventResult result;
  // A fresh TSendDataEventResult reports code 201.
  EXPECT_EQ(result.ResultCode, 201);
  EXPECT_EQ(TDataEventSubscribeResult().ClassName(), "TDataEventSubscribeResult");
}

}  // namespace
}  // namespace kestrune
