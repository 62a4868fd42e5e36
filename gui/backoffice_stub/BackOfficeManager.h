#pragma once
// Stand-in for the back-office client's facade until the GUI links that
// client: the same names and log callbacks, and no account session ever opens.
#include <cstdint>
#include <string>

namespace backoffice {

using TraceCallback = int (*)(const char* format, ...);
using ErrorCallback = int (*)(int32_t code, const char* text, const char* file, int32_t line);

class BackOfficeManager {
 public:
  BackOfficeManager() = default;
  BackOfficeManager(const BackOfficeManager&) = delete;
  BackOfficeManager& operator=(const BackOfficeManager&) = delete;

  void Initialize(int32_t serverMode);
  static void SetLogCallbacks(TraceCallback trace, ErrorCallback error);
  // Negative: without the client no session can be opened.
  int32_t SignIn(const std::string& loginOrEmail, const std::string& password);
  bool IsSignedIn() const { return false; }
};

}  // namespace backoffice
