#pragma once
// Runs the verify tool of a volume's file system and shows its live output
// (the last line rewritten as the tool rewrites it) and outcome.
#include "dialogs/CToolResultsDialog.h"

class CVerifyResultsDialog : public CToolResultsDialog {
  Q_OBJECT

 public:
  // `arguments` end with the volume's device name; the tool starts before the
  // constructor returns.
  CVerifyResultsDialog(QWidget* parent, const QStringList& arguments, const QString& volumeName,
                       const QString& volumePath, unsigned fsCode);
  ~CVerifyResultsDialog() override;
};
