#include "forms/Ui_BorderlessMB.h"

#include "GuiHelpers.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>
#include <QWidget>

namespace {

QFont pointSize11(const QWidget* widget) {
  QFont font = widget->font();
  font.setPointSize(11);
  return font;
}

QPushButton* flatButton(QWidget* parent, const char* name, const QPalette& palette) {
  auto* button = new QPushButton(parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setMinimumSize(QSize(120, 32));
  button->setPalette(palette);
  button->setFont(pointSize11(button));
  button->setAutoFillBackground(true);
  button->setFlat(true);
  return button;
}

}  // namespace

void Ui_BorderlessMB::setupUi(QWidget* BorderlessMB) {
  if (BorderlessMB->objectName().isEmpty()) BorderlessMB->setObjectName(QStringLiteral("BorderlessMB"));
  BorderlessMB->setWindowModality(Qt::WindowModal);
#ifdef TESSORY_UPDATER_BUILD
  // The updater's build: a wider box whose two lines wrap at 400 pixels at least.
  BorderlessMB->resize(465, 300);
#else
  BorderlessMB->resize(442, 300);
#endif
  QPalette palette;
  QColor light(241, 241, 241);
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    palette.setColor(group, QPalette::Base, Qt::white);
    palette.setColor(group, QPalette::Window, light);
  }
  palette.setColor(QPalette::Disabled, QPalette::Base, light);
  palette.setColor(QPalette::Disabled, QPalette::Window, light);
  BorderlessMB->setPalette(palette);
  QFont font = BorderlessMB->font();
  font.setFamily(QStringLiteral("Segoe UI"));
  BorderlessMB->setFont(font);
  BorderlessMB->setWindowTitle(QStringLiteral("Dialog"));

  verticalLayoutWidget = new QWidget(BorderlessMB);
  verticalLayoutWidget->setObjectName(QStringLiteral("verticalLayoutWidget"));
#ifdef TESSORY_UPDATER_BUILD
  verticalLayoutWidget->setGeometry(QRect(10, 10, 448, 261));
#else
  verticalLayoutWidget->setGeometry(QRect(10, 10, 421, 211));
#endif
  MainLayout = new QVBoxLayout(verticalLayoutWidget);
  MainLayout->setObjectName(QStringLiteral("MainLayout"));
  MainLayout->setSpacing(8);
  MainLayout->setContentsMargins(24, 20, 24, 24);

  TitleLabel = new QLabel(verticalLayoutWidget);
  TitleLabel->setObjectName(QStringLiteral("TitleLabel"));
  TitleLabel->setFont(pointSize11(TitleLabel));
  TitleLabel->setWordWrap(true);
#ifdef TESSORY_UPDATER_BUILD
  TitleLabel->setMinimumSize(QSize(400, 0));
#endif
  MainLayout->addWidget(TitleLabel);

  TextLabel = new QLabel(verticalLayoutWidget);
  TextLabel->setObjectName(QStringLiteral("TextLabel"));
  TextLabel->setWordWrap(true);
#ifdef TESSORY_UPDATER_BUILD
  QFont textFont = TextLabel->font();
  textFont.setPointSize(10);
  TextLabel->setFont(textFont);
  TextLabel->setMinimumSize(QSize(400, 0));
#endif
  MainLayout->addWidget(TextLabel);

  ButtonsLayout = new QHBoxLayout();
#ifdef TESSORY_UPDATER_BUILD
  ButtonsLayout->setObjectName(QStringLiteral("hboxLayout"));
#else
  ButtonsLayout->setObjectName(QStringLiteral("ButtonsLayout"));
#endif
  ButtonsLayout->setSpacing(6);
  ButtonsLayout->setContentsMargins(0, 0, 0, 0);
  horizontalSpacer = new QSpacerItem(131, 31, QSizePolicy::Expanding, QSizePolicy::Minimum);
  ButtonsLayout->addItem(horizontalSpacer);

  QPalette grey;
  grey.setColor(QPalette::All, QPalette::Button, QColor(202, 202, 202));
  cancelButton = flatButton(verticalLayoutWidget, "cancelButton", grey);
  ButtonsLayout->addWidget(cancelButton);

  QPalette green;
  green.setColor(QPalette::All, QPalette::Button, QColor(0, 133, 115));
  green.setColor(QPalette::Active, QPalette::ButtonText, Qt::white);
  green.setColor(QPalette::Inactive, QPalette::ButtonText, Qt::white);
  green.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(120, 120, 120));
  okButton = flatButton(verticalLayoutWidget, "okButton", green);
  ButtonsLayout->addWidget(okButton);

  MainLayout->addLayout(ButtonsLayout);

  retranslateUi(BorderlessMB);
  QMetaObject::connectSlotsByName(BorderlessMB);
}

void Ui_BorderlessMB::retranslateUi(QWidget*) {
  cancelButton->setText(QCoreApplication::translate("BorderlessMB", "Cancel"));
  okButton->setText(QCoreApplication::translate("BorderlessMB", "OK"));
}
