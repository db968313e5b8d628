// What the main window knows of the push link it owns: the link lives in src/pns, which sits
// beside the agent shell, so the window holds it through this interface.
#pragma once

namespace kestrune {

class IPnsLink {
 public:
  virtual ~IPnsLink() = default;
  /// The link's last step at the window's destruction: the agent registers once more without
  /// contexts (errors ignored) and the link is closed. Runs on the main thread.
  virtual void ShutDown() = 0;
};

}  // namespace kestrune
