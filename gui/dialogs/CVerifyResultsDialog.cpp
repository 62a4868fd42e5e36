/*
 * Describes the verify tool to CToolResultsDialog, which does the work: the class only hands
 * kVerify and its own arguments to the base constructor.
 */
#include "dialogs/CVerifyResultsDialog.h"

#include "GuiHelpers.h"

namespace {
// Values match ToolResultsKind's fields by position, so a field added there needs its value at the
// same place here. The base keeps a reference to this object, so it must outlive the dialogs;
// static storage ensures that.
const ToolResultsKind kVerify{
    "VerifyResultsDialog",
    "CVerifyResultsDialog",
    "Verifying volume",
    "Verifying volume \"%1\"",
    "The verifying is running...",
    "Starting verify: %s\n",
    "Verify util failed to started",
    2,
    ":/Resources/ico_operation_verify_warning@3x.png",
    ":/Resources/ico_operation_verify_good@3x.png",
    "Verify is completed: volume is healthy.",
    "Verify completed with errors. Please see details for more information.",
    "Verification process failed",
    "Verify process crashed.",
    "Verification process crash",
    true,
    false,
    PaneEdit::LastLine,
    "src\\utils_ui\\CVerifyResultsDialog",
    &GetVerifyToolPath,
};
}  // namespace

CVerifyResultsDialog::CVerifyResultsDialog(QWidget* parent, const QStringList& arguments, const QString& volumeName,
                                           const QString& volumePath, unsigned fsCode)
    : CToolResultsDialog(kVerify, parent, arguments, volumeName, volumePath, fsCode) {}

CVerifyResultsDialog::~CVerifyResultsDialog() = default;
