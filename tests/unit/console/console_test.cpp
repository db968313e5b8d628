// The console on Qt's offscreen platform: tile texts, error colours and pictures, the auto-closing
// dialog, the close rules and the tree's size limit. Time comes from a clock the tests set.
#include "console/console.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QAbstractItemModelTester>
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTimer>
#include <QTreeView>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "agent/job_thread.hpp"
#include "agent/main_form.hpp"
#include "common/log_file.hpp"
#include "common/text_utils.hpp"
#include "console/auto_close_message_dialog.hpp"
#include "console/console_drawing.hpp"
#include "console/console_window.hpp"
#include "console/log_tree_model.hpp"
#include "console/qt_main_thread.hpp"
#include "serve_events.hpp"
#include "support/fake_clock.hpp"
#include "support/test_env.hpp"

using namespace kestrune;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Builds one QApplication on first call and keeps it for the whole test binary; later calls return
// the same instance. The platform variable is set before construction so no display is needed.
// argc and argv are static because QApplication keeps references to them for as long as it lives.
QApplication& app() {
  static QApplication* instance = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "console_test";
    static char* argv[] = {name, nullptr};
    QApplication::setApplicationName("Kestrune");
    return new QApplication(argc, argv);
  }();
  return *instance;
}

// A run that logs a small tree under its job node, with an error line at the bottom when asked,
// then waits for the test's gate or a stop request.
class ScriptThread final : public TJobThread {
 public:
  // withError picks the level of the bottom line: ltError for true, ltNormal for false.
  ScriptThread(bool withError, std::shared_future<void> gate)
      : FWithError(withError), FGate(std::move(gate)) {}

 protected:
  // Logs "Group", then "Table" under it, then "Row" under "Table", so an error on "Row" sits two
  // levels below "Group".
  void Execute() override {
    const TLogNode group = Log("Group");
    const TLogNode table = Log("Table", group);
    Log("Row", table, FWithError ? ltError : ltNormal);
    // The 5 ms wait lets the loop also see a cancel request, so a run ends on cancel even when its
    // gate is never set.
    while (FGate.wait_for(5ms) != std::future_status::ready && !cancelRequested()) {
    }
  }

 private:
  bool FWithError;
  std::shared_future<void> FGate;
};

// Builds the stack in order: log file, main thread, main form, console window. TearDown lets any
// running job end, then destroys them in reverse.
class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    // The folder name carries the process id and the test's name, so concurrent processes and
    // successive tests never share files; it is removed first to clear what an earlier run left.
    dir = fs::temp_directory_path() /
          ("kestrune_console_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The ini file is written into the same folder the form is then given, before the form exists.
    std::ofstream(dir / "Kestrune.ini") << "TEST_MODE=Y\nQFCLID=C1\nCASH_ID=0101\n";
    log = std::make_unique<TDayLogFile>((dir / "logs/").string(), "Kestrune");
    main = std::make_unique<TQtMainThread>();
    form = std::make_unique<TfrmMainForm>(*main, dir / "Kestrune", *log);
    window = std::make_unique<TConsoleWindow>(*form);
    // Tests read this flag to tell whether the window really closed, rather than only whether
    // close was asked.
    window->OnClosed = [this] { closed = true; };
    // The tree view's model is used as a TLogTreeModel because the tests need its indexOf to map
    // log nodes to rows.
    model = static_cast<TLogTreeModel*>(window->findChild<QTreeView*>("vstMain")->model());
    // With Fatal reporting, any inconsistency in the model's signals or rows aborts the test at
    // once.
    tester = std::make_unique<QAbstractItemModelTester>(
        model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    // The form starts only once the window and checker exist, so every row the start logs passes
    // through the checker.
    form->Start();
  }

  void TearDown() override {
    // Frees any scripted run still waiting on the shared gate, so the wait for no running job can
    // succeed. A test that already set release swaps in a fresh promise, because a second
    // set_value on the same promise throws std::future_error.
    release.set_value();
    EXPECT_TRUE(test::ServeEventsUntil([&] { return form->JobRunning() == nullptr; }));
    // The checker holds a pointer to the model that the window's tree owns, so it goes first.
    tester.reset();
    window.reset();
    form.reset();
    main.reset();
    log.reset();
    fs::remove_all(dir);
  }

  /// Starts `job` from the tick with a scripted run that waits for `release`.
  void startScripted(TJob* job, bool withError) { startScripted(job, withError, gate); }
  // The factory captures the flag and future by value, so each thread holds its own copy. The
  // request only queues the job; the window's tick then starts the head of the queue, and the
  // assertion confirms the job is running before the test goes on.
  void startScripted(TJob* job, bool withError, std::shared_future<void> until) {
    job->setThreadFactory(
        [withError, until] { return std::make_shared<ScriptThread>(withError, until); });
    form->RequestJob(job, "User (manually)", 0);
    window->timerSecTimer();
    ASSERT_EQ(form->JobRunning(), job);
  }

  /// The first node with this text, depth first.
  TLogNode find(const std::string& msg) const {
    // A std::function is needed so the lambda can call itself. Nodes are searched in pre-order, so
    // the first match in log order wins; kNoNode comes back when no node has the text.
    std::function<TLogNode(const std::vector<TLogNode>&)> walk =
        [&](const std::vector<TLogNode>& nodes) -> TLogNode {
      for (TLogNode n : nodes) {
        // Every node listed among roots or children is expected to resolve; info is used without a
        // check.
        const TNodeInfo* info = form->LogTree().Find(n);
        if (info->msg == msg) return n;
        if (TLogNode found = walk(info->children)) return found;
      }
      return kNoNode;
    };
    return walk(form->LogTree().Roots());
  }
  // Reads the foreground brush the model gives the node's row, which carries the path's colour.
  QColor colourOf(TLogNode node) const {
    return model->data(model->indexOf(node), Qt::ForegroundRole).value<QBrush>().color();
  }
  QString labelText(const char* name) const { return window->findChild<QLabel*>(name)->text(); }
  // The tile must be visible, and its picture must equal a reference label's. Pictures are
  // compared as QImage, which compares pixels, so two pixmaps loaded separately still match.
  bool showsPicture(const char* tile, const char* picture) const {
    const QLabel* img = window->findChild<QLabel*>(tile);
    return !img->isHidden() &&
           img->pixmap().toImage() == window->findChild<QLabel*>(picture)->pixmap().toImage();
  }

  // Declared first, so it is constructed before and destroyed after every member that reads the
  // time.
  test::FakeClock clock;
  fs::path dir;
  std::unique_ptr<TDayLogFile> log;
  std::unique_ptr<TQtMainThread> main;
  std::unique_ptr<TfrmMainForm> form;
  std::unique_ptr<TConsoleWindow> window;
  TLogTreeModel* model = nullptr;
  std::unique_ptr<QAbstractItemModelTester> tester;
  // The gate is taken from release when the fixture is built; every scripted run without its own
  // future waits on it.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  bool closed = false;
};

