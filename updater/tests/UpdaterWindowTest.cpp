// The updater window: its form and scaling, each state's texts and buttons,
// the offer with notes from a real HTTPS server on 127.0.0.1, skipping a
// version, the download with its progress, and the worker results.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "GuiTestSupport.h"
#include "MultiString.h"
#include "QBorderlessDialog.h"
#include "UpdateCheck.h"
#include "UpdateKey.h"
#include "UpdateTestServer.h"
#include "UpdaterApp.h"
#include "UpdaterQt.h"
#include "UpdaterWindowLogic.h"
#include "common/Registry.h"
#include "dialogs/CMessageDialog.h"
#include "platform/tests/TempRoot.h"
#include "qtNetTextBrowser.h"

namespace {

namespace fs = std::filesystem;
const std::u16string kTitle = u"Tessory by Corvane Software (Preview)";
constexpr uint32_t MiB = 1048576;

UpdateRecord offerRecord(const std::string& notes = {}) {
  UpdateRecord record;
  record.title = kTitle;
  record.newVersion = "2.0";
  record.installedVersion = "1.4";
  record.link = "https://127.0.0.1:9/tessory_2.0_amd64.deb";
  record.bannerHtml = notes;
  return record;
}

// Answers the next modal dialog with `answer` once it shows; the title it had.
class ModalAnswer {
 public:
  explicit ModalAnswer(std::function<void(CMessageDialog*)> answer) : m_answer(std::move(answer)) {
    m_timer.setInterval(20);
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
      auto* dialog = qobject_cast<CMessageDialog*>(QApplication::activeModalWidget());
      if (!dialog) return;
      m_timer.stop();
      m_title = dialog->ui.TitleLabel->text();
      m_text = dialog->ui.TextLabel->text();
      m_buttons = QStringList{dialog->ui.cancelButton->isVisible() ? dialog->ui.cancelButton->text() : QString(),
                              dialog->ui.okButton->text()};
      m_answer(dialog);
    });
    m_timer.start();
  }
  bool seen() const { return !m_timer.isActive(); }
  QString m_title, m_text;
  QStringList m_buttons;

 private:
  std::function<void(CMessageDialog*)> m_answer;
  QTimer m_timer;
};

QStringList visibleButtons(UpdaterQt& w) {
  QStringList names;
  for (QPushButton* b : {w.ui.SkipVersionButton, w.ui.RemindLaterButton, w.ui.InstallButton, w.ui.CloseButton,
                         w.ui.RunInstallerButton})
    if (!b->isHidden()) names << b->text() + (b->isEnabled() ? "" : " (disabled)");
  return names;
}

TEST(UpdaterWindowLogic, ProgressTextsAndBar) {
  struct Case {
    uint32_t done, total;
    int currentMaximum;
    bool setRange;
    int maximum, value;
    const char* text;
  } cases[] = {
      {MiB + MiB / 2, 10 * MiB, 0, true, 10240, 1536, "1.5 MB / 10.0 MB"},
      {2 * MiB, 10 * MiB, 10240, false, 10240, 2048, "2.0 MB / 10.0 MB"},
      {0, 3 * MiB + 1, 0, true, 3072, 0, "0.0 MB / 3.0 MB"},
      {5 * MiB + 300000, 0, 7, true, 100, 100, "5.3 MB"},  // no length from the server
      {0, 0, 100, true, 100, 100, "0.0 MB"},
      {1023, 1023, 0, false, 0, 0, "0.0 MB / 0.0 MB"},
  };
  for (const Case& c : cases) {
    auto view = updater_window::progressView(c.done, c.total, c.currentMaximum, "MB");
    EXPECT_EQ(view.setRange, c.setRange) << c.text;
    EXPECT_EQ(view.maximum, c.maximum) << c.text;
    EXPECT_EQ(view.value, c.value) << c.text;
    EXPECT_EQ(view.text, c.text);
  }
}

TEST(UpdaterWindowLogic, MessagesNameTheVersionsOrTheConfigurationError) {
  UpdateRecord record = offerRecord();
  EXPECT_EQ(updater_window::newVersionMessage(record),
            "Tessory by Corvane Software (Preview) 2.0 is now available (you have 1.4). Would you like to download "
            "it now?");
  EXPECT_EQ(updater_window::upToDateMessage(record),
            "Tessory by Corvane Software (Preview) 1.4 is currently the newest version available.");
  record.installedVersion.clear();
  EXPECT_EQ(updater_window::newVersionMessage(record), "Error: Updates checking not properly configured.");
  EXPECT_EQ(updater_window::upToDateMessage(record), "Error: Updates checking not properly configured.");
}

