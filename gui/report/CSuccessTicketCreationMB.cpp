/*
 * Turns the shared BorderlessMB form into a ticket confirmation. The constructor does all the
 * work: it builds the form in m_contentWidget, scales it by the DPI factor, makes the form's main
 * layout the content widget's own, then writes two rich-text labels and connects the link and the
 * OK button. TicketLink is static and needs just the id, so the address in the box can be computed
 * without a box.
 */
#include "report/CSuccessTicketCreationMB.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "GuiHelpers.h"
#include "platform/DesktopOpen.h"
#include "report/CSendReportDialog.h"

CSuccessTicketCreationMB::CSuccessTicketCreationMB(QWidget* parent, const QString& email, int ticketId)
    : QBorderlessDialog(parent) {
  InitReportResources();
  ui.setupUi(m_contentWidget);

  const float f = GetDpiScale();
  // The cast cuts off the fraction: at a factor of 1.25 the width is 700.
  m_contentWidget->setMinimumWidth(static_cast<int>(560 * f));
  ScaleWidgetSize(ui.okButton, f);
  ScaleWidgetSize(ui.cancelButton, f);
  ScaleLayout(ui.ButtonsLayout, f);
  ScaleLayout(ui.MainLayout, f);
  // Qt moves the layout's widgets to the new owner too, so the labels become children of
  // m_contentWidget.
  m_contentWidget->setLayout(ui.MainLayout);
  ui.verticalLayoutWidget->hide();
  m_mainLayout->setContentsMargins(1, 1, 1, 1);
  ui.TitleLabel->setWordWrap(true);

  const QString link = TicketLink(ticketId);
  const QString logoSize = QString::number(static_cast<int>(64 * f));
  ui.TitleLabel->setText(
      QStringLiteral("<p align=\"center\"><img src=\":/Resources/CorvaneLogo.png\" width=\"%1\" height=\"%1\"/><br/>")
          .arg(logoSize) +
      "<font color='#000000' size='5' style=\"font-weight: normal\">" + tr("Thank you for your feedback!") +
      "</font></p>");
  // Opens two tags, so each use must end with "</font></p>". The e-mail address is joined on after
  // arg() has run, so a "%1" in it stays as it is.
  const QString paragraph = "<p align=\"center\"><font color='#000000' size='3' style=\"font-weight: normal\">";
  // The address is the server's: markup in it is text.
  ui.TextLabel->setText(
      paragraph +
      tr("We've received your request and a ticket (Ticket ID - %1) has been created. Our Support Customer Service "
         "will contact you soon at ")
          .arg(ticketId) +
      email.toHtmlEscaped() + "</font></p>" + paragraph +
      tr("To view the status of your ticket or add comments, please visit: ") +
      QStringLiteral("<a href=\"%1\">%2</a>").arg(link, link) + "</font></p>");
  // The browser must not run as root: the link goes to xdg-open as the
  // invoking user rather than through Qt's own opener.
  ui.TextLabel->setTextInteractionFlags(Qt::TextBrowserInteraction);
  // If this were true, the label would open the link itself and not emit linkActivated, and the
  // lambda below would not run.
  ui.TextLabel->setOpenExternalLinks(false);
  connect(ui.TextLabel, &QLabel::linkActivated, this, [](const QString& url) { platform::openWithDesktop(url.toStdString()); });

  ui.cancelButton->hide();
  setAutoFillBackground(true);
  m_contentWidget->setAutoFillBackground(true);
  setPalette(MakeAccentPalette());
  connect(ui.okButton, &QPushButton::clicked, this, &QDialog::accept);
}

CSuccessTicketCreationMB::~CSuccessTicketCreationMB() = default;

// arg() binds to the literal before the join, so a percent sequence in the base URL is not
// replaced.
QString CSuccessTicketCreationMB::TicketLink(int ticketId) {
  return QString::fromUtf8(GetAccountPortalUrl().c_str()) +
         QStringLiteral("/#/dashboard/support/request/srs/%1/view").arg(ticketId);
}