TEST_F(Console, TileTextsSayWhenTheJobRanAndRunsNext) {
  struct Row {
    const char* name;
    double lastAgoSec;  // < 0: never ran
    double nextInSec;   // nan: as created (never requested)
    const char* last;
    const char* next;
  };
  // NaN marks a row whose job keeps its next-run time as created.
  const double never = std::numeric_limits<double>::quiet_NaN();
  // The first row finds the labels as the window made them: a never-run job leaves them alone.
  const Row rows[] = {
      {"never checked, never requested", -1, never,
       "Last check:", "Next check: \tFri, Jul 25, 2053 - 10:00:00 am (in 239976 hours)"},
      {"two hours exactly", 7200, 7200,
       "Last check: \tTue, Mar 10, 2026 - 08:00:00 am (120 min. ago)",
       "Next check: \tTue, Mar 10, 2026 - 12:00:00 pm (in 120 min.)"},
      {"just over two hours", 7201, 7201,
       "Last check: \tTue, Mar 10, 2026 - 07:59:59 am (2 hours ago)",
       "Next check: \tTue, Mar 10, 2026 - 12:00:01 pm (in 2 hours)"},
      {"an hour and a half", 5400, 5400,
       "Last check: \tTue, Mar 10, 2026 - 08:30:00 am (1 hour 30 min ago)",
       "Next check: \tTue, Mar 10, 2026 - 11:30:00 am (in 1 hour 30 min)"},
      {"two minutes exactly", 120, 120,
       "Last check: \tTue, Mar 10, 2026 - 09:58:00 am (120 sec. ago)",
       "Next check: \tTue, Mar 10, 2026 - 10:02:00 am (in 120 sec.)"},
      {"just over two minutes", 121, 121,
       "Last check: \tTue, Mar 10, 2026 - 09:57:59 am (2 min. ago)",
       "Next check: \tTue, Mar 10, 2026 - 10:02:01 am (in 2 min.)"},
      {"ninety seconds", 90, 90, "Last check: \tTue, Mar 10, 2026 - 09:58:30 am (1 min. ago)",
       "Next check: \tTue, Mar 10, 2026 - 10:01:30 am (in 1 min.)"},
      {"next check passed", 59, -5, "Last check: \tTue, Mar 10, 2026 - 09:59:01 am (59 sec. ago)",
       "Next check: \tTue, Mar 10, 2026 - 09:59:55 am (in -5 sec.)"},
  };
  TJob* upload = form->POSDataToInterimJob();
  // Unit boundaries, traced from the rows: 7200 s still shows "120 min." and 7201 s switches to "2
  // hours". Likewise 120 s shows "120 sec." and 121 s shows "2 min.". 90 s rounds down to "1
  // min.", and 5400 s reads "1 hour 30 min".
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Now() comes from the test's clock, so the expected texts are fixed.
    const TDateTime now = Now();
    // TDateTime counts days, so seconds are divided by kSecsPerDay: 7200 s is 7200 / 86400 =
    // 0.0833 days before now. A zero TDateTime marks a job that never ran.
    upload->LastRunDateTime = row.lastAgoSec < 0 ? TDateTime() : now - row.lastAgoSec / kSecsPerDay;
    // 9999 days ahead is what the first row's "in 239976 hours" shows: 9999 × 24 = 239976.
    upload->NextRunDateTime =
        std::isnan(row.nextInSec) ? now + 9999.0 : now + row.nextInSec / kSecsPerDay;
    // Labels change only when the tiles are refreshed, so each row refreshes before it reads them.
    window->RefreshTiles();
    EXPECT_EQ(labelText("lblUploadLastCheck").toStdString(), row.last);
    EXPECT_EQ(labelText("lblUploadNextCheck").toStdString(), row.next);
  }
}

