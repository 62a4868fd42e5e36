/*
 * Builds the about box in code: the constructor creates the widgets, scales them by the DPI factor
 * and then installs the layout on the content widget. The caller fills the box afterwards through
 * SetCaption and SetText, and the latter also fixes the dialog's size. MakeAboutText only produces
 * the HTML for SetText and needs no dialog.
 */
#include "dialogs/CAboutDialog.h"

#include <QCoreApplication>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "GuiHelpers.h"
#include "forms/DialogForm.h"

CAboutDialog::CAboutDialog(QWidget* parent) : QBorderlessDialog(parent) {
  QWidget* form = m_contentWidget;
  SetUpForm(form, "AboutDialog", QSize(384, 220));
  form->setMinimumSize(384, 0);
  QPalette palette = form->palette();
  palette.setColor(QPalette::All, QPalette::Button, QColor(202, 202, 202));
  form->setPalette(palette);
  MainLayout = MakeMainLayout();
  auto* captionLayout = new QHBoxLayout();
  captionLayout->setObjectName(QStringLiteral("WindowCaptionLayout"));
  CaptionLabel = new QLabel(QStringLiteral("About"), form);
  CaptionLabel->setObjectName(QStringLiteral("CaptionLabel"));
  CaptionLabel->setFont(FontOfSize(CaptionLabel, 15));
  captionLayout->addWidget(CaptionLabel);
  MainLayout->addLayout(captionLayout);
  TextLabel = new QLabel(QStringLiteral("TextLabel"), form);
  TextLabel->setObjectName(QStringLiteral("TextLabel"));
  // The stretch of 1 gives spare height to the text, not to the caption or the button row.
  MainLayout->addWidget(TextLabel, 1);
  ButtonsLayout = new QHBoxLayout();
  ButtonsLayout->setObjectName(QStringLiteral("ButtonsLayout"));
  ButtonsLayout->setSpacing(6);
  ButtonsLayout->setContentsMargins(0, 0, 0, 0);
  // A stretch ahead of the button pushes it to the right end of the row.
  ButtonsLayout->addStretch();
  closeButton = MakeFlatButton(form, "closeButton", QCoreApplication::translate("AboutDialog", "Close"),
                               QSize(120, 32), QColor(202, 202, 202));
  // Push buttons in a QDialog are auto-default unless told otherwise, which would let Enter press
  // Close.
  closeButton->setAutoDefault(false);
  ButtonsLayout->addWidget(closeButton);
  MainLayout->addLayout(ButtonsLayout);

  // The sizes and spacings above are unscaled, so scaling comes after all of them are set and must
  // happen only once.
  float f = GetDpiScale();
  ScaleWidgetSize(m_contentWidget, f);
  ScaleWidgetSize(closeButton, f);
  ScaleLayout(ButtonsLayout, f);
  ScaleLayout(MainLayout, f);
  m_contentWidget->setLayout(MainLayout);
  // The one-pixel margin lets the dialog's own background, filled from the accent palette, show as
  // a thin frame around the content.
  m_mainLayout->setContentsMargins(1, 1, 1, 1);
  setAutoFillBackground(true);
  m_contentWidget->setAutoFillBackground(true);
  setPalette(MakeAccentPalette());

  connect(closeButton, &QPushButton::clicked, this, &QWidget::close);
}

CAboutDialog::~CAboutDialog() = default;

void CAboutDialog::SetCaption(const QString& caption) { CaptionLabel->setText(caption); }

void CAboutDialog::SetText(const QString& text) {
  TextLabel->setText(text);
  // The hint must be taken after the new text is in place. A caption changed later does not resize
  // the dialog, so set it first.
  setFixedSize(sizeHint());
}

// The scale applies to the logo and its cell, cut to whole pixels: at 1.25 the picture is 80 wide
// in a cell of 95.
QString CAboutDialog::MakeAboutText(const QString& productName, const QString& version, float scale) {
  const QString logo = QStringLiteral(":/Resources/CorvaneLogo.png");
  // Without the picture built in, the cell stays empty rather than showing a
  // broken image.
  QString image = QFile::exists(logo) ? QStringLiteral("<img src='%1' width=%2 height=%2>")
                                            .arg(logo)
                                            .arg(static_cast<int>(64 * scale))
                                      : QString();
  // The first arg call fills %1, and the second fills %2 to %6 in a single pass, so a percent sign
  // and digit inside the product name is not taken for a placeholder. Name and version are escaped
  // because the label reads the result as HTML.
  return QStringLiteral(
             "<table width='100%'><tr><td rowspan=4 width=%1>%2</td>"
             "<td><font color='#000000' size=5>%3\u00ae</font></td></tr>"
             "<tr><td><font color='#000000' size=4>Version %4</font></td></tr>"
             "<tr><td><font color='#000000' size=4>\u00a9 %5</font></td></tr>"
             "<tr><td><font color='#000000' size=4>%6</font></td></tr></table>")
      .arg(static_cast<int>(76 * scale))
      .arg(image, productName.toHtmlEscaped(), version.toHtmlEscaped(),
           QCoreApplication::translate("DravikQtGuiClient", "Corvane Software. All rights reserved."),
           QCoreApplication::translate("DravikQtGuiClient", "Reads APFS volumes on Linux."));
}
