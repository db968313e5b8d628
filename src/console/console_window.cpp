/*
 * Builds the Qt main window over a TfrmMainForm: a title bar, a summary page of status tiles, a
 * detail page with job buttons, the job queue and the log tree, a hidden group of panels, and a
 * tray icon when the desktop has one. The constructor hooks the form's callbacks to the window,
 * and DetachFromForm clears them again, so the form calls into the window only while it exists.
 * Job start and end events switch the tiles' pages and result pictures, and log-node changes
 * expand, collapse and scroll the tree. timerSecTimer ticks the form and refreshes the tiles.
 * Every user action runs through guard, which hands exceptions to OnUnhandled. closeEvent refuses
 * to close while a job runs.
 */
#include "console/console_window.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QTreeView>
#include <QVBoxLayout>
#include <chrono>
#include <thread>

#include "agent/job_thread.hpp"
#include "agent/main_form.hpp"
#include "common/format_settings.hpp"
#include "console/auto_close_message_dialog.hpp"
#include "console/console_drawing.hpp"
#include "console/log_tree_model.hpp"
#include "console/tile_texts.hpp"

namespace kestrune {

namespace {

// The requester name given to RequestJob and RequestQuit for every request a user makes through
// this window.
constexpr const char* kUserRequester = "User (manually)";

QString qs(const std::string& s) { return QString::fromStdString(s); }

// The status column's bar behind the text: light red for an error node, light green otherwise.
class TStatusBarDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // The bar's width follows PctRole: for a cell 180 pixels wide at 50 percent, 90 pixels are
  // painted. Only status cells with a positive percentage get a bar.
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    const int pct = index.data(TLogTreeModel::PctRole).toInt();
    if (index.column() == TLogTreeModel::colStatus && pct > 0) {
      QRect bar = option.rect;
      // The product is taken in 64 bits before dividing, so a wide cell times 100 cannot overflow
      // int.
      bar.setWidth(static_cast<int>(static_cast<long long>(option.rect.width()) * pct / 100));
      const bool error = index.data(TLogTreeModel::ErrorRole).toBool();
      DrawGradientCellBackground(*painter, bar,
                                 error ? QColor(255, 193, 193) : QColor(133, 205, 129));
    }
    // The base paint runs after the bar, so the cell's text lands on top of it.
    QStyledItemDelegate::paint(painter, option, index);
  }
};

QPixmap resultPicture(QStyle::StandardPixmap which) {
  return QApplication::style()->standardIcon(which).pixmap(48, 48);
}

}  // namespace

/// One status tile: caption, result picture, an idle page with the check times and a working
/// page with the running job's lines and a busy bar, and a "Check Now" button.
struct TStatusTile {
  // The tile holds non-owning pointers; Qt's parent chain (panel, then pages added to pgctl) owns
  // the widgets.
  QFrame* panel = nullptr;
  QLabel* caption = nullptr;
  QLabel* img = nullptr;
  QStackedWidget* pgctl = nullptr;
  QWidget* idlePage = nullptr;
  QWidget* workingPage = nullptr;
  QLabel* version = nullptr;
  QLabel* lastCheck = nullptr;
  QLabel* nextCheck = nullptr;
  QListWidget* pd = nullptr;
  QProgressBar* pgs = nullptr;
  QPushButton* checkNow = nullptr;
  /// The jobs the tile shows; the first one gives the check times.
  std::function<std::vector<TJob*>()> jobs;
  // The job that the tile's Check Now button requests, looked up at click time.
  std::function<TJob*()> checkJob;
  // This can be null (the Upload tile). It is read only when `version` exists, and that label
  // exists only for tiles built with hasVersion.
  std::function<std::string()> versionText;
  /// The widgets whose click switches the pages.
  std::vector<QObject*> clickable;
};