TEST_F(Console, RunningTileShowsItsWorkingPageAndTheNewCheckTimes) {
  // The progress bar stays hidden until a run starts.
  EXPECT_TRUE(window->findChild<QProgressBar*>("pgsUpload")->isHidden());
  startScripted(form->POSDataToInterimJob(), false);
  // Page 1 of the tile's stack is the working page, with the progress bar and no picture.
  EXPECT_EQ(window->findChild<QStackedWidget*>("pgctlUpload")->currentIndex(), 1);
  EXPECT_FALSE(window->findChild<QProgressBar*>("pgsUpload")->isHidden());
  EXPECT_TRUE(window->findChild<QLabel*>("imgUpload")->isHidden());
  // Starting the run sets the last check to now and the next check to 24 hours later for this job.
  EXPECT_EQ(labelText("lblUploadLastCheck").toStdString(),
            "Last check: \tTue, Mar 10, 2026 - 10:00:00 am (0 sec. ago)");
  EXPECT_EQ(labelText("lblUploadNextCheck").toStdString(),
            "Next check: \tWed, Mar 11, 2026 - 10:00:00 am (in 24 hours)");
  // The POS tile's version: the POS install job's when it has one, else the install job's.
  form->InstallJob()->actualVersionStr = "5.1";
  window->RefreshTiles();
  EXPECT_EQ(labelText("lblPosVersion").toStdString(), "Actual version: \t5.1");
  form->POSInstallJob()->actualVersionStr = "5.2";
  window->RefreshTiles();
  EXPECT_EQ(labelText("lblPosVersion").toStdString(), "Actual version: \t5.2");
}

TEST_F(Console, ErrorDeepInAJobTurnsItsPathRedAndItsTileToTheWarning) {
  struct Row {
    TJob* job;
    const char* tileImage;
    bool withError;
    QColor pathColour;
    const char* picture;
  };
  // The upload run logs an error and must show the warning picture and a red path; the PR run logs
  // none and keeps a black path and the success picture.
  const Row rows[] = {{form->POSDataToInterimJob(), "imgUpload", true, Qt::red, "imgWarning"},
                      {form->POSPRJob(), "imgPR", false, Qt::black, "imgSuccess"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.job->JobName);
    // The promise is already set, so the run ends right after it has logged its three lines.
    std::promise<void> end;
    end.set_value();
    startScripted(row.job, row.withError, end.get_future().share());
    ASSERT_TRUE(test::ServeEventsUntil([&] { return form->JobRunning() == nullptr; }));
    EXPECT_TRUE(showsPicture(row.tileImage, row.picture));
    // The stack's name is derived from the picture label's name, imgUpload giving pgctlUpload.
    // After the run, page 0 shows again.
    EXPECT_EQ(window->findChild<QStackedWidget*>(QString(row.tileImage).replace("img", "pgctl"))
                  ->currentIndex(),
              0);
  }
  // The first run's path is red from its error line up to its job node; the second's is black.
  // Each name is looked up in its own run: both runs log "Group", "Table" and "Row".
  for (const Row& row : rows) {
    SCOPED_TRACE(row.job->JobName);
    // The walk starts at the job node found by the job's name. Each step moves to the child with
    // the next name; if several children share it, the last is taken.
    TLogNode node = find(row.job->JobName);
    for (const char* name : {"Group", "Table", "Row"}) {
      ASSERT_NE(node, kNoNode);
      EXPECT_EQ(colourOf(node), row.pathColour) << name;
      TLogNode next = kNoNode;
      for (TLogNode child : form->LogTree().Find(node)->children)
        if (form->LogTree().Find(child)->msg == name) next = child;
      node = next;
    }
    // Checks the bottom "Row" node reached by the last step.
    EXPECT_EQ(colourOf(node), row.pathColour);
  }
  // The "Job management." root stays black: an error colours only the path under its own job.
  EXPECT_EQ(colourOf(find("Job management.")), QColor(Qt::black));
}

TEST_F(Console, ClosingIsRefusedWhileAJobRunsAndDoneAfterItEnds) {
  startScripted(form->POSDataToInterimJob(), false);
  // close() returns false because the close event is refused while a job runs; the quit is only
  // recorded.
  EXPECT_FALSE(window->close());
  EXPECT_FALSE(closed);
  EXPECT_TRUE(form->quitRequested());
  EXPECT_NE(find("Refusing close for now since a job is running. But Kestrune will close as soon "
                 "as it is finished."),
            kNoNode);

  // Lets the run end; the close must then come from the next tick.
  release.set_value();
  ASSERT_TRUE(test::ServeEventsUntil([&] { return form->JobRunning() == nullptr; }));
  EXPECT_FALSE(closed) << "the window closes from the tick, not from the job's end";
  // The tick sees the recorded quit and no running job, and closes the window.
  window->timerSecTimer();
  EXPECT_TRUE(closed);
  EXPECT_EQ(labelText("lblQuitInfo").toStdString(), "Quit requested. ");
  // TearDown calls set_value on release, which would throw on the promise already set here.
  release = std::promise<void>();
}

