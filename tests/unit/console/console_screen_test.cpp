// The console on a real X display (Xvfb, from tests/peers/xvfb): it opens, runs a job that ends
// with an error and the test job, and leaves a screenshot of each page and of the auto-closing
// dialog under the build folder (artefacts/).
#include <gtest/gtest.h>

#include <QApplication>
#include <QPixmap>
#include <QScreen>
#include <QTabWidget>
#include <QWindow>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/main_form.hpp"
#include "common/log_file.hpp"
#include "console/auto_close_message_dialog.hpp"
#include "console/console_window.hpp"
#include "console/qt_main_thread.hpp"
#include "serve_events.hpp"
#include "support/test_env.hpp"

using namespace kestrune;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

/// Lets the X server draw what was asked, then saves the window's picture.
void saveScreenshot(QWidget& widget, const std::string& name) {
  for (int i = 0; i < 20; ++i) {
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(10ms);
  }
  const fs::path file = fs::path(KESTRUNE_ARTEFACT_DIR) / name;
  const QPixmap shot = widget.screen()->grabWindow(widget.winId());
  ASSERT_FALSE(shot.isNull()) << name;
  ASSERT_TRUE(shot.save(QString::fromStdString(file.string()), "PNG")) << file;
  EXPECT_GT(fs::file_size(file), 1000u) << file;
}

bool hasLine(const TLogTree& tree, const std::vector<TLogNode>& nodes, const std::string& msg) {
  for (TLogNode n : nodes) {
    const TNodeInfo* info = tree.Find(n);
    if (info->msg == msg || hasLine(tree, info->children, msg)) return true;
  }
  return false;
}

TEST(ConsoleOnXvfb, RunsTheTestJobAndSavesAPictureOfEachPage) {
  const std::string display = test::Env("KESTRUNE_XVFB_DISPLAY");
  if (display.empty()) GTEST_SKIP() << "no Xvfb: tests/peers/xvfb start, then source its env file";
  setenv("DISPLAY", display.c_str(), 1);
  setenv("XAUTHORITY", test::Env("KESTRUNE_XVFB_XAUTHORITY").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  int argc = 1;
  char name[] = "console_screen_test";
  char* argv[] = {name, nullptr};
  QApplication::setApplicationName("Kestrune");
  QApplication app(argc, argv);
  fs::create_directories(KESTRUNE_ARTEFACT_DIR);

  const fs::path dir = fs::temp_directory_path() / ("kestrune_screen_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "Kestrune.ini") << "TEST_MODE=Y\nQFCLID=C1\nCASH_ID=0101\n";
  {
    TDayLogFile log((dir / "logs/").string(), "Kestrune");
    TQtMainThread main;
    TfrmMainForm form(main, dir / "Kestrune", log);
    TConsoleWindow window(form);
    form.Start();
    window.ShowConsole();

    // A job without work in this build ends with an error line: red path, warning picture.
    form.RequestJob(form.POSDataToInterimJob(), "User (manually)", 0);
    window.timerSecTimer();
    ASSERT_TRUE(test::ServeEventsUntil([&] { return form.JobRunning() == nullptr; }));

    form.RequestJob(form.UnitTestJob(), "User (manually)", 0);
    window.timerSecTimer();
    ASSERT_EQ(form.JobRunning(), form.UnitTestJob());
    ASSERT_TRUE(test::ServeEventsUntil([&] {
      return hasLine(form.LogTree(), form.LogTree().Roots(), "Executing step 2 / 8...");
    }));
    window.timerSecTimer();

    auto* pages = window.findChild<QTabWidget*>("pgctlMain");
    pages->setCurrentIndex(0);
    saveScreenshot(window, "console-summary.png");
    pages->setCurrentIndex(1);
    saveScreenshot(window, "console-detailed.png");

    TfrmAutoCloseMessageDialog dialog;
    dialog.Init("The POS will be closed for its update.\nPlease save your work.", false, 90);
    dialog.show();
    dialog.timerAutoCloseSecTimer();
    saveScreenshot(dialog, "console-message.png");
    dialog.close();

    form.CancelCurrentJob();
    ASSERT_TRUE(test::ServeEventsUntil([&] { return form.JobRunning() == nullptr; }));
    EXPECT_TRUE(
        hasLine(form.LogTree(), form.LogTree().Roots(), "Job \"Unit Test Job\" cancelled."));
  }
  fs::remove_all(dir);
}

}  // namespace
