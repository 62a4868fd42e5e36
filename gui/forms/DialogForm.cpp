/*
 * Small builders for dialog forms: they set up a widget, font or layout and leave placing it to
 * the caller. StartDetached stands apart and launches a program.
 */
#include "forms/DialogForm.h"

#include "GuiHelpers.h"

#include <QProcess>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>
#include <QWidget>

QFont FontOfSize(const QWidget* widget, int pointSize) {
  QFont font = widget->font();
  font.setPointSize(pointSize);
  return font;
}

QPushButton* MakeFlatButton(QWidget* parent, const char* name, const QString& text, QSize minimum, QColor button) {
  auto* b = new QPushButton(parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setMinimumSize(minimum);
  QPalette palette = b->palette();
  // Covers the disabled group too; MakeMainButton later replaces that group's colour for its own
  // buttons.
  palette.setColor(QPalette::All, QPalette::Button, button);
  b->setPalette(palette);
  b->setFont(FontOfSize(b, 11));
  b->setAutoFillBackground(true);
  b->setFlat(true);
  b->setText(text);
  return b;
}

bool StartDetached(const QString& program, const QStringList& arguments) {
  // startDetached forks twice: the child is never our zombie and never waited for.
  return QProcess::startDetached(program, arguments);
}

void SetUpForm(QWidget* form, const char* name, QSize size) {
  // A name given earlier stays, whereas SetUpFormContent overwrites it. The font's point size is
  // likewise left alone here.
  if (form->objectName().isEmpty()) form->setObjectName(QString::fromLatin1(name));
  form->setWindowModality(Qt::WindowModal);
  form->resize(size);
  form->setPalette(MakeDialogFormPalette());
  QFont font = form->font();
  font.setFamily(QStringLiteral("Segoe UI"));
  form->setFont(font);
}

// The layout has no parent yet: the caller installs it on a widget, which then owns it.
QVBoxLayout* MakeMainLayout() {
  auto* layout = new QVBoxLayout();
  layout->setObjectName(QStringLiteral("MainLayout"));
  layout->setSpacing(8);
  layout->setContentsMargins(24, 20, 24, 24);
  return layout;
}
