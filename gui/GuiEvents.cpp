/*
 * Posts plain events to a Qt object, ignoring null targets.
 */
#include "GuiEvents.h"

#include <QCoreApplication>

void PostCustomEvent(QObject* target, int type) {
  if (!target) return;
  QCoreApplication::postEvent(target, new QEvent(static_cast<QEvent::Type>(type)));
}
