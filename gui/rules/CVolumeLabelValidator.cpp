/*
 * Ties the label rules to an edit field: validation uses the file system chosen at that moment,
 * while fixup only strips forbidden characters and does not shorten a label.
 */
#include "rules/CVolumeLabelValidator.h"

#include <QComboBox>

#include "rules/DiskToolRules.h"

CVolumeLabelValidator::CVolumeLabelValidator(QComboBox* fileSystems, QObject* parent)
    : QValidator(parent), m_fileSystems(fileSystems) {}

CVolumeLabelValidator::~CVolumeLabelValidator() = default;

QValidator::State CVolumeLabelValidator::validate(QString& text, int&) const {
  // The QPointer turns null when the combo box is destroyed; the empty name then leaves only the
  // character check.
  QString fs = m_fileSystems ? m_fileSystems->currentText() : QString();
  return IsLabelAcceptable(text, fs) ? Acceptable : Invalid;
}

void CVolumeLabelValidator::fixup(QString& text) const { text = RemoveForbiddenLabelCharacters(text); }
