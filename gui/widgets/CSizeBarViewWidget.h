#pragma once
// The two-colour bar of a volume row: the used part, then the free part.
#include <QWidget>

class CSizeBarViewWidget : public QWidget {
 public:
  explicit CSizeBarViewWidget(QWidget* parent = nullptr);
  ~CSizeBarViewWidget() override;

  void SetSizes(float totalGB, float usedGB);
  // Width of the used part in a bar `width` pixels wide.
  static int UsedWidth(float totalGB, float usedGB, int width);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  float m_total = 0;
  float m_used = 0;
};
