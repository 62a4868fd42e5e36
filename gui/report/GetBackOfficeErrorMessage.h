#pragma once
#include <QString>

// The text the GUI shows for a back-office status code: empty for 0, the
// table's text for a known failure, "Error number N" (N signed) otherwise.
QString GetBackOfficeErrorMessage(int code);
