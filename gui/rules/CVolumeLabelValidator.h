#pragma once
// Guards the format dialog's label edit: none of the nine characters a volume
// label may not hold, and for an ext target at most 14 bytes of UTF-8.
#include <QPointer>
#include <QValidator>

class QComboBox;

class CVolumeLabelValidator : public QValidator {
  Q_OBJECT

 public:
  // `fileSystems` is the target choice whose current text decides the rule.
  CVolumeLabelValidator(QComboBox* fileSystems, QObject* parent);
  ~CVolumeLabelValidator() override;

  // Invalid or Acceptable, never Intermediate.
  State validate(QString& text, int& position) const override;
  // Removes the forbidden characters.
  void fixup(QString& text) const override;

 private:
  QPointer<QComboBox> m_fileSystems;
};
