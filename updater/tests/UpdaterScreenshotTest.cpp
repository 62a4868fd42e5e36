// Pictures of every state of the updater window, and of its two message
// boxes, for review. Run by scripts/screenshots under Xvfb at 96 and 144 dpi;
// the offer's notes come from the HTTPS test server, with a wide image.
#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <filesystem>
#include <fstream>
#include <functional>

#include "GuiTestSupport.h"
#include "ScreenshotSupport.h"
#include "UpdateTestServer.h"
#include "UpdaterQt.h"
#include "dialogs/CMessageDialog.h"
#include "platform/tests/TempRoot.h"

namespace {

constexpr uint32_t MiB = 1048576;

UpdateRecord record(const std::string& notes = {}) {
  UpdateRecord r;
  r.title = u"Tessory by Corvane Software (Preview)";
  r.newVersion = "2.0.1";
  r.installedVersion = "1.4.2";
  r.link = "https://127.0.0.1:9/tessory_2.0.1_amd64.deb";
  r.bannerHtml = notes;
  return r;
}

void shoot(const QString& name, const std::function<void(UpdaterQt&)>& enter, const UpdateRecord& r = record()) {
  UpdaterQt window(nullptr, r);
  enter(window);
  savePictures(window, name);
}

TEST(UpdaterScreenshots, OfferWithNotes) {
  TempRoot root;
  UpdateTestServer server(root.path());
  ASSERT_EQ(server.start(), "");
  std::filesystem::create_directories(root.path() + "/notes");
  QImage banner(1200, 300, QImage::Format_RGB32);
  banner.fill(QColor(1, 144, 127));
  {
    QPainter painter(&banner);
    painter.fillRect(0, 220, 1200, 80, QColor(0, 100, 90));
    painter.setPen(Qt::white);
    QFont font = painter.font();
    font.setPixelSize(90);
    painter.setFont(font);
    painter.drawText(QRect(0, 0, 1200, 220), Qt::AlignCenter, "Tessory 2.0.1");
  }
  ASSERT_TRUE(banner.save(QString::fromStdString(root.path() + "/notes/banner.png")));
  std::ofstream(root.path() + "/notes/notes.css") << "h3 { color: #018574; } li { margin-bottom: 4px; }";
  std::string base = server.origin() + "/notes/";
  UpdateRecord r = record("<html><head><link rel='stylesheet' type='text/css' href='" + base +
                          "notes.css'></head><body><h3>What's new in 2.0.1</h3><p><img src='" + base +
                          "banner.png'></p><p>Volumes mount faster, and encrypted volumes show their state in the "
                          "tray.</p></body></html>");
  UpdaterQt window(nullptr, r);
  window.showNewVersion();
  window.show();
  ASSERT_TRUE(processEventsUntil([&] { return window.ui.ReleaseNotesPanel->minimumHeight() > 0; }));
  savePictures(window, "updater_offer_notes");
}

TEST(UpdaterScreenshots, States) {
  shoot("updater_offer", [](UpdaterQt& w) { w.showNewVersion(); });
  shoot("updater_up_to_date", [](UpdaterQt& w) { w.showUpToDate(); });
  UpdateRecord unconfigured = record();
  unconfigured.installedVersion.clear();
  shoot("updater_not_configured", [](UpdaterQt& w) { w.showUpToDate(); }, unconfigured);
  shoot("updater_downloading", [](UpdaterQt& w) {
    w.showDownloading();
    w.showDownloadProgress(MiB + MiB / 2, 10 * MiB);
  });
  shoot("updater_downloading_no_length", [](UpdaterQt& w) {
    w.showDownloading();
    w.showDownloadProgress(3 * MiB + MiB / 4, 0);
  });
  shoot("updater_ready", [](UpdaterQt& w) { w.showReadyToInstall(); });
  shoot("updater_update_error", [](UpdaterQt& w) { w.showUpdateError(); });
  shoot("updater_installing", [](UpdaterQt& w) { w.showBusy("Installing..."); });
  shoot("updater_installed", [](UpdaterQt& w) { w.showResult("Installation successfully completed"); });
}

TEST(UpdaterScreenshots, MessageBoxes) {
  CMessageDialog restart;
  restart.ui.cancelButton->setText("Restart later");
  restart.ui.okButton->setText("Restart now");
  restart.SetTitle("To complete installation you need to restart computer");
  restart.SetText(QString());
  savePictures(restart, "updater_restart_question");

  CMessageDialog failed;
  failed.ui.cancelButton->hide();
  failed.SetTitle("Installation has failed");
  failed.SetText("Something go wrong.");
  savePictures(failed, "updater_install_failed");
}

}  // namespace