// The widgets are all built before the form's callbacks are hooked, so no callback reaches a
// half-built window. RefreshJobQueueList needs lbJobsQueue, which BuildDetailPage creates.
TConsoleWindow::TConsoleWindow(TfrmMainForm& form) : FForm(form) {
  setObjectName("frmMainForm");
  setWindowTitle("Kestrune");
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);
  // A starting size only; the geometry below replaces it whenever a primary screen exists.
  resize(1163, 841);

  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  BuildTitleBar(central);

  pgctlMain = new QTabWidget(central);
  pgctlMain->setObjectName("pgctlMain");
  // These pages are created without a parent; addTab reparents them to the tab widget.
  auto* tsSummary = new QWidget();
  tsSummary->setObjectName("tsSummary");
  auto* tsDetail = new QWidget();
  tsDetail->setObjectName("tsDetail");
  pgctlMain->addTab(tsSummary, "Summary");
  pgctlMain->addTab(tsDetail, "Detailed");
  layout->addWidget(pgctlMain, 1);
  BuildSummaryPage(tsSummary);
  BuildDetailPage(tsDetail);
  BuildHiddenGroup(central);

  lblQuitInfo = new QLabel(central);
  lblQuitInfo->setObjectName("lblQuitInfo");
  lblQuitInfo->setContentsMargins(8, 4, 8, 4);
  layout->addWidget(lblQuitInfo);
  setCentralWidget(central);

  // The result pictures the tiles copy from.
  imgSuccess = new QLabel(this);
  imgSuccess->setObjectName("imgSuccess");
  imgSuccess->setPixmap(resultPicture(QStyle::SP_DialogApplyButton));
  imgSuccess->hide();
  imgWarning = new QLabel(this);
  imgWarning->setObjectName("imgWarning");
  imgWarning->setPixmap(resultPicture(QStyle::SP_MessageBoxWarning));
  imgWarning->hide();

  // The window takes 90 percent of the screen's available area, centred.
  if (QScreen* screen = QApplication::primaryScreen())
    setGeometry(FormBoundsOnScreen(screen->availableGeometry(), 90));
  pgctlMain->setCurrentIndex(0);

  FForm.OnJobStarting = [this](TJob& job) { OnJobStarting(job); };
  FForm.OnJobEnded = [this](TJob& job) { OnJobEnded(job); };
  FForm.OnQueueChanged = [this] { RefreshJobQueueList(); };
  FForm.OnClose = [this] { close(); };
  // Routes the form's auto-closing messages to ShowAutoCloseMessage.
  FForm.setAutoCloseMessage(this);
  BuildTray();
  RefreshJobQueueList();
}

// The destructor detaches from the form, so no hook set by the constructor outlives the window.
TConsoleWindow::~TConsoleWindow() {
  lbJobsQueue->clear();
  DetachFromForm();
}

// Clears every hook the window set, including OnParamsLoaded (set by BuildHiddenGroup) and the log
// tree listener. It can also be called on its own, ahead of destruction.
void TConsoleWindow::DetachFromForm() {
  FForm.OnJobStarting = nullptr;
  FForm.OnJobEnded = nullptr;
  FForm.OnQueueChanged = nullptr;
  FForm.OnParamsLoaded = nullptr;
  FForm.OnClose = nullptr;
  FForm.setAutoCloseMessage(nullptr);
  FForm.setLogTreeListener(nullptr);
}

// Any exception from `action` stops here. It goes to OnUnhandled when that is set and is dropped
// otherwise, so no exception leaves a Qt slot.
void TConsoleWindow::guard(const std::function<void()>& action) {
  try {
    action();
  } catch (...) {
    if (OnUnhandled) OnUnhandled(std::current_exception());
  }
}

void TConsoleWindow::BuildTitleBar(QWidget* parent) {
  auto* bar = new QFrame(parent);
  bar->setObjectName("pnlTitle");
  // The style sheet is keyed to the object name, so only this bar and its own labels and checkbox
  // turn white.
  bar->setStyleSheet(
      "#pnlTitle { background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #1f4e79, "
      "stop:1 #9dc3e6); } #pnlTitle QLabel, #pnlTitle QCheckBox { color: white; }");
  auto* row = new QHBoxLayout(bar);
  auto* title = new QLabel("Kestrune", bar);
  QFont big = title->font();
  big.setPointSizeF(big.pointSizeF() * 2);
  big.setBold(true);
  title->setFont(big);
  row->addWidget(title);
  row->addSpacing(24);
  row->addWidget(new QLabel("Actual Time:", bar));
  lblTime = new QLabel(bar);
  lblTime->setObjectName("lblTime");
  row->addWidget(lblTime);
  row->addStretch(1);
  chkAutoCollapse = new QCheckBox("Auto collapse", bar);
  chkAutoCollapse->setObjectName("chkAutoCollapse");
  // Checked by default; OnJobStarting and OnLogNode read it.
  chkAutoCollapse->setChecked(true);
  row->addWidget(chkAutoCollapse);
  auto* btnCancelCurrentJob = new QPushButton("Cancel Current Job...", bar);
  btnCancelCurrentJob->setObjectName("btnCancelCurrentJob");
  connect(btnCancelCurrentJob, &QPushButton::clicked, this, [this] { CancelCurrentJobClick(); });
  row->addWidget(btnCancelCurrentJob);
  auto* button2 = new QPushButton("Miminize to Tray", bar);
  button2->setObjectName("Button2");
  connect(button2, &QPushButton::clicked, this, [this] {
    // With a tray icon the window hides and comes back through the tray menu; without one it is
    // minimized so it stays reachable.
    if (RzTrayIcon1)
      hide();
    else
      showMinimized();
  });
  row->addWidget(button2);
  btnQuitRequest = new QPushButton("Request Quit Agent...", bar);
  btnQuitRequest->setObjectName("btnQuitRequest");
  connect(btnQuitRequest, &QPushButton::clicked, this, [this] { RequestQuitClick(); });
  row->addWidget(btnQuitRequest);
  // Needs the parent to have a layout already, which the constructor creates before calling this.
  parent->layout()->addWidget(bar);
}

