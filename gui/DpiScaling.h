#pragma once
// Display scaling of the forms, shared by tessgui and the updater.
class QAbstractScrollArea;
class QLayout;
class QWidget;

// max(1, logical DPI / 96) of the desktop.
float GetDpiScale();
float DpiScaleFor(int logicalDpi);
// value * factor, truncated, as every fixed size of a form is scaled.
int ScaledSize(int value, float factor);
// Fixed sizes become size * f; otherwise a limited maximum and a non-zero
// minimum grow by f. Products are truncated.
void ScaleWidgetSize(QWidget* widget, float factor);
// Contents margins and spacing times f, truncated.
void ScaleLayout(QLayout* layout, float factor);
// The scroll bars of `area` f times as wide as the style draws them (Qt's
// styles keep their pixel sizes whatever the DPI).
void ScaleScrollBars(QAbstractScrollArea* area, float factor);
