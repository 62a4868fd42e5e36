/*
 * Turns the desktop's DPI into a factor and multiplies widget sizes, layout gaps and scroll bar
 * widths by it. Nothing records that a widget was already scaled, so a second call scales it
 * again.
 */
#include "DpiScaling.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QDesktopWidget>
#include <QLayout>
#include <QProxyStyle>
#include <QScrollBar>
#include <QWidget>

namespace {
// A maximum at this value means unlimited, so ScaleWidgetSize leaves it alone.
constexpr int kNoLimit = 0xFFFFFF;  // QWIDGETSIZE_MAX

// The application's style with scroll bars of a scaled width.
class ScaledScrollBarStyle : public QProxyStyle {
 public:
  explicit ScaledScrollBarStyle(float factor) : m_factor(factor) {}
  int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
    int value = QProxyStyle::pixelMetric(metric, option, widget);
    return metric == PM_ScrollBarExtent ? ScaledSize(value, m_factor) : value;
  }

 private:
  float m_factor;
};
}  // namespace

int ScaledSize(int value, float factor) { return static_cast<int>(static_cast<float>(value) * factor); }

// 144 DPI gives 1.5; 72 DPI would give 0.75 and is raised to 1.
float DpiScaleFor(int logicalDpi) {
  float scale = static_cast<float>(logicalDpi) / 96.0f;
  return scale < 1.0f ? 1.0f : scale;
}

float GetDpiScale() { return DpiScaleFor(QApplication::desktop()->logicalDpiX()); }

// Width and height are judged separately: equal limits mean a fixed size. A fixed height of 32 at
// 1.5 becomes 48, while a free width beside it stays free.
void ScaleWidgetSize(QWidget* widget, float f) {
  if (widget->maximumWidth() == widget->minimumWidth()) {
    widget->setFixedWidth(ScaledSize(widget->minimumWidth(), f));
  } else {
    if (widget->maximumWidth() < kNoLimit) widget->setMaximumWidth(ScaledSize(widget->maximumWidth(), f));
    if (widget->minimumWidth() > 0) widget->setMinimumWidth(ScaledSize(widget->minimumWidth(), f));
  }
  if (widget->maximumHeight() == widget->minimumHeight()) {
    widget->setFixedHeight(ScaledSize(widget->minimumHeight(), f));
  } else {
    if (widget->maximumHeight() < kNoLimit) widget->setMaximumHeight(ScaledSize(widget->maximumHeight(), f));
    if (widget->minimumHeight() > 0) widget->setMinimumHeight(ScaledSize(widget->minimumHeight(), f));
  }
}

void ScaleLayout(QLayout* layout, float f) {
  QMargins m = layout->contentsMargins();
  layout->setContentsMargins(ScaledSize(m.left(), f), ScaledSize(m.top(), f), ScaledSize(m.right(), f), ScaledSize(m.bottom(), f));
  layout->setSpacing(ScaledSize(layout->spacing(), f));
}

// Both bars share one proxy over the application's style; an extent of 17 at 1.5 becomes 25.
void ScaleScrollBars(QAbstractScrollArea* area, float f) {
  if (f <= 1.0f) return;
  auto* style = new ScaledScrollBarStyle(f);
  style->setParent(area);  // a widget does not own the style it is given
  area->verticalScrollBar()->setStyle(style);
  area->horizontalScrollBar()->setStyle(style);
}