// Object names come from `key`: "Pos" gives "pnlPos", "lblPosCaption", "btnPosCheckNow". Each tile
// lives on the heap inside FTiles, so the reference the Check Now lambda captures stays valid as
// FTiles grows.
TStatusTile& TConsoleWindow::AddTile(QWidget* parent, const char* key, const char* caption,
                                     bool hasVersion, std::function<std::vector<TJob*>()> jobs,
                                     std::function<TJob*()> checkJob,
                                     std::function<std::string()> version) {
  auto tile = std::make_unique<TStatusTile>();
  TStatusTile& t = *tile;
  const QString k(key);
  t.jobs = std::move(jobs);
  t.checkJob = std::move(checkJob);
  t.versionText = std::move(version);
  t.panel = new QFrame(parent);
  t.panel->setObjectName("pnl" + k);
  t.panel->setFrameShape(QFrame::StyledPanel);
  auto* grid = new QGridLayout(t.panel);
  t.caption = new QLabel(caption, t.panel);
  t.caption->setObjectName("lbl" + k + "Caption");
  QFont captionFont = t.caption->font();
  captionFont.setPointSizeF(captionFont.pointSizeF() * 1.5);
  captionFont.setBold(true);
  t.caption->setFont(captionFont);
  grid->addWidget(t.caption, 0, 0, 1, 2);
  t.img = new QLabel(t.panel);
  t.img->setObjectName("img" + k);
  t.img->setFixedSize(56, 56);
  t.img->setAlignment(Qt::AlignCenter);
  grid->addWidget(t.img, 1, 0, Qt::AlignTop);

  t.pgctl = new QStackedWidget(t.panel);
  t.pgctl->setObjectName("pgctl" + k);
  t.idlePage = new QWidget();
  t.idlePage->setObjectName("ts" + k + "Idle");
  auto* idle = new QVBoxLayout(t.idlePage);
  if (hasVersion) {
    t.version = new QLabel("Actual version:", t.idlePage);
    t.version->setObjectName("lbl" + k + "Version");
    idle->addWidget(t.version);
  }
  t.lastCheck = new QLabel("Last check:", t.idlePage);
  t.lastCheck->setObjectName("lbl" + k + "LastCheck");
  idle->addWidget(t.lastCheck);
  t.nextCheck = new QLabel("Next check:", t.idlePage);
  t.nextCheck->setObjectName("lbl" + k + "NextCheck");
  idle->addWidget(t.nextCheck);
  idle->addStretch(1);
  t.workingPage = new QWidget();
  t.workingPage->setObjectName("ts" + k + "Working");
  auto* working = new QVBoxLayout(t.workingPage);
  t.pd = new QListWidget(t.workingPage);
  t.pd->setObjectName("pd" + k);
  working->addWidget(t.pd, 1);
  t.pgs = new QProgressBar(t.workingPage);
  t.pgs->setObjectName("pgs" + k);
  // A 0..0 range makes Qt show a busy indicator. RefreshTiles makes it visible only while one of
  // the tile's jobs runs.
  t.pgs->setRange(0, 0);  // marquee
  t.pgs->setVisible(false);
  working->addWidget(t.pgs);
  // The idle page is index 0 and the working page index 1; eventFilter relies on this when it
  // toggles with 1 - index.
  t.pgctl->addWidget(t.idlePage);
  t.pgctl->addWidget(t.workingPage);
  grid->addWidget(t.pgctl, 1, 1);
  grid->setColumnStretch(1, 1);

  t.checkNow = new QPushButton("Check Now", t.panel);
  t.checkNow->setObjectName("btn" + k + "CheckNow");
  connect(t.checkNow, &QPushButton::clicked, this,
          [this, &t] { guard([&] { FForm.RequestJob(t.checkJob(), kUserRequester, 0); }); });
  grid->addWidget(t.checkNow, 2, 1, Qt::AlignRight);

  // Presses on any of these widgets switch the tile's pages. The list's viewport is taken rather
  // than the list, because mouse presses arrive at the viewport.
  t.clickable = {t.panel,       t.caption,   t.img,       t.pgctl,         t.idlePage,
                 t.workingPage, t.lastCheck, t.nextCheck, t.pd->viewport()};
  if (t.version) t.clickable.push_back(t.version);
  for (QObject* o : t.clickable) o->installEventFilter(this);
  FTiles.push_back(std::move(tile));
  return t;
}

