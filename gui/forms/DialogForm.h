#pragma once
// Pieces the GUI's dialog forms share: the light form palette, fonts and the
// flat coloured buttons.
#include <QColor>
#include <QFont>
#include <QPalette>

class QPushButton;
class QVBoxLayout;
class QWidget;
class QString;

// Names the dialog's content area when unnamed, makes it window-modal at the
// designed size with the form palette and the "Segoe UI" family.
void SetUpForm(QWidget* form, const char* name, QSize size);
// The dialogs' "MainLayout": vertical, spacing 8, margins 24, 20, 24, 24.
QVBoxLayout* MakeMainLayout();
// The widget's font at the given point size.
QFont FontOfSize(const QWidget* widget, int pointSize);
// A flat button that fills its background with `button` in every group.
QPushButton* MakeFlatButton(QWidget* parent, const char* name, const QString& text, QSize minimum, QColor button);
// Starts the program detached from the GUI: the GUI neither waits for it nor
// looks at how it ends.
bool StartDetached(const QString& program, const QStringList& arguments);