// The question box a caller waits in, when one is open.
QMessageBox* openBox() {
  // Returns the first visible message box among the top-level widgets, or nullptr.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
  return nullptr;
}

// A close request while a question box waits (SIGTERM, the guardian's restart) cancels the job and
// closes the box, so the quit completes instead of waiting in the box's own loop.
TEST_F(Console, AQuitWithAQuestionBoxOpenCompletes) {
  // Closing also quits the main thread's loop, so Run below returns once the quit completes.
  window->OnClosed = [this] {
    closed = true;
    main->Quit();
  };
  startScripted(form->POSDataToInterimJob(), false);
  // The timers use this object as context; it is destroyed at the end of the test, so no timer
  // calls its lambda with dangling references afterwards.
  QObject context;
  bool boxWasOpen = false, hung = false;
  // At 0 ms the Cancel click opens the question box and waits in its loop. The 20 ms timer then
  // runs inside that loop, records that the box is open, and asks to close.
  QTimer::singleShot(0, &context,
                     [&] { window->findChild<QPushButton*>("btnCancelCurrentJob")->click(); });
  QTimer::singleShot(20, &context, [&] {
    boxWasOpen = openBox() != nullptr;
    form->CloseQuery();
  });
  // A hang fails the test instead of stopping the suite.
  QTimer::singleShot(30000, &context, [&] {
    hung = true;
    if (QMessageBox* box = openBox()) box->reject();
    main->Quit();
  });
  // Serves the main thread until Quit, calling the window's tick as it goes so the recorded quit
  // can close the window.
  main->Run(10ms, [&] { window->timerSecTimer(); });
  EXPECT_TRUE(boxWasOpen);
  EXPECT_FALSE(hung);
  EXPECT_TRUE(closed);
  EXPECT_EQ(openBox(), nullptr);
  // The log line shows the close request cancelled the job rather than waiting for it.
  EXPECT_NE(find("Job \"Send POS Data To Interim Job\" cancelled."), kNoNode);
}

// "Cancel Current Job" answered after the run it was asked for has ended leaves the next run
// alone.
TEST_F(Console, CancelAnsweredAfterItsRunEndedLeavesTheNextRunAlone) {
  // This gate holds only the first run; the second run waits on the fixture's gate.
  std::promise<void> firstDone;
  startScripted(form->POSDataToInterimJob(), false, firstDone.get_future().share());
  QObject context;
  bool answered = false;
  // Runs inside the question box's loop opened by the click below. It ends the first run, starts
  // the stats job, and only then answers Yes.
  QTimer::singleShot(0, &context, [&] {
    firstDone.set_value();
    ASSERT_TRUE(test::ServeEventsUntil([&] { return form->JobRunning() == nullptr; }));
    startScripted(form->SendStatsJob(), false);
    if (QMessageBox* box = openBox()) {
      box->button(QMessageBox::Yes)->click();
      answered = true;
    }
  });
  // The click returns only after the box is answered, because the box runs its own loop.
  window->findChild<QPushButton*>("btnCancelCurrentJob")->click();
  EXPECT_TRUE(answered);
  ASSERT_EQ(form->JobRunning(), form->SendStatsJob());
  // The Yes belonged to the finished run, so the new run must get no cancel request and no "Asking
  // job" line.
  EXPECT_FALSE(form->SendStatsJob()->JobThread->cancelRequested());
  EXPECT_EQ(find("Asking job \"Send Stats Job\" to terminate gracefully as quickly as "
                 "possible..."),
            kNoNode);
}

// Calls posted to the main thread and still queued when its loop ends (the quit came first) run
// before the loop returns: they are lines for the log.
TEST_F(Console, CallsQueuedWhenTheLoopEndsStillRun) {
  // Posts from another thread; join makes sure both calls are queued, Quit first, before the loop
  // runs.
  std::thread([&] {
    main->post([&] { main->Quit(); });
    main->post([&] { form->Log("queued after the quit"); });
  }).join();
  // The hour-long interval keeps the tick from firing; the loop ends on the queued Quit and must
  // still run the queued log call before returning.
  main->Run(1h, [] {});
  EXPECT_NE(find("queued after the quit"), kNoNode);
}

