/*
 * Gives CToolResultsDialog the texts, pictures, flags and tool-path function for a format run; the
 * base class does the work and this class only passes the table on.
 */
#include "dialogs/CFormatResultsDialog.h"

#include "GuiHelpers.h"

namespace {
// Values are matched to ToolResultsKind by position, so a field added or moved there needs the
// same change here. Being static, the table outlives every dialog built from it.
const ToolResultsKind kFormat{
    "FormatResultsDialog",
    "CFormatResultsDialog",
    "Formatting volume",
    "Formatting volume \"%1\"",
    "The formatting is running...",
    "Starting format: %s\n",
    "Format util failed to started",
    1,
    ":/Resources/ico_operation_format_warning@3x.png",
    ":/Resources/ico_operation_format_good@3x.png",
    "Format is completed. Operation is successful.",
    "Format completed with errors. Please see details for more information.",
    "Format process failed",
    "Format process crashed.",
    "Format process crash",
    false,
    true,
    PaneEdit::WholeText,
    "src\\utils_ui\\CFormatResultsDialog",
    &GetFormatToolPath,
};
}  // namespace

CFormatResultsDialog::CFormatResultsDialog(QWidget* parent, const QStringList& arguments, const QString& volumeName,
                                           const QString& volumePath, unsigned fsCode)
    : CToolResultsDialog(kFormat, parent, arguments, volumeName, volumePath, fsCode) {}

CFormatResultsDialog::~CFormatResultsDialog() = default;
