/*
 * Puts a generated form into the borderless frame: the constructor scales it, moves its layout to
 * the content area and ties the buttons to accept and reject.
 */
#include "dialogs/CMessageDialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "DialogLook.h"

CMessageDialog::CMessageDialog(QWidget* parent) : QBorderlessDialog(parent) {
  ui.setupUi(m_contentWidget);

  const DialogLook& look = ProgramDialogLook();
  look.ScaleMessageBox(m_contentWidget, ui.MainLayout);

  // The designer container gives its layout, and the widgets in it, to the
  // content area.
  m_contentWidget->setLayout(ui.MainLayout);
  // Its layout has moved away, so the container is left empty and is hidden.
  ui.verticalLayoutWidget->hide();

  m_mainLayout->setContentsMargins(1, 1, 1, 1);
  // No resize border, as SetText fixes the size.
  m_resizeBorderWidth = 0;

  setAutoFillBackground(true);
  m_contentWidget->setAutoFillBackground(true);
  setPalette(look.MessageBoxPalette());

  connect(ui.cancelButton, &QPushButton::clicked, this, &QDialog::reject);
  connect(ui.okButton, &QPushButton::clicked, this, &QDialog::accept);
}

CMessageDialog::~CMessageDialog() = default;

void CMessageDialog::SetTitle(const QString& title) { ui.TitleLabel->setText(title); }

void CMessageDialog::SetText(const QString& text) {
  ui.TextLabel->setText(text);
  setFixedSize(sizeHint());
}
