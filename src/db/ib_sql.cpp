#include "db/ib_sql.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "db/fb_api.hpp"
#include "db/ib_database.hpp"
#include "db/ib_transaction.hpp"

namespace kestrune {

using namespace Firebird;

namespace {

constexpr std::int64_t kPow10[] = {1,
                                   10,
                                   100,
                                   1000,
                                   10000,
                                   100000,
                                   1000000,
                                   10000000,
                                   100000000,
                                   1000000000,
                                   10000000000,
                                   100000000000,
                                   1000000000000,
                                   10000000000000,
                                   100000000000000,
                                   1000000000000000,
                                   10000000000000000,
                                   100000000000000000,
                                   1000000000000000000};
// Firebird's time of day counts ten-thousandths of a second.
constexpr ISC_TIME kTicksPerDay = 864000000;
constexpr unsigned kMaxBlobSegment = 32767;

bool isText(unsigned type) { return type == SQL_TEXT || type == SQL_VARYING; }

// A date-time keeps the ten-thousandths the server holds, so that a value read and bound again
// names the stored value exactly (a row's key among rows a millisecond apart); formatting still
// rounds to the millisecond. As on the scale's own arithmetic, a time before its zero counts away
// from it.
TDateTime fromIsc(ISC_DATE date, ISC_TIME time) {
  unsigned y, m, d;
  fb::Util()->decodeDate(date, &y, &m, &d);
  const double day =
      EncodeDate(static_cast<int>(y), static_cast<int>(m), static_cast<int>(d)).Value;
  const double fraction = static_cast<double>(time % kTicksPerDay) / kTicksPerDay;
  return TDateTime(day >= 0 ? day + fraction : day - fraction);
}

ISC_TIMESTAMP toIsc(TDateTime dt) {
  const double whole = std::trunc(dt.Value);
  double day = whole;
  auto ticks = static_cast<ISC_TIME>(std::llround(std::fabs(dt.Value - whole) * kTicksPerDay));
  if (ticks >= kTicksPerDay) {
    ticks -= kTicksPerDay;
    day += dt.Value < 0 ? -1 : 1;
  }
  const TDateParts d = DecodeDate(TDateTime(day));
  ISC_TIMESTAMP ts;
  ts.timestamp_date = fb::Util()->encodeDate(
      static_cast<unsigned>(d.Year), static_cast<unsigned>(d.Month), static_cast<unsigned>(d.Day));
  ts.timestamp_time = ticks;
  return ts;
}

std::string scaledText(std::int64_t v, int scale) {
  const bool negative = v < 0;
  std::string digits =
      std::to_string(negative ? -static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v));
  const auto places = static_cast<std::size_t>(-scale);
  if (digits.size() <= places) digits.insert(0, places + 1 - digits.size(), '0');
  digits.insert(digits.size() - places, 1, '.');
  return negative ? "-" + digits : digits;
}

// Rounds half away from zero, as a scaled value read as an integer is rounded.
std::int64_t unscaleRounded(std::int64_t v, int scale) {
  const std::int64_t p = kPow10[-scale];
  std::int64_t q = v / p, r = v % p;
  if ((r < 0 ? -r : r) * 2 >= p) q += v < 0 ? -1 : 1;
  return q;
}

template <typename T>
T parseNumber(const std::string& name, const std::string& text) {
  std::size_t b = text.find_first_not_of(' '), e = text.find_last_not_of(' ');
  T value{};
  if (b != std::string::npos) {
    const char* end = text.data() + e + 1;
    auto [p, ec] = std::from_chars(text.data() + b, end, value);
    if (ec == std::errc() && p == end) return value;
  }
  throw std::invalid_argument(fmt::format("Column {}: '{}' is not a valid number", name, text));
}

struct TColumn {
  std::string Name;
  // As the server describes the column; Type is what the row buffer holds.
  unsigned DescribedType = 0;
  unsigned Type = 0;
  int Scale = 0;
  int SubType = 0;
  unsigned Offset = 0, NullOffset = 0, Length = 0;
};

// One "?" marker: how the server describes it and how the message sends its current value.
struct TParamSlot {
  unsigned Type = 0;
  unsigned Length = 0;
  unsigned MsgType = 0;
  unsigned Capacity = 0;
  unsigned Offset = 0, NullOffset = 0;
};

}  // namespace

