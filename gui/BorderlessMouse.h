#pragma once
// What a left press on a frameless window does once the hit-test has spoken:
// the caption moves the window (through the window manager, or by following
// the cursor where none answers), an edge resizes it. Shared by the GUI's
// dialogs and the updater's window.
#include <QPoint>

class QMouseEvent;
class QWidget;

class BorderlessMouse {
 public:
  // A move or release while the window follows the cursor: handled here.
  bool followManualMove(QWidget* window, const QMouseEvent* mouse);
  // A press on the caption.
  void startMove(QWidget* window, QPoint global);
  // A press on an edge or corner (the hit-test codes); false for any other hit.
  static bool startResize(QWidget* window, int hit);

 private:
  bool m_manualMove = false;
  QPoint m_moveStart;    // cursor at the press, screen coordinates
  QPoint m_windowStart;  // window position at the press
};
