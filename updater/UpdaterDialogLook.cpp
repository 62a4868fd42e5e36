#include "DialogLook.h"

namespace {

// The updater carries no GUI pictures, and its message box is wider, with two
// lines that wrap at 400 pixels at least: that minimum already leaves room on
// a scaled display, so the box keeps its designed sizes.
class UpdaterDialogLook final : public DialogLook {
 public:
  void LoadResources() const override {}

  MessageBoxForm MessageBox() const override {
    MessageBoxForm form;
    form.size = QSize(465, 300);
    form.contentGeometry = QRect(10, 10, 448, 261);
    form.labelMinimumWidth = 400;
    form.textPointSize = 10;
    form.buttonsLayoutName = "hboxLayout";
    return form;
  }

  void ScaleMessageBox(QWidget*, QLayout*) const override {}

  QPalette MessageBoxPalette() const override {
    QPalette accent;
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
      accent.setColor(group, QPalette::Window, QColor(1, 144, 127));
      accent.setColor(group, QPalette::Base, QColor(1, 144, 127));
    }
    return accent;
  }
};

}  // namespace

const DialogLook& ProgramDialogLook() {
  static const UpdaterDialogLook look;
  return look;
}
