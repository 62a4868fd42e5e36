/*
 * Turns a numeric back-office status into a translated sentence. The function searches a constant
 * table in order and translates the matching literal when it is called, so the result follows the
 * translator installed at that moment. Codes without a row fall through to a numbered text.
 */
#include "report/GetBackOfficeErrorMessage.h"

#include <QCoreApplication>
#include <cstdint>

namespace {

// The code is unsigned so that the table can be written in hexadecimal; text points to a literal,
// so a row owns nothing.
struct Row {
  uint32_t code;
  const char* text;
};

// The texts stay literal here so that Qt's translation tools find them.
constexpr Row kTexts[] = {
    {0xb0000001, QT_TRANSLATE_NOOP("QObject", "Internal program error")},
    {0xb0000002, QT_TRANSLATE_NOOP("QObject", "Incorrect parameters")},
    {0xb000002b, QT_TRANSLATE_NOOP("QObject", "Problems sending network requests")},
    {0xb000002c, QT_TRANSLATE_NOOP("QObject", "Internal server error")},
    {0xb000002d, QT_TRANSLATE_NOOP("QObject", "Bad server response")},
    {0xb000002e, QT_TRANSLATE_NOOP("QObject", "Customer has no permission for this action")},
    {0xb000002f, QT_TRANSLATE_NOOP("QObject",
                                   "Authentication failed: your login details are incorrect. Please try again.")},
    {0xb0000030, QT_TRANSLATE_NOOP("QObject", "Wrong password")},
    {0xb0000031, QT_TRANSLATE_NOOP("QObject", "Wrong BO client Id")},
    {0xb0000032, QT_TRANSLATE_NOOP("QObject", "Session Id is incorrect")},
    {0xb0000035, QT_TRANSLATE_NOOP("QObject", "This user already exists")},
    {0xb0000036, QT_TRANSLATE_NOOP("QObject", "User is not found")},
    {0xb0000037, QT_TRANSLATE_NOOP("QObject", "Can not connect to Facebook")},
    {0xb0000039, QT_TRANSLATE_NOOP("QObject", "Social network is not found")},
    {0xb000003a, QT_TRANSLATE_NOOP("QObject", "Customer e-mail is required")},
    {0xb000003b, QT_TRANSLATE_NOOP("QObject", "Customer first name is required")},
    {0xb000003d, QT_TRANSLATE_NOOP("QObject", "Customer didn't agree with the policy")},
    {0xb000003e, QT_TRANSLATE_NOOP("QObject",
                                   "Customer is not activated. Please check your inbox for an e-mail from "
                                   "support@corvane.example and follow the link to confirm your Corvane account.")},
};

}  // namespace

// Zero is answered before the search, so a row for code 0 would have no effect.
QString GetBackOfficeErrorMessage(int code) {
  if (code == 0) return {};
  for (const Row& row : kTexts) {
    // Callers pass a signed int, so the row's code is converted to match: 0xb0000001 is compared
    // as -1342177279.
    if (static_cast<int>(row.code) == code) return QCoreApplication::translate("QObject", row.text);
  }
  // The number is printed signed: 0xb0000033 has no row and gives "Error number -1342177229".
  return QCoreApplication::translate("QObject", "Error number %1").arg(code);
}
