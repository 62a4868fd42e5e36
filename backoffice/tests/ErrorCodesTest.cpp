/*
 * Checks the two error text tables, the exception that carries a request's error code, and the
 * reporting calls that feed the log callbacks. The library and core tables are compared side by
 * side, because one code can have a text in one and fall to the default in the other. The
 * reporting tests read back what the callbacks got through CapturedLog, then run with no callbacks
 * set.
 */
#include <gtest/gtest.h>

#include "backoffice/src/BackOfficeError.h"
#include "backoffice/src/ErrorException.h"
#include "backoffice/tests/CapturedLog.h"

namespace backoffice {
namespace {

TEST(BackOfficeErrorTexts, BothTablesAndTheirDefaults) {
  struct Case {
    uint32_t code;
    const char* library;
    const char* core;
  };
  const Case cases[] = {
      {0xb0000001, "Internal ZKL error", "ZKL internal error"},
      {0xb0000002, "Bad parameters", "Bad parameters"},
      {0xb000000c, "Unknown error", "Problem with network connection"},
      {0xb000000d, "Unknown error", "Can not send a http request to the BO server"},
      {0xb000002b, "There are problems with network connection", "Unknown Error"},
      {0xb000002f, "Bad credentials", "Unknown Error"},
      {0xb000003e, "Customer is not activated", "Unknown Error"},
      {0xb000004b, "Twitter verifier is empty", "Unknown Error"},
      {0xb0000050, "Unknown error", "Can not delete a file"},
      {0, "Unknown error", "Unknown Error"},
      {5, "Unknown error", "Unknown Error"},
  };
  for (const Case& c : cases) {
    // The codes are written unsigned because 0xb0000001 and up do not fit a positive int32_t; the
    // cast keeps the bits and gives the negative number.
    int32_t code = static_cast<int32_t>(c.code);
    EXPECT_STREQ(GetErrorText(code), c.library) << std::hex << c.code;
    EXPECT_STREQ(GetCoreErrorText(code), c.core) << std::hex << c.code;
  }
  // 0xb0000001 is 2952790017, and less 4294967296 that is -1342177279.
  EXPECT_EQ(BackOfficeError::kInternal, -1342177279);
}

TEST(BackOfficeErrorTexts, RequestErrorExceptionCarriesItsCode) {
  RequestErrorException failure(BackOfficeError::kBadSessionId);
  EXPECT_EQ(failure.GetCode(), BackOfficeError::kBadSessionId);
  EXPECT_STREQ(failure.what(), "XML http error");
  EXPECT_EQ(RequestErrorException(0).GetCode(), 0);
}

TEST(BackOfficeLogCallbacks, ReportNamesCodeTextAndPlace) {
  test::CapturedLog log;
  // ReportError returns the code it was given, so a caller can report and return in one statement.
  EXPECT_EQ(ReportError(BackOfficeError::kNetworkConnection, ReportLayer::Core), BackOfficeError::kNetworkConnection);
  ReportError(BackOfficeError::kNetworkProblems, ReportLayer::Library);
  ASSERT_EQ(log.errors().size(), 2u);
  EXPECT_EQ(log.errors()[0].text, "Problem with network connection");
  EXPECT_EQ(log.errors()[0].file, "ErrorCodesTest.cpp");
  EXPECT_GT(log.errors()[0].line, 0);
  EXPECT_EQ(log.errors()[1].text, "There are problems with network connection");
}

TEST(BackOfficeLogCallbacks, EmptyCallbacksAreSkipped) {
  SetLogCallbacks(nullptr, nullptr);
  // The code must come back even when nobody is listening.
  EXPECT_EQ(ReportError(BackOfficeError::kInternal, ReportLayer::Library), BackOfficeError::kInternal);
  TraceFixed("nothing to write to");
  TraceText("nothing either");
}

}  // namespace
}  // namespace backoffice
