// Typed fields, result rows and containers, independent of a database.

#include "server_storage_u.h"

#include <gtest/gtest.h>

namespace {

// The value always goes in by address, so a field built here is never null, not even for an empty
// text; the null cases call BuildStorageField themselves with nullptr.
std::unique_ptr<TCustomStorageField> Field(const std::string& Name, const std::string& Value) {
  return BuildStorageField(Name, &Value, TNullBoolean::ReadsTrue);
}

TEST(StorageFieldTest, PrefixChoosesTheFieldClass) {
  // The temporary unique_ptr lives to the end of the full expression, so the pointer from get() is
  // still valid during the cast and the comparison.
  EXPECT_NE(dynamic_cast<TStringStorageField*>(Field("s_name", "x").get()), nullptr);
  EXPECT_NE(dynamic_cast<TIntegerStorageField*>(Field("i_id", "1").get()), nullptr);
  EXPECT_NE(dynamic_cast<TBooleanStorageField*>(Field("b_flag", "0").get()), nullptr);
  EXPECT_NE(dynamic_cast<TDateTimeStorageField*>(Field("dt_when", "").get()), nullptr);
  // The prefix is case-sensitive and must stand at the start.
  EXPECT_THROW(Field("S_name", "x"), EDB);
  EXPECT_THROW(Field("name_s_", "x"), EDB);
  EXPECT_THROW(Field("id", "1"), EDB);
}

TEST(StorageFieldTest, NullReadsAsTheTypesEmptyValue) {
  EXPECT_EQ(BuildStorageField("s_a", nullptr, TNullBoolean::ReadsTrue)->GetAsString(), "");
  EXPECT_EQ(BuildStorageField("i_a", nullptr, TNullBoolean::ReadsTrue)->GetAsInteger(), 0);
  EXPECT_EQ(BuildStorageField("dt_a", nullptr, TNullBoolean::ReadsTrue)->GetAsDateTime(), 0.0);
  // The third argument shows here: the same null value reads as true or false depending on it.
  EXPECT_TRUE(BuildStorageField("b_a", nullptr, TNullBoolean::ReadsTrue)->GetAsBoolean());
  EXPECT_FALSE(BuildStorageField("b_a", nullptr, TNullBoolean::ReadsFalse)->GetAsBoolean());
}

TEST(StorageFieldTest, BooleanTexts) {
  struct Case {
    const char* Text;
    bool Value;
  };
  for (const Case& C : {Case{"-1", true}, Case{"0", false}, Case{"1", true}, Case{"7", true}, Case{"TRUE", true},
                        Case{"true", true}, Case{"False", false}}) {
    auto F = Field("b_x", C.Text);
    EXPECT_EQ(F->GetAsBoolean(), C.Value) << C.Text;
    // The text is normalised while the integer is not its numeric twin: "7" reads as true, comes
    // back as "-1", and gives 1 as an integer.
    EXPECT_EQ(F->GetAsString(), C.Value ? "-1" : "0") << C.Text;
    EXPECT_EQ(F->GetAsInteger(), C.Value ? 1 : 0) << C.Text;
  }
  EXPECT_THROW(Field("b_x", "yes"), EConvertError);
  // The whole text must convert; a valid leading digit is not enough.
  EXPECT_THROW(Field("b_x", "1x"), EConvertError);
}

TEST(StorageFieldTest, IntegerTexts) {
  EXPECT_EQ(Field("i_x", "-2147483648")->GetAsInteger(), INT32_MIN);
  // The text is rebuilt from the number, so leading zeros do not survive.
  EXPECT_EQ(Field("i_x", "0042")->GetAsString(), "42");
  // 2147483648 is one above INT32_MAX and must raise rather than wrap to a negative number.
  for (const char* Bad : {"abc", "12 ", "2147483648", "1.5"}) EXPECT_THROW(Field("i_x", Bad), EConvertError) << Bad;
}

TEST(StorageFieldTest, DateTimeTextForm) {
  const TDateTime When = EncodeDateTime(2004, 3, 5, 14, 7, 9, 123);
  // The 17 digits are day 05, month 03, year 2004, time 14:07:09 and milliseconds 123, without
  // separators.
  auto F = Field("dt_x", "05032004140709123");
  EXPECT_DOUBLE_EQ(F->GetAsDateTime(), When);
  EXPECT_EQ(F->GetAsString(), "05032004140709123");
  // Any other length is the zero date-time; bad digits or dates of the right length raise.
  EXPECT_EQ(Field("dt_x", "0503200414070912")->GetAsDateTime(), 0.0);
  EXPECT_THROW(Field("dt_x", "3102200414070912x"), EConvertError);
  // All digits are valid here, but 31 February does not exist.
  EXPECT_THROW(Field("dt_x", "31022004140709123"), EConvertError);
}

TEST(StorageFieldTest, OperationsAFieldDoesNotOfferRaise) {
  auto Text = Field("s_x", "1");
  // The stored "1" would convert, yet the field's class decides, not its content.
  EXPECT_THROW(Text->GetAsInteger(), EConvertError);
  EXPECT_THROW(Text->GetAsBoolean(), EConvertError);
  EXPECT_THROW(Text->GetAsDateTime(), EConvertError);
  EXPECT_THROW(Field("i_x", "1")->GetAsDateTime(), EConvertError);
}

TEST(StorageRowTest, FieldsByNameIgnoringCaseInNameOrder) {
  TStorageRow Row;
  Row.AddField(Field("s_zeta", "z"));
  Row.AddField(Field("i_client_id", "7"));
  Row.AddField(Field("b_alpha", "0"));
  Row.AddField(Field("i_CLIENT_id", "8"));  // same name: discarded
  EXPECT_EQ(Row.FieldCount(), 3);
  // The value 7 proves that the first field of a name is kept when a second one differs only in
  // case.
  EXPECT_EQ(Row.FieldByName("I_CLIENT_ID").GetAsInteger(), 7);
  EXPECT_EQ(Row.GetFieldName(0), "b_alpha");
  EXPECT_EQ(Row.GetFieldName(1), "i_client_id");
  EXPECT_EQ(Row.GetFieldName(2), "s_zeta");
  EXPECT_EQ(Row.GetFieldName(3), "");
  EXPECT_EQ(Row.GetFieldName(-1), "");
  // A try block instead of EXPECT_THROW, because the message is checked too.
  try {
    Row.FieldByName("s_missing");
    FAIL();
  } catch (const EInvalidField& E) {
    EXPECT_STREQ(E.what(), "field s_missing not found");
  }
}

TEST(StorageContainerTest, CursorWalk) {
  TStorageContainer Rows;
  EXPECT_THROW(Rows.CurrentRow(), std::out_of_range);
  Rows.AddRow().AddField(Field("i_n", "1"));
  Rows.AddRow().AddField(Field("i_n", "2"));
  int Sum = 0;
  // Multiplying by ten makes the result depend on the order: 0*10+1 = 1, then 1*10+2 = 12, while a
  // reversed walk would give 21.
  for (Rows.First(); !Rows.Eof(); Rows.Next()) Sum = Sum * 10 + Rows.CurrentRow().FieldByName("i_n").GetAsInteger();
  EXPECT_EQ(Sum, 12);
  EXPECT_EQ(Rows.Count(), 2);
  // The loop left the cursor behind the last row, where reading raises just as in an empty
  // container.
  EXPECT_THROW(Rows.CurrentRow(), std::out_of_range);
}

}  // namespace