TEST(UpdaterWindowLogic, HitTest) {
  updater_window::WindowGeometry g;
  g.outer = QRect(100, 100, 640, 300);  // x 100..739, y 100..399
  g.shadowMargin = 7;
  g.clientTop = 8;
  g.titleHeight = 20;
  g.minimumSize = QSize(640, 180);
  g.maximumSize = QSize(640, 16777215);
  struct Case {
    QPoint point;
    int hit;
  } cases[] = {
      {{99, 200}, HIT_NOWHERE},       {{103, 200}, HIT_TRANSPARENT}, {{400, 396}, HIT_TRANSPARENT},
      {{400, 108}, HIT_CAPTION},      // the top edge lies in the caption band, which wins
      {{400, 155}, HIT_CAPTION},      {{400, 156}, HIT_CLIENT},      // 100 + 8 + 48
      {{108, 300}, HIT_CLIENT},       // the width is fixed: no left edge
      {{400, 388}, HIT_BOTTOM},       {{400, 387}, HIT_CLIENT},      // inner bottom 392 - 4
  };
  for (const Case& c : cases)
    EXPECT_EQ(updater_window::hitTest(g, c.point), c.hit) << c.point.x() << "," << c.point.y();
  g.titleHeight = 60;  // a taller title widens the band
  EXPECT_EQ(updater_window::hitTest(g, QPoint(400, 167)), HIT_CAPTION);
  g.maximumSize = QSize(640, 180);  // fixed height: no edges at all
  EXPECT_EQ(updater_window::hitTest(g, QPoint(400, 389)), HIT_CLIENT);
}

TEST(UpdaterWindowLogic, HeightForNotes) {
  EXPECT_EQ(updater_window::heightForNotes(1.0f, 120, 300), 42 + 120 + 300 + 32);
  EXPECT_EQ(updater_window::heightForNotes(1.5f, 120, 300), 63 + 120 + 300 + 32);
  EXPECT_EQ(updater_window::heightForNotes(1.25f, 0, 0), 52 + 32);  // 52.5 truncated
}

