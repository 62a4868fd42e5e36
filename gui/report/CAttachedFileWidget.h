#pragma once
// One attachment of the send-report dialog: an icon, the file's name, its size
// and a button that detaches it.
#include <QString>
#include <QWidget>
#include <cstdint>

class QHBoxLayout;
class QLabel;
class QPushButton;

class CAttachedFileWidget : public QWidget {
  Q_OBJECT

 public:
  CAttachedFileWidget(QWidget* parent, const QString& filePath, int64_t size);
  ~CAttachedFileWidget() override;

  // "(N.NN kb)" below 1 MiB, else "(N.NN Mb)"; the quotient in single precision.
  static QString SizeText(uint64_t size);

  QWidget* horizontalLayoutWidget = nullptr;
  QHBoxLayout* MainLayout = nullptr;
  QLabel* FileIcon = nullptr;
  QLabel* FileName = nullptr;
  QLabel* FileSize = nullptr;
  QPushButton* DetachFileButton = nullptr;

 signals:
  void OnDetouchFileSignal(QWidget* w, QString s);

 public slots:
  void DoDetachFile();

 private:
  void setupUi();

  QString m_filePath;
};
