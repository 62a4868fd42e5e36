#pragma once
// Form pieces the disk-tool dialogs share: their pictures, the main (green)
// button, a status picture on a label and the "Show details" link.
#include <QColor>
#include <QSize>
#include <QString>

class QDialog;
class QLabel;
class QTextBrowser;
class QPushButton;
class QWidget;

// The disk-tool pictures (":/Resources/ico_operation_*"); cheap after the first call.
void EnsureDiskToolResources();
// A flat button filled with RGB (0, 133, 115) and white text.
QPushButton* MakeMainButton(QWidget* parent, const char* name, const QString& text, QSize minimum);
// A flat button filled with RGB (202, 202, 202).
QPushButton* MakeGreyButton(QWidget* parent, const char* name, const QString& text, QSize minimum);
void SetStatusPicture(QLabel* label, const QString& resource);
// "<a href="details">caption</a>".
QString DetailsLinkText(const QString& caption);
// A label of the given point size (0 keeps the form's), named.
QLabel* MakeFormLabel(QWidget* parent, const char* name, const QString& text, int pointSize, bool wordWrap = false);
// Shows or hides the output pane and fixes the dialog's height to the expanded
// or the collapsed one (never less than the form needs; an expanded height of
// 0 is the dialog's size hint with the pane), its width kept.
// True when the pane is shown afterwards.
bool ToggleOutputPane(QDialog* dialog, QWidget* pane, int expandedHeight, int collapsedHeight);
// Replaces the pane's text and scrolls to its end.
void SetPaneText(QTextBrowser* pane, const QString& text);
