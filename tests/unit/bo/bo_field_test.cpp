/*
 * Tests business-object fields against a fake owner. Each test works on the fixture's fields (Id,
 * Code, Amount, When, Data) and checks a field's value, null and initialized flags and old value.
 * It also checks what the owner recorded: change count, write checks, read notifications and sync
 * lock depth. Refusals are compared by exact message through MessageOf. Cases inside one test
 * share the fixture, so each case starts from what the previous case left unless it resets the
 * state first. A two-column-key business object checks how a refusal names its row.
 */
#include "bo/bo_field.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "bo/bo_exceptions.hpp"
#include "bo/business_object.hpp"
#include "common/format_settings.hpp"
#include "fake_owner.hpp"
#include "support/bo_test_class.hpp"

namespace kestrune::test {
namespace {

// The message of the exception of type E that the call raises; fails the test when none.
template <typename E>
std::string MessageOf(const std::function<void()>& call) {
  // Only E is caught here. An exception of any other type leaves this function, and gtest reports
  // it as an error of the test.
  try {
    call();
  } catch (const E& e) {
    return e.what();
  }
  // Reached only when the call returned normally. The empty string returned then also fails any
  // comparison against an expected message.
  ADD_FAILURE() << "nothing raised";
  return {};
}

using BOFieldTest = TFakeRowTest;

// A fresh fixture field reads null for both current and old value, is not modified, and has
// reported no change to its owner.
TEST_F(BOFieldTest, NewFieldIsNullUninitializedAndUnlocked) {
  EXPECT_TRUE(Id.isNull());
  EXPECT_TRUE(Id.isOldNull());
  EXPECT_FALSE(Id.isInitialized());
  EXPECT_FALSE(Id.isReadOnly());
  EXPECT_FALSE(Id.UseBofSync());
  EXPECT_FALSE(Id.isModified());
  EXPECT_EQ(Id.FieldName(), "ID");
  EXPECT_EQ(Id.DataType(), bftInteger);
  EXPECT_EQ(Data.DataType(), bftBlob);
  EXPECT_EQ(Owner.ChangedCount, 0);
}

// Whether a set acts: uninitialized, null or really different.
TEST_F(BOFieldTest, IntegerSetActsOnlyWhenUninitializedNullOrDifferent) {
  struct Case {
    const char* name;
    std::function<void(TBOIntegerField&)> prepare;
    int wanted;
    bool acts;
  };
  // The first case shows that an uninitialized field acts even when the wanted number equals the
  // default 0. The last case shows that a cleared field acts even though its stored number is
  // still 0.
  const Case cases[] = {
      {"uninitialized, same stored number", [](TBOIntegerField&) {}, 0, true},
      {"initialized, same value", [](TBOIntegerField& f) { f.SetAsInteger(5); }, 5, false},
      {"initialized, other value", [](TBOIntegerField& f) { f.SetAsInteger(5); }, 7, true},
      {"initialized null, same stored number",
       [](TBOIntegerField& f) {
         f.SetAsInteger(0);
         f.Clear();
       },
       0, true},
  };
  for (const Case& c : cases) {
    TFakeOwner owner;
    TBOIntegerField field(kId, &owner);
    c.prepare(field);
    // The counts are taken after prepare, so only the set under test is measured. An acting set
    // raises both the owner's write checks and its change count by exactly one.
    int changed = owner.ChangedCount, checks = owner.WriteAttempts;
    field.SetAsInteger(c.wanted);
    EXPECT_EQ(owner.ChangedCount - changed, c.acts ? 1 : 0) << c.name;
    EXPECT_EQ(owner.WriteAttempts - checks, c.acts ? 1 : 0) << c.name;
    // Whether the set acted or not, the field ends holding the wanted value, non-null and
    // initialized.
    EXPECT_EQ(field.AsInteger(), c.wanted) << c.name;
    EXPECT_FALSE(field.isNull()) << c.name;
    EXPECT_TRUE(field.isInitialized()) << c.name;
  }
}

TEST_F(BOFieldTest, StringSetIsCaseSensitiveAndDropsNulCharacters) {
  Code.SetAsString("ABC");
  int changed = Owner.ChangedCount;
  // Differs from "ABC" only in case, yet the owner counts it as a change.
  Code.SetAsString("abc");
  EXPECT_EQ(Owner.ChangedCount, changed + 1);
  // The three-character input with an embedded NUL is stored as the two characters "ab".
  Code.SetAsString(std::string("a\0b", 3));
  EXPECT_EQ(Code.AsString(), "ab");
  // For a string field, empty text is a non-null value, unlike the other kinds in the next test.
  Code.SetAsString("");
  EXPECT_EQ(Code.AsString(), "");
  EXPECT_FALSE(Code.isNull());
}

TEST_F(BOFieldTest, EmptyTextClearsEveryKindButString) {
  Id.SetAsInteger(4);
  Amount.SetAsFloat(2.5);
  When.SetAsDateTime(EncodeDate(2024, 3, 5));
  Data.SetAsText("x");
  for (TBOField* f : std::initializer_list<TBOField*>{&Id, &Amount, &When, &Data}) {
    // For integer, float, date-time and blob fields, empty text means null, and reading the text
    // back gives empty.
    f->SetAsString("");
    EXPECT_TRUE(f->isNull()) << f->FieldName();
    EXPECT_EQ(f->AsString(), "") << f->FieldName();
  }
  // A null number still reads as 0 through its typed accessor.
  EXPECT_EQ(Id.AsInteger(), 0);
  EXPECT_EQ(Amount.AsFloat(), 0.0);
}

TEST_F(BOFieldTest, TextFormsReadAndWriteWithTheFixedSettings) {
  struct Case {
    TBOField* field;
    const char* in;
    const char* out;
  };
  // The "1,5" case shows that a comma is accepted as the decimal separator while output uses a
  // point. Dates round-trip in the same form with or without a time part.
  const Case cases[] = {
      {&Id, "-42", "-42"},
      {&Amount, "12.5", "12.5"},
      {&Amount, "1,5", "1.5"},
      {&When, "03/05/2024", "03/05/2024"},
      {&When, "03/05/2024 14:07:09", "03/05/2024 14:07:09"},
      {&Code, "O'Neil", "O'Neil"},
  };
  for (const Case& c : cases) {
    c.field->SetAsString(c.in);
    EXPECT_EQ(c.field->AsString(), c.out) << c.in;
  }
  // Trailing letters make the integer parse fail with EConvertError, and unparseable date text
  // does the same.
  EXPECT_THROW(Id.SetAsString("12a"), EConvertError);
  EXPECT_THROW(When.SetAsString("not a date"), EConvertError);
}

TEST_F(BOFieldTest, ReadOnlyRefusalShowsExistingAndWantedValues) {
  // The prefix names the owner's row. As the two-key test also shows, it joins the key values,
  // class name and alias with underscores.
  const std::string prefix = "5_PWTEST_BO_PW - Field: ";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::function<void()> change;
    std::string message;
  };
  // Integers and floats show existing and wanted values bare, strings and blobs show them in
  // double quotes, and null appears as the word null. Clearing an integer shows its existing value
  // quoted. A blob shows its text or its hex, depending on how it was set.
  const Case cases[] = {
      {"integer", [&] { Id.SetAsInteger(5); }, [&] { Id.SetAsInteger(7); },
       prefix + "ID is read-only. (existing: 5 -> wanted: 7)"},
      {"integer null", [&] { Id.Clear(); }, [&] { Id.SetAsInteger(7); },
       prefix + "ID is read-only. (existing: null -> wanted: 7)"},
      {"string", [&] { Code.SetAsString("x"); }, [&] { Code.SetAsString("y"); },
       prefix + "CODE is read-only. (existing: \"x\" -> wanted: \"y\")"},
      {"string null", [&] { Code.Clear(); }, [&] { Code.SetAsString("y"); },
       prefix + "CODE is read-only. (existing: null -> wanted: \"y\")"},
      {"float", [&] { Amount.SetAsFloat(1.5); }, [&] { Amount.SetAsFloat(2); },
       prefix + "AMOUNT is read-only. (existing: 1.5 -> wanted: 2)"},
      {"clear", [&] { Id.SetAsInteger(5); }, [&] { Id.Clear(); },
       prefix + "ID is read-only. (existing: \"5\" -> wanted: null)"},
      {"blob text", [&] { Data.SetAsText("old"); }, [&] { Data.SetAsText("new"); },
       prefix + "DATA is read-only. (existing: \"old\" -> wanted: \"new\")"},
      {"blob hex", [&] { Data.SetAsString("0A"); }, [&] { Data.SetAsString("FF"); },
       prefix + "DATA is read-only. (existing: \"0A\" -> wanted: \"FF\")"},
  };
  // Read-only is lifted first so prepare can set the value, then put back on all four fields
  // before the change is tried.
  for (const Case& c : cases) {
    for (TBOField* f : std::initializer_list<TBOField*>{&Id, &Code, &Amount, &Data})
      f->SetIsReadOnly(false);
    c.prepare();
    for (TBOField* f : std::initializer_list<TBOField*>{&Id, &Code, &Amount, &Data})
      f->SetIsReadOnly(true);
    int changed = Owner.ChangedCount;
    EXPECT_EQ(MessageOf<EBOReadOnly>(c.change), c.message) << c.name;
    // A refused change must never reach the owner's change count.
    EXPECT_EQ(Owner.ChangedCount, changed) << c.name;
  }
  // The last case that prepared Id set it to 5, and its refused clear left it there.
  EXPECT_EQ(Id.AsInteger(), 5);
}

TEST_F(BOFieldTest, ReadOnlyRefusalIsAValidityErrorNamingOwnerAndField) {
  Id.SetAsInteger(5);
  Id.SetIsReadOnly(true);
  try {
    Id.SetAsInteger(7);
    FAIL();
  } catch (const EBOValidity& e) {
    // The read-only refusal is caught through its base EBOValidity, which carries both the field
    // and the owner's business object.
    EXPECT_NE(dynamic_cast<const EBOReadOnly*>(&e), nullptr);
    EXPECT_EQ(e.boField, &Id);
    EXPECT_EQ(e.bo, Owner.AsBusinessObject());
  }
  // The refusal leaves no sync lock held on the owner.
  EXPECT_EQ(Owner.Sync.Depth, 0);
}

TEST_F(BOFieldTest, OwnerRefusalGetsTheSameSuffix) {
  Id.SetAsInteger(5);
  // The owner refuses the write with its own exception. The field appends the same existing/wanted
  // suffix that a read-only refusal gets.
  Owner.OnWrite = [](TBOField&) { throw EBOException("Locked by the repair."); };
  EXPECT_EQ(MessageOf<EBOException>([&] { Id.SetAsInteger(6); }),
            "Locked by the repair. (existing: 5 -> wanted: 6)");
}

TEST_F(BOFieldTest, ClearingANullInitializedReadOnlyFieldSucceedsSilently) {
  // Set and then clear leaves Id initialized and null before it becomes read-only.
  Id.SetAsInteger(1);
  Id.Clear();
  Id.SetIsReadOnly(true);
  int changed = Owner.ChangedCount, checks = Owner.WriteAttempts;
  // Clearing an already-null initialized field is no change. No write check happens and no
  // read-only refusal is raised.
  Id.Clear();
  EXPECT_EQ(Owner.ChangedCount, changed);
  EXPECT_EQ(Owner.WriteAttempts, checks);
  EXPECT_TRUE(Id.isNull());
}

TEST_F(BOFieldTest, ModifiedThresholds) {
  struct Case {
    const char* name;
    std::function<void()> setOld;
    std::function<void()> setNew;
    bool modified;
  };
  // By the case names, floats compare with a tolerance of 1e-12. Blobs compare bytes, so the same
  // hex in another letter case is the same value. Going from null to an empty string counts as
  // modified.
  const Case cases[] = {
      {"float below 1e-12", [&] { Amount.SetAsFloat(1.0); },
       [&] { Amount.SetAsFloat(1.0000000000001); }, false},
      {"float above 1e-12", [&] { Amount.SetAsFloat(1.0); }, [&] { Amount.SetAsFloat(1.00001); },
       true},
      {"integer", [&] { Id.SetAsInteger(1); }, [&] { Id.SetAsInteger(2); }, true},
      {"date-time by one millisecond", [&] { When.SetAsDateTime(EncodeDate(2024, 3, 5)); },
       [&] { When.SetAsDateTime(EncodeDateTime(2024, 3, 5, 0, 0, 0, 1)); }, true},
      {"string case", [&] { Code.SetAsString("ab"); }, [&] { Code.SetAsString("AB"); }, true},
      {"null to value", [&] { Code.Clear(); }, [&] { Code.SetAsString(""); }, true},
      {"blob same bytes", [&] { Data.SetAsString("0AFF"); }, [&] { Data.SetAsString("0aff"); },
       false},
      {"blob other bytes", [&] { Data.SetAsString("0AFF"); }, [&] { Data.SetAsString("0AFE"); },
       true},
      {"blob other size", [&] { Data.SetAsString("0AFF"); }, [&] { Data.SetAsString("0A"); }, true},
  };
  // All five fields are synced after setOld, so only the field that setNew touches can be
  // modified.
  for (const Case& c : cases) {
    c.setOld();
    for (TBOField* f : std::initializer_list<TBOField*>{&Id, &Code, &Amount, &When, &Data})
      f->SyncOldToNew();
    int changed = Owner.ChangedCount;
    c.setNew();
    // Every set acts here, even those that end unmodified. Being modified is therefore judged
    // against the old value, not by whether the set acted.
    EXPECT_EQ(Owner.ChangedCount, changed + 1) << c.name << ": the set acts";
    bool modified = false;
    for (TBOField* f : std::initializer_list<TBOField*>{&Id, &Code, &Amount, &When, &Data})
      modified = modified || f->isModified();
    EXPECT_EQ(modified, c.modified) << c.name;
  }
}

TEST_F(BOFieldTest, SyncOldToNewMakesTheFieldUnmodified) {
  Id.SetAsInteger(3);
  EXPECT_TRUE(Id.isModified());
  int changed = Owner.ChangedCount;
  // Sync copies the current value into the old one, and the sync itself counts as one owner
  // change.
  Id.SyncOldToNew();
  EXPECT_FALSE(Id.isModified());
  EXPECT_FALSE(Id.isOldNull());
  EXPECT_EQ(Id.oldValue(), 3);
  EXPECT_EQ(Id.getOldAsString(), "3");
  EXPECT_EQ(Owner.ChangedCount, changed + 1);
}

TEST_F(BOFieldTest, BlobHexText) {
  struct Case {
    const char* hex;
    TBytes bytes;
    const char* readBack;
  };
  // Hex is read two digits per byte in either case and read back in upper case. A lone trailing
  // digit ("ABC") and a pair holding a non-hex digit ("G4") each become a 0x00 byte.
  const Case cases[] = {
      {"0AFF", {0x0A, 0xFF}, "0AFF"},
      {"0aff", {0x0A, 0xFF}, "0AFF"},
      {"ABC", {0xAB, 0x00}, "AB00"},
      {"12G4", {0x12, 0x00}, "1200"},
  };
  for (const Case& c : cases) {
    Data.SetAsString(c.hex);
    EXPECT_EQ(Data.AsStream(), c.bytes) << c.hex;
    EXPECT_EQ(Data.AsString(), c.readBack) << c.hex;
    EXPECT_FALSE(Data.isNull()) << c.hex;
  }
  // Empty hex makes the blob null with no bytes.
  Data.SetAsString("");
  EXPECT_TRUE(Data.isNull());
  EXPECT_TRUE(Data.AsStream().empty());
}

TEST_F(BOFieldTest, BlobTextAndVariant) {
  Data.SetAsText("hello");
  EXPECT_EQ(Data.AsText(), "hello");
  // AsString shows the text's bytes as hex: "hello" is 68 65 6C 6C 6F.
  EXPECT_EQ(Data.AsString(), "68656C6C6F");
  // The variant of a blob set from text is that text.
  EXPECT_EQ(Data.GetAsVariant(), TDbValue("hello"));
  Data.SetAsVariant(TDbValue::Null());
  EXPECT_TRUE(Data.isNull());
  EXPECT_EQ(Data.GetAsVariant(), TDbValue::Null());
}

TEST_F(BOFieldTest, FillParamNamesAndValues) {
  // Old value 9 and current value 10, so the plain and _OLD parameters differ.
  Id.SetAsInteger(9);
  Id.SyncOldToNew();
  Id.SetAsInteger(10);
  Code.SetAsString("x");
  Data.SetAsText("ab");
  struct Case {
    TBOField* field;
    bool useOld;
    const char* name;
    TDbValue value;
  };
  // The parameter name is the field name, with _OLD appended when the old value is asked for. Code
  // was never synced, so its old value is null. A blob parameter carries its bytes.
  const Case cases[] = {
      {&Id, false, "ID", TDbValue(10)},
      {&Id, true, "ID_OLD", TDbValue(9)},
      {&Code, false, "CODE", TDbValue("x")},
      {&Code, true, "CODE_OLD", TDbValue::Null()},
      {&Data, false, "DATA", TDbValue(TBytes{'a', 'b'})},
  };
  for (const Case& c : cases) {
    TParam p;
    c.field->FillParam(p, c.useOld);
    EXPECT_EQ(p.Name, c.name);
    EXPECT_EQ(p.Value, c.value) << c.name;
  }
}

TEST_F(BOFieldTest, FillParamFromAnUninitializedNumberIsRefused) {
  TParam p;
  // An uninitialized float refuses to fill a parameter, while an uninitialized string fills it
  // with null.
  EXPECT_EQ(MessageOf<EBOException>([&] { Amount.FillParam(p, false); }),
            "Cannot perform this operation on field AMOUNT because it is not initialized.");
  Code.FillParam(p, false);
  EXPECT_EQ(p.Value, TDbValue::Null());
}

TEST_F(BOFieldTest, VariantsRoundTrip) {
  // A 64-bit 12 is accepted and reads back as a plain int variant.
  Id.SetAsVariant(TDbValue(std::int64_t{12}));
  Amount.SetAsVariant(TDbValue(2.25));
  When.SetAsVariant(TDbValue(EncodeDate(2024, 3, 5)));
  // A string field stores a numeric variant as its text, so 7 reads back as "7".
  Code.SetAsVariant(TDbValue(7));
  EXPECT_EQ(Id.GetAsVariant(), TDbValue(12));
  EXPECT_EQ(Amount.GetAsVariant(), TDbValue(2.25));
  EXPECT_EQ(When.GetAsVariant(), TDbValue(EncodeDate(2024, 3, 5)));
  EXPECT_EQ(Code.GetAsVariant(), TDbValue("7"));
  // An integer field parses a text variant.
  Id.SetAsVariant(TDbValue("34"));
  EXPECT_EQ(Id.AsInteger(), 34);
  // 5000000000 exceeds 2147483647, the largest 32-bit int, and the conversion is refused.
  EXPECT_THROW(Id.SetAsVariant(TDbValue(std::int64_t{5000000000})), EConvertError);
}

TEST_F(BOFieldTest, AssignFromFieldOfAnotherKindIsRefused) {
  TBOIntegerField other(kId, &Owner);
  other.SetAsInteger(4);
  struct Case {
    TBOField* target;
    const char* message;
  };
  // Float, date-time and string fields refuse an integer source, and each message names the class
  // the target expected.
  const Case cases[] = {
      {&Amount, "Expected TBOFloatField."},
      {&When, "Expected TBODateTimeField."},
      {&Code, "Expected TBOStringField."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MessageOf<EBOException>([&] { c.target->AssignFromBoField(other); }), c.message);
  TBOStringField text(kCode, &Owner);
  text.SetAsString("x");
  // The refusal also runs the other way: an integer field refuses a string source.
  EXPECT_EQ(MessageOf<EBOException>([&] { Id.AssignFromBoField(text); }),
            "Expected TBOIntegerField.");
}

TEST_F(BOFieldTest, AssignFromField) {
  TBOIntegerField source(kId, &Owner);
  source.SetAsInteger(4);
  Id.AssignFromBoField(source);
  EXPECT_EQ(Id.AsInteger(), 4);
  // Assigning from a null source makes the target null.
  source.Clear();
  Id.AssignFromBoField(source);
  EXPECT_TRUE(Id.isNull());
  // A blob takes any field's text, and another blob's bytes.
  Code.SetAsString("txt");
  Data.AssignFromBoField(Code);
  EXPECT_EQ(Data.AsText(), "txt");
  // Blob-to-blob copies the bytes, here the text "txt" as three bytes.
  TBOBlobField otherBlob(kData, &Owner);
  otherBlob.AssignFromBoField(Data);
  EXPECT_EQ(otherBlob.AsStream(), (TBytes{'t', 'x', 't'}));
}

TEST_F(BOFieldTest, NestedReadsAskTheOwnerOnceAndOverflowAtSeven) {
  // The owner's load reads the field again; that nested read must not load a second time.
  Owner.OnRead = [&](TBOField& f) { static_cast<TBOIntegerField&>(f).AsInteger(); };
  // The owner's load reads Id again, yet only one notification is counted, so the nested read does
  // not notify again.
  Id.AsInteger();
  EXPECT_EQ(Owner.ReadNotifications, 1);
  Owner.OnRead = nullptr;

  // With sync on, seven nested read attempts are allowed and the eighth throws.
  Id.SetUseBofSync(true);
  for (int i = 0; i < 7; ++i) Id.BeginReadAttempt();
  EXPECT_EQ(MessageOf<EBOException>([&] { Id.BeginReadAttempt(); }),
            "ReadAttemptStack overflow in BoField.");
  // Each successful begin is matched by an end, so the lock depth returns to zero.
  for (int i = 0; i < 7; ++i) Id.EndReadAttempt();
  EXPECT_EQ(Owner.Sync.Depth, 0);
  Id.AsInteger();
  // The begins and this read together add two notifications, taking the count from 1 to 3.
  EXPECT_EQ(Owner.ReadNotifications, 3);
}

TEST_F(BOFieldTest, LazyLoadFillsTheFieldBeforeItIsRead) {
  // The owner fills an uninitialized field while being told of the read, and the read returns what
  // it set.
  Owner.OnRead = [&](TBOField& f) {
    if (!f.isInitialized()) static_cast<TBOIntegerField&>(f).SetAsInteger(77);
  };
  EXPECT_EQ(Id.AsInteger(), 77);
}

TEST_F(BOFieldTest, ColumnMissingInDatabase) {
  Owner.Missing.insert(kId);
  // The message names the owner's table, the column and the model.
  EXPECT_EQ(MessageOf<EBONotFoundInDB>([&] { Id.SetAsInteger(3); }),
            "Field: PWTEST.ID not present in database (Model BO_PW).");
  // The value is stored and the null flag cleared, but the field stays uninitialized.
  EXPECT_FALSE(Id.isInitialized());
  EXPECT_FALSE(Id.isNull());
  EXPECT_EQ(Id.AsInteger(), 3);
  // The owner hears of no change.
  EXPECT_EQ(Owner.ChangedCount, 0);
}

TEST_F(BOFieldTest, FieldWithoutOwner) {
  // A field with no owner cannot even give its name. Each refusal names the function that checked
  // the owner.
  TBOIntegerField orphan(0, nullptr);
  EXPECT_EQ(MessageOf<EBOException>([&] { orphan.FieldName(); }),
            "Invalid BO referenced by BOField in call to TBOField.getFieldName.");
  EXPECT_EQ(MessageOf<EBOException>([&] { orphan.SetAsInteger(1); }),
            "Invalid BO referenced by BOField in call to TBOField.CheckRegisteredAsPresentInDb.");
}

TEST_F(BOFieldTest, LockIsTakenOnlyWithUseBofSyncAndAlwaysReleased) {
  Id.SetUseBofSync(true);
  Id.SetAsInteger(1);
  Id.SetIsReadOnly(true);
  // Read-only refusals on set and clear, and an exception from the owner's load, must each leave
  // the owner's lock depth at zero.
  EXPECT_THROW(Id.SetAsInteger(2), EBOReadOnly);
  EXPECT_THROW(Id.Clear(), EBOReadOnly);
  Owner.OnRead = [](TBOField&) { throw EBOException("load failed"); };
  EXPECT_THROW(Id.AsInteger(), EBOException);
  EXPECT_EQ(Owner.Sync.Depth, 0);
}

TEST(BOExceptionsTest, FamilyAndMessageEditing) {
  try {
    // EBONotFoundInRepository is caught as its base EBONotFound and keeps its message.
    throw EBONotFoundInRepository("x");
  } catch (const EBONotFound& e) {
    EXPECT_STREQ(e.what(), "x");
  }
  EBOReadOnly readOnly("K - Field: F is read-only.", nullptr, nullptr);
  // Appending adds to the end and prepending adds to the front, so the edits combine in either
  // order.
  AppendToMessage(readOnly, " (existing: 1 -> wanted: 2)");
  PrependToMessage(readOnly, "Could not load T (1) from database. Detail: ");
  EXPECT_STREQ(readOnly.what(),
               "Could not load T (1) from database. Detail: K - Field: F is read-only. "
               "(existing: 1 -> wanted: 2)");
  // An optimistic-lock exception built from a message alone has every report part empty.
  EBOOptLock optLock("The record has been modified.");
  EXPECT_TRUE(optLock.oldValuesStr.empty() && optLock.dbValuesStr.empty() &&
              optLock.newValuesStr.empty());
  EXPECT_TRUE(optLock.sql.empty() && optLock.addInfo.empty() && optLock.formattedReport.empty());
}

/// Records the fields it hears of, and the owner's count at that moment.
class TRecordingFieldListener : public IBOFieldListener {
 public:
  explicit TRecordingFieldListener(TFakeOwner& owner) : FOwner(owner) {}
  // Recording the owner's count shows whether the listener ran before the owner heard of the same
  // change.
  void OnBOFieldChange(TBOField& field) override {
    Heard.push_back(field.FieldName());
    OwnerCountWhenHeard.push_back(FOwner.ChangedCount);
  }
  std::vector<std::string> Heard;
  std::vector<int> OwnerCountWhenHeard;

 private:
  TFakeOwner& FOwner;
};

TEST_F(BOFieldTest, ListenersHearEveryEffectiveChangeBeforeTheOwner) {
  TRecordingFieldListener listener(Owner);
  Id.RegisterBoFieldListener(&listener);
  // Registering the same listener twice must still give one notice per change.
  Id.RegisterBoFieldListener(&listener);  // once only
  Id.SetAsInteger(5);
  Id.SetAsInteger(5);  // no change, no notice
  Id.Clear();
  EXPECT_EQ(listener.Heard, (std::vector<std::string>{"ID", "ID"}));
  // The counts 0 and 1 at hearing time show that each listener notice comes before the owner's
  // count rises.
  EXPECT_EQ(listener.OwnerCountWhenHeard, (std::vector<int>{0, 1}));
  EXPECT_EQ(Owner.ChangedCount, 2);
  Id.UnregisterBoFieldListener(&listener);
  // After unregistering, the listener hears nothing, while the owner still counts the change.
  Id.SetAsInteger(6);
  EXPECT_EQ(listener.Heard.size(), 2u);
  EXPECT_EQ(Owner.ChangedCount, 3);
}

// Revert makes a modified field's current value and null flag its old ones again, as one change.
TEST_F(BOFieldTest, RevertRestoresTheOldValueOfEveryKind) {
  struct Case {
    const char* name;
    TBOField& field;
    std::string oldText;  // empty: the old value is null
    std::string newText;  // empty: the new value is null
  };
  // Empty text stands for null. The string case never uses it, because empty text is a value for a
  // string field.
  const Case cases[] = {
      {"integer", Id, "5", "7"},        {"integer from null", Id, "", "7"},
      {"integer to null", Id, "5", ""}, {"string", Code, "abc", "ABC"},
      {"float", Amount, "1.5", "2.25"}, {"date-time", When, "03/05/2024 14:07:09", "03/06/2024"},
      {"blob", Data, "0AFF", "01"},     {"blob to null", Data, "0AFF", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TBOField& f = c.field;
    if (c.oldText.empty())
      f.Clear();
    else
      f.SetAsString(c.oldText);
    // Syncing makes the old text the baseline that Revert returns to.
    f.SyncOldToNew();
    if (c.newText.empty())
      f.Clear();
    else
      f.SetAsString(c.newText);
    ASSERT_TRUE(f.isModified());
    const int changedBefore = Owner.ChangedCount;
    // Revert restores value and null flag together, as one owner change.
    f.Revert();
    EXPECT_FALSE(f.isModified());
    EXPECT_EQ(f.AsString(), c.oldText);
    EXPECT_EQ(f.isNull(), c.oldText.empty());
    EXPECT_EQ(Owner.ChangedCount, changedBefore + 1);
    // A second revert finds nothing modified and reports nothing to the owner.
    f.Revert();  // nothing left to revert
    EXPECT_EQ(Owner.ChangedCount, changedBefore + 1);
  }
}

/// A class whose key has two columns: its BOKey escapes "_" and "\\" inside the values.
class TBoTwoKeys : public TBusinessObject {
 public:
  TBoTwoKeys(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBusinessObject(Class(), aPK, aBOAlias) {}
  static const TBOClassInfo& Class() {
    // Built once, on the first call, and shared by every object of the class. A and B form the
    // key.
    static const auto cls = MakeTestClass(
        "BO_TEST", "TWOKEYS",
        {{"A", bftString, "VARCHAR(10) NOT NULL"}, {"B", bftString, "VARCHAR(10) NOT NULL"}},
        {"A", "B"});
    return *cls;
  }
};

TEST(BOFieldOwnerTest, AReadOnlyFieldNamesItsRowByThePlainKey) {
  TBoTwoKeys bo(initPkValues(TBoTwoKeys::Class().PKStructure,
                             std::vector<TPKValue>{std::string("X_1"), std::string("Y\\2")}),
                "BO_TEST");
  // The key values contain "_" and "\", so the escaped BOKey differs from the plain BOKeyText.
  ASSERT_NE(bo.BOKey(), bo.BOKeyText());
  // The refusal prefix uses the plain text, with the values joined by "_" unescaped.
  EXPECT_EQ(MessageOf<EBOReadOnly>([&] { bo.FieldByName("A").SetAsString("Z"); }),
            "X_1_Y\\2_TWOKEYS_BO_TEST - Field: A is read-only. (existing: \"X_1\" -> wanted: "
            "\"Z\")");
}

}  // namespace
}  // namespace kestrune::test
