#pragma once
// What tessgui and the updater do differently with the dialog sources they
// share (the frameless dialog base, the message box and its form). The shared
// sources are built once; each program links its own look: tessgui's in
// gui/GuiDialogLook.cpp, the updater's in updater/UpdaterDialogLook.cpp.
#include <QPalette>
#include <QRect>
#include <QSize>

class QLayout;
class QWidget;

// The message box's designed form where the programs' boxes differ.
struct MessageBoxForm {
  QSize size;                 // the box as designed
  QRect contentGeometry;      // the designer container in it
  int labelMinimumWidth = 0;  // both labels' minimum width; 0 leaves them be
  int textPointSize = 0;      // the text label's font size; 0 keeps the box's
  const char* buttonsLayoutName = "ButtonsLayout";
};

class DialogLook {
 public:
  virtual ~DialogLook() = default;

  // Loads the pictures the program's frameless dialogs show, before the first
  // one is built.
  virtual void LoadResources() const = 0;
  virtual MessageBoxForm MessageBox() const = 0;
  // Fits the message box's content area and main layout to the display.
  virtual void ScaleMessageBox(QWidget* content, QLayout* mainLayout) const = 0;
  // The message box's frame: its Window and Base colours.
  virtual QPalette MessageBoxPalette() const = 0;
};

// The look of the program this is linked into.
const DialogLook& ProgramDialogLook();