TEST(UpdaterWindow, FormScalesWithTheDisplay) {
  UpdaterQt w(nullptr, offerRecord());
  const float f = w.dpiScale();
  EXPECT_EQ(w.objectName(), "UpdaterQtClass");
  EXPECT_EQ(w.windowTitle(), "Corvane updater");
  EXPECT_TRUE(w.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(w.ui.MainLayout->contentsMargins(), QMargins(int(16 * f), int(16 * f), int(16 * f), int(16 * f)));
  EXPECT_EQ(w.ui.MainLayout->spacing(), int(8 * f));
  EXPECT_EQ(w.ui.Tab1Layout->contentsMargins(), QMargins(0, int(16 * f), 0, int(16 * f)));
  EXPECT_EQ(w.ui.Tab1->minimumHeight(), int(64 * f));
  EXPECT_EQ(w.minimumSize(), QSize(int(640 * f), int(180 * f)));
  EXPECT_EQ(w.ui.ShadowLayout->contentsMargins(), QMargins(7, 7, 7, 7));
  if (qEnvironmentVariableIntValue("QT_FONT_DPI") == 144) {
    EXPECT_EQ(w.ui.MainLayout->contentsMargins().left(), 24);
    EXPECT_EQ(w.ui.MainLayout->spacing(), 12);
  }
  EXPECT_EQ(w.ui.InstallButton->palette().color(QPalette::Active, QPalette::Button), QColor(0, 133, 115));
  EXPECT_EQ(w.ui.InstallButton->palette().color(QPalette::Disabled, QPalette::ButtonText), QColor(120, 120, 120));
  EXPECT_EQ(w.ui.BordersWidget->palette().color(QPalette::Disabled, QPalette::Base), QColor(1, 144, 127));
}

TEST(UpdaterWindow, EachStateShowsItsTextsAndButtons) {
  struct Case {
    const char* state;
    std::function<void(UpdaterQt&)> enter;
    QString title;
    bool message, progressPage, bar, progressText;
    QStringList buttons;
  } cases[] = {
      {"offer without notes", [](UpdaterQt& w) { w.showNewVersion(); },
       "A new version of Tessory by Corvane Software (Preview) is available!", true, false, false, false,  // no page
       {"Skip this version", "Remind later", "Install"}},
      {"up to date", [](UpdaterQt& w) { w.showUpToDate(); }, "You're up to date!", true, true, false, false,
       {"Close"}},
      {"downloading", [](UpdaterQt& w) { w.showDownloading(); }, "Downloading update...", false, true, true, true,
       {"Cancel"}},
      {"ready", [](UpdaterQt& w) { w.showReadyToInstall(); }, "Ready to install.", false, true, true, false,
       {"Run installer"}},
      {"update error", [](UpdaterQt& w) { w.showUpdateError(); }, "Update Error!", true, true, false, false,
       {"Cancel"}},
      {"busy", [](UpdaterQt& w) { w.showBusy("Installing..."); }, "Installing...", false, true, false, false,
       {"Close (disabled)"}},
      {"result", [](UpdaterQt& w) { w.showResult("Installation successfully completed"); },
       "Installation successfully completed", false, true, false, false, {"Close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    UpdaterQt w(nullptr, offerRecord());
    w.show();
    c.enter(w);
    EXPECT_EQ(w.ui.TitleLabel->text(), c.title);
    EXPECT_EQ(!w.ui.MessageLabel->isHidden(), c.message);
    EXPECT_TRUE(w.ui.Tab2->isHidden()) << "no state here has notes";
    EXPECT_EQ(!w.ui.Tab1->isHidden(), c.progressPage);
    EXPECT_EQ(!w.ui.ProgressBar->isHidden(), c.bar);
    EXPECT_EQ(!w.ui.ProgressLabel->isHidden(), c.progressText);
    EXPECT_EQ(visibleButtons(w), c.buttons);
    EXPECT_EQ(w.minimumWidth(), w.maximumWidth()) << "the states fix the width";
    EXPECT_GE(w.height(), w.minimumHeight());
  }
  UpdaterQt w(nullptr, offerRecord());
  w.showUpdateError();
  EXPECT_EQ(w.ui.MessageLabel->text(),
            "An error occurred in retrieving update information; are you connected to the internet? Please try "
            "again later.");
  EXPECT_TRUE(w.ui.CloseButton->isDefault());
  // Without an installed version nothing was compared: an error, never "up to date".
  UpdateRecord unconfigured = offerRecord();
  unconfigured.installedVersion.clear();
  UpdaterQt u(nullptr, unconfigured);
  u.showUpToDate();
  EXPECT_EQ(u.ui.TitleLabel->text(), "Update Error!");
  EXPECT_EQ(u.ui.MessageLabel->text(), "Error: Updates checking not properly configured.");
  EXPECT_EQ(visibleButtons(u), QStringList{"Cancel"});
  w.showReadyToInstall();
  EXPECT_EQ(w.ui.ProgressBar->maximum(), 1);
  EXPECT_EQ(w.ui.ProgressBar->value(), 1);
}

TEST(UpdaterWindow, ResultsAndTheRestartQuestion) {
  TempRoot root;
  std::string marker = root.path() + "/restarted";
  ::setenv("TESSORY_RESTART_COMMAND", ("touch '" + marker + "'").c_str(), 1);
  struct Case {
    int event;
    QString title;
    bool asks;
    bool acceptRestart;
  } cases[] = {
      {kEventInstallDone, "Installation successfully completed", false, false},
      {kEventInstallRestart, "Installation successfully completed", true, false},
      {kEventInstallRestart, "Installation successfully completed", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    fs::remove(marker);
    UpdaterQt w(nullptr, offerRecord());
    w.show();
    w.showBusy("Installing...");
    ASSERT_TRUE(UpdaterEventSink::post(&w, c.event));
    ASSERT_TRUE(processEventsUntil([&] { return w.ui.TitleLabel->text() == c.title; }));
    EXPECT_EQ(visibleButtons(w), QStringList{"Close"});
    ModalAnswer answer([&](CMessageDialog* d) { (c.acceptRestart ? d->ui.okButton : d->ui.cancelButton)->click(); });
    QTest::mouseClick(w.ui.CloseButton, Qt::LeftButton);
    EXPECT_EQ(answer.seen(), c.asks);
    if (c.asks) {
      EXPECT_EQ(answer.m_title, "To complete installation you need to restart computer");
      EXPECT_EQ(answer.m_buttons, (QStringList{"Restart later", "Restart now"}));
    }
    EXPECT_FALSE(w.isVisible()) << "Close closes the window";
    EXPECT_EQ(fs::exists(marker), c.acceptRestart);
  }
  ::unsetenv("TESSORY_RESTART_COMMAND");
}

TEST(UpdaterWindow, FailuresShowTheErrorAndClose) {
  {
    const int event = kEventInstallFailed;
    UpdaterQt w(nullptr, offerRecord());
    w.show();
    w.showBusy("Installing...");
    ModalAnswer answer([](CMessageDialog* d) { d->ui.okButton->click(); });
    ASSERT_TRUE(UpdaterEventSink::post(&w, event));
    ASSERT_TRUE(processEventsUntil([&] { return !w.isVisible(); }));
    EXPECT_EQ(answer.m_title, "Installation has failed");
    EXPECT_EQ(answer.m_text, "Something go wrong.");
    EXPECT_EQ(answer.m_buttons, (QStringList{QString(), "OK"})) << "no cancel button";
  }
}

// "Run installer" hands the package to the install helper and to nothing
// else: without a package there is nothing to hand over, no helper starts,
// and the failure is shown.
TEST(UpdaterWindow, RunInstallerWithoutAPackageShowsTheErrorAndCloses) {
  UpdaterQt w(nullptr, offerRecord());  // no ProgramData folder: no work folder, no package
  ASSERT_TRUE(w.context().workFolder.empty());
  w.show();
  w.showReadyToInstall();
  ModalAnswer answer([](CMessageDialog* d) { d->ui.okButton->click(); });
  QTest::mouseClick(w.ui.RunInstallerButton, Qt::LeftButton);
  ASSERT_TRUE(processEventsUntil([&] { return !w.isVisible(); }));
  EXPECT_TRUE(answer.seen());
  EXPECT_EQ(answer.m_title, "Installation has failed");
}

TEST(UpdaterWindow, PressesOnTheShadowTitleAndButtons) {
  UpdaterQt w(nullptr, offerRecord());
  w.showNewVersion();
  w.show();
  ASSERT_TRUE(processEventsUntil([&] { return w.isVisible(); }));
  QRect outer = w.geometry();
  auto centreOf = [](QWidget* widget) { return widget->mapToGlobal(widget->rect().center()); };
  EXPECT_EQ(w.HitTest(outer.topLeft() + QPoint(3, 3)), HIT_TRANSPARENT);
  EXPECT_EQ(w.HitTest(outer.bottomRight() + QPoint(5, 5)), HIT_NOWHERE);
  EXPECT_EQ(w.HitTest(centreOf(w.ui.TitleLabel)), HIT_CAPTION);
  EXPECT_EQ(w.HitTest(centreOf(w.ui.InstallButton)), HIT_CLIENT);
}

TEST(UpdaterWindow, ProgressAfterReadyIsIgnoredAndAGoneWindowGetsNothing) {
  auto w = std::make_unique<UpdaterQt>(nullptr, offerRecord());
  w->showDownloading();
  UpdaterEventSink::post(w.get(), kEventDownloadProgress, 2 * MiB, 4 * MiB);
  UpdaterEventSink::post(w.get(), kEventReadyToInstall);
  UpdaterEventSink::post(w.get(), kEventDownloadProgress, 3 * MiB, 4 * MiB);
  ASSERT_TRUE(processEventsUntil([&] { return w->ui.TitleLabel->text() == "Ready to install."; }));
  processEventsUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(w->ui.ProgressBar->maximum(), 1);
  EXPECT_EQ(w->ui.ProgressBar->value(), 1);
  EXPECT_EQ(w->ui.ProgressLabel->text(), "2.0 MB / 4.0 MB");
  UpdaterQt* gone = w.get();
  w.reset();
  EXPECT_FALSE(UpdaterEventSink::post(gone, kEventUpdateError));
}

// Against the real HTTPS server: the offer, its notes, skip, and the download.
class UpdaterWindowServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = server.start();
    ASSERT_TRUE(why.empty()) << why;
    fs::create_directories(root.path() + "/notes");
    ASSERT_EQ(regWriteString(platform::HKEY_LOCAL_MACHINE, UpdateKey::keyPath(kTitle), u"version", u"1.4"), 0u);
  }
  void put(const std::string& name, const QImage& image) {
    ASSERT_TRUE(image.save(QString::fromStdString(root.path() + "/notes/" + name)));
  }
  std::string notesUrl(const std::string& name) const { return server.origin() + "/notes/" + name; }
  std::string link() const { return server.origin() + "/download/tessory_2.0_amd64.deb"; }
  static std::string json(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    return quoted + "\"";
  }
  // The server offers release 2.0 with these notes (none when empty).
  void offer(const std::string& html) {
    std::string banners = html.empty() ? "[]" : R"([{"language": {"code": "EN"}, "html": )" + json(html) + "}]";
    std::string releases = R"([{"published": true, "availableForAllLanguages": true, "versionNumber": "2.0", )"
                           R"("links": [{"link": )" + json(link()) + R"(}], "banners": )" + banners + "}]";
    server.behave(R"({"mode": "answer", "status": 200, "body": )" + json(releases) + "}");
  }
  UpdateRecord check(bool manual) {
    UpdateRecord record = selectRelease(checkForUpdate(kProductCode), "EN", kTitle, manual);
    record.workBase = QString::fromStdString(root.path() + "/ProgramData").toStdU16String();
    return record;
  }

  TempRoot root;
  UpdateTestServer server{root.path()};
};

TEST_F(UpdaterWindowServerTest, OfferWithNotesGrowsForAWideImageAndSkipKeepsLaterChecksQuiet) {
  QImage wide(1200, 400, QImage::Format_RGB32);
  wide.fill(Qt::darkCyan);
  put("wide.png", wide);
  std::ofstream(root.path() + "/notes/notes.css") << "h3 { color: #018574; }";
  offer("<html><head><link rel='stylesheet' href='" + notesUrl("notes.css") + "'></head><body><h3>What's new</h3>"
        "<p>Faster mounts.</p><img src='" + notesUrl("wide.png") + "'></body></html>");
  UpdateRecord record = check(false);
  ASSERT_EQ(record.newVersion, "2.0");

  UpdaterQt w(nullptr, record);
  w.showNewVersion();
  w.show();
  EXPECT_FALSE(w.ui.Tab2->isHidden());
  EXPECT_TRUE(w.browser()->toPlainText().contains("Faster mounts."));
  ASSERT_TRUE(processEventsUntil([&] { return w.ui.ReleaseNotesPanel->minimumHeight() > 0; }))
      << "the wide image never arrived";
  processEventsUntil([] { return false; }, std::chrono::milliseconds(100));
  int panelMinimum = w.ui.ReleaseNotesPanel->minimumHeight();
  int imageWidth = w.browser()->width() - 8;
  EXPECT_EQ(panelMinimum, 400 * imageWidth / 1200 + 8);
  int panelTop = w.ui.ReleaseNotesPanel->mapTo(&w, QPoint(0, 0)).y();
  EXPECT_EQ(w.height(), updater_window::heightForNotes(w.dpiScale(), panelTop, panelMinimum));

  QTest::mouseClick(w.ui.SkipVersionButton, Qt::LeftButton);
  EXPECT_FALSE(w.isVisible());
  UpdateKey key(kTitle);
  EXPECT_EQ(key.readSkippedVersions(), std::vector<std::u16string>{u"2.0"});
  UpdateRecord later = check(false);
  EXPECT_TRUE(later.newVersion.empty()) << "an automatic check offered the skipped version";
  UpdaterSwitches automatic;
  automatic.automaticCheck = true;
  EXPECT_EQ(chooseUpdaterWindow(automatic, false, checkOutcome(0, 200, later)), UpdaterWindowChoice::None);
  EXPECT_EQ(check(true).newVersion, "2.0") << "a manual check offers it all the same";
}

TEST_F(UpdaterWindowServerTest, RemindLaterStoresNothing) {
  offer("");
  UpdaterQt w(nullptr, check(false));
  w.showNewVersion();
  w.show();
  EXPECT_TRUE(w.ui.Tab2->isHidden()) << "no notes, no notes page";
  QTest::mouseClick(w.ui.RemindLaterButton, Qt::LeftButton);
  EXPECT_FALSE(w.isVisible());
  EXPECT_TRUE(UpdateKey(kTitle).readSkippedVersions().empty());
  EXPECT_EQ(check(false).newVersion, "2.0");
}

// Records the progress events the window receives, as it receives them, and
// what the progress page showed when each progress or ready event arrived
// (that is, after the report before it).
class ProgressSpy : public QObject {
 public:
  explicit ProgressSpy(UpdaterQt& window) : m_window(window) { window.installEventFilter(this); }
  struct Shown {
    QString text;
    int maximum, value;
  };
  std::vector<std::pair<uint32_t, uint32_t>> reports;
  std::vector<Shown> shown;
  bool eventFilter(QObject*, QEvent* event) override {
    auto type = static_cast<int>(event->type());
    if (type != kEventDownloadProgress && type != kEventReadyToInstall) return false;
    shown.push_back({m_window.ui.ProgressLabel->text(), m_window.ui.ProgressBar->maximum(),
                     m_window.ui.ProgressBar->value()});
    if (type == kEventDownloadProgress) {
      auto* p = static_cast<CProgressEvent*>(event);
      reports.emplace_back(p->done, p->total);
    }
    return false;
  }

 private:
  UpdaterQt& m_window;
};

// The offer of the record's package, with Install pressed.
struct Download {
  explicit Download(const UpdateRecord& record) : window(nullptr, record), spy(window) {
    window.showNewVersion();
    window.show();
    QTest::mouseClick(window.ui.InstallButton, Qt::LeftButton);
  }
  UpdaterQt window;
  ProgressSpy spy;
};

TEST_F(UpdaterWindowServerTest, InstallDownloadsWithMegabyteStepsThenOffersTheInstaller) {
  const uint32_t size = 3 * MiB + MiB / 2;
  std::ofstream(root.path() + "/download.json") << R"({"mode": "file", "size": )" << size << "}";
  offer("");
  Download d(check(false));
  UpdaterQt& w = d.window;
  ProgressSpy& spy = d.spy;
  EXPECT_EQ(w.ui.TitleLabel->text(), "Downloading update...");
  EXPECT_EQ(visibleButtons(w), QStringList{"Cancel"});
  ASSERT_TRUE(processEventsUntil([&] { return w.ui.TitleLabel->text() == "Ready to install."; }));
  EXPECT_EQ(visibleButtons(w), QStringList{"Run installer"});
  ASSERT_GE(spy.reports.size(), 2u);
  EXPECT_EQ(spy.reports.front(), std::make_pair(0u, size));
  EXPECT_EQ(spy.reports.back(), std::make_pair(size, size));
  for (size_t i = 1; i + 1 < spy.reports.size(); ++i) {
    EXPECT_EQ(spy.reports[i].second, size);
    EXPECT_GE(spy.reports[i].first - spy.reports[i - 1].first, MiB) << "a report before a whole MiB more";
  }
  EXPECT_EQ(w.ui.ProgressLabel->text(), "3.5 MB / 3.5 MB");
  EXPECT_EQ(fs::file_size(w.context().packagePath()), size);
}

TEST_F(UpdaterWindowServerTest, ADownloadWithoutALengthCountsMegabytesAlone) {
  const uint32_t size = 2 * MiB + 1000;
  std::ofstream(root.path() + "/download.json") << R"({"mode": "nolength", "size": )" << size << "}";
  offer("");
  Download d(check(false));
  UpdaterQt& w = d.window;
  ProgressSpy& spy = d.spy;
  ASSERT_TRUE(processEventsUntil([&] { return w.ui.TitleLabel->text() == "Ready to install."; }));
  // Reports with no total at each MiB, then the one that completes the download.
  ASSERT_EQ(spy.reports.size(), 3u);
  for (uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(spy.reports[i].second, 0u);
    EXPECT_GE(spy.reports[i].first, (i + 1) * MiB);
    EXPECT_LT(spy.reports[i].first, (i + 2) * MiB);
  }
  EXPECT_EQ(spy.reports[2], std::make_pair(size, size));
  // After the second report: megabytes alone, the bar full.
  EXPECT_EQ(spy.shown[2].text, QString::asprintf("%.1f MB", double(float(spy.reports[1].first) / 1048576.0f)));
  EXPECT_EQ(spy.shown[2].maximum, 100);
  EXPECT_EQ(spy.shown[2].value, 100);
  EXPECT_EQ(fs::file_size(w.context().packagePath()), size);
}

TEST_F(UpdaterWindowServerTest, AFailedDownloadShowsTheUpdateError) {
  std::ofstream(root.path() + "/download.json") << R"({"mode": "file", "status": 404, "size": 10})";
  offer("");
  UpdaterQt w(nullptr, check(false));
  w.showNewVersion();
  w.show();
  QTest::mouseClick(w.ui.InstallButton, Qt::LeftButton);
  ASSERT_TRUE(processEventsUntil([&] { return w.ui.TitleLabel->text() == "Update Error!"; }));
  EXPECT_EQ(visibleButtons(w), QStringList{"Cancel"});
  EXPECT_FALSE(fs::exists(w.context().packagePath()));
  QTest::mouseClick(w.ui.CloseButton, Qt::LeftButton);
  EXPECT_FALSE(w.isVisible());
}

}  // namespace
