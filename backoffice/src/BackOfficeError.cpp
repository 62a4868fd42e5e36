/*
 * Turns a status code into a fixed English text. Each of the two layers has its own table, and one
 * shared search walks the table it is given and falls back to a default text. The tables overlap
 * only in 0xb0000001 and 0xb0000002, so a code must be looked up in the table of the layer that
 * reported it. The returned pointers refer to string literals, so callers never free them.
 */
#include "backoffice/src/BackOfficeError.h"

#include <cstddef>

namespace backoffice {

namespace {
struct CodeText {
  // Kept unsigned so that the tables can be written in hexadecimal; 0xb0000001 does not fit an
  // int32_t initializer without narrowing.
  uint32_t code;
  const char* text;
};

constexpr CodeText kLibraryTexts[] = {
    {0xb0000001, "Internal ZKL error"},
    {0xb0000002, "Bad parameters"},
    {0xb000002b, "There are problems with network connection"},
    {0xb000002c, "Internal BO server error"},
    {0xb000002d, "Invalid data in the response"},
    {0xb000002e, "There are not enough permissions"},
    {0xb000002f, "Bad credentials"},
    {0xb0000030, "Wrong password"},
    {0xb0000031, "Bad BO client Id"},
    {0xb0000032, "Bad session id"},
    {0xb0000033, "Can not connect to Twitter"},
    {0xb0000035, "User already exists"},
    {0xb0000036, "No such user"},
    {0xb0000037, "Can not connect to Facebook"},
    {0xb0000039, "Social network is not found"},
    {0xb000003a, "Need customer's email"},
    {0xb000003b, "Need customer's first name"},
    {0xb000003d, "Customer didn't agree with policy"},
    {0xb000003e, "Customer is not activated"},
    {0xb000004b, "Twitter verifier is empty"},
};

constexpr CodeText kCoreTexts[] = {
    {0xb0000001, "ZKL internal error"},
    {0xb0000002, "Bad parameters"},
    {0xb0000003, "Can not create a file"},
    {0xb0000004, "Can not open a file"},
    {0xb0000005, "Can not read a file"},
    {0xb0000006, "Can not write a file"},
    {0xb0000007, "Can not set a new file offset"},
    {0xb000000c, "Problem with network connection"},
    {0xb000000d, "Can not send a http request to the BO server"},
    {0xb000000e, "Can not get a file size"},
    {0xb000000f, "Can not set a new file size"},
    {0xb0000010, "Can not get a current system time"},
    {0xb0000012, "Can not lock a file"},
    {0xb0000013, "Can not unlock a file"},
    {0xb0000014, "Can not flush a file"},
    {0xb0000016, "Bad hash algorithm"},
    {0xb0000050, "Can not delete a file"},
};

template <std::size_t N>
const char* Lookup(const CodeText (&table)[N], int32_t code, const char* fallback) {
  // The cast brings both sides to the same signed form: 0xb0000002 is compared as -1342177278.
  // Success, 0, is in neither table and gets the fallback.
  for (const CodeText& entry : table) {
    if (static_cast<int32_t>(entry.code) == code) return entry.text;
  }
  return fallback;
}
}  // namespace

const char* GetErrorText(int32_t code) { return Lookup(kLibraryTexts, code, "Unknown error"); }

const char* GetCoreErrorText(int32_t code) { return Lookup(kCoreTexts, code, "Unknown Error"); }

}  // namespace backoffice
