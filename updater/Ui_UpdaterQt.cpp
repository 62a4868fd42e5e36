/*
 * Builds the window as nested boxes whose layout margins let the box behind show through: 7 pixels
 * around the green BordersWidget, then 1 pixel around the white ClientArea, which holds the
 * labels, both tabs and the buttons. setupUi creates parents before children, fills the layouts
 * and ends by setting the texts. Except for ButtonsLayout, which goes into MainLayout, the layouts
 * are left without an owner, and nothing is arranged until the caller sets them on their widgets.
 */
#include "Ui_UpdaterQt.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>
#include <QWidget>

namespace {

const QColor kBorderGreen(1, 144, 127);

// For widgets that serve as a frame: Window is the role an auto-filled background is painted with,
// so the green shows wherever no child covers it. When disabled, Base turns green as well.
QPalette borderPalette() {
  QPalette palette;
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    palette.setColor(group, QPalette::Base, Qt::white);
    palette.setColor(group, QPalette::Window, kBorderGreen);
  }
  palette.setColor(QPalette::Disabled, QPalette::Base, kBorderGreen);
  palette.setColor(QPalette::Disabled, QPalette::Window, kBorderGreen);
  return palette;
}

// Starts from the widget's current font, so the family and other attributes carry over. A negative
// weight leaves the weight as it is.
void setPointSize(QWidget* widget, int points, int weight = -1) {
  QFont font = widget->font();
  font.setPointSize(points);
  if (weight >= 0) font.setWeight(weight);
  widget->setFont(font);
}

QLabel* label(QWidget* parent, const char* name, int points) {
  auto* l = new QLabel(parent);
  l->setObjectName(QString::fromLatin1(name));
  setPointSize(l, points);
  return l;
}

// A flat button normally paints no background until it is pressed; auto-fill makes it show the
// palette's Button colour, which is what lets the grey of ClientArea and the green of makeGreen
// appear.
QPushButton* button(QWidget* parent, const char* name) {
  auto* b = new QPushButton(parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setMinimumHeight(32);
  setPointSize(b, 11);
  b->setFlat(true);
  b->setAutoFillBackground(true);
  return b;
}

void makeGreen(QPushButton* b) {
  QPalette palette = b->palette();
  palette.setColor(QPalette::All, QPalette::Button, QColor(0, 133, 115));
  palette.setColor(QPalette::All, QPalette::ButtonText, Qt::white);
  // Must follow the calls for All, which would overwrite it. A disabled button keeps its green
  // background and only its text turns grey.
  palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(120, 120, 120));
  b->setPalette(palette);
}

}  // namespace

