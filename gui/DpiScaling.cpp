#include "DpiScaling.h"

#include <QApplication>
#include <QDesktopWidget>
#include <QLayout>
#include <QWidget>

namespace {
constexpr int kNoLimit = 0xFFFFFF;  // QWIDGETSIZE_MAX

int scaled(int value, float factor) { return static_cast<int>(static_cast<float>(value) * factor); }
}  // namespace

float DpiScaleFor(int logicalDpi) {
  float scale = static_cast<float>(logicalDpi) / 96.0f;
  return scale < 1.0f ? 1.0f : scale;
}

float GetDpiScale() { return DpiScaleFor(QApplication::desktop()->logicalDpiX()); }

void ScaleWidgetSize(QWidget* widget, float f) {
  if (widget->maximumWidth() == widget->minimumWidth()) {
    widget->setFixedWidth(scaled(widget->minimumWidth(), f));
  } else {
    if (widget->maximumWidth() < kNoLimit) widget->setMaximumWidth(scaled(widget->maximumWidth(), f));
    if (widget->minimumWidth() > 0) widget->setMinimumWidth(scaled(widget->minimumWidth(), f));
  }
  if (widget->maximumHeight() == widget->minimumHeight()) {
    widget->setFixedHeight(scaled(widget->minimumHeight(), f));
  } else {
    if (widget->maximumHeight() < kNoLimit) widget->setMaximumHeight(scaled(widget->maximumHeight(), f));
    if (widget->minimumHeight() > 0) widget->setMinimumHeight(scaled(widget->minimumHeight(), f));
  }
}

void ScaleLayout(QLayout* layout, float f) {
  QMargins m = layout->contentsMargins();
  layout->setContentsMargins(scaled(m.left(), f), scaled(m.top(), f), scaled(m.right(), f), scaled(m.bottom(), f));
  layout->setSpacing(scaled(layout->spacing(), f));
}
