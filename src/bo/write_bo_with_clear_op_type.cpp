#include "bo/write_bo_with_clear_op_type.hpp"

#include <exception>

#include "db/bo_exception.hpp"

namespace kestrune {

namespace {

// Puts the process switch back however the write ends.
class TOpTypeBypassScope {
 public:
  TOpTypeBypassScope() : FSaved(gOpTypeBypass.exchange(true)) {}
  ~TOpTypeBypassScope() { gOpTypeBypass = FSaved; }
  TOpTypeBypassScope(const TOpTypeBypassScope&) = delete;
  TOpTypeBypassScope& operator=(const TOpTypeBypassScope&) = delete;

 private:
  bool FSaved;
};

void write(TBusinessObject& bo) {
  const TOpTypeBypassScope bypass;
  TBOUpdateKind kind = boukUnknown;
  if (TBOField* opType = bo.getOpTypeField()) {
    if (opType->AsString() == "D") {
      opType->Clear();
      bo.SetDeleteOnNextWriteToDb(false);
      kind = boukDelete;
    } else {
      // The write leaves a marker cleared only when the field had one before: it is given one.
      bo.setOpType("U");
      opType->SyncOldToNew();
      opType->Clear();
      bo.setOpType("");
    }
  }
  bo.WriteToDB(kind, true, true, false, true);
}

}  // namespace

void WriteBOWithClearOpType(TBusinessObject* bo, ILogInterface* log, bool reraise) {
  if (!bo) return;
  try {
    try {
      write(*bo);
    } catch (const EBOOptLock& e) {
      EBOOptLock withReport(std::string(e.what()) + "\r\n" + e.formattedReport, e.bo, e.boField);
      withReport.oldValuesStr = e.oldValuesStr;
      withReport.dbValuesStr = e.dbValuesStr;
      withReport.newValuesStr = e.newValuesStr;
      withReport.sql = e.sql;
      withReport.addInfo = e.addInfo;
      withReport.formattedReport = e.formattedReport;
      throw withReport;
    }
  } catch (const std::exception& e) {
    if (log)
      log->LogError("WriteBOWithClearOpType - Could not write recently fetched record: " +
                    bo->BOKey() + ". Detail: " + e.what());
    if (reraise) throw;
  }
}

}  // namespace kestrune