struct TIBSQL::TImpl {
  TImpl(TIBDatabase& db, TIBTransaction* trx) : Database(db), Transaction(trx) {}

  TIBDatabase& Database;
  TIBTransaction* Transaction;
  std::string SQL;
  fb::TStatus Status;
  IStatement* Stmt = nullptr;
  bool HasCursor = false;

  IMessageMetadata* InDescribed = nullptr;
  IMessageMetadata* InMeta = nullptr;
  std::vector<TDbValue> Params;
  std::vector<TParamSlot> InSlots;
  std::vector<unsigned char> InBuf;

  IMessageMetadata* OutMeta = nullptr;
  std::vector<TColumn> Columns;
  std::vector<unsigned char> OutBuf;
  IResultSet* Cursor = nullptr;
  ITransaction* RowTransaction = nullptr;
  bool Eof = true;
  std::int64_t RowsAffected = 0;
  bool RowsAffectedKnown = true;

  template <typename F>
  decltype(auto) call(F&& f) {
    return fb::Call(Status, std::forward<F>(f));
  }

  TIBTransaction& runTransaction() const {
    TIBTransaction* t = Transaction ? Transaction : Database.DefaultTransaction;
    if (!t) throw std::logic_error("Statement has no transaction");
    return *t;
  }

  void prepare();
  void unprepare();
  void closeCursor();
  unsigned messageTypeFor(const TParamSlot& slot, const TDbValue& v) const;
  void buildInput(ITransaction* tra);
  void writeBlob(ITransaction* tra, const TDbValue& v, ISC_QUAD& id);
  std::string readBlob(const ISC_QUAD& id) const;

  const TColumn& column(int i) const {
    if (Eof) throw std::logic_error("No current row");
    return Columns.at(static_cast<std::size_t>(i));
  }
  const unsigned char* data(const TColumn& c) const { return OutBuf.data() + c.Offset; }
  bool isNull(const TColumn& c) const {
    return *reinterpret_cast<const short*>(OutBuf.data() + c.NullOffset) != 0;
  }
  template <typename T>
  T get(const TColumn& c) const {
    T v;
    std::memcpy(&v, data(c), sizeof v);
    return v;
  }
  std::string rawText(const TColumn& c) const;
};

void TIBSQL::TImpl::prepare() {
  if (Stmt) return;
  IAttachment* att = Database.Handle();
  if (!att) throw std::logic_error("Database not connected: " + Database.DatabaseName);
  TIBTransaction& t = runTransaction();
  t.CheckInTransaction();
  call([&](ThrowStatusWrapper* st) {
    Stmt = att->prepare(st, t.Handle(), 0, SQL.c_str(), static_cast<unsigned>(Database.SQLDialect),
                        IStatement::PREPARE_PREFETCH_METADATA);
    HasCursor = (Stmt->getFlags(st) & IStatement::FLAG_HAS_CURSOR) != 0;

    InDescribed = Stmt->getInputMetadata(st);
    const unsigned inCount = InDescribed->getCount(st);
    Params.assign(inCount, TDbValue());
    InSlots.assign(inCount, TParamSlot());
    for (unsigned i = 0; i < inCount; ++i) {
      InSlots[i].Type = InDescribed->getType(st, i) & ~1u;
      InSlots[i].Length = InDescribed->getLength(st, i);
    }

    // Integers of every width and scale come back as 64 bits with their scale, floats as doubles.
    IMessageMetadata* described = Stmt->getOutputMetadata(st);
    IMetadataBuilder* builder = described->getBuilder(st);
    const unsigned outCount = described->getCount(st);
    Columns.resize(outCount);
    for (unsigned i = 0; i < outCount; ++i) {
      Columns[i].DescribedType = described->getType(st, i) & ~1u;
      switch (Columns[i].DescribedType) {
        case SQL_SHORT:
        case SQL_LONG:
        case SQL_INT64:
          builder->setType(st, i, SQL_INT64 + 1);
          builder->setLength(st, i, sizeof(ISC_INT64));
          break;
        case SQL_FLOAT:
        case SQL_DOUBLE:
        case SQL_D_FLOAT:
          builder->setType(st, i, SQL_DOUBLE + 1);
          builder->setLength(st, i, sizeof(double));
          break;
        default:
          break;
      }
    }
    OutMeta = builder->getMetadata(st);
    builder->release();
    described->release();
    for (unsigned i = 0; i < outCount; ++i) {
      TColumn& c = Columns[i];
      c.Name = OutMeta->getAlias(st, i);
      c.Type = OutMeta->getType(st, i) & ~1u;
      c.Scale = OutMeta->getScale(st, i);
      c.SubType = OutMeta->getSubType(st, i);
      c.Offset = OutMeta->getOffset(st, i);
      c.NullOffset = OutMeta->getNullOffset(st, i);
      c.Length = OutMeta->getLength(st, i);
    }
    OutBuf.assign(OutMeta->getMessageLength(st), 0);
  });
}

