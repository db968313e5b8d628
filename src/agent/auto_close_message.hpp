// Messages to the station's user that close by themselves: the console shows them in its dialog,
// the headless agent only logs them.
#pragma once

#include <string>

namespace kestrune {

class TDayLogFile;

/// Shows the station's user a message that closes by itself, without blocking the caller.
class IAutoCloseMessage {
 public:
  virtual ~IAutoCloseMessage() = default;
  /// Shows `text` under `caption` and closes it after `seconds`.
  virtual void ShowAutoCloseMessage(const std::string& caption, const std::string& text,
                                    int seconds) = 0;
};

/// The headless agent's messages: written into the day's log file.
class TLoggedAutoCloseMessage final : public IAutoCloseMessage {
 public:
  explicit TLoggedAutoCloseMessage(TDayLogFile& log) : FLog(log) {}
  void ShowAutoCloseMessage(const std::string& caption, const std::string& text,
                            int seconds) override;

 private:
  TDayLogFile& FLog;
};

}  // namespace kestrune
