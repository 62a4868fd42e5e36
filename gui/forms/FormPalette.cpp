/*
 * Only Base and Window are set, for each colour group separately; every other role keeps what a
 * default-constructed palette gives it.
 */
#include "forms/FormPalette.h"

#include <QColor>

QPalette MakeDialogFormPalette() {
  QPalette palette;
  const QColor light(241, 241, 241);
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    palette.setColor(group, QPalette::Base, Qt::white);
    palette.setColor(group, QPalette::Window, light);
  }
  palette.setColor(QPalette::Disabled, QPalette::Base, light);
  palette.setColor(QPalette::Disabled, QPalette::Window, light);
  return palette;
}