void TIBSQL::TImpl::unprepare() {
  closeCursor();
  for (IMessageMetadata** m : {&InMeta, &InDescribed, &OutMeta})
    if (*m) {
      (*m)->release();
      *m = nullptr;
    }
  if (Stmt) {
    try {
      call([&](ThrowStatusWrapper* st) { Stmt->free(st); });
    } catch (const std::exception&) {
      Stmt->release();  // the connection is gone; only the client's object is left to free
    }
    Stmt = nullptr;
  }
  Params.clear();
  InSlots.clear();
  Columns.clear();
}

void TIBSQL::TImpl::closeCursor() {
  Eof = true;
  RowTransaction = nullptr;
  if (!Cursor) return;
  try {
    call([&](ThrowStatusWrapper* st) { Cursor->close(st); });
  } catch (const std::exception&) {
    Cursor->release();  // its transaction has ended already
  }
  Cursor = nullptr;
}

unsigned TIBSQL::TImpl::messageTypeFor(const TParamSlot& slot, const TDbValue& v) const {
  if (slot.Type == SQL_BLOB && !v.IsNull()) return SQL_BLOB;
  switch (v.Kind()) {
    case TDbValueKind::Null:
      return slot.MsgType ? slot.MsgType : slot.Type;
    case TDbValueKind::Int64:
      return SQL_INT64;
    case TDbValueKind::Double:
      return SQL_DOUBLE;
    case TDbValueKind::DateTime:
      return SQL_TIMESTAMP;
    case TDbValueKind::String:
    case TDbValueKind::Bytes:
      return SQL_VARYING;
  }
  return slot.Type;
}

