/*
 * Holds a statement's text and parameters for the back ends and turns the text values of a result
 * into typed fields. Loading or setting a statement clears the parameters, so these have to be set
 * after it. BuildStorageField picks the field class by the prefix of the column name, and a row
 * keeps its fields sorted by name so that lookups can use a binary search. Bad values, unknown
 * prefixes and missing fields raise the three exception types that IsStorageFailure recognises.
 */
#include "server_storage_u.h"

#include "logdebug.h"

#include <algorithm>
#include <charconv>
#include <fstream>

namespace {

// Folds A to Z only, whatever the locale; bytes of UTF-8 sequences pass unchanged.
char LowerAscii(char C) { return (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C; }

bool EqualsIgnoreCase(std::string_view A, std::string_view B) {
  return A.size() == B.size() &&
         std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) { return LowerAscii(X) == LowerAscii(Y); });
}

bool StartsWith(const std::string& Text, std::string_view Prefix) {
  return Text.compare(0, Prefix.size(), Prefix) == 0;
}

}  // namespace

// Folds through LowerAscii just as EqualsIgnoreCase does. The sorted rows depend on the two
// agreeing: names that are equal for one must not be ordered for the other.
bool TCaseInsensitiveLess::operator()(std::string_view A, std::string_view B) const {
  return std::lexicographical_compare(A.begin(), A.end(), B.begin(), B.end(),
                                      [](char X, char Y) { return LowerAscii(X) < LowerAscii(Y); });
}

// ---- fields

bool IsStorageFailure(const std::exception& E) {
  return dynamic_cast<const EInvalidField*>(&E) || dynamic_cast<const EDB*>(&E) ||
         dynamic_cast<const EConvertError*>(&E);
}

// Throws on every call, which is why the getters below need no return statement after it.
void TCustomStorageField::Unsupported(const char* Operation) const {
  throw EConvertError("field " + Name + " does not support " + Operation);
}

bool TCustomStorageField::GetAsBoolean() const { Unsupported("GetAsBoolean"); }
int32_t TCustomStorageField::GetAsInteger() const { Unsupported("GetAsInteger"); }
void TCustomStorageField::SetAsBoolean(bool) { Unsupported("SetAsBoolean"); }
void TCustomStorageField::SetAsInteger(int32_t) { Unsupported("SetAsInteger"); }
void TCustomStorageField::SetAsDateTime(TDateTime) { Unsupported("SetAsDateTime"); }
TDateTime TCustomStorageField::GetAsDateTime() const { Unsupported("GetAsDateTime"); }

void TIntegerStorageField::SetAsString(const std::string& Value) {
  int32_t Parsed = 0;
  const char* End = Value.data() + Value.size();
  auto [Ptr, Ec] = std::from_chars(Value.data(), End, Parsed);
  // The whole text has to be one number in the int32_t range: "12x" stops before End, "2147483648"
  // is out of range, and leading blanks or "+" are refused too. FValue keeps its old value when
  // this throws.
  if (Value.empty() || Ec != std::errc() || Ptr != End)
    throw EConvertError("'" + Value + "' is not a valid integer value for field " + Name);
  FValue = Parsed;
}

void TBooleanStorageField::SetAsString(const std::string& Value) {
  if (EqualsIgnoreCase(Value, "true")) {
    FValue = true;
  } else if (EqualsIgnoreCase(Value, "false")) {
    FValue = false;
  } else {
    long long Parsed = 0;
    const char* End = Value.data() + Value.size();
    auto [Ptr, Ec] = std::from_chars(Value.data(), End, Parsed);
    if (Value.empty() || Ec != std::errc() || Ptr != End)
      throw EConvertError("'" + Value + "' is not a valid boolean value for field " + Name);
    // Any non-zero number counts as true, so "1" and "-1" read alike.
    FValue = Parsed != 0;
  }
}

void TDateTimeStorageField::SetAsString(const std::string& Value) {
  try {
    FValue = StorageTextToDateTime(Value);
  } catch (const std::invalid_argument&) {
    // Translated because IsStorageFailure does not know std::invalid_argument.
    throw EConvertError("'" + Value + "' is not a valid date-time value for field " + Name);
  }
}

std::unique_ptr<TCustomStorageField> BuildStorageField(const std::string& Name, const std::string* Value,
                                                       TNullBoolean NullBoolean) {
  std::unique_ptr<TCustomStorageField> Field;
  // From here on a null value and an empty text are the same; a null "s_" column reads as "".
  std::string Text = Value ? *Value : std::string();
  // The prefixes match in exact case, unlike field lookups: "S_name" ends in the EDB branch.
  if (StartsWith(Name, "s_")) {
    Field = std::make_unique<TStringStorageField>(Name);
  } else if (StartsWith(Name, "i_")) {
    Field = std::make_unique<TIntegerStorageField>(Name);
    if (Text.empty()) Text = "0";
  } else if (StartsWith(Name, "b_")) {
    Field = std::make_unique<TBooleanStorageField>(Name);
    // The empty text would fail to convert, so it becomes a number first: "-1" reads as true, "0"
    // as false.
    if (Text.empty()) Text = NullBoolean == TNullBoolean::ReadsTrue ? "-1" : "0";
  } else if (StartsWith(Name, "dt_")) {
    Field = std::make_unique<TDateTimeStorageField>(Name);
  } else {
    if (GlobalLog) GlobalLog->LogFmt(lmtError, lmdAll, "SQL", "unknown field descriptor in header: %1", {Name});
    throw EDB("unknown field descriptor in header: " + Name);
  }
  Field->SetAsString(Text);
  return Field;
}

