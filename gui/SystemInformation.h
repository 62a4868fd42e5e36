#pragma once
// System facts for support reports: the WMI-style query texts and the
// firmware type, answered by the platform's fact reader.
#include <QString>

// One "Name = value" line per property of every object the query yields;
// empty when the query gives nothing.
QString QueryWmiText(const QString& wql);
// "FirmwareTypeBios" or "FirmwareTypeUefi".
QString GetFirmwareTypeName();