// The message describes each value in its own type and the server converts it to the marker's
// type, so text binds to numbers and dates as it does in SQL. The layout is rebuilt only when a
// value's type changes or a text outgrows the room kept for it.
void TIBSQL::TImpl::buildInput(ITransaction* tra) {
  bool rebuild = InMeta == nullptr;
  for (std::size_t i = 0; i < InSlots.size(); ++i) {
    TParamSlot& s = InSlots[i];
    const TDbValue& v = Params[i];
    const unsigned type = messageTypeFor(s, v);
    unsigned need = 0;
    if (type == SQL_VARYING && !v.IsNull()) {
      const std::size_t size =
          v.Kind() == TDbValueKind::String ? v.AsString().size() : v.AsBytes().size();
      // The message keeps a text's length in 16 bits; a longer text would arrive cut short.
      if (size > std::numeric_limits<unsigned short>::max())
        throw std::length_error(
            fmt::format("Parameter {}: a text of {} bytes is too long to send", i + 1, size));
      need = static_cast<unsigned>(size);
    }
    if (type != s.MsgType || need > s.Capacity) {
      rebuild = true;
      s.MsgType = type;
      s.Capacity = std::max({need, isText(s.Type) ? s.Length : 0u, 1u});
    }
  }
  if (rebuild) {
    call([&](ThrowStatusWrapper* st) {
      IMetadataBuilder* builder = InDescribed->getBuilder(st);
      for (unsigned i = 0; i < InSlots.size(); ++i) {
        const TParamSlot& s = InSlots[i];
        builder->setType(st, i, s.MsgType + 1);
        switch (s.MsgType) {
          case SQL_INT64:
          case SQL_DOUBLE:
          case SQL_TIMESTAMP:
            builder->setLength(st, i, 8);
            builder->setScale(st, i, 0);
            break;
          case SQL_VARYING:
            builder->setLength(st, i, s.Capacity);
            builder->setScale(st, i, 0);
            break;
          default:
            break;
        }
      }
      if (InMeta) InMeta->release();
      InMeta = builder->getMetadata(st);
      builder->release();
      InBuf.assign(InMeta->getMessageLength(st), 0);
      for (unsigned i = 0; i < InSlots.size(); ++i) {
        InSlots[i].Offset = InMeta->getOffset(st, i);
        InSlots[i].NullOffset = InMeta->getNullOffset(st, i);
      }
    });
  }
  for (std::size_t i = 0; i < InSlots.size(); ++i) {
    const TParamSlot& s = InSlots[i];
    const TDbValue& v = Params[i];
    short* null = reinterpret_cast<short*>(InBuf.data() + s.NullOffset);
    *null = v.IsNull() ? -1 : 0;
    if (v.IsNull()) continue;
    unsigned char* p = InBuf.data() + s.Offset;
    switch (s.MsgType) {
      case SQL_INT64: {
        const ISC_INT64 x = v.AsInt64();
        std::memcpy(p, &x, sizeof x);
        break;
      }
      case SQL_DOUBLE: {
        const double x = v.AsDouble();
        std::memcpy(p, &x, sizeof x);
        break;
      }
      case SQL_TIMESTAMP: {
        const ISC_TIMESTAMP x = toIsc(v.AsDateTime());
        std::memcpy(p, &x, sizeof x);
        break;
      }
      case SQL_VARYING: {
        const auto len = static_cast<unsigned short>(
            v.Kind() == TDbValueKind::String ? v.AsString().size() : v.AsBytes().size());
        std::memcpy(p, &len, sizeof len);
        if (len)
          std::memcpy(p + sizeof len,
                      v.Kind() == TDbValueKind::String
                          ? static_cast<const void*>(v.AsString().data())
                          : static_cast<const void*>(v.AsBytes().data()),
                      len);
        break;
      }
      case SQL_BLOB: {
        ISC_QUAD id;
        writeBlob(tra, v, id);
        std::memcpy(p, &id, sizeof id);
        break;
      }
      default:
        break;
    }
  }
}

void TIBSQL::TImpl::writeBlob(ITransaction* tra, const TDbValue& v, ISC_QUAD& id) {
  const std::string text = v.Kind() == TDbValueKind::Bytes ? std::string() : v.ToText();
  const char* bytes = v.Kind() == TDbValueKind::Bytes
                          ? reinterpret_cast<const char*>(v.AsBytes().data())
                          : text.data();
  const std::size_t size = v.Kind() == TDbValueKind::Bytes ? v.AsBytes().size() : text.size();
  IBlob* blob = call([&](ThrowStatusWrapper* st) {
    return Database.Handle()->createBlob(st, tra, &id, 0, nullptr);
  });
  try {
    call([&](ThrowStatusWrapper* st) {
      for (std::size_t done = 0; done < size;) {
        const auto n = static_cast<unsigned>(std::min<std::size_t>(kMaxBlobSegment, size - done));
        blob->putSegment(st, n, bytes + done);
        done += n;
      }
      blob->close(st);
    });
  } catch (...) {
    blob->release();
    throw;
  }
}