// Each case puts its limit at about 5000 lines. Either the count is 5000, or the byte size is 5000
// nodes of kNodeBytes plus the line's length, 4 for "line" or 1024 for the long lines. That is why
// more than 4900 rows are expected.
TEST_F(Console, TreeIsEmptiedPastItsLimitWhenTheNextJobStarts) {
  // Past its count of nodes, or past its size.
  const struct {
    const char* name;
    TLogTreeLimits limits;
    std::string line;
  } cases[] = {
      {"nodes", {5000, TLogTreeLimits{}.maxBytes}, "line"},
      {"size", {TLogTreeLimits{}.maxNodes, 5000 * (TLogTree::kNodeBytes + 4)}, "line"},
      {"size of long lines",
       {TLogTreeLimits{}.maxNodes, 5000 * (TLogTree::kNodeBytes + 1024)},
       std::string(1024, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    form->setLogTreeLimits(c.limits);
    // The model checker walks a parent's rows at every insert: it watches again once the lines
    // are in.
    tester.reset();
    const TLogNode node = form->Log("Many lines");
    while (!form->LogTree().PastLimit()) form->Log(c.line, node);
    EXPECT_GT(model->rowCount(model->indexOf(node)), 4900);
    tester = std::make_unique<QAbstractItemModelTester>(
        model, QAbstractItemModelTester::FailureReportingMode::Fatal);

    std::promise<void> end;
    // Starting the next job empties the oversized tree. What remains is "Parameters", and "Job
    // management." with its single "Starting job" line, three nodes in all.
    startScripted(form->POSDataToInterimJob(), false, end.get_future().share());
    ASSERT_EQ(model->rowCount(), 2);
    EXPECT_EQ(model->index(0, 0).data().toString(), "Parameters");
    EXPECT_EQ(model->index(1, 0).data().toString(), "Job management.");
    EXPECT_EQ(model->rowCount(model->index(1, 0)), 1);
    EXPECT_EQ(model->index(0, 0, model->index(1, 0)).data().toString(),
              "Starting job \"Send POS Data To Interim Job\"");
    EXPECT_EQ(form->LogTree().TotalCount(), 3u);
    end.set_value();
    // Each case waits for its run to end, so the next case can start the same job.
    ASSERT_TRUE(test::ServeEventsUntil([&] { return form->JobRunning() == nullptr; }));
  }
}

// A line is clipped, in the tree and in the day's file; a run that takes the tree to twice its
// size has its further lines in the file only, and the tree says so once.
TEST_F(Console, ALongLineIsClippedAndTheTreeKeepsAtMostTwiceItsSize) {
  // The size limit is 256 KiB, with the default count of nodes.
  form->setLogTreeLimits({TLogTreeLimits{}.maxNodes, 256 << 10});
  // A 32 MiB line, 33554432 bytes, is kept as its first kLogLineBytes characters plus a note of
  // its full length.
  const TLogNode node = form->Log(std::string(32 << 20, 'x'));
  EXPECT_EQ(form->LogTree().Find(node)->msg,
            std::string(kLogLineBytes, 'x') + "... (33554432 bytes)");
  // The note "... (33554432 bytes)" is 20 characters, and the model shows the same clipped text in
  // the last root row.
  EXPECT_EQ(model->index(model->rowCount() - 1, 0).data().toString().size(),
            static_cast<qsizetype>(kLogLineBytes + 20));

  // 100 lines of about 20 KB each are tried. With a cap of twice 256 KiB, roughly 25 fit before
  // Log returns kNoNode for refused lines, so the bounds are loose, 10 to 40.
  int kept = 0;
  for (int i = 0; i < 100; ++i)
    if (form->Log("line " + std::to_string(i) + std::string(20000, 'y'), node) != kNoNode) ++kept;
  EXPECT_GT(kept, 10);
  EXPECT_LT(kept, 40);
  // The tree may exceed twice its size by at most two nodes' fixed overhead.
  EXPECT_LE(form->LogTree().TotalBytes(), 2u * (256 << 10) + 2 * TLogTree::kNodeBytes);
  int full = 0;
  // The "tree is full" note is a root and must appear once, however many lines were refused.
  for (TLogNode root : form->LogTree().Roots())
    if (form->LogTree().Find(root)->msg ==
        "The log tree is full: further lines are in the day's log file only.")
      ++full;
  EXPECT_EQ(full, 1);

  // The file has every line once its writer got to the last.
  std::string day;
  // The day's file is written behind the tree, so events are served until the last line reaches
  // it.
  ASSERT_TRUE(test::ServeEventsUntil([&] {
    std::ifstream in(log->FileName(), std::ios::binary);
    day.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return day.find("line 99yyy") != std::string::npos;
  }));
  // The file holds the same clipped text, ended by CRLF.
  EXPECT_NE(day.find(std::string(kLogLineBytes, 'x') + "... (33554432 bytes)\r\n"),
            std::string::npos);
  // A file under 4 MiB shows the 32 MiB line was clipped there too.
  EXPECT_LT(day.size(), std::size_t{4} << 20);
}

TEST_F(Console, QueueListFollowsTheQueueAndItsToolButtonsMoveTheSelection) {
  auto* list = window->findChild<QListWidget*>("lbJobsQueue");
  auto names = [list] {
    QStringList out;
    for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
    return out.join(",").toStdString();
  };
  // Requests queue in order, and the list shows the queue's order.
  for (TJob* job : {form->SendStatsJob(), form->HoToPrJob(), form->FBSetupJob()})
    form->RequestJob(job, "User (manually)", 0);
  EXPECT_EQ(names(), "Send Stats Job,HO to PR,Firebird Setup Job");

  // Row 2 is "Firebird Setup Job", the one the buttons move.
  list->setCurrentRow(2);
  window->findChild<QAction*>("tbtnMoveJobUp")->trigger();
  EXPECT_EQ(names(), "Send Stats Job,Firebird Setup Job,HO to PR");
  EXPECT_EQ(list->currentItem()->text(), "Firebird Setup Job") << "the selection follows the job";
  window->findChild<QAction*>("tbtnMoveJobUp")->trigger();
  // A second move up at the head of the queue leaves the order unchanged.
  window->findChild<QAction*>("tbtnMoveJobUp")->trigger();  // already the head: stays
  EXPECT_EQ(names(), "Firebird Setup Job,Send Stats Job,HO to PR");
  window->findChild<QAction*>("tbtnMoveJobDown")->trigger();
  EXPECT_EQ(names(), "Send Stats Job,Firebird Setup Job,HO to PR");

  // The tick starts the head of the queue and removes it from the list.
  window->timerSecTimer();  // the head starts and leaves the list
  EXPECT_EQ(names(), "Firebird Setup Job,HO to PR");
}

// The hidden group: nothing shows it, yet its edits set the jobs' check times and its button
// requests the test job.
TEST_F(Console, HiddenGroupSetsTheCheckTimesAndRequestsTheTestJob) {
  EXPECT_TRUE(window->findChild<QWidget*>("CategoryPanelGroup1")->isHidden());
  EXPECT_EQ(labelText("lblKestruneVersion"), QString::fromStdString(form->FileVersion));
  auto* posPr = window->findChild<QLineEdit*>("edtPosPr_Check_Time");
  // The empty POSPR_CHECK_TIME emptied the edit before the jobs existed.
  EXPECT_EQ(posPr->text(), "");

  auto* agentTime = window->findChild<QLineEdit*>("edtKestrune_Check_Time");
  TJob* agentJob = form->KestruneJob();
  // "7:30:00 pm" is 19.5 hours, so the next run becomes today plus 19.5 / 24 days, and the edit
  // turns green.
  agentTime->setText("7:30:00 pm");
  EXPECT_DOUBLE_EQ(agentJob->NextRunDateTime.Value, (Date() + 19.5 / 24).Value);
  EXPECT_TRUE(agentTime->styleSheet().contains("green"));
  // Text that does not parse keeps the previous time and turns the edit red.
  agentTime->setText("half past seven");
  EXPECT_DOUBLE_EQ(agentJob->NextRunDateTime.Value, (Date() + 19.5 / 24).Value);
  EXPECT_TRUE(agentTime->styleSheet().contains("red"));
  // Empty text resets the next run to zero.
  agentTime->setText("");
  EXPECT_EQ(agentJob->NextRunDateTime.Value, 0.0);

  // Edit1 shares the handler but reads the reference database's edit.
  posPr->setText("8:00:00 am");
  EXPECT_DOUBLE_EQ(form->POSPRJob()->NextRunDateTime.Value, (Date() + 8.0 / 24).Value);
  form->POSPRJob()->NextRunDateTime = TDateTime();
  // Edit1's text is ignored: its change rereads the PR edit and sets the time again, 8 / 24 days
  // after today's start.
  window->findChild<QLineEdit*>("Edit1")->setText("anything");
  EXPECT_DOUBLE_EQ(form->POSPRJob()->NextRunDateTime.Value, (Date() + 8.0 / 24).Value);

  EXPECT_EQ(labelText("lblPOSPRGenTime"), "Unknown");
  // A set generation time replaces "Unknown" once the tiles are refreshed.
  form->POSPR_Gen_Time = EncodeDateTime(2026, 12, 1, 4, 30, 0, 0);
  window->RefreshTiles();
  EXPECT_EQ(labelText("lblPOSPRGenTime"), "Tue, Dec 1, 2026 - 04:30:00 am");

  // The button only queues the test job; nothing starts until a tick.
  window->findChild<QPushButton*>("btnUnitTestJob")->click();
  ASSERT_EQ(form->JobQueue().size(), 1u);
  EXPECT_EQ(form->JobQueue().front(), form->UnitTestJob());
}

TEST_F(Console, ClickOnATileSwitchesItsPages) {
  auto* pages = window->findChild<QStackedWidget*>("pgctlAgent");
  // A press on the caption, a label or the panel each toggles the stack between pages 0 and 1, so
  // 1 - before is the expected page.
  for (const char* name : {"lblAgentCaption", "lblAgentLastCheck", "pnlAgent"}) {
    const int before = pages->currentIndex();
    QWidget* target = window->findChild<QWidget*>(name);
    // The press sits at (1, 1) inside the target, with the matching global position.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(1, 1), target->mapToGlobal(QPointF(1, 1)),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    EXPECT_EQ(pages->currentIndex(), 1 - before) << name;
  }
}

TEST_F(Console, JobMessagesShowInTheAutoClosingDialogWithoutBlocking) {
  // The call returns while the dialog stays open; the test goes on without answering it.
  form->ShowAutoCloseMessage(30, "The POS will be closed for its update.");
  TfrmAutoCloseMessageDialog* shown = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = dynamic_cast<TfrmAutoCloseMessageDialog*>(w); d && d->isVisible()) shown = d;
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->windowTitle(), "Kestrune");
  EXPECT_EQ(shown->findChild<QLabel*>("lblMsg")->text(), "The POS will be closed for its update.");
  // Closing frees the dialog itself; the deferred-delete events are then run so it is gone before
  // TearDown.
  shown->close();  // it frees itself
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(AutoCloseDialog, CountsDownAndClosesAtTheTickAfterTheLast) {
  app();
  struct Row {
    int seconds;
    const char* firstText;
  };
  // 10 s reads "0 min. 10 sec" on the first tick and 90 s reads "1 min. 30 sec". With 0 s there
  // are no countdown ticks, and the first tick closes the dialog.
  for (const Row& row : {Row{10, "This message will automatically be closed in 0 min. 10 sec..."},
                         Row{90, "This message will automatically be closed in 1 min. 30 sec..."},
                         Row{0, nullptr}}) {
    SCOPED_TRACE(row.seconds);
    TfrmAutoCloseMessageDialog dialog;
    dialog.Init("Closing the POS for its update.", false, row.seconds);
    dialog.show();
    auto* countdown = dialog.findChild<QLabel*>("lblAutoClose");
    // Before any tick the label shows the generic text.
    EXPECT_EQ(countdown->text(), "This message will automatically close in a few seconds.");
    // Ticks stand for the seconds: N ticks count down, the one after closes.
    for (int tick = 0; tick < row.seconds; ++tick) {
      dialog.timerAutoCloseSecTimer();
      if (tick == 0) {
        EXPECT_EQ(countdown->text(), row.firstText);
      }
      // Each of the N ticks counts down without closing.
      ASSERT_TRUE(dialog.isVisible()) << "tick " << tick + 1;
    }
    if (row.seconds > 0) {
      // After N ticks the label is at 1 sec, and the next tick closes the dialog.
      EXPECT_EQ(countdown->text(), "This message will automatically be closed in 0 min. 1 sec...");
    }
    dialog.timerAutoCloseSecTimer();
    EXPECT_FALSE(dialog.isVisible());
  }
}

TEST(AutoCloseDialog, NegativeSecondsWaitForOk) {
  app();
  TfrmAutoCloseMessageDialog dialog;
  dialog.Init("Waiting for OK.", false, -1);
  dialog.show();
  // With -1 seconds ticks never close it; only OK does.
  for (int tick = 0; tick < 5; ++tick) dialog.timerAutoCloseSecTimer();
  EXPECT_TRUE(dialog.isVisible());
  dialog.findChild<QPushButton*>("btnOK")->click();
  EXPECT_FALSE(dialog.isVisible());
}

TEST(AutoCloseDialog, LayoutFitsTheMessageWithinItsLimits) {
  app();
  const QRect screen = QApplication::primaryScreen()->geometry();
  {
    TfrmAutoCloseMessageDialog dialog;
    // A short message still gets the icon's height: the OK button's top stays at 130, and the
    // dialog is 130 + 33 + 20 = 183 high.
    dialog.Init("Short.", false, 10);
    // Tall enough for the icon: the OK button's top is never above 130.
    EXPECT_EQ(dialog.findChild<QPushButton*>("btnOK")->y(), 130);
    EXPECT_EQ(dialog.height(), 130 + 33 + 20);
    EXPECT_EQ(dialog.windowTitle(), "Kestrune");
  }
  {
    TfrmAutoCloseMessageDialog dialog;
    dialog.Init(std::string(2000, 'W'), false, 10);
    const auto* msg = dialog.findChild<QLabel*>("lblMsg");
    // A 2000-character line widens the label only to 60 % of the screen's width. The dialog adds
    // 142 on the left and 20 on the right, and OK is centred.
    EXPECT_EQ(msg->width(), screen.width() * 60 / 100);
    EXPECT_EQ(dialog.width(), 142 + msg->width() + 20);
    const auto* ok = dialog.findChild<QPushButton*>("btnOK");
    EXPECT_EQ(ok->x(), (dialog.width() - 93) / 2);
  }
  {
    TfrmAutoCloseMessageDialog dialog;
    std::string lines;
    for (int i = 0; i < 2000; ++i) lines += "line\n";
    dialog.Init(lines, false, 10);
    // 2000 lines grow the label only to 60 % of the screen's height.
    EXPECT_EQ(dialog.findChild<QLabel*>("lblMsg")->height(), screen.height() * 60 / 100);
  }
}

/// A listening socket at `path` that nothing accepts on: the kernel takes the connections and
/// nobody ever answers.
int listenAt(const fs::path& path) {
  // The backlog of 4 lets the kernel complete connections into the queue even though nothing calls
  // accept.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_EQ(::listen(listener, 4), 0);
  return listener;
}

// The console opens only on a display that answers, on the platform that answered; one that takes
// the connection and never answers is given up within the probe's deadline.
TEST(AnsweringPlatform, OnlyADisplayThatAnswers) {
  const fs::path runtime = fs::temp_directory_path() / ("kestrune_wl_" + std::to_string(getpid()));
  fs::create_directories(runtime);
  // A compositor's socket, as far as a round trip goes: each "sync" is answered by its callback.
  const fs::path live = runtime / "wayland-live";
  // Bare Wayland names resolve under XDG_RUNTIME_DIR, so the socket is made in the runtime folder
  // the test points it to.
  const int listener = listenAt(live);
  // Reads one 12-byte request and answers with one 12-byte event addressed to the id in the
  // request's third word, which completes a client's sync round trip. Per the Wayland wire format,
  // the header's upper half carries the size, 12.
  std::thread compositor([listener] {
    // The loop ends when accept fails after the shutdown near the end of the test.
    for (int client; (client = ::accept(listener, nullptr, nullptr)) >= 0; ::close(client)) {
      std::uint32_t sync[3];
      // MSG_WAITALL waits for all 12 bytes; a short read drops that client.
      if (::recv(client, sync, sizeof sync, MSG_WAITALL) != sizeof sync) continue;
      const std::uint32_t done[3] = {sync[2], 12u << 16, 1};
      ::send(client, done, sizeof done, MSG_NOSIGNAL);
    }
  });
  // Never accepted on: clients connect and wait forever.
  const int silentWayland = listenAt(runtime / "wayland-silent");
  // An X display on loopback whose port takes connections that nothing answers.
  int silentX = -1;
  std::string silentDisplay;
  // X display N listens on TCP port 6000 + N. Displays 50 to 99 are tried, and the first port that
  // binds and listens is kept; a failure closes the socket and tries the next.
  for (int display = 50; display < 100 && silentX < 0; ++display) {
    silentX = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(6000 + display));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(silentX, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(silentX, 4) == 0) {
      silentDisplay = "127.0.0.1:" + std::to_string(display);
    } else {
      ::close(silentX);
      silentX = -1;
    }
  }
  ASSERT_GE(silentX, 0);
  // Empty when the Xvfb peer is not running, and the case that needs it is then skipped.
  const std::string xvfb = test::Env("KESTRUNE_XVFB_DISPLAY");
  struct Case {
    const char* name;
    std::string display, wayland, platform;
  };
  // An empty platform means no display answers, so the console must not open.
  const std::vector<Case> cases = {
      {"nothing named", "", "", ""},
      {"X display nothing listens on", "127.0.0.1:77", "", ""},
      {"stale Wayland display", "", "wayland-gone", ""},
      {"Wayland display that answers", "", "wayland-live", "wayland"},
      {"Wayland socket path that answers", "", live.string(), "wayland"},
      {"X display that does not answer beside a live Wayland", "127.0.0.1:77", "wayland-live",
       "wayland"},
      {"X display that takes the connection and never answers", silentDisplay, "", ""},
      {"Wayland socket that takes the connection and never answers", "", "wayland-silent", ""},
      {"silent X display beside a live Wayland", silentDisplay, "wayland-live", "wayland"},
  };
  // The display variables are saved and put back, so the test leaves the process environment as it
  // found it; restore unsets a variable that had no value.
  const auto keep = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto restore = [](const char* name, const std::optional<std::string>& v) {
    if (v)
      setenv(name, v->c_str(), 1);
    else
      unsetenv(name);
  };
  const auto display = keep("DISPLAY"), wayland = keep("WAYLAND_DISPLAY"),
             runtimeDir = keep("XDG_RUNTIME_DIR"), authority = keep("XAUTHORITY");
  // Names such as wayland-live and wayland-gone resolve in this folder.
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  auto check = [&](const Case& c) {
    restore("DISPLAY", c.display.empty() ? std::nullopt : std::optional(c.display));
    restore("WAYLAND_DISPLAY", c.wayland.empty() ? std::nullopt : std::optional(c.wayland));
    // Each check, silent sockets included, has to give its result within the 500 ms deadline.
    EXPECT_EQ(TConsole::AnsweringPlatform(500ms), c.platform) << c.name;
  };
  for (const Case& c : cases) check(c);
  // The X server of tests/peers/xvfb, when it runs, is chosen before a stale Wayland.
  if (!xvfb.empty()) {
    // Xvfb needs its own authority file to accept the connection.
    setenv("XAUTHORITY", test::Env("KESTRUNE_XVFB_XAUTHORITY").c_str(), 1);
    check({"X display that answers beside a stale Wayland", xvfb, "wayland-gone", "xcb"});
  }
  restore("DISPLAY", display);
  restore("WAYLAND_DISPLAY", wayland);
  restore("XDG_RUNTIME_DIR", runtimeDir);
  restore("XAUTHORITY", authority);
  ::shutdown(listener, SHUT_RDWR);
  compositor.join();
  ::close(listener);
  ::close(silentWayland);
  ::close(silentX);
  fs::remove_all(runtime);
}

TEST(ConsoleDrawing, PlacementAndBlending) {
  // 90 % of 1920×1080 is 1728×972, centred: (1920 − 1728) / 2 = 96 and (1080 − 972) / 2 = 54.
  EXPECT_EQ(FormBoundsOnScreen(QRect(0, 0, 1920, 1080), 90), QRect(96, 54, 1728, 972));
  // The weight is the second colour's share, rounded. Half white gives (133 + 255) / 2 = 194, and
  // likewise 230 and 192; a tenth black gives 255 × 0.9 = 229.5, rounded to 230, and likewise 174
  // and 174.
  EXPECT_EQ(BlendColors(QColor(133, 205, 129), Qt::white, 0.5), QColor(194, 230, 192));
  EXPECT_EQ(BlendColors(QColor(255, 193, 193), Qt::black, 0.1), QColor(230, 174, 174));
}

}  // namespace
