/*
 * Gives form widgets a common look by copying a widget's font or palette, changing the copy and
 * setting it back.
 */
#include "dialogs/DialogPieces.h"

#include <QPalette>
#include <QPushButton>
#include <QWidget>

#include "forms/FormPalette.h"

void SetUpFormContent(QWidget* content, const char* name) {
  content->setObjectName(QString::fromLatin1(name));
  content->setPalette(MakeDialogFormPalette());
  QFont font = content->font();
  font.setFamily(QStringLiteral("Segoe UI"));
  font.setPointSize(9);
  content->setFont(font);
  content->setAutoFillBackground(true);
}

QPushButton* MakeFlatFormButton(QWidget* parent, const char* name, const QString& caption, QColor colour,
                                std::optional<QColor> captionColour) {
  auto* b = NamedWidget(new QPushButton(parent), name, 11);
  QPalette palette = b->palette();
  // The fill is the same in all three groups, so disabling changes only the caption: the white
  // "Unlock" turns grey (180) on an unchanged green. Without captionColour the palette's own text
  // colours stay.
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) palette.setColor(group, QPalette::Button, colour);
  if (captionColour) {
    for (auto group : {QPalette::Active, QPalette::Inactive}) palette.setColor(group, QPalette::ButtonText, *captionColour);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(180, 180, 180));
  }
  b->setPalette(palette);
  b->setAutoFillBackground(true);
  b->setFlat(true);
  b->setText(caption);
  return b;
}
