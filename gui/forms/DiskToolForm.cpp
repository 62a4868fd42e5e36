/*
 * Builds the buttons, labels and output pane behaviour of the disk tool dialogs on top of the
 * pieces in DialogForm.
 */
#include "forms/DiskToolForm.h"

#include <QDialog>
#include <QLabel>
#include <QLayout>
#include <QTextBrowser>
#include <QPixmap>
#include <QPushButton>

#include "GuiHelpers.h"
#include "forms/DialogForm.h"

void EnsureDiskToolResources() { EnsureGuiResources(); }

QPushButton* MakeMainButton(QWidget* parent, const char* name, const QString& text, QSize minimum) {
  QPushButton* b = MakeFlatButton(parent, name, text, minimum, QColor(0, 133, 115));
  QPalette palette = b->palette();
  for (auto group : {QPalette::Active, QPalette::Inactive}) palette.setColor(group, QPalette::ButtonText, Qt::white);
  // Disabled, it fades as a whole: the full colour would still say "this way".
  palette.setColor(QPalette::Disabled, QPalette::Button, QColor(166, 214, 207));
  palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(240, 248, 247));
  b->setPalette(palette);
  return b;
}

QPushButton* MakeGreyButton(QWidget* parent, const char* name, const QString& text, QSize minimum) {
  return MakeFlatButton(parent, name, text, minimum, QColor(202, 202, 202));
}

void SetStatusPicture(QLabel* label, const QString& resource) {
  label->setPixmap(QPixmap(resource));
  label->setScaledContents(true);
}

// The caption becomes part of the markup. A click on the link reaches the label's linkActivated
// signal with the text "details".
QString DetailsLinkText(const QString& caption) {
  return QStringLiteral("<a href=\"details\">") + caption + QStringLiteral("</a>");
}

QLabel* MakeFormLabel(QWidget* parent, const char* name, const QString& text, int pointSize, bool wordWrap) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(name));
  if (pointSize > 0) label->setFont(FontOfSize(label, pointSize));
  label->setWordWrap(wordWrap);
  return label;
}

bool ToggleOutputPane(QDialog* dialog, QWidget* pane, int expandedHeight, int collapsedHeight) {
  // isHidden tells the pane's own state; isVisible would also be false while the dialog itself is
  // not shown.
  bool show = pane->isHidden();
  pane->setVisible(show);
  // The pane counts only once the layouts have taken it in.
  for (QWidget* w = pane->parentWidget(); w; w = w == dialog ? nullptr : w->parentWidget())
    if (w->layout()) w->layout()->invalidate();
  int width = dialog->width();
  // Lifts the limits left by the previous setFixedSize before the new height is worked out.
  dialog->setMinimumSize(0, 0);
  dialog->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  // An expandedHeight of 0 or less means the height the layouts ask for. The content's minimum
  // wins over a smaller wish: a collapsedHeight of 200 with a minimum hint of 230 gives 230.
  int wanted = !show ? collapsedHeight : expandedHeight > 0 ? expandedHeight : dialog->sizeHint().height();
  int height = std::max(wanted, dialog->minimumSizeHint().height());
  dialog->setFixedSize(width, height);
  dialog->updateGeometry();
  return show;
}

void SetPaneText(QTextBrowser* pane, const QString& text) {
  pane->setPlainText(text);
  // setPlainText leaves the cursor at the start, so it is moved to the end to keep the newest
  // output in view.
  pane->moveCursor(QTextCursor::End);
  pane->ensureCursorVisible();
}
