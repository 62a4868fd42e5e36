/*
 * Supplies the resources, size, scaling and palette that dialogs get through ProgramDialogLook().
 */
#include "DialogLook.h"

#include "GuiHelpers.h"

namespace {

// tessgui's boxes grow with the display and wear the product's accent.
class GuiDialogLook final : public DialogLook {
 public:
  void LoadResources() const override { EnsureGuiResources(); }

  MessageBoxForm MessageBox() const override {
    MessageBoxForm form;
    form.size = QSize(442, 300);
    form.contentGeometry = QRect(10, 10, 421, 211);
    return form;
  }

  // MessageBox() gives unscaled sizes; content and layout take the same factor here to stay in
  // proportion.
  void ScaleMessageBox(QWidget* content, QLayout* mainLayout) const override {
    float f = GetDpiScale();
    ScaleWidgetSize(content, f);
    ScaleLayout(mainLayout, f);
  }

  QPalette MessageBoxPalette() const override { return MakeAccentPalette(); }
};

}  // namespace

const DialogLook& ProgramDialogLook() {
  // Built on the first call and shared by later callers.
  static const GuiDialogLook look;
  return look;
}
