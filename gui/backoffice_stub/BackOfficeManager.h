#pragma once
// Stand-in for the back-office client's facade until that client joins the
// build: it keeps the log callbacks and has no account session.
#include <cstdint>

class BackOfficeManager {
 public:
  using TraceCallback = int (*)(const char* format, ...);
  using ErrorCallback = int (*)(int code, const char* message, const char* sourceFile, int line);

  BackOfficeManager() = default;

  static void SetLogCallbacks(TraceCallback trace, ErrorCallback error);
  void Initialize(int serverMode);
  // Negative: no session can be opened without the client.
  int32_t SignIn(const char* login, const char* password);
  bool HasSession() const { return m_hasSession; }

 private:
  bool m_hasSession = false;
};