void TConsoleWindow::BuildSummaryPage(QWidget* page) {
  auto* grid = new QGridLayout(page);
  TfrmMainForm& f = FForm;
  // The POS tile watches both install jobs, and its Check Now requests InstallJob. The version
  // comes from the POS install job when it has a non-empty one, else from the install job, else it
  // is empty.
  grid->addWidget(AddTile(
                      page, "Pos", "POS Version", true,
                      [&f] {
                        return std::vector<TJob*>{f.InstallJob(), f.POSInstallJob()};
                      },
                      [&f] { return f.InstallJob(); },
                      [&f] {
                        if (f.POSInstallJob() && !f.POSInstallJob()->actualVersionStr.empty())
                          return f.POSInstallJob()->actualVersionStr;
                        return f.InstallJob() ? f.InstallJob()->actualVersionStr : std::string();
                      })
                      .panel,
                  0, 0);
  grid->addWidget(AddTile(
                      page, "Agent", "Agent Version", true,
                      [&f] { return std::vector<TJob*>{f.KestruneJob()}; },
                      [&f] { return f.KestruneJob(); }, [&f] { return f.FileVersion; })
                      .panel,
                  0, 1);
  grid->addWidget(
      AddTile(
          page, "PR", "Database", true, [&f] { return std::vector<TJob*>{f.POSPRJob()}; },
          [&f] { return f.POSPRJob(); },
          [&f] { return f.POSPRJob() ? f.POSPRJob()->actualVersionStr : std::string(); })
          .panel,
      1, 0);
  // The Upload tile has no version label, so its null version function is never called.
  grid->addWidget(AddTile(
                      page, "Upload", "Data Upload", false,
                      [&f] { return std::vector<TJob*>{f.POSDataToInterimJob()}; },
                      [&f] { return f.POSDataToInterimJob(); }, nullptr)
                      .panel,
                  1, 1);
}

// Builds panels that are hidden from the start. Only their widgets are used: the check-time edits,
// the PR generation label and the unit-test buttons.
void TConsoleWindow::BuildHiddenGroup(QWidget* parent) {
  // Hidden category panels, as on Windows: nothing shows the group, the program fills it.
  auto* group = new QWidget(parent);
  group->setObjectName("CategoryPanelGroup1");
  group->hide();
  auto* layout = new QVBoxLayout(group);
  const auto panel = [&](const char* title) {
    auto* box = new QGroupBox(title, group);
    // The layout takes the box as parent and is fetched later with box->layout().
    new QHBoxLayout(box);
    layout->addWidget(box);
    return box;
  };
  const auto edit = [](QGroupBox* box, const char* name, const char* text) {
    auto* e = new QLineEdit(text, box);
    e->setObjectName(name);
    box->layout()->addWidget(e);
    return e;
  };
  panel("Jobs Queue");
  QGroupBox* unitTest = panel("Unit Test Job");
  auto* btnUnitTestJob = new QPushButton("Request Now", unitTest);
  btnUnitTestJob->setObjectName("btnUnitTestJob");
  connect(btnUnitTestJob, &QPushButton::clicked, this,
          [this] { guard([&] { FForm.RequestJob(FForm.UnitTestJob(), kUserRequester, 0); }); });
  unitTest->layout()->addWidget(btnUnitTestJob);
  QLineEdit* edit1 = edit(unitTest, "Edit1", "");
  auto* button1 = new QPushButton("Test - Do not respond for 10 sec.", unitTest);
  button1->setObjectName("Button1");
  // Blocks the main thread on purpose, so the window's lack of response can be watched.
  connect(button1, &QPushButton::clicked, this,
          [] { std::this_thread::sleep_for(std::chrono::seconds(10)); });
  unitTest->layout()->addWidget(button1);
  for (const char* title : {"Rebuild Recent Stats", "Send Stats", "Download kestrune.ini",
                            "Install Job", "POS Setup", "Firebird Setup"})
    panel(title);
  QGroupBox* kestrune = panel("Kestrune");
  auto* lblKestruneVersion = new QLabel("Unknown", kestrune);
  lblKestruneVersion->setObjectName("lblKestruneVersion");
  kestrune->layout()->addWidget(lblKestruneVersion);
  QLineEdit* edtKestrune = edit(kestrune, "edtKestrune_Check_Time", "7:00:00 am");
  QGroupBox* prDatabase = panel("PR Database");
  lblPOSPRGenTime = new QLabel("Unknown", prDatabase);
  lblPOSPRGenTime->setObjectName("lblPOSPRGenTime");
  prDatabase->layout()->addWidget(lblPOSPRGenTime);
  QLineEdit* edtPosPr = edit(prDatabase, "edtPosPr_Check_Time", "6:00:00 am");
  panel("Send Data to Interim");

  lblKestruneVersion->setText(qs(FForm.FileVersion));
  // `shown` is the edit whose change triggers the handler and which takes the colour; `read` is
  // the edit whose text is parsed. The job is looked up on each change, so it reaches jobs created
  // after the page was built. Scheduled colours the text green and Unreadable red; any other
  // result leaves the colour unchanged.
  const auto onChange = [this](QLineEdit* shown, QLineEdit* read, std::function<TJob*()> job) {
    connect(shown, &QLineEdit::textChanged, this, [this, shown, read, job] {
      switch (ApplyCheckTime(job(), read->text().toStdString())) {
        case TCheckTimeResult::Scheduled:
          shown->setStyleSheet("color: green;");
          break;
        case TCheckTimeResult::Unreadable:
          shown->setStyleSheet("color: red;");
          break;
        default:
          break;
      }
    });
  };
  onChange(edtKestrune, edtKestrune, [this] { return FForm.KestruneJob(); });
  onChange(edtPosPr, edtPosPr, [this] { return FForm.POSPRJob(); });
  onChange(edit1, edtPosPr, [this] { return FForm.POSPRJob(); });
  // The loaded parameters fill the edit before the jobs exist, so the time does not reach the job.
  FForm.OnParamsLoaded = [this, edtPosPr] {
    // setText emits textChanged, so the edit's onChange handler also runs at this point.
    edtPosPr->setText(qs(FForm.params().getValue("POSPR_CHECK_TIME")));
  };
}

