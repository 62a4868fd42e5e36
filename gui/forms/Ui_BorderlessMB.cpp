/*
 * Builds the widgets of a message-style box in code, taking sizes from the program's dialog look
 * and colours from the shared form palette. One inner widget holds the main layout: title, text,
 * then the button row. setupUi creates the widgets, so it has to run before retranslateUi, which
 * it also calls itself once the buttons exist.
 */
#include "forms/Ui_BorderlessMB.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>
#include <QWidget>

#include "DialogLook.h"
#include "forms/FormPalette.h"

namespace {

// Only the size changes, so the family the widget inherited from the form stays.
QFont pointSize11(const QWidget* widget) {
  QFont font = widget->font();
  font.setPointSize(11);
  return font;
}

// A flat button normally paints no background until pressed; the auto-fill is what makes the
// palette's Button colour show.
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
  const MessageBoxForm form = ProgramDialogLook().MessageBox();
  BorderlessMB->resize(form.size);
  BorderlessMB->setPalette(MakeDialogFormPalette());
  // Set before the children are made, because pointSize11 copies whatever font a child has
  // inherited by then.
  QFont font = BorderlessMB->font();
  font.setFamily(QStringLiteral("Segoe UI"));
  BorderlessMB->setFont(font);
  BorderlessMB->setWindowTitle(QStringLiteral("Dialog"));

  verticalLayoutWidget = new QWidget(BorderlessMB);
  verticalLayoutWidget->setObjectName(QStringLiteral("verticalLayoutWidget"));
  // The geometry is fixed and the dialog itself gets no layout here, so resizing the dialog later
  // does not stretch the content.
  verticalLayoutWidget->setGeometry(form.contentGeometry);
  MainLayout = new QVBoxLayout(verticalLayoutWidget);
  MainLayout->setObjectName(QStringLiteral("MainLayout"));
  MainLayout->setSpacing(8);
  MainLayout->setContentsMargins(24, 20, 24, 24);

  TitleLabel = new QLabel(verticalLayoutWidget);
  TitleLabel->setObjectName(QStringLiteral("TitleLabel"));
  TitleLabel->setFont(pointSize11(TitleLabel));
  TitleLabel->setWordWrap(true);
  // Zero leaves the label without a minimum width.
  if (form.labelMinimumWidth > 0) TitleLabel->setMinimumSize(QSize(form.labelMinimumWidth, 0));
  MainLayout->addWidget(TitleLabel);

  TextLabel = new QLabel(verticalLayoutWidget);
  TextLabel->setObjectName(QStringLiteral("TextLabel"));
  TextLabel->setWordWrap(true);
  if (form.textPointSize > 0) {
    QFont textFont = TextLabel->font();
    textFont.setPointSize(form.textPointSize);
    TextLabel->setFont(textFont);
  }
  if (form.labelMinimumWidth > 0) TextLabel->setMinimumSize(QSize(form.labelMinimumWidth, 0));
  MainLayout->addWidget(TextLabel);

  ButtonsLayout = new QHBoxLayout();
  ButtonsLayout->setObjectName(QString::fromLatin1(form.buttonsLayoutName));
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
  // White text is for the enabled groups only; a disabled button shows grey text.
  green.setColor(QPalette::Active, QPalette::ButtonText, Qt::white);
  green.setColor(QPalette::Inactive, QPalette::ButtonText, Qt::white);
  green.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(120, 120, 120));
  okButton = flatButton(verticalLayoutWidget, "okButton", green);
  ButtonsLayout->addWidget(okButton);

  MainLayout->addLayout(ButtonsLayout);

  retranslateUi(BorderlessMB);
  // Runs last because it looks up children by object name: a slot on_okButton_clicked is connected
  // only if okButton already exists under that name.
  QMetaObject::connectSlotsByName(BorderlessMB);
}

// Sets the button captions alone; title and text are left as they are.
void Ui_BorderlessMB::retranslateUi(QWidget*) {
  cancelButton->setText(QCoreApplication::translate("BorderlessMB", "Cancel"));
  okButton->setText(QCoreApplication::translate("BorderlessMB", "OK"));
}
