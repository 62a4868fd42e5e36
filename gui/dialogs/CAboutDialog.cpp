#include "dialogs/CAboutDialog.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "GuiHelpers.h"
#include "dialogs/DialogForm.h"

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
  MainLayout->addWidget(TextLabel, 1);
  ButtonsLayout = new QHBoxLayout();
  ButtonsLayout->setObjectName(QStringLiteral("ButtonsLayout"));
  ButtonsLayout->setSpacing(6);
  ButtonsLayout->setContentsMargins(0, 0, 0, 0);
  ButtonsLayout->addStretch();
  closeButton = MakeFlatButton(form, "closeButton", QCoreApplication::translate("AboutDialog", "Close"),
                               QSize(120, 32), QColor(202, 202, 202));
  closeButton->setAutoDefault(false);
  ButtonsLayout->addWidget(closeButton);
  MainLayout->addLayout(ButtonsLayout);

  float f = GetDpiScale();
  ScaleWidgetSize(m_contentWidget, f);
  ScaleWidgetSize(closeButton, f);
  ScaleLayout(ButtonsLayout, f);
  ScaleLayout(MainLayout, f);
  m_contentWidget->setLayout(MainLayout);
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
  setFixedSize(sizeHint());
}

QString CAboutDialog::MakeAboutText(const QString& productName, const QString& version, float scale) {
  return QStringLiteral(
             "<table><tr><td width=%1><img src=':/Resources/CorvaneLogo.png' width=%2 height=%2></td>"
             "<td valign='middle'><p>%3&reg;</p><p>Version %4</p></td></tr></table>")
      .arg(static_cast<int>(76 * scale))
      .arg(static_cast<int>(64 * scale))
      .arg(productName.toHtmlEscaped(), version.toHtmlEscaped());
}
