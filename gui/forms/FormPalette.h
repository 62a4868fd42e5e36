#pragma once
// The palette of the dialogs' light forms, shared with the updater's message box.
#include <QPalette>

// The light form of a dialog: Base white and Window RGB (241, 241, 241), both
// that grey when disabled.
QPalette MakeDialogFormPalette();
