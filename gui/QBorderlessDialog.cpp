/*
 * Gives a frameless dialog the shadow, moving and resizing that a window manager's frame would
 * provide. The dialog filters the events of its own native window; each left press is placed by
 * HitTest, and handleWindowMouse then starts a move or a resize, swallows the press or lets it
 * through to the widgets. Shadow and hit test share one figure: the margin SetWindowShadow puts on
 * the layout is what HitTest later reads as the band outside the visible frame.
 */
#include "QBorderlessDialog.h"

#include "DialogLook.h"
#include "X11Session.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QWindow>

int BorderlessHitTest(const BorderlessGeometry& g, QPoint p) {
  if (!g.outer.contains(p)) return HIT_NOWHERE;
  // The margin is the shadow's band: inside the window, but outside what looks like the dialog.
  QRect inner = g.outer.adjusted(g.margin, g.margin, -g.margin, -g.margin);
  if (!inner.contains(p)) return HIT_TRANSPARENT;

  int hit = HIT_CLIENT;
  // With outer top 100, contentTop 8 and captionHeight 30, points above y = 138 belong to the
  // caption.
  if (p.y() < g.outer.top() + g.captionHeight + g.contentTop) hit = HIT_CAPTION;

  int b = g.borderWidth;
  // A dialog whose minimum and maximum width are equal cannot be made wider, so its sides are no
  // resize borders; the same goes for the height.
  bool horizontal = b >= 1 && g.minimumSize.width() != g.maximumSize.width();
  bool vertical = b >= 1 && g.minimumSize.height() != g.maximumSize.height();
  bool left = horizontal && p.x() < inner.left() + b;
  bool right = horizontal && p.x() >= inner.right() - b;
  bool bottom = vertical && p.y() >= inner.bottom() - b;
  bool top = vertical && p.y() < inner.top() + b;
  // Order matters: each match overwrites the one before. Edges win over the caption, and corners
  // come last because a corner point also matches two edges.
  if (left) hit = HIT_LEFT;
  if (right) hit = HIT_RIGHT;
  if (bottom) hit = HIT_BOTTOM;
  if (top) hit = HIT_TOP;
  if (left && bottom) hit = HIT_BOTTOMLEFT;
  if (right && bottom) hit = HIT_BOTTOMRIGHT;
  if (left && top) hit = HIT_TOPLEFT;
  if (right && top) hit = HIT_TOPRIGHT;
  return hit;
}

QBorderlessDialog::QBorderlessDialog(QWidget* parent) : QDialog(parent) {
  ProgramDialogLook().LoadResources();
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::CustomizeWindowHint);

  m_shadowLayout = new QHBoxLayout();
  m_shadowLayout->setSpacing(0);
  m_shadowLayout->setContentsMargins(0, 0, 0, 0);
  m_shadowLayout->setObjectName(QStringLiteral("ShadowLayout"));
  m_frameWidget = new QWidget(this);
  m_frameWidget->setAutoFillBackground(true);
  m_shadowLayout->addWidget(m_frameWidget);
  setLayout(m_shadowLayout);

  m_mainLayout = new QHBoxLayout();
  m_mainLayout->setSpacing(0);
  m_mainLayout->setObjectName(QStringLiteral("MainLayout"));
  m_mainLayout->setContentsMargins(1, 1, 1, 1);
  m_contentWidget = new QWidget(m_frameWidget);
  m_contentWidget->setAutoFillBackground(true);
  m_mainLayout->addWidget(m_contentWidget);
  m_frameWidget->setLayout(m_mainLayout);

  setAutoFillBackground(true);
  SetShadow(7, 3.0);
}

QBorderlessDialog::~QBorderlessDialog() = default;

bool SetWindowShadow(QWidget* window, QWidget* shadowed, QLayout* marginLayout, double radius, double offset) {
  if (!CompositingManagerRunning()) {
    // Without a compositing manager translucency does not work and the margin would show as a
    // solid band, so margin, translucency and effect all go.
    marginLayout->setContentsMargins(0, 0, 0, 0);
    window->setAttribute(Qt::WA_TranslucentBackground, false);
    shadowed->setGraphicsEffect(nullptr);
    return false;
  }
  // The cast drops the fraction: a radius of 7.5 gives a margin of 7.
  int margin = static_cast<int>(radius);
  marginLayout->setContentsMargins(margin, margin, margin, margin);
  window->setAttribute(Qt::WA_TranslucentBackground);
  auto* effect = new QGraphicsDropShadowEffect();
  effect->setBlurRadius(radius);
  effect->setOffset(offset, offset);
  shadowed->setGraphicsEffect(effect);  // which owns it from here
  return true;
}

