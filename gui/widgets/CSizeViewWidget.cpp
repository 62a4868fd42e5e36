/*
 * Turns a total and a used size into three captions above a two-part bar. SetSizes prepares the
 * texts and the numbers together, so paintEvent only has to measure and draw, and captions and bar
 * cannot disagree.
 */
#include "widgets/CSizeViewWidget.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPen>
#include <algorithm>

namespace {
QString gb(float value, const char* suffix) { return QString::asprintf("%.2f ", double(value)) + suffix; }
}  // namespace

CSizeViewWidget::CSizeViewWidget(QWidget* parent) : QWidget(parent) {
  setMinimumHeight(fontMetrics().height() * 3);
}

void CSizeViewWidget::SetSizes(float total, float used) {
  if (used > total) {
    m_total = 0;
    m_used = 0;
    m_totalText = QStringLiteral("N/A GB Total");
    m_usedText = QStringLiteral("N/A GB Used");
    m_freeText = QStringLiteral("N/A GB Free");
    update();
    return;
  }
  // The flag is taken before used becomes 0, because the captions must still tell unknown use from
  // an empty volume: total 2 and used -1 give "2.00 GB Total" beside "N/A GB Used".
  bool unknownUse = used < 0;
  if (unknownUse) used = 0;
  m_total = total;
  m_used = used;
  float free = std::max(0.0f, total - used);
  m_totalText = gb(total, "GB Total");
  m_usedText = unknownUse ? QStringLiteral("N/A GB Used") : gb(used, "GB Used");
  m_freeText = unknownUse ? QStringLiteral("N/A GB Free") : gb(free, "GB Free");
  update();
}

int CSizeViewWidget::UsedWidth(int width) const {
  return m_total > 0 ? static_cast<int>(m_used / m_total * static_cast<float>(width)) : 0;
}

void CSizeViewWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QFontMetrics metrics(font());
  int h = metrics.height();
  int W = width();
  // The line height t is the baseline of the three captions, and the bar starts half a line below
  // it to clear their descenders.
  int t = metrics.size(Qt::TextSingleLine, m_totalText).height();
  painter.drawText(0, t, m_totalText);
  painter.drawText((W - metrics.horizontalAdvance(m_usedText)) / 2, t, m_usedText);
  painter.drawText(W - metrics.horizontalAdvance(m_freeText), t, m_freeText);
  int usedWidth = UsedWidth(W);
  auto fill = [&](QRect rect, QColor color) {
    QPen pen(color, 0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
    pen.setCosmetic(true);
    painter.setPen(pen);
    painter.setBrush(color);
    painter.drawRect(rect);
  };
  int barHeight = static_cast<int>(h * 1.5);
  fill(QRect(0, h / 2 + t, usedWidth, barHeight), QColor(85, 154, 230));
  fill(QRect(usedWidth, h / 2 + t, W - usedWidth, barHeight), QColor(208, 215, 224));
}
