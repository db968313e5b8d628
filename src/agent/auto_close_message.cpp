#include "agent/auto_close_message.hpp"

#include "common/log_file.hpp"

namespace kestrune {

void TLoggedAutoCloseMessage::ShowAutoCloseMessage(const std::string& caption,
                                                   const std::string& text, int seconds) {
  FLog.LogTrace("Message to the station's user (" + caption + ", " + std::to_string(seconds) +
                " sec): " + text);
}

}  // namespace kestrune
