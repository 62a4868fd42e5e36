#pragma once
// Base of every dialog: a frameless, translucent window with a drop shadow in
// the margin around a one-pixel frame, a caption band at the top of the content
// that moves the window, and resize zones along the inner edges when a border
// width is set. Subclasses build their form on the content widget.
//
// The hit-test that decides what a press means is a pure function of the
// window's geometry (BorderlessHitTest), answering with the Windows HT codes.
// X11 has no such request, so a left press on the window is run through it and
// turned into a window-manager move or resize; where no window manager answers,
// the dialog moves itself while the button is held.
#include <QDialog>

#include "BorderlessMouse.h"
#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>

class QHBoxLayout;
class QLayout;
class QWidget;

// Answers of the hit-test (the Windows HT codes).
enum BorderlessHit : int {
  HIT_TRANSPARENT = -1,
  HIT_NOWHERE = 0,
  HIT_CLIENT = 1,
  HIT_CAPTION = 2,
  HIT_LEFT = 10,
  HIT_RIGHT = 11,
  HIT_TOP = 12,
  HIT_TOPLEFT = 13,
  HIT_TOPRIGHT = 14,
  HIT_BOTTOM = 15,
  HIT_BOTTOMLEFT = 16,
  HIT_BOTTOMRIGHT = 17,
};

struct BorderlessGeometry {
  QRect outer;            // the window in screen coordinates
  int margin = 0;         // shadow margin around the frame
  int contentTop = 0;     // top of the content widget in window coordinates
  int captionHeight = 32;
  int borderWidth = 0;    // resize zones; 0 = none
  QSize minimumSize;
  QSize maximumSize;
};

int BorderlessHitTest(const BorderlessGeometry& geometry, QPoint screenPoint);

// The shadow of a frameless top-level `window`: `shadowed` (the window or a
// widget in it) casts it into a margin of `radius` pixels that `marginLayout`
// keeps around the frame. Only where a compositor blends translucent pixels;
// without one they show black, so the window gets no margin and stays opaque.
// True when the shadow is drawn.
bool SetWindowShadow(QWidget* window, QWidget* shadowed, QLayout* marginLayout, double radius, double offset);

class QBorderlessDialog : public QDialog {
  Q_OBJECT

 public:
  explicit QBorderlessDialog(QWidget* parent = nullptr);
  ~QBorderlessDialog() override;

  // The shadow, where a compositor draws it (SetWindowShadow).
  void SetShadow(double radius, double offset);
  // The hit-test for a point in screen coordinates, with this dialog's geometry.
  int HitTest(QPoint screenPoint) const;

 signals:
  void NCLButtonDoubleClick();

 protected:
  bool nativeEvent(const QByteArray& eventType, void* message, long* result) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

  int m_captionHeight = 32;
  int m_resizeBorderWidth = 0;
  QWidget* m_frameWidget = nullptr;
  QHBoxLayout* m_shadowLayout = nullptr;
  QWidget* m_contentWidget = nullptr;
  QHBoxLayout* m_mainLayout = nullptr;
  // Presses on these (or their children) inside the caption band reach them
  // instead of moving the window.
  QList<QWidget*> m_captionWidgets;

 private:
  bool handleWindowMouse(QEvent* event);

  BorderlessMouse m_mouse;
  bool m_windowFiltered = false;
};