void TConsoleWindow::BuildDetailPage(QWidget* page) {
  auto* layout = new QHBoxLayout(page);
  auto* splitter = new QSplitter(Qt::Horizontal, page);
  splitter->setObjectName("splitter");
  layout->addWidget(splitter);

  auto* left = new QWidget(splitter);
  auto* leftLayout = new QVBoxLayout(left);
  auto* buttons = new QGridLayout();
  leftLayout->addLayout(buttons);
  TfrmMainForm& f = FForm;
  struct TButton {
    const char* name;
    const char* caption;
    std::function<void()> action;
  };
  // Turns a form getter into an action that calls the getter at click time rather than while the
  // page is built.
  auto request = [this](TJob* (TfrmMainForm::*job)() const) {
    return [this, job] { FForm.RequestJob((FForm.*job)(), kUserRequester, 0); };
  };
  const std::vector<TButton> list = {
      {"Button8", "Upload Pictures", request(&TfrmMainForm::UploadPicturesJob)},
      {"btnSendDataToInterim", "Upload Data", request(&TfrmMainForm::POSDataToInterimJob)},
      {"btnRequestPOSPR", "PR Database", request(&TfrmMainForm::POSPRJob)},
      {"btnCheckAgent", "Check Agent", request(&TfrmMainForm::KestruneJob)},
      {"Button4", "Check Firebird", request(&TfrmMainForm::FBSetupJob)},
      {"btnCheckPOS", "Check POS", request(&TfrmMainForm::POSInstallJob)},
      {"btnInstallJob", "Check Install", request(&TfrmMainForm::InstallJob)},
      {"btnDownloadKestruneIni", "Get kestrune.ini", request(&TfrmMainForm::KestruneIniJob)},
      {"btnSendStatsNow", "Send Stats", request(&TfrmMainForm::SendStatsJob)},
      {"btnREbuildRecentStatsNow", "Rebuild Stats", request(&TfrmMainForm::RebuildRecentStatsJob)},
      {"Button3", "HO->PR (pricing)", request(&TfrmMainForm::HoToPrJob)},
      {"btnPrHoursToPwNow", "PR->PW (hrs, stats)", request(&TfrmMainForm::PrHoursToPwJob)},
      {"Button5", "Restart Agent",
       [this] { FForm.RestartAgent("User (manually requesting agent restart)", true); }},
      {"btnPnsConnect", "Pns Connect", request(&TfrmMainForm::PnsConnectJob)},
      {"btnSendRecMsgs", "Send/Rec Msgs",
       [&f] {
         // Besides the job request, the POS is sent the test notification.
         f.RequestJob(f.SendReceiveMessagesJob(), kUserRequester, 0);
         f.NotifyPos(kMsgTestNotification);
       }},
  };
  // The buttons fill two columns: i = 0 and 1 go in row 0, i = 2 and 3 in row 1. The fifteenth
  // button sits alone in row 7.
  for (size_t i = 0; i < list.size(); ++i) {
    auto* b = new QPushButton(list[i].caption, left);
    b->setObjectName(list[i].name);
    // The action is copied into the slot, because `list` is local to this function.
    connect(b, &QPushButton::clicked, this, [this, action = list[i].action] { guard(action); });
    buttons->addWidget(b, static_cast<int>(i / 2), static_cast<int>(i % 2));
  }

  auto* heading = new QLabel("Jobs Queue", left);
  QFont bold = heading->font();
  bold.setBold(true);
  heading->setFont(bold);
  leftLayout->addWidget(heading);
  auto* toolBar = new QToolBar(left);
  auto addTool = [&](const char* name, const char* text, QStyle::StandardPixmap icon,
                     std::function<void()> action) {
    QAction* a = toolBar->addAction(style()->standardIcon(icon), text);
    a->setObjectName(name);
    connect(a, &QAction::triggered, this, [this, action] { guard(action); });
  };
  // The job is not moved down when it is in the last row: with 3 jobs, row 2 does not move.
  addTool("tbtnMoveJobDown", "Move job down", QStyle::SP_ArrowDown, [this] {
    if (TJob* job = SelectedQueuedJob();
        job && lbJobsQueue->currentRow() < lbJobsQueue->count() - 1)
      FForm.MoveJobInQueue(job, 1);
  });
  // The job in row 0 has nowhere to move up.
  addTool("tbtnMoveJobUp", "Move job up", QStyle::SP_ArrowUp, [this] {
    if (TJob* job = SelectedQueuedJob(); job && lbJobsQueue->currentRow() > 0)
      FForm.MoveJobInQueue(job, -1);
  });
  toolBar->addSeparator();
  addTool("tbtnRemoveJobFromQueue", "Remove job from queue", QStyle::SP_TrashIcon, [this] {
    TJob* job = SelectedQueuedJob();
    if (!job) return;
    // The job is removed only after the user confirms.
    if (QMessageBox::question(this, windowTitle(),
                              qs("Remove Job \"" + job->JobName + "\" from queue ?")) ==
        QMessageBox::Yes)
      FForm.RemoveJobFromQueue(job);
  });
  leftLayout->addWidget(toolBar);
  lbJobsQueue = new QListWidget(left);
  lbJobsQueue->setObjectName("lbJobsQueue");
  leftLayout->addWidget(lbJobsQueue, 1);

  vstMain = new QTreeView(splitter);
  vstMain->setObjectName("vstMain");
  FModel = new TLogTreeModel(FForm, vstMain);
  vstMain->setModel(FModel);
  vstMain->setSelectionBehavior(QAbstractItemView::SelectRows);
  vstMain->setAllColumnsShowFocus(true);
  vstMain->setUniformRowHeights(false);
  vstMain->setItemDelegate(new TStatusBarDelegate(vstMain));
  vstMain->setColumnWidth(TLogTreeModel::colLogEntry, 507);
  vstMain->setColumnWidth(TLogTreeModel::colStatus, 180);
  // The time column fits its text whatever the font: Linux desktops' fonts run wider.
  vstMain->setColumnWidth(
      TLogTreeModel::colLogTime,
      std::max(125, vstMain->fontMetrics().horizontalAdvance("2026-12-31 23:59:59") + 16));
  // The log entry column takes what the window gains or loses.
  vstMain->header()->setStretchLastSection(false);
  // With stretch-last off, the extra width goes to the log entry column and not to whichever
  // column is last.
  vstMain->header()->setSectionResizeMode(TLogTreeModel::colLogEntry, QHeaderView::Stretch);
  // Each change the model reports on a log node reaches OnLogNode, which folds and scrolls the
  // tree.
  FModel->OnNodeChanged = [this](TLogNode node, bool added) { OnLogNode(node, added); };

  splitter->addWidget(left);
  splitter->addWidget(vstMain);
  splitter->setSizes({303, 860});
}

