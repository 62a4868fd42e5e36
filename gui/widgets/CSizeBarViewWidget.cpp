/*
 * Paints a flat bar split in two by the ratio of used to total size. SetSizes stores the pair and
 * schedules the repaint that reads it.
 */
#include "widgets/CSizeBarViewWidget.h"

#include <QPainter>

CSizeBarViewWidget::CSizeBarViewWidget(QWidget* parent) : QWidget(parent) {}
CSizeBarViewWidget::~CSizeBarViewWidget() = default;

void CSizeBarViewWidget::SetSizes(float totalGB, float usedGB) {
  m_total = totalGB;
  m_used = usedGB;
  update();
}

int CSizeBarViewWidget::UsedWidth(float totalGB, float usedGB, int width) {
  // A total of zero or less skips the division and gives 0; 1 of 3 GB in 100 pixels gives 33.
  float used = totalGB > 0 ? usedGB / totalGB * static_cast<float>(width) : 0.0f;
  return static_cast<int>(used);
}

void CSizeBarViewWidget::paintEvent(QPaintEvent*) {
  const int w = width();
  const int h = height();
  const int u = UsedWidth(m_total, m_used, w);
  QPainter painter(this);
  auto fill = [&](QRect rect, QColor colour) {
    painter.setPen(QPen(colour, 1, Qt::SolidLine));
    painter.setBrush(QBrush(colour, Qt::SolidPattern));
    painter.drawRect(rect);
  };
  fill(QRect(0, 0, u, h), QColor(1, 133, 116));
  fill(QRect(u, 0, w - u, h), QColor(208, 215, 224));
}
