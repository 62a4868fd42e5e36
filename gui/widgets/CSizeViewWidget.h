#pragma once
// The size bar of the details pane: total, used and free captions above a bar
// whose blue part is the used share.
#include <QString>
#include <QWidget>

class CSizeViewWidget : public QWidget {
  Q_OBJECT

 public:
  explicit CSizeViewWidget(QWidget* parent = nullptr);

  // Sizes in GB. A negative used counts as 0 with "N/A" used and free
  // captions; used above total shows "N/A" for every caption rather than
  // leaving another volume's sizes on screen.
  void SetSizes(float total, float used);

  QString TotalCaption() const { return m_totalText; }
  QString UsedCaption() const { return m_usedText; }
  QString FreeCaption() const { return m_freeText; }
  // Width in pixels of the blue part for a widget `width` wide.
  int UsedWidth(int width) const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  float m_total = 0;
  float m_used = 0;
  QString m_totalText = QStringLiteral("N/A GB Total");
  QString m_usedText = QStringLiteral("N/A GB Used");
  QString m_freeText = QStringLiteral("N/A GB Free");
};