// ---- rows and containers

namespace {

auto FieldNameLess() {
  return [](const std::unique_ptr<TCustomStorageField>& Field, std::string_view Name) {
    return TCaseInsensitiveLess()(Field->Name, Name);
  };
}

}  // namespace

void TStorageRow::AddField(std::unique_ptr<TCustomStorageField> Field) {
  auto It = std::lower_bound(FFields.begin(), FFields.end(), std::string_view(Field->Name), FieldNameLess());
  // When a result has two columns of the same name, the first one added stays and the later one is
  // dropped.
  if (It != FFields.end() && EqualsIgnoreCase((*It)->Name, Field->Name)) return;
  FFields.insert(It, std::move(Field));
}

TCustomStorageField& TStorageRow::FieldByName(std::string_view Name) const {
  auto It = std::lower_bound(FFields.begin(), FFields.end(), Name, FieldNameLess());
  if (It == FFields.end() || !EqualsIgnoreCase((*It)->Name, Name))
    throw EInvalidField("field " + std::string(Name) + " not found");
  return **It;
}

std::string TStorageRow::GetFieldName(int Index) const {
  if (Index < 0 || Index >= FieldCount()) return {};
  // Index follows the sorted names, not the order of adding: after "s_name" and "i_id", index 0 is
  // "i_id".
  return FFields[static_cast<size_t>(Index)]->Name;
}

std::unique_ptr<TStorageContainer> TCustomStorage::NewResult() {
  auto Rows = std::make_unique<TStorageContainer>();
  // The limit serves one result only; it is cleared here so that the next result starts without
  // one.
  Rows->LimitRows(FRowLimit);
  FRowLimit = 0;
  return Rows;
}

TStorageRow& TStorageContainer::AddRow() {
  FRows.push_back(std::make_unique<TStorageRow>());
  // Every added row puts the cursor back on the first row, so adding during a walk restarts it.
  FCursor = 0;
  // The reference outlives later additions, because the vector moves only the pointers to the
  // rows.
  return *FRows.back();
}

TStorageRow& TStorageContainer::CurrentRow() const {
  // An empty container throws here as well, since cursor 0 is not below a count of 0.
  if (FCursor < 0 || FCursor >= Count())
    throw std::out_of_range("List index out of bounds (" + std::to_string(FCursor) + ")");
  return *FRows[static_cast<size_t>(FCursor)];
}

// ---- storage

TCustomStorage::TCustomStorage(std::string Config) : FConfig(std::move(Config)) {}

bool TCustomStorage::LoadSQL(const std::string& FileName) {
  // Cleared before reading, so that after a failure the previous statement cannot run by mistake.
  SetSQL({});
  std::ifstream File(FileName, std::ios::binary);
  std::string Text;
  bool Read = false;
  if (File) {
    std::string Line;
    while (std::getline(File, Line)) {
      // "a\r\nb" becomes "a\nb\n": line ends are unified and the last line gets one too.
      if (!Line.empty() && Line.back() == '\r') Line.pop_back();
      Text += Line;
      Text += '\n';
    }
    // The loop also ends on a read error; only reaching the end proves the text complete. An empty
    // file counts as read.
    Read = File.eof() && !File.bad();
  }
  if (!Read) {
    if (GlobalLog) GlobalLog->LogFmt(lmtError, lmdAll, "SQL", "SQL file not found %1", {FileName});
    return false;
  }
  FSQL = std::move(Text);
  return true;
}

void TCustomStorage::SetSQL(std::string Text) {
  FSQL = std::move(Text);
  FParams.clear();
  // A limit set for an earlier statement that never ran (an empty text returns before reading)
  // must not cut the next one short.
  FRowLimit = 0;
}

void TCustomStorage::SetParamString(const std::string& Name, const std::string& Value) {
  FParams.insert_or_assign(Name, Value);
}

void TCustomStorage::SetParamBool(const std::string& Name, bool Value) {
  // True is bound as -1, so SQL that compares such a parameter with 1 does not match.
  FParams.insert_or_assign(Name, int64_t{Value ? -1 : 0});
}

void TCustomStorage::SetParamDateTime(const std::string& Name, TDateTime Value) {
  FParams.insert_or_assign(Name, DateTimeToStorageText(Value));
}

void TCustomStorage::SetParamInteger(const std::string& Name, int32_t Value) {
  FParams.insert_or_assign(Name, int64_t{Value});
}

void TCustomStorage::StartQueryTimer() {
  if (LogSlowQueries) FQueryStart = std::chrono::steady_clock::now();
}

void TCustomStorage::LogQueryTime() {
  if (!LogSlowQueries) return;
  auto Elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - FQueryStart);
  // Only times above the threshold are logged; one equal to it is not.
  if (Elapsed.count() <= SlowQueryThreshold) return;
  // Works on a copy, which keeps FSQL intact while the line breaks become blanks for the log.
  // Parameter values are not part of this text and stay out of the log.
  std::string Text = FSQL;
  std::replace(Text.begin(), Text.end(), '\n', ' ');
  std::replace(Text.begin(), Text.end(), '\r', ' ');
  if (GlobalLog)
    GlobalLog->LogFmt(lmtError, lmdAll, "SQL-TIME", "QueryTime: %1 ms, SQL: %2",
                      {static_cast<long long>(Elapsed.count()), Text});
}