void TConsoleWindow::BuildTray() {
  // Without a tray RzTrayIcon1 stays null; the minimize button, ShowAutoCloseMessage and
  // closeEvent all check it.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
  RzTrayIcon1 = new QSystemTrayIcon(style()->standardIcon(QStyle::SP_ComputerIcon), this);
  RzTrayIcon1->setToolTip("Kestrune");
  auto* popupTray = new QMenu(this);
  popupTray->setObjectName("popupTray");
  QAction* quit = popupTray->addAction("Request Quit Kestrune...");
  quit->setObjectName("RequestQuitKestrune1");
  connect(quit, &QAction::triggered, this, [this] { RequestQuitClick(); });
  QAction* show = popupTray->addAction("Show Kestrune Console");
  show->setObjectName("ShowKestruneConsole1");
  connect(show, &QAction::triggered, this, [this] { ShowConsole(); });
  RzTrayIcon1->setContextMenu(popupTray);
  RzTrayIcon1->show();
}

void TConsoleWindow::ShowConsole() {
  showMaximized();
  raise();
  activateWindow();
}

// A linear search over each tile's current jobs that returns the first tile showing `job`. Null
// means the job has no tile.
TStatusTile* TConsoleWindow::TileOf(const TJob& job) {
  for (auto& tile : FTiles)
    for (TJob* j : tile->jobs())
      if (j == &job) return tile.get();
  return nullptr;
}

