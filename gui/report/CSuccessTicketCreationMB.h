#pragma once
// The box shown after the back office created a support ticket: the logo,
// thanks, the ticket number, the e-mail address the answer goes to and a link
// to the ticket's page on the account portal. OK only.
#include <QString>

#include "QBorderlessDialog.h"
#include "forms/Ui_BorderlessMB.h"

class CSuccessTicketCreationMB : public QBorderlessDialog {
  Q_OBJECT

 public:
  CSuccessTicketCreationMB(QWidget* parent, const QString& email, int ticketId);
  ~CSuccessTicketCreationMB() override;

  // The portal page of a ticket: base URL + "/#/dashboard/support/request/srs/<id>/view".
  static QString TicketLink(int ticketId);

  Ui_BorderlessMB ui;
};