void QBorderlessDialog::SetShadow(double radius, double offset) {
  SetWindowShadow(this, this, m_shadowLayout, radius, offset);
}

int QBorderlessDialog::HitTest(QPoint screenPoint) const {
  BorderlessGeometry g;
  g.outer = geometry();
  // The left margin stands for all four, which SetWindowShadow sets alike. It is 0 without a
  // shadow, and then no point is HIT_TRANSPARENT.
  g.margin = m_shadowLayout->contentsMargins().left();
  // Measured from the layout instead of fixed: with the constructor's margins it is 7 + 1 = 8 with
  // a shadow and 1 without.
  g.contentTop = m_contentWidget->mapTo(this, QPoint(0, 0)).y();
  g.captionHeight = m_captionHeight;
  g.borderWidth = m_resizeBorderWidth;
  g.minimumSize = minimumSize();
  g.maximumSize = maximumSize();
  return BorderlessHitTest(g, screenPoint);
}

bool QBorderlessDialog::nativeEvent(const QByteArray& eventType, void* message, long* result) {
  // X11 sends no hit-test request: presses are handled in eventFilter.
  return QDialog::nativeEvent(eventType, message, result);
}

void QBorderlessDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The native window does not exist until the dialog is first shown, so the filter cannot be
  // installed in the constructor. The flag keeps later shows from installing it again.
  if (!m_windowFiltered && windowHandle()) {
    windowHandle()->installEventFilter(this);
    m_windowFiltered = true;
  }
}

bool QBorderlessDialog::eventFilter(QObject* watched, QEvent* event) {
  // Filtering the native window sees a press before Qt hands it to a child widget; returning true
  // keeps it from the child.
  if (watched == windowHandle() && handleWindowMouse(event)) return true;
  return QDialog::eventFilter(watched, event);
}

namespace {

bool insideAny(const QList<QWidget*>& widgets, QWidget* child) {
  // Climbs the parents, so a click on a label inside a listed widget counts as that widget. A null
  // child, where no widget lies under the point, gives false.
  for (QWidget* w = child; w; w = w->parentWidget())
    if (widgets.contains(w)) return true;
  return false;
}

}  // namespace

bool QBorderlessDialog::handleWindowMouse(QEvent* event) {
  QEvent::Type type = event->type();
  if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick && type != QEvent::MouseMove &&
      type != QEvent::MouseButtonRelease)
    return false;
  auto* mouse = static_cast<QMouseEvent*>(event);
  // Handled before the button test, because a move event reports no button of its own.
  if (type == QEvent::MouseMove || type == QEvent::MouseButtonRelease) return m_mouse.followManualMove(this, mouse);
  if (mouse->button() != Qt::LeftButton) return false;

  QPoint global = mouse->globalPos();
  int hit = HitTest(global);
  // Presses on widgets listed for the caption, such as buttons placed there, must reach them
  // instead of starting a move.
  if (hit == HIT_CAPTION && !m_captionWidgets.isEmpty() && insideAny(m_captionWidgets, childAt(mapFromGlobal(global))))
    return false;
  if (type == QEvent::MouseButtonDblClick) {
    // A double click elsewhere goes on to the widgets as usual.
    if (hit != HIT_CAPTION) return false;
    emit NCLButtonDoubleClick();
    return true;
  }
  if (hit == HIT_TRANSPARENT || hit == HIT_NOWHERE) return true;  // the shadow takes no clicks
  if (hit == HIT_CAPTION) {
    m_mouse.startMove(this, global);
    return true;
  }
  // Edges, corners and HIT_CLIENT all end here; the result decides whether the press is consumed
  // or goes on to the widgets.
  return BorderlessMouse::startResize(this, hit);
}
