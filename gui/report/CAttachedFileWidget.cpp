/*
 * Builds one fixed-height row for an attached file and tells the owner when its button is clicked.
 * The constructor creates the child widgets first, then replaces their placeholder texts with the
 * file's real name and size. A click goes through a queued connection to DoDetachFile, which emits
 * the row itself and the path it was built with. The row neither removes itself nor touches the
 * file; that is left to the receiver.
 */
#include "report/CAttachedFileWidget.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>

CAttachedFileWidget::CAttachedFileWidget(QWidget* parent, const QString& filePath, int64_t size)
    : QWidget(parent), m_filePath(filePath) {
  setupUi();
  FileName->setText(QFileInfo(filePath).fileName());
  // A negative size is shown as 0, because -1 cast to uint64_t would be 18446744073709551615.
  FileSize->setText(SizeText(size < 0 ? 0 : static_cast<uint64_t>(size)));
  // Queued, so the slot runs only after the button has finished handling its click and a receiver
  // may dispose of the row.
  connect(DetachFileButton, &QPushButton::clicked, this, &CAttachedFileWidget::DoDetachFile, Qt::QueuedConnection);
}

CAttachedFileWidget::~CAttachedFileWidget() = default;

QString CAttachedFileWidget::SizeText(uint64_t size) {
  // 1536 gives "(1.50 kb)"; 1048575 is still below the limit and rounds to "(1024.00 kb)", while
  // 1048576 gives "(1.00 Mb)".
  if (size < 1048576) return QString::asprintf("(%.2f kb)", static_cast<double>(static_cast<float>(size) / 1024.0f));
  return QString::asprintf("(%.2f Mb)", static_cast<double>(static_cast<float>(size) / 1048576.0f));
}

void CAttachedFileWidget::DoDetachFile() { emit OnDetouchFileSignal(this, m_filePath); }

void CAttachedFileWidget::setupUi() {
  setObjectName(QStringLiteral("AttachedFileWidget"));
  resize(423, 22);
  setMinimumHeight(22);
  setMaximumHeight(22);
  QPalette palette;
  const QColor grey(229, 230, 229);
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    palette.setColor(group, QPalette::Base, Qt::white);
    palette.setColor(group, QPalette::Window, grey);
  }
  palette.setColor(QPalette::Disabled, QPalette::Base, grey);
  palette.setColor(QPalette::Disabled, QPalette::Window, grey);
  setPalette(palette);
  setAutoFillBackground(true);

  horizontalLayoutWidget = new QWidget(this);
  horizontalLayoutWidget->setObjectName(QStringLiteral("horizontalLayoutWidget"));
  horizontalLayoutWidget->setGeometry(QRect(0, 0, 421, 32));
  MainLayout = new QHBoxLayout(horizontalLayoutWidget);
  MainLayout->setObjectName(QStringLiteral("MainLayout"));
  MainLayout->setSpacing(8);
  MainLayout->setContentsMargins(2, 0, 0, 0);

  FileIcon = new QLabel(horizontalLayoutWidget);
  FileIcon->setObjectName(QStringLiteral("FileIcon"));
  FileIcon->setFixedSize(18, 18);
  FileIcon->setPixmap(QPixmap(QStringLiteral(":/Resources/ico_tray_button_verify@3x.png")));
  FileIcon->setScaledContents(true);
  MainLayout->addWidget(FileIcon);

  FileName = new QLabel(horizontalLayoutWidget);
  FileName->setObjectName(QStringLiteral("FileName"));
  FileName->setText(QStringLiteral("FileName.ext"));
  MainLayout->addWidget(FileName);

  FileSize = new QLabel(horizontalLayoutWidget);
  FileSize->setObjectName(QStringLiteral("FileSize"));
  QPalette sizePalette;
  sizePalette.setColor(QPalette::Active, QPalette::WindowText, QColor(128, 128, 128));
  sizePalette.setColor(QPalette::Inactive, QPalette::WindowText, QColor(128, 128, 128));
  sizePalette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(120, 120, 120));
  FileSize->setPalette(sizePalette);
  FileSize->setText(QStringLiteral("(0.99 Mb)"));
  // The stretch of 1 gives the spare width to this label, which keeps the size next to the name
  // and the button at the right edge.
  MainLayout->addWidget(FileSize, 1);

  DetachFileButton = new QPushButton(horizontalLayoutWidget);
  DetachFileButton->setObjectName(QStringLiteral("DetachFileButton"));
  DetachFileButton->setMaximumSize(22, 22);
  DetachFileButton->setIcon(QIcon(QStringLiteral(":/Resources/ico_cross-black@3x.png")));
  DetachFileButton->setIconSize(QSize(18, 18));
  DetachFileButton->setFlat(true);
  MainLayout->addWidget(DetachFileButton);

  // The row's own layout is the designer container's.
  setLayout(MainLayout);
  // setLayout has moved the labels and the button over to the row, so hiding the emptied container
  // does not hide them.
  horizontalLayoutWidget->hide();
}
