/*
 * Turns an update record, a download report or a window's geometry into what the window shows or
 * does, keeping no state between calls. Both messages fall back to the same error text when the
 * record has no installed version. The height and the hit test are computed only from values the
 * caller passes in.
 */
#include "UpdaterWindowLogic.h"

#include <QCoreApplication>
#include <algorithm>

#include "InstallerDownload.h"
#include "QBorderlessDialog.h"

namespace updater_window {

namespace {

QString tr(const char* text) { return QCoreApplication::translate("UpdaterQt", text); }

QString configurationError() { return tr("Error: Updates checking not properly configured."); }

}  // namespace

QString newVersionMessage(const UpdateRecord& record) {
  if (record.installedVersion.empty()) return configurationError();
  return tr("%1 %2 is now available (you have %3). Would you like to download it now?")
      .arg(QString::fromStdU16String(record.title), QString::fromStdString(record.newVersion),
           QString::fromStdString(record.installedVersion));
}

QString upToDateMessage(const UpdateRecord& record) {
  if (record.installedVersion.empty()) return configurationError();
  return tr("%1 %2 is currently the newest version available.")
      .arg(QString::fromStdU16String(record.title), QString::fromStdString(record.installedVersion));
}

ProgressView progressView(uint32_t done, uint32_t total, int currentMaximum, const QString& megabytes) {
  ProgressView view;
  if (total != 0) {
    // Counting in units of 1024 bytes keeps the largest total, 4294967295, within int as 4194303.
    view.maximum = static_cast<int>(total / 1024);
    view.setRange = view.maximum != currentMaximum;
    view.value = static_cast<int>(done / 1024);
  } else {
    // Without a total the bar stands full at 100 of 100, whatever `done` is.
    view.setRange = true;
    view.maximum = 100;
    view.value = 100;
  }
  // progressText takes the total first, the reverse of this function's order.
  view.text = QString::fromStdString(CInstallerDownload::progressText(total, done, megabytes.toStdString()));
  return view;
}

int heightForNotes(float dpiScale, int panelTop, int panelMinimumHeight) {
  // Only the 42 scales: at 1.5 with panelTop 100 and minimum height 200, 63 + 332 gives 395.
  return static_cast<int>(dpiScale * 42.0f + static_cast<float>(panelTop + panelMinimumHeight + 32));
}

int hitTest(const WindowGeometry& g, QPoint point) {
  BorderlessGeometry frame;
  frame.outer = g.outer;
  frame.margin = g.shadowMargin;
  frame.contentTop = g.clientTop;
  // With outer top 100, clientTop 7 and a 30-pixel title, presses above y = 155 are caption.
  frame.captionHeight = std::max(48, g.titleHeight);
  frame.borderWidth = 4;
  frame.minimumSize = g.minimumSize;
  frame.maximumSize = g.maximumSize;
  int hit = BorderlessHitTest(frame, point);
  // The caption band wins over the edges inside it.
  if (hit != HIT_NOWHERE && hit != HIT_TRANSPARENT && point.y() < g.outer.top() + g.clientTop + frame.captionHeight)
    return HIT_CAPTION;
  return hit;
}

}  // namespace updater_window