// The tile drops its old result picture and lines and turns to its working page; with auto
// collapse the whole tree folds.
void TConsoleWindow::OnJobStarting(TJob& job) {
  if (TStatusTile* tile = TileOf(job)) {
    tile->img->hide();
    tile->pd->clear();
    tile->pgctl->setCurrentWidget(tile->workingPage);
  }
  if (chkAutoCollapse->isChecked()) vstMain->collapseAll();
}

// The result is a warning when the job's last log node is an error. The picture is copied from the
// hidden template labels. The times are refreshed before the tile returns to its idle page.
void TConsoleWindow::OnJobEnded(TJob& job) {
  const TNodeInfo* node = FForm.LogTree().Find(job.LastJobLogNode);
  const bool warning = node && node->logType == TLogType::ltError;
  TStatusTile* tile = TileOf(job);
  if (tile) {
    tile->img->setPixmap((warning ? imgWarning : imgSuccess)->pixmap());
    tile->img->show();
  }
  RefreshTiles();
  if (tile) tile->pgctl->setCurrentWidget(tile->idlePage);
}

// For a changed node, only its parent is expanded. For an added node, the running job's tile gets
// the message, the previous sibling of the parent folds, a scroll is queued, and the parent opens.
void TConsoleWindow::OnLogNode(TLogNode node, bool added) {
  const TNodeInfo* info = FForm.LogTree().Find(node);
  if (info == nullptr) return;
  const QModelIndex parent = FModel->indexOf(info->parent);
  if (!added) {
    if (parent.isValid()) vstMain->expand(parent);
    return;
  }
  if (TJob* running = FForm.JobRunning())
    if (TStatusTile* tile = TileOf(*running)) {
      tile->pd->addItem(qs(info->msg));
      tile->pd->scrollToBottom();
    }
  if (parent.isValid()) {
    // Older job nodes fold away as the log moves on; those with errors stay open.
    const QModelIndex previous = parent.siblingAtRow(parent.row() - 1);
    if (previous.isValid() && !previous.data(TLogTreeModel::ErrorRole).toBool())
      vstMain->collapse(previous);
  }
  if (chkAutoCollapse->isChecked() && vstMain->isVisible()) {
    // Scrolling lays out the whole tree: once per pass of the event loop, to the newest line.
    FScrollTarget = node;
    if (!FScrollQueued) {
      FScrollQueued = true;
      QTimer::singleShot(0, this, [this] {
        FScrollQueued = false;
        vstMain->scrollTo(FModel->indexOf(FScrollTarget));
      });
    }
  }
  // Children of the job-management node stay folded.
  if (parent.isValid() && info->parent != FForm.JobManagementNode()) vstMain->expand(parent);
}

void TConsoleWindow::RefreshTiles() {
  // `now` is taken once, so every tile measures from the same moment.
  const TDateTime now = Now();
  lblPOSPRGenTime->setText(
      FForm.POSPR_Gen_Time == TDateTime()
          ? "Unknown"
          : qs(FormatDateTime("ddd, mmm d, yyyy - hh:nn:ss am/pm", FForm.POSPR_Gen_Time)));
  for (auto& tile : FTiles) {
    const std::vector<TJob*> jobs = tile->jobs();
    // Tiles whose first job does not exist yet keep their previous texts.
    if (jobs.empty() || jobs.front() == nullptr) continue;
    const TJob& shown = *jobs.front();
    if (tile->version) tile->version->setText(qs(ActualVersionText(tile->versionText())));
    // An empty result leaves the label's text as it was.
    if (auto text = LastCheckText(shown.LastRunDateTime, now)) tile->lastCheck->setText(qs(*text));
    if (auto text = NextCheckText(shown.NextRunDateTime, now)) tile->nextCheck->setText(qs(*text));
    bool running = false;
    // The bar shows when any of the tile's jobs runs: the POS tile's bar shows for either install
    // job.
    for (TJob* j : jobs) running = running || (j && j == FForm.JobRunning());
    tile->pgs->setVisible(running);
  }
}

// Called each second. The form ticks before its quit state is read, so the label reflects whatever
// that tick changed.
void TConsoleWindow::timerSecTimer() {
  lblTime->setText(qs(ConsoleDateTimeText(Now())));
  FForm.timerSecTimer();
  if (FForm.quitRequested()) {
    lblQuitInfo->setText("Quit requested. ");
  } else {
    btnQuitRequest->setText("Request Quit Agent...");
    lblQuitInfo->clear();
  }
  RefreshTiles();
}

// Mouse presses on a tile's widgets switch that tile between its idle and working pages; every
// other event passes through.
bool TConsoleWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonPress)
    for (auto& tile : FTiles)
      if (std::find(tile->clickable.begin(), tile->clickable.end(), watched) !=
          tile->clickable.end()) {
        tile->pgctl->setCurrentIndex(1 - tile->pgctl->currentIndex());
        // Taken here: passed on, the press would reach the tile's outer widgets and switch again.
        return true;
      }
  return QMainWindow::eventFilter(watched, event);
}

