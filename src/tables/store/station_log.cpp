#include "tables/store/station_log.hpp"

#include <exception>
#include <mutex>

#include "bo/bo_repository.hpp"
#include "common/date_time.hpp"
#include "common/system_utils.hpp"
#include "common/text_utils.hpp"
#include "platform/file_version.hpp"
#include "tables/generated/all_tables.hpp"

namespace kestrune {

namespace {

std::mutex gFallbackLock;
TStationLogFallback gFallback;

struct TLevelText {
  TQfCorpLogLevel level;
  const char* text;
};
constexpr TLevelText kLevelTexts[] = {
    {clCritical, "critical"}, {clWarning, "warning"}, {clInfo, "info"}, {clDebug, "debug"}};

/// The text cut to the declared width of the station log's column (in characters).
std::string cutToColumn(const char* column, const std::string& text) {
  const TBOClassInfo& info = TBoPWSTATIONLOG::StaticClassInfo();
  const std::int32_t width = info.FieldsInfos[info.FieldsInfos.IndexOf(column)].Size();
  std::u32string chars = Utf8Decode(text);
  if (width <= 0 || chars.size() <= static_cast<std::size_t>(width)) return text;
  chars.resize(width);
  return Utf8Encode(chars);
}

}  // namespace

std::string QfCorpLogLevelText(TQfCorpLogLevel level) {
  for (const TLevelText& entry : kLevelTexts) {
    if (entry.level == level) return entry.text;
  }
  return "error";
}

TQfCorpLogLevel QfCorpLogLevelFromText(const std::string& text) {
  for (const TLevelText& entry : kLevelTexts) {
    if (text == entry.text) return entry.level;
  }
  return clError;
}

void SetStationLogFallback(TStationLogFallback fallback) {
  std::lock_guard lock(gFallbackLock);
  gFallback = std::move(fallback);
}

void WriteStationLog(const std::string& aBOAlias, const std::string& msgType,
                     const std::string& detail, TQfCorpLogLevel level, const std::string& clientId,
                     const std::string& branchId, const std::string& cashId,
                     std::int32_t resultCode, const std::string& moduleName,
                     const std::string& version, bool fallback) {
  std::string module = moduleName;
  std::string programVersion = version;
  try {
    const TDateTime now = NowUTC();
    if (module.empty()) module = GetExeName();
    if (programVersion.empty())
      programVersion = GetFileVersionString(GetExeFolder() + GetExeName());
    // Texts longer than their columns are cut, the key's before the lookup so an event keeps
    // finding its row.
    TBoPWSTATIONLOG* row = TBoPWSTATIONLOG::getInstance(
        DateOf(now), cutToColumn("MODULENAME", module), cutToColumn("MSGTYPE", msgType), resultCode,
        anfCreateEmptyIfNotInDB, afNothing, aBOAlias);
    row->DETAIL_Field().SetAsString(detail);
    row->VERSION_Field().SetAsString(cutToColumn("VERSION", programVersion));
    row->LOGLEVEL_Field().SetAsString(QfCorpLogLevelText(level));
    if (row->FIRSTSEENGMT_Field().isNull()) row->FIRSTSEENGMT_Field().SetAsDateTime(now);
    row->LASTSEENGMT_Field().SetAsDateTime(now);
    row->RESCOUNT_Field().SetAsInteger(row->RESCOUNT_Field().AsInteger() + 1);
    row->TOSEND_Field().SetAsString("Y");
    const bool isNew = row->DBStatus() != dsExists;
    try {
      row->WriteToDB(boukUnknown, true, true, false, true);
    } catch (const std::exception&) {
      // Memory goes back to what the database holds, so the next write counts this occurrence
      // only if it is reported again. A row the database never took leaves the repository whole
      // (its key must stay for the removal); the next event of its key looks it up afresh.
      if (isNew) {
        gBORepository.RemoveBO(row);
      } else {
        for (const auto& field : row->Fields()) {
          if (field->isModified()) field->Revert();
        }
      }
      throw;
    }
  } catch (const std::exception&) {
    if (!fallback) return;
    TStationLogFallback sink;
    {
      std::lock_guard lock(gFallbackLock);
      sink = gFallback;
    }
    if (sink) {
      sink(
          {module, msgType, detail, programVersion, clientId, branchId, cashId, level, resultCode});
    }
  }
}

}  // namespace kestrune
