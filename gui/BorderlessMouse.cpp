/*
 * Starts moves and resizes of a frameless window. startMove asks the window system first and
 * records the press only if that fails; followManualMove then drags the window until the left
 * button is up. Resizing has no such fallback.
 */
#include "BorderlessMouse.h"

#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

#include "QBorderlessDialog.h"

namespace {

Qt::Edges edgesOf(int hit) {
  switch (hit) {
    case HIT_LEFT: return Qt::LeftEdge;
    case HIT_RIGHT: return Qt::RightEdge;
    case HIT_TOP: return Qt::TopEdge;
    case HIT_BOTTOM: return Qt::BottomEdge;
    case HIT_TOPLEFT: return Qt::TopEdge | Qt::LeftEdge;
    case HIT_TOPRIGHT: return Qt::TopEdge | Qt::RightEdge;
    case HIT_BOTTOMLEFT: return Qt::BottomEdge | Qt::LeftEdge;
    case HIT_BOTTOMRIGHT: return Qt::BottomEdge | Qt::RightEdge;
    default: return {};
  }
}

}  // namespace

bool BorderlessMouse::followManualMove(QWidget* window, const QMouseEvent* mouse) {
  if (!m_manualMove) return false;
  if (mouse->type() == QEvent::MouseMove) {
    // If the release never arrived here, a move without the left button ends the drag, and false
    // leaves the event to the caller.
    if (!(mouse->buttons() & Qt::LeftButton)) {
      m_manualMove = false;
      return false;
    }
    // Measured from the press, so errors don't add up: window at (40,30), cursor from (100,100) to
    // (110,95), gives (50,25).
    window->move(m_windowStart + (mouse->globalPos() - m_moveStart));
    return true;
  }
  if (mouse->type() == QEvent::MouseButtonRelease && mouse->button() == Qt::LeftButton) {
    m_manualMove = false;
    return true;
  }
  return false;
}

void BorderlessMouse::startMove(QWidget* window, QPoint global) {
  if (window->windowHandle() && window->windowHandle()->startSystemMove()) return;
  m_manualMove = true;
  m_moveStart = global;
  m_windowStart = window->pos();
}

bool BorderlessMouse::startResize(QWidget* window, int hit) {
  Qt::Edges edges = edgesOf(hit);
  if (!edges || !window->windowHandle()) return false;
  window->windowHandle()->startSystemResize(edges);
  return true;
}