void Ui_UpdaterQt::setupUi(QMainWindow* window) {
  window->setObjectName(QStringLiteral("UpdaterQtClass"));
  window->resize(640, 464);
  // Minimum and maximum width are both 640, so only the height can change, down to 180.
  window->setMinimumSize(640, 180);
  window->setMaximumWidth(640);
  QFont font = window->font();
  font.setFamily(QStringLiteral("Segoe UI"));
  window->setFont(font);

  centralWidget = new QWidget(window);
  centralWidget->setObjectName(QStringLiteral("centralWidget"));
  centralWidget->setAutoFillBackground(true);
  ShadowLayout = new QHBoxLayout();
  ShadowLayout->setObjectName(QStringLiteral("ShadowLayout"));
  ShadowLayout->setSpacing(0);
  ShadowLayout->setContentsMargins(7, 7, 7, 7);

  BordersWidget = new QWidget(centralWidget);
  BordersWidget->setObjectName(QStringLiteral("BordersWidget"));
  BordersWidget->setAutoFillBackground(true);
  BordersWidget->setPalette(borderPalette());
  BordersLayout = new QHBoxLayout();
  BordersLayout->setObjectName(QStringLiteral("BordersLayout"));
  BordersLayout->setSpacing(0);
  BordersLayout->setContentsMargins(1, 1, 1, 1);

  ClientArea = new QWidget(BordersWidget);
  ClientArea->setObjectName(QStringLiteral("ClientArea"));
  ClientArea->setAutoFillBackground(true);
  // Children inherit their parent's palette, so without this one the green of BordersWidget would
  // fill the client area too. The grey Button colour reaches the buttons below in the same way.
  QPalette client;
  client.setColor(QPalette::All, QPalette::Base, Qt::white);
  client.setColor(QPalette::All, QPalette::Window, Qt::white);
  client.setColor(QPalette::All, QPalette::Button, QColor(202, 202, 202));
  ClientArea->setPalette(client);
  setPointSize(ClientArea, 10);
  MainLayout = new QVBoxLayout();
  MainLayout->setObjectName(QStringLiteral("MainLayout"));
  MainLayout->setSpacing(8);
  MainLayout->setContentsMargins(16, 16, 16, 16);

  TitleLabel = label(ClientArea, "TitleLabel", 12);
  TitleLabel->setWordWrap(true);
  MessageLabel = label(ClientArea, "MessageLabel", 10);
  MessageLabel->setWordWrap(true);

  Tab1 = new QWidget(ClientArea);
  Tab1->setObjectName(QStringLiteral("Tab1"));
  Tab1->setMinimumHeight(64);
  Tab1Layout = new QVBoxLayout();
  Tab1Layout->setObjectName(QStringLiteral("Tab1Layout"));
  Tab1Layout->setSpacing(12);
  Tab1Layout->setContentsMargins(0, 16, 0, 16);
  ProgressBar = new QProgressBar(Tab1);
  ProgressBar->setObjectName(QStringLiteral("ProgressBar"));
  ProgressBar->setValue(0);
  // With the text hidden, the format set next has no effect until someone makes the text visible.
  ProgressBar->setTextVisible(false);
  ProgressBar->setFormat(QStringLiteral("%p%"));
  ProgressLabel = label(Tab1, "ProgressLabel", 10);
  Tab1Layout->addWidget(ProgressBar);
  Tab1Layout->addWidget(ProgressLabel);

  Tab2 = new QWidget(ClientArea);
  Tab2->setObjectName(QStringLiteral("Tab2"));
  Tab2Layout = new QVBoxLayout();
  Tab2Layout->setObjectName(QStringLiteral("Tab2Layout"));
  Tab2Layout->setSpacing(8);
  Tab2Layout->setContentsMargins(0, 0, 0, 0);
  ReleaseNotesLabel = label(Tab2, "ReleaseNotesLabel", 10);
  // label() sets only the size, so the weight needs this second call.
  setPointSize(ReleaseNotesLabel, 10, 75);
  // Green with a margin of one pixel: whatever is later put into ReleaseNotesLayout, which stays
  // empty here, gets a thin green frame.
  ReleaseNotesPanel = new QWidget(Tab2);
  ReleaseNotesPanel->setObjectName(QStringLiteral("ReleaseNotesPanel"));
  ReleaseNotesPanel->setAutoFillBackground(true);
  ReleaseNotesPanel->setPalette(borderPalette());
  ReleaseNotesLayout = new QHBoxLayout();
  ReleaseNotesLayout->setObjectName(QStringLiteral("ReleaseNotesLayout"));
  ReleaseNotesLayout->setSpacing(0);
  ReleaseNotesLayout->setContentsMargins(1, 1, 1, 1);
  Tab2Layout->addWidget(ReleaseNotesLabel);
  // The stretch gives spare height to the panel, while the heading keeps its own.
  Tab2Layout->addWidget(ReleaseNotesPanel, 1);

  ButtonsLayout = new QHBoxLayout();
  ButtonsLayout->setObjectName(QStringLiteral("ButtonsLayout"));
  ButtonsLayout->setSpacing(12);
  ButtonsLayout->setContentsMargins(0, 4, 0, 4);
  SkipVersionButton = button(ClientArea, "SkipVersionButton");
  // Takes up the spare width, which keeps SkipVersionButton at the left edge and pushes the other
  // buttons to the right. Once added, the item belongs to the layout.
  ButtonsSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
  RemindLaterButton = button(ClientArea, "RemindLaterButton");
  InstallButton = button(ClientArea, "InstallButton");
  CloseButton = button(ClientArea, "CloseButton");
  RunInstallerButton = button(ClientArea, "RunInstallerButton");
  makeGreen(InstallButton);
  makeGreen(RunInstallerButton);
  // All five buttons share the row and none is hidden here; choosing which ones to show is left to
  // the caller.
  ButtonsLayout->addWidget(SkipVersionButton);
  ButtonsLayout->addItem(ButtonsSpacer);
  ButtonsLayout->addWidget(RemindLaterButton);
  ButtonsLayout->addWidget(InstallButton);
  ButtonsLayout->addWidget(CloseButton);
  ButtonsLayout->addWidget(RunInstallerButton);

  MainLayout->addWidget(TitleLabel);
  MainLayout->addWidget(MessageLabel);
  // Equal stretches: with both tabs visible they share the spare height, and with one hidden the
  // other gets it all, since a hidden widget takes no room.
  MainLayout->addWidget(Tab1, 1);
  MainLayout->addWidget(Tab2, 1);
  MainLayout->addLayout(ButtonsLayout);
  BordersLayout->addWidget(ClientArea);
  ShadowLayout->addWidget(BordersWidget);

  window->setCentralWidget(centralWidget);
  // Has to come last, as it uses the labels and buttons through their pointers.
  retranslateUi(window);
}

// Can be called again after a language change, but it resets MessageLabel and ProgressLabel to
// their placeholders, so set the real texts afterwards. TitleLabel gets no text here.
void Ui_UpdaterQt::retranslateUi(QMainWindow* window) {
  auto tr = [](const char* text) { return QCoreApplication::translate("UpdaterQtClass", text); };
  window->setWindowTitle(tr("Corvane updater"));
  MessageLabel->setText(tr("Message"));
  ProgressLabel->setText(tr("..."));
  ReleaseNotesLabel->setText(tr("Release notes:"));
  SkipVersionButton->setText(tr("Skip this version"));
  RemindLaterButton->setText(tr("Remind later"));
  InstallButton->setText(tr("Install"));
  CloseButton->setText(tr("Close"));
  RunInstallerButton->setText(tr("Run installer"));
}