std::string TIBSQL::TImpl::readBlob(const ISC_QUAD& id) const {
  fb::TStatus status;
  ISC_QUAD blobId = id;
  IBlob* blob = fb::Call(status, [&](ThrowStatusWrapper* st) {
    return Database.Handle()->openBlob(st, RowTransaction, &blobId, 0, nullptr);
  });
  std::string out;
  try {
    fb::Call(status, [&](ThrowStatusWrapper* st) {
      char buf[kMaxBlobSegment];
      unsigned len = 0;
      for (;;) {
        const int r = blob->getSegment(st, sizeof buf, buf, &len);
        if (r != IStatus::RESULT_OK && r != IStatus::RESULT_SEGMENT) break;
        out.append(buf, len);
      }
      blob->close(st);
    });
  } catch (...) {
    blob->release();
    throw;
  }
  return out;
}

std::string TIBSQL::TImpl::rawText(const TColumn& c) const {
  if (c.Type == SQL_TEXT) return std::string(reinterpret_cast<const char*>(data(c)), c.Length);
  if (c.Type == SQL_VARYING)
    return std::string(reinterpret_cast<const char*>(data(c)) + sizeof(unsigned short),
                       get<unsigned short>(c));
  if (c.Type == SQL_BLOB) return readBlob(get<ISC_QUAD>(c));
  throw std::invalid_argument("Column " + c.Name + " is not text");
}

// ---- TIBSQL ----

TIBSQL::TIBSQL(TIBDatabase& database, TIBTransaction* transaction)
    : FImpl(std::make_unique<TImpl>(database, transaction)) {}

TIBSQL::~TIBSQL() { FImpl->unprepare(); }

TIBDatabase& TIBSQL::Database() const { return FImpl->Database; }
TIBTransaction* TIBSQL::Transaction() const { return FImpl->Transaction; }
void TIBSQL::SetTransaction(TIBTransaction* transaction) {
  FImpl->closeCursor();
  FImpl->Transaction = transaction;
}
TIBTransaction& TIBSQL::RunTransaction() const { return FImpl->runTransaction(); }
const std::string& TIBSQL::SQL() const { return FImpl->SQL; }

void TIBSQL::SetSQL(std::string sql) {
  FImpl->unprepare();
  FImpl->SQL = std::move(sql);
}

void TIBSQL::Prepare() { FImpl->prepare(); }
bool TIBSQL::Prepared() const { return FImpl->Stmt != nullptr; }

int TIBSQL::ParamCount() {
  FImpl->prepare();
  return static_cast<int>(FImpl->Params.size());
}

TDbValue& TIBSQL::Param(int i) {
  FImpl->prepare();
  if (i < 0 || static_cast<std::size_t>(i) >= FImpl->Params.size())
    throw std::out_of_range(fmt::format("Parameter index {} out of range (the statement has {})", i,
                                        FImpl->Params.size()));
  return FImpl->Params[static_cast<std::size_t>(i)];
}

void TIBSQL::ExecQuery() {
  TImpl& d = *FImpl;
  d.closeCursor();
  TIBTransaction& t = d.runTransaction();
  t.CheckInTransaction();
  d.prepare();
  ITransaction* tra = t.Handle();
  d.buildInput(tra);
  d.RowsAffected = 0;
  d.RowsAffectedKnown = true;
  d.call([&](ThrowStatusWrapper* st) {
    if (d.HasCursor) {
      d.Cursor = d.Stmt->openCursor(st, tra, d.InMeta, d.InBuf.data(), d.OutMeta, 0);
      d.Eof = d.Cursor->fetchNext(st, d.OutBuf.data()) != IStatus::RESULT_OK;
    } else {
      d.Stmt->execute(st, tra, d.InMeta, d.InBuf.data(), d.OutMeta, d.OutBuf.data());
      d.Eof = d.Columns.empty();
      d.RowsAffectedKnown = false;
    }
  });
  d.RowTransaction = tra;
}

bool TIBSQL::Eof() const { return FImpl->Eof; }

