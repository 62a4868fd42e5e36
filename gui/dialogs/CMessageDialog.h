#pragma once
// The GUI's one message box: a title line, a word-wrapped message, Cancel and
// OK. exec() gives 1 for OK and 0 for Cancel, Escape or a close.
#include "QBorderlessDialog.h"
#include "forms/Ui_BorderlessMB.h"

class CMessageDialog : public QBorderlessDialog {
  Q_OBJECT

 public:
  explicit CMessageDialog(QWidget* parent = nullptr);
  ~CMessageDialog() override;

  void SetTitle(const QString& title);
  // Sets the message and fixes the dialog to its size hint, so callers set the
  // title first.
  void SetText(const QString& text);

  Ui_BorderlessMB ui;
};
