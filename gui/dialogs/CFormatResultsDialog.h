#pragma once
// Runs the format tool of the chosen target file system on a volume and shows
// its output and outcome; a file system without a tool (every one in this
// product) ends at once with "Could not start external process.".
#include "dialogs/CToolResultsDialog.h"

class CFormatResultsDialog : public CToolResultsDialog {
  Q_OBJECT

 public:
  // `arguments` are the launch dialog's, device last; the tool starts before
  // the constructor returns.
  CFormatResultsDialog(QWidget* parent, const QStringList& arguments, const QString& volumeName,
                       const QString& volumePath, unsigned fsCode);
  ~CFormatResultsDialog() override;
};