void TIBSQL::Next() {
  TImpl& d = *FImpl;
  if (!d.Cursor || d.Eof) {
    d.Eof = true;
    return;
  }
  d.Eof = d.call([&](ThrowStatusWrapper* st) {
    return d.Cursor->fetchNext(st, d.OutBuf.data());
  }) != IStatus::RESULT_OK;
}

void TIBSQL::Close() { FImpl->closeCursor(); }

// Asked of the server only when wanted: it costs a round trip per statement.
std::int64_t TIBSQL::RowsAffected() const {
  TImpl& d = *FImpl;
  if (!d.RowsAffectedKnown) {
    d.RowsAffected = d.call([&](ThrowStatusWrapper* st) {
      return static_cast<std::int64_t>(d.Stmt->getAffectedRecords(st));
    });
    d.RowsAffectedKnown = true;
  }
  return d.RowsAffected;
}

int TIBSQL::FieldCount() const { return static_cast<int>(FImpl->Columns.size()); }

TIBXSQLVAR TIBSQL::Field(int i) const {
  if (i < 0 || i >= FieldCount())
    throw std::out_of_range(fmt::format("Field index {} out of range", i));
  return TIBXSQLVAR(*this, i);
}

int TIBSQL::FieldIndex(const std::string& name) const {
  const auto& cols = FImpl->Columns;
  for (std::size_t i = 0; i < cols.size(); ++i)
    if (cols[i].Name.size() == name.size() &&
        std::equal(name.begin(), name.end(), cols[i].Name.begin(), [](char a, char b) {
          return std::toupper(static_cast<unsigned char>(a)) ==
                 std::toupper(static_cast<unsigned char>(b));
        }))
      return static_cast<int>(i);
  return -1;
}

TIBXSQLVAR TIBSQL::FieldByName(const std::string& name) const {
  const int i = FieldIndex(name);
  if (i < 0) throw std::out_of_range("Field not found: " + name);
  return TIBXSQLVAR(*this, i);
}

// ---- TIBXSQLVAR ----

const std::string& TIBXSQLVAR::Name() const {
  return FSQL->FImpl->Columns.at(static_cast<std::size_t>(FIndex)).Name;
}

bool TIBXSQLVAR::IsNull() const {
  const auto& d = *FSQL->FImpl;
  return d.isNull(d.column(FIndex));
}

unsigned TIBXSQLVAR::SqlType() const {
  return FSQL->FImpl->Columns.at(static_cast<std::size_t>(FIndex)).DescribedType;
}

int TIBXSQLVAR::SqlScale() const {
  return FSQL->FImpl->Columns.at(static_cast<std::size_t>(FIndex)).Scale;
}

bool TIBXSQLVAR::IsBlob() const {
  return FSQL->FImpl->Columns.at(static_cast<std::size_t>(FIndex)).Type == SQL_BLOB;
}

std::string TIBXSQLVAR::AsString() const {
  const auto& d = *FSQL->FImpl;
  const TColumn& c = d.column(FIndex);
  if (d.isNull(c)) return {};
  switch (c.Type) {
    case SQL_TEXT: {
      std::string s = d.rawText(c);
      s.erase(s.find_last_not_of(' ') + 1);
      return s;
    }
    case SQL_VARYING:
    case SQL_BLOB:
      return d.rawText(c);
    case SQL_INT64:
      return c.Scale == 0 ? std::to_string(d.get<ISC_INT64>(c))
                          : scaledText(d.get<ISC_INT64>(c), c.Scale);
    case SQL_DOUBLE:
      return fmt::format("{:.15g}", d.get<double>(c));
    case SQL_TIMESTAMP:
      return FormatIsoDateTimeMs(AsDateTime());
    case SQL_TYPE_DATE:
      return FormatIsoDate(AsDateTime());
    case SQL_TYPE_TIME:
      return FormatIsoDateTimeMs(AsDateTime()).substr(11);
    default:
      throw std::invalid_argument("Column " + c.Name + " has a type this layer does not read");
  }
}

