// The auto-closing dialog when the display has no screen (Qt's offscreen platform set up without
// one, as a display going away leaves it): no window can be made, and nothing fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <filesystem>
#include <fstream>

#include "console/auto_close_message_dialog.hpp"

namespace kestrune {
namespace {

TEST(AutoCloseDialogWithoutAScreen, ShowsNothingAndFailsNothing) {
  const auto config =
      std::filesystem::temp_directory_path() / ("kestrune_noscreen_" + std::to_string(getpid()));
  std::ofstream(config) << R"({"screens": []})";
  setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config.string()).c_str(), 1);
  int argc = 1;
  char name[] = "no_screen_test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  std::filesystem::remove(config);
  ASSERT_EQ(QApplication::primaryScreen(), nullptr);

  // Laid out without a screen to measure against, it keeps the message whole.
  TfrmAutoCloseMessageDialog dialog;
  dialog.Init("The POS will be closed for its update.", false, 1);
  EXPECT_EQ(dialog.findChild<QLabel*>("lblMsg")->text(), "The POS will be closed for its update.");
  // Qt makes no window without a screen: the messages are not shown, and a modal one returns.
  ShowAutoCloseDialog(10, "Agent is already running.", true);
  ShowAutoCloseDialog(10, "The POS will be closed for its update.", false);
  for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_FALSE(w->isVisible());
}

}  // namespace
}  // namespace kestrune