TJob* TConsoleWindow::SelectedQueuedJob() const {
  QListWidgetItem* item = lbJobsQueue->currentItem();
  // The item holds a raw TJob pointer in UserRole, set by RefreshJobQueueList.
  return item ? static_cast<TJob*>(item->data(Qt::UserRole).value<void*>()) : nullptr;
}

// The selection is kept by pointer identity; a selected job that has left the queue leaves nothing
// selected.
void TConsoleWindow::RefreshJobQueueList() {
  TJob* selected = SelectedQueuedJob();
  lbJobsQueue->clear();
  for (TJob* job : FForm.JobQueue()) {
    auto* item = new QListWidgetItem(qs(job->JobName), lbJobsQueue);
    item->setData(Qt::UserRole, QVariant::fromValue(static_cast<void*>(job)));
    if (job == selected) lbJobsQueue->setCurrentItem(item);
  }
}

// A second press while a quit is pending cancels it. Otherwise, once the user confirms, a running
// job gives three choices: Yes waits for the job and requests the quit, No cancels the run and
// then requests the quit, and Cancel does nothing.
void TConsoleWindow::RequestQuitClick() {
  guard([this] {
    if (FForm.quitRequested()) {
      FForm.CancelQuitRequest();
      return;
    }
    if (QMessageBox::question(this, windowTitle(),
                              "The Kestrune should be running at all time.\nAre you sure you want "
                              "to quit the Kestrune?") != QMessageBox::Yes)
      return;
    TJob* running = FForm.JobRunning();
    if (!running) {
      FForm.RequestQuit(kUserRequester);
      return;
    }
    // Taken before the box opens, so a run that ends while the box waits locks to null.
    const std::weak_ptr<TJobThread> run = running->JobThread;
    const std::string name = "\"" + running->JobName + "\"";
    const auto answer = QMessageBox::warning(
        this, windowTitle(),
        qs("Job " + name +
           " is currently running. Do you want to wait until this job is terminated.\nDuring that "
           "wait, the job queue will be cleared and no other job will be added to the "
           "queue.\n\nWait for " +
           name + " job to complete?"),
        QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    if (answer == QMessageBox::Cancel) return;
    if (answer == QMessageBox::No) FForm.CancelRun(run.lock());
    FForm.RequestQuit(kUserRequester);
  });
}

void TConsoleWindow::CancelCurrentJobClick() {
  guard([this] {
    if (!FForm.JobRunning()) {
      QMessageBox::information(this, windowTitle(), "No job is currently running.");
      return;
    }
    // The answer is for the run shown when the box opened; it may have ended while the box waited.
    const std::weak_ptr<TJobThread> run = FForm.JobRunning()->JobThread;
    if (QMessageBox::question(this, windowTitle(),
                              "Are you sure you want to cancel the currenty running job ?") ==
        QMessageBox::Yes)
      FForm.CancelRun(run.lock());
  });
}

// Closes every visible top-level dialog, not only the ones this window opened.
void TConsoleWindow::CloseOpenDialogs() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QDialog*>(widget);
    if (!dialog || !dialog->isVisible()) continue;
    // A question is answered as by Escape (No or Cancel), so its caller does nothing more.
    auto* box = qobject_cast<QMessageBox*>(dialog);
    if (box && box->escapeButton())
      box->escapeButton()->click();
    else
      dialog->reject();
  }
}

// A tray balloon shows for 30 seconds only when PARAM_SHOW_NOTIFICATONS is "Y". processEvents lets
// the raise and the balloon take effect before the non-modal dialog opens.
void TConsoleWindow::ShowAutoCloseMessage(const std::string& caption, const std::string& text,
                                          int seconds) {
  if (isVisible()) {
    raise();
    activateWindow();
  }
  if (RzTrayIcon1 && FForm.params().getValue("PARAM_SHOW_NOTIFICATONS") == "Y")
    RzTrayIcon1->showMessage(qs(caption), qs(text), QSystemTrayIcon::Warning, 30000);
  QCoreApplication::processEvents();
  ShowAutoCloseDialog(seconds, text, false, caption);
}

// CloseQuery runs under guard first. The close is refused while a job still runs, so the window
// stays open.
void TConsoleWindow::closeEvent(QCloseEvent* event) {
  guard([this] { FForm.CloseQuery(); });
  if (FForm.JobRunning()) {
    event->ignore();
    return;
  }
  event->accept();
  if (RzTrayIcon1) RzTrayIcon1->hide();
  // A question box left open runs its own loop, which would keep the program up after the quit.
  CloseOpenDialogs();
  // OnClosed tells the console that the window has closed.
  if (OnClosed) OnClosed();
}

}  // namespace kestrune
