#include "SystemInformation.h"

#include "platform/WmiFacts.h"

QString QueryWmiText(const QString& wql) {
  return QString::fromStdString(platform::queryWmiFacts(wql.toStdString()));
}

QString GetFirmwareTypeName() { return QString::fromStdString(platform::firmwareTypeName()); }
