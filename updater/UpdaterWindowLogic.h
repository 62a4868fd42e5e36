#pragma once
// The updater window's decisions that need no widgets: its texts, how a
// progress report shows, how tall the window grows for its release notes and
// what a press on it means.
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <cstdint>

#include "UpdateCheck.h"

namespace updater_window {

// The offer's and the up-to-date window's messages; the configuration error
// when the installed version is unknown.
QString newVersionMessage(const UpdateRecord& record);
QString upToDateMessage(const UpdateRecord& record);

// How the progress page shows a report of `done` of `total` bytes (total 0:
// the server announced no length).
struct ProgressView {
  bool setRange = false;  // the bar's range changes to 0..maximum
  int maximum = 0;
  int value = 0;
  QString text;
};
ProgressView progressView(uint32_t done, uint32_t total, int currentMaximum, const QString& megabytes);

// The window height that shows the release-notes panel at its minimum height
// whose top lies at `panelTop` in the window's coordinates.
int heightForNotes(float dpiScale, int panelTop, int panelMinimumHeight);

// What a press at `point` (screen coordinates) on the window means, as the
// frameless dialogs answer it: the shadow is transparent, the band at the top
// of the client area (at least 48 pixels) moves the window, and 4 pixels along
// an edge whose size is not fixed resize it.
struct WindowGeometry {
  QRect outer;             // the window, screen coordinates
  int shadowMargin = 7;
  int clientTop = 0;       // the client area's top in window coordinates
  int titleHeight = 0;     // the title label's height
  QSize minimumSize;
  QSize maximumSize;
};
int hitTest(const WindowGeometry& geometry, QPoint point);

}  // namespace updater_window
