/*
 * Builds the widgets and layouts of the support-request form and fills in their texts. setupUi
 * creates them from top to bottom in one vertical layout, with nested rows for the attach button,
 * the report note and the bottom buttons, and calls retranslateUi last, because that function
 * dereferences the pointers set before. Qt's parent-child ownership frees the widgets; the class
 * holds plain pointers and has no destructor of its own. No signals are connected here.
 */
#include "report/Ui_SendReportDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpacerItem>
#include <QVBoxLayout>

#include "forms/FormPalette.h"

namespace {

// Works on a copy of the widget's current font, so family and style stay as they were.
void setPointSize(QWidget* widget, int size) {
  QFont font = widget->font();
  font.setPointSize(size);
  widget->setFont(font);
}

// Most styles paint no background for a flat button, so autoFillBackground is what makes the
// palette's Button colour show. Colours must therefore come in through the palette argument.
QPushButton* flatButton(QWidget* parent, const char* name, const QPalette& palette) {
  auto* button = new QPushButton(parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setMinimumSize(QSize(153, 32));
  button->setPalette(palette);
  setPointSize(button, 11);
  button->setAutoFillBackground(true);
  button->setFlat(true);
  return button;
}

// A free function, because the form class is no QObject. The context string has to stay equal to
// the one in the translation files, or the texts appear untranslated.
QString tr(const char* text) { return QCoreApplication::translate("SendReportDialog", text); }

}  // namespace

void Ui_SendReportDialog::setupUi(QWidget* SendReportDialog) {
  // A name the caller has already given is kept.
  if (SendReportDialog->objectName().isEmpty()) SendReportDialog->setObjectName(QStringLiteral("SendReportDialog"));
  // Blocks input to the parent window and its ancestors, not to the whole application.
  SendReportDialog->setWindowModality(Qt::WindowModal);
  SendReportDialog->resize(561, 583);
  SendReportDialog->setMinimumSize(QSize(560, 0));
  SendReportDialog->setPalette(MakeDialogFormPalette());
  QFont font = SendReportDialog->font();
  font.setFamily(QStringLiteral("Segoe UI"));
  // Set before the children are made, so the fonts that setPointSize copies from them already
  // carry this family.
  SendReportDialog->setFont(font);

  verticalLayoutWidget = new QWidget(SendReportDialog);
  verticalLayoutWidget->setObjectName(QStringLiteral("verticalLayoutWidget"));
  // No layout is set on the dialog itself, so this helper widget keeps its fixed geometry when the
  // dialog is resized, unless MainLayout is moved to another widget.
  verticalLayoutWidget->setGeometry(QRect(0, 0, 561, 581));
  MainLayout = new QVBoxLayout(verticalLayoutWidget);
  MainLayout->setObjectName(QStringLiteral("MainLayout"));
  MainLayout->setSpacing(8);
  // The side margins leave 561 - 24 - 24 = 513 pixels, the width given to the attachment contents
  // below.
  MainLayout->setContentsMargins(24, 20, 24, 24);

  CaptionLabel = new QLabel(verticalLayoutWidget);
  CaptionLabel->setObjectName(QStringLiteral("CaptionLabel"));
  setPointSize(CaptionLabel, 11);
  MainLayout->addWidget(CaptionLabel);

  CustomerInfoLabel = new QLabel(verticalLayoutWidget);
  CustomerInfoLabel->setObjectName(QStringLiteral("CustomerInfoLabel"));
  MainLayout->addWidget(CustomerInfoLabel);

  SelectCategoryLabel = new QLabel(verticalLayoutWidget);
  SelectCategoryLabel->setObjectName(QStringLiteral("SelectCategoryLabel"));
  setPointSize(SelectCategoryLabel, 10);
  MainLayout->addWidget(SelectCategoryLabel);

  CategoryBox = new QComboBox(verticalLayoutWidget);
  CategoryBox->setObjectName(QStringLiteral("CategoryBox"));
  setPointSize(CategoryBox, 11);
  MainLayout->addWidget(CategoryBox);

  WriteMessageLabel = new QLabel(verticalLayoutWidget);
  WriteMessageLabel->setObjectName(QStringLiteral("WriteMessageLabel"));
  setPointSize(WriteMessageLabel, 10);
  MainLayout->addWidget(WriteMessageLabel);

  MessageTextEdit = new QPlainTextEdit(verticalLayoutWidget);
  MessageTextEdit->setObjectName(QStringLiteral("MessageTextEdit"));
  MessageTextEdit->setMinimumSize(QSize(0, 100));
  // 16777215 is Qt's "no limit" for a widget's size. With minimum and maximum height both 100, the
  // editor can grow in width but not in height.
  MessageTextEdit->setMaximumSize(QSize(16777215, 100));
  setPointSize(MessageTextEdit, 10);
  MainLayout->addWidget(MessageTextEdit);

  AttachedItemsArea = new QScrollArea(verticalLayoutWidget);
  AttachedItemsArea->setObjectName(QStringLiteral("AttachedItemsArea"));
  AttachedItemsArea->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
  // The area stops growing at 320 pixels; longer lists scroll vertically, as the horizontal bar is
  // switched off below.
  AttachedItemsArea->setMaximumSize(QSize(16777215, 320));
  AttachedItemsArea->setFrameShape(QFrame::NoFrame);
  AttachedItemsArea->setLineWidth(0);
  AttachedItemsArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  AttachedItemsArea->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
  AttachedItemsArea->setWidgetResizable(true);
  // Made without a parent: setWidget below hands it to the scroll area, which then owns it.
  AttachedItemsAreaContents = new QWidget();
  AttachedItemsAreaContents->setObjectName(QStringLiteral("AttachedItemsAreaContents"));
  AttachedItemsAreaContents->setGeometry(QRect(0, 0, 513, 69));
  layoutWidget = new QWidget(AttachedItemsAreaContents);
  layoutWidget->setObjectName(QStringLiteral("layoutWidget"));
  // This layout manages layoutWidget, not the contents widget around it, so rows added to it
  // become children of layoutWidget.
  AttachedItemsLayout = new QVBoxLayout(layoutWidget);
  AttachedItemsLayout->setObjectName(QStringLiteral("AttachedItemsLayout"));
  AttachedItemsLayout->setContentsMargins(0, 0, 0, 0);
  AttachedItemsArea->setWidget(AttachedItemsAreaContents);
  MainLayout->addWidget(AttachedItemsArea);

  AttachFileLayout = new QHBoxLayout();
  AttachFileLayout->setObjectName(QStringLiteral("AttachFileLayout"));
  // A margin of -1 means "not set" and leaves that side at the layout's default; just top and
  // bottom are fixed here.
  AttachFileLayout->setContentsMargins(-1, 4, -1, 4);
  // Shared by the attach and cancel buttons. setPalette copies it, so a local variable is enough.
  QPalette grey;
  grey.setColor(QPalette::All, QPalette::Button, QColor(202, 202, 202));
  AttachFileButton = flatButton(verticalLayoutWidget, "AttachFileButton", grey);
  AttachFileLayout->addWidget(AttachFileButton);
  // The expanding spacer takes the spare width and keeps the button at the left edge.
  AttachFileLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  MainLayout->addLayout(AttachFileLayout);

  SystemReportCB = new QCheckBox(verticalLayoutWidget);
  SystemReportCB->setObjectName(QStringLiteral("SystemReportCB"));
  setPointSize(SystemReportCB, 11);
  SystemReportCB->setChecked(true);
  MainLayout->addWidget(SystemReportCB);

  SysReportInfoLayout = new QHBoxLayout();
  SysReportInfoLayout->setObjectName(QStringLiteral("SysReportInfoLayout"));
  // The left margin of 18 indents the explanation under the check box it belongs to.
  SysReportInfoLayout->setContentsMargins(18, 0, -1, 0);
  SysReportInfoLabel = new QLabel(verticalLayoutWidget);
  SysReportInfoLabel->setObjectName(QStringLiteral("SysReportInfoLabel"));
  SysReportInfoLabel->setWordWrap(true);
  SysReportInfoLayout->addWidget(SysReportInfoLabel);
  MainLayout->addLayout(SysReportInfoLayout);

  ButtonsLayout = new QHBoxLayout();
  ButtonsLayout->setObjectName(QStringLiteral("ButtonsLayout"));
  ButtonsLayout->setSpacing(8);
  ButtonsLayout->setContentsMargins(0, 0, 0, 0);
  SendProgressLabel = new QLabel(verticalLayoutWidget);
  SendProgressLabel->setObjectName(QStringLiteral("SendProgressLabel"));
  SendProgressLabel->setWordWrap(true);
  setPointSize(SendProgressLabel, 10);
  ButtonsLayout->addWidget(SendProgressLabel);
  // Takes the spare width between the progress text and the buttons, which keeps Send and Cancel
  // at the right edge.
  ButtonsLayout->addItem(new QSpacerItem(31, 31, QSizePolicy::Expanding, QSizePolicy::Minimum));
  QPalette green;
  // The background is the same green in all colour groups, so a disabled Send button differs by
  // its text alone: grey 180 instead of white. A new group-specific colour has to be set after
  // this call, because All overwrites every group.
  green.setColor(QPalette::All, QPalette::Button, QColor(0, 133, 115));
  green.setColor(QPalette::Active, QPalette::ButtonText, Qt::white);
  green.setColor(QPalette::Inactive, QPalette::ButtonText, Qt::white);
  green.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(180, 180, 180));
  SendButton = flatButton(verticalLayoutWidget, "SendButton", green);
  ButtonsLayout->addWidget(SendButton);
  CancelButton = flatButton(verticalLayoutWidget, "CancelButton", grey);
  ButtonsLayout->addWidget(CancelButton);
  MainLayout->addLayout(ButtonsLayout);

