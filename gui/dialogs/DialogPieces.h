#pragma once
// Pieces the small form dialogs (mount, unlock) build themselves from: the
// content widget's look, a widget's name and point size, and the flat
// coloured buttons of their bottom row.
#include <QColor>
#include <QFont>
#include <QString>
#include <optional>

class QPushButton;
class QWidget;

template <class W>
W* NamedWidget(W* widget, const char* name, int pointSize) {
  widget->setObjectName(QString::fromLatin1(name));
  QFont font = widget->font();
  font.setPointSize(pointSize);
  widget->setFont(font);
  return widget;
}

// The light form palette, Segoe UI at 9 points, the background filled.
void SetUpFormContent(QWidget* content, const char* name);
// A flat button filled with `colour`; with `captionColour`, the caption in it
// (grey while disabled).
QPushButton* MakeFlatFormButton(QWidget* parent, const char* name, const QString& caption, QColor colour,
                                std::optional<QColor> captionColour = std::nullopt);
