#include "dialogs/CMessageDialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#ifndef TESSORY_UPDATER_BUILD
#include "GuiHelpers.h"
#endif

CMessageDialog::CMessageDialog(QWidget* parent) : QBorderlessDialog(parent) {
  ui.setupUi(m_contentWidget);

#ifndef TESSORY_UPDATER_BUILD
  // The updater's build keeps its designed sizes: its labels' 400-pixel
  // minimum already leaves room on a scaled display.
  float f = GetDpiScale();
  ScaleWidgetSize(m_contentWidget, f);
  ScaleLayout(ui.MainLayout, f);
#endif

  // The designer container gives its layout, and the widgets in it, to the
  // content area.
  m_contentWidget->setLayout(ui.MainLayout);
  ui.verticalLayoutWidget->hide();

  m_mainLayout->setContentsMargins(1, 1, 1, 1);
  m_resizeBorderWidth = 0;

  setAutoFillBackground(true);
  m_contentWidget->setAutoFillBackground(true);
#ifdef TESSORY_UPDATER_BUILD
  QPalette accent;
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    accent.setColor(group, QPalette::Window, QColor(1, 144, 127));
    accent.setColor(group, QPalette::Base, QColor(1, 144, 127));
  }
  setPalette(accent);
#else
  setPalette(MakeAccentPalette());
#endif

  connect(ui.cancelButton, &QPushButton::clicked, this, &QDialog::reject);
  connect(ui.okButton, &QPushButton::clicked, this, &QDialog::accept);
}

CMessageDialog::~CMessageDialog() = default;

void CMessageDialog::SetTitle(const QString& title) { ui.TitleLabel->setText(title); }

void CMessageDialog::SetText(const QString& text) {
  ui.TextLabel->setText(text);
  setFixedSize(sizeHint());
}