  retranslateUi(SendReportDialog);
}

// Sets texts and creates nothing, so it can be called again after a language change, but not
// before setupUi.
void Ui_SendReportDialog::retranslateUi(QWidget* SendReportDialog) {
  SendReportDialog->setWindowTitle(tr("Dialog"));
  CaptionLabel->setText(tr("Send Feedback to Corvane Customer Support"));
  CustomerInfoLabel->setText(tr("Customer info"));
  SelectCategoryLabel->setText(tr("Select a category"));
  // On a box that is not editable this selects an entry with the same text and does nothing if
  // there is none. During setupUi the box has no entries yet.
  CategoryBox->setCurrentText(QString());
  WriteMessageLabel->setText(tr("Write your message"));
  AttachFileButton->setText(tr("Attach file"));
  SystemReportCB->setText(tr("Attach system report"));
  SysReportInfoLabel->setText(
      tr("We recommend you to attach system report when experienced troubles with the app, e.g. mount problems or "
         "driver crashes. System report contains technical information about your hardware configuration, crash "
         "dump (if any), the app log, and system log. System report does not contain any of your personal "
         "information."));
  SendProgressLabel->setText(tr("Sending the report..."));
  SendButton->setText(tr("Send"));
  CancelButton->setText(tr("Cancel"));
}