std::int64_t TIBXSQLVAR::AsInt64() const {
  const auto& d = *FSQL->FImpl;
  const TColumn& c = d.column(FIndex);
  if (d.isNull(c)) return 0;
  switch (c.Type) {
    case SQL_INT64:
      return c.Scale == 0 ? d.get<ISC_INT64>(c) : unscaleRounded(d.get<ISC_INT64>(c), c.Scale);
    case SQL_DOUBLE: {
      const double v = std::round(d.get<double>(c));
      if (!(std::fabs(v) < 9.2e18)) throw std::out_of_range("Column " + c.Name + ": out of range");
      return static_cast<std::int64_t>(v);
    }
    case SQL_TEXT:
    case SQL_VARYING:
    case SQL_BLOB:
      return parseNumber<std::int64_t>(c.Name, d.rawText(c));
    default:
      throw std::invalid_argument("Column " + c.Name + " is not a number");
  }
}

std::int32_t TIBXSQLVAR::AsInteger() const {
  const std::int64_t v = AsInt64();
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    throw std::out_of_range("Column " + Name() + ": " + std::to_string(v) +
                            " does not fit an integer");
  return static_cast<std::int32_t>(v);
}

double TIBXSQLVAR::AsDouble() const {
  const auto& d = *FSQL->FImpl;
  const TColumn& c = d.column(FIndex);
  if (d.isNull(c)) return 0.0;
  switch (c.Type) {
    case SQL_INT64:
      return static_cast<double>(d.get<ISC_INT64>(c)) / static_cast<double>(kPow10[-c.Scale]);
    case SQL_DOUBLE:
      return d.get<double>(c);
    case SQL_TIMESTAMP:
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIME:
      return AsDateTime().Value;
    case SQL_TEXT:
    case SQL_VARYING:
    case SQL_BLOB:
      return parseNumber<double>(c.Name, d.rawText(c));
    default:
      throw std::invalid_argument("Column " + c.Name + " is not a number");
  }
}

TDateTime TIBXSQLVAR::AsDateTime() const {
  const auto& d = *FSQL->FImpl;
  const TColumn& c = d.column(FIndex);
  if (d.isNull(c)) return TDateTime();
  switch (c.Type) {
    case SQL_TIMESTAMP: {
      const auto ts = d.get<ISC_TIMESTAMP>(c);
      return fromIsc(ts.timestamp_date, ts.timestamp_time);
    }
    case SQL_TYPE_DATE:
      return fromIsc(d.get<ISC_DATE>(c), 0);
    case SQL_TYPE_TIME:
      return TDateTime(static_cast<double>(d.get<ISC_TIME>(c) % kTicksPerDay) / kTicksPerDay);
    case SQL_INT64:
    case SQL_DOUBLE:
      return TDateTime(AsDouble());
    default:
      throw std::invalid_argument("Column " + c.Name + " is not a date-time");
  }
}

TBytes TIBXSQLVAR::AsBytes() const {
  const auto& d = *FSQL->FImpl;
  const TColumn& c = d.column(FIndex);
  if (d.isNull(c)) return {};
  const std::string s = d.rawText(c);
  return TBytes(s.begin(), s.end());
}

TDbValue TIBXSQLVAR::AsValue() const {
  const auto& d = *FSQL->FImpl;
  const TColumn& c = d.column(FIndex);
  if (d.isNull(c)) return TDbValue();
  switch (c.Type) {
    case SQL_INT64:
      if (c.Scale == 0) return TDbValue(static_cast<std::int64_t>(d.get<ISC_INT64>(c)));
      return TDbValue(AsDouble());
    case SQL_DOUBLE:
      return TDbValue(AsDouble());
    case SQL_TIMESTAMP:
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIME:
      return TDbValue(AsDateTime());
    case SQL_BLOB:
      if (c.SubType != 1) return TDbValue(AsBytes());
      return TDbValue(AsString());
    default:
      return TDbValue(AsString());
  }
}

}  // namespace kestrune
