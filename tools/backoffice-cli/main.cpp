// backoffice-cli [--mode N] [--login LOGIN --password PASSWORD] [--verbose]
//                [--os ID] [--product ID] [--build TEXT] COMMAND [ARGS]
//   signin                                    sign in with --login/--password
//   classifiers FAMILY                        list the support categories of a product family
//   report ZIP SUBJECT TEXT CATEGORY_ID       upload ZIP and create a support ticket
//   customer                                  the signed-in customer's names and e-mail
//   register LOGIN EMAIL PASSWORD FIRST LAST  create an account
//   reset EMAIL                               mail a password-reset link
// With --login and --password the tool signs in first, in the same process.
// Each call prints its status code and text; the exit code is 0 only when
// every call succeeded. TESSORY_BACKOFFICE_URL and TESSORY_CA_FILE choose the
// server and an extra CA bundle.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backoffice/src/BackOfficeManager.h"

namespace {

using backoffice::BackOfficeManager;

bool g_verbose = false;

int PrintTrace(const char* format, ...) {
  if (!g_verbose) return 0;
  va_list args;
  va_start(args, format);
  std::fputs("trace: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
  return 0;
}

int PrintError(int32_t code, const char* text, const char* file, int32_t line) {
  return std::fprintf(stderr, "error: 0x%08x %s (%s:%d)\n", static_cast<uint32_t>(code), text, file, line);
}

int Usage() {
  std::fputs(
      "usage: backoffice-cli [--mode N] [--login LOGIN --password PASSWORD] [--verbose]\n"
      "                      [--os ID] [--product ID] [--build TEXT] COMMAND [ARGS]\n"
      "commands: signin | classifiers FAMILY | report ZIP SUBJECT TEXT CATEGORY_ID | customer |\n"
      "          register LOGIN EMAIL PASSWORD FIRST LAST | reset EMAIL\n",
      stderr);
  return 2;
}

bool ParseInt(const char* text, int32_t& value) {
  char* end = nullptr;
  long parsed = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || parsed < INT32_MIN || parsed > INT32_MAX) return false;
  value = static_cast<int32_t>(parsed);
  return true;
}

// Prints one call's result; true when it succeeded.
bool Show(const char* call, int32_t code) {
  std::printf("%s: 0x%08x %s\n", call, static_cast<uint32_t>(code),
              code == 0 ? "success" : backoffice::GetErrorText(code));
  return code >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  int32_t mode = 1;
  int32_t osId = 0;
  int32_t productId = 0;
  std::string build = "dev";
  std::string login;
  std::string password;
  bool haveLogin = false;
  bool havePassword = false;
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    std::string option = argv[i];
    if (option == "--verbose") {
      g_verbose = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    if (option == "--mode") {
      if (!ParseInt(value, mode)) return Usage();
    } else if (option == "--os") {
      if (!ParseInt(value, osId)) return Usage();
    } else if (option == "--product") {
      if (!ParseInt(value, productId)) return Usage();
    } else if (option == "--build") {
      build = value;
    } else if (option == "--login") {
      login = value;
      haveLogin = true;
    } else if (option == "--password") {
      password = value;
      havePassword = true;
    } else {
      return Usage();
    }
  }
  if (i >= argc || haveLogin != havePassword) return Usage();
  const std::string command = argv[i++];
  std::vector<std::string> args(argv + i, argv + argc);

  BackOfficeManager::SetLogCallbacks(&PrintTrace, &PrintError);
  BackOfficeManager manager;
  manager.Initialize(mode);

  if (command == "signin") {
    if (!haveLogin || !args.empty()) return Usage();
    return Show("signin", manager.SignIn(login, password)) ? 0 : 1;
  }
  bool ok = true;
  if (haveLogin) ok = Show("signin", manager.SignIn(login, password));

  if (command == "classifiers" && args.size() == 1) {
    int32_t family = 0;
    if (!ParseInt(args[0].c_str(), family)) return Usage();
    std::vector<backoffice::SecondaryClassifier> list;
    ok = Show("classifiers", manager.GetSecondaryClassifierList(family, list)) && ok;
    for (const auto& entry : list) std::printf("  %d %s\n", entry.id, entry.name.c_str());
  } else if (command == "report" && args.size() == 4) {
    int32_t category = 0;
    if (!ParseInt(args[3].c_str(), category)) return Usage();
    int32_t ticket = 0;
    ok = Show("report", manager.CreateBugReport(args[1], args[2], category, osId, productId, build, args[0], ticket)) &&
         ok;
    std::printf("  ticket %d\n", ticket);
  } else if (command == "customer" && args.empty()) {
    backoffice::CustomerInfo info;
    ok = Show("customer", manager.GetCustomerInfo(info)) && ok;
    std::printf("  %s %s <%s>\n", info.firstName.c_str(), info.lastName.c_str(), info.email.c_str());
  } else if (command == "register" && args.size() == 5) {
    ok = Show("register", manager.CreateCustomer(args[3], args[4], args[1], args[2], args[0])) && ok;
  } else if (command == "reset" && args.size() == 1) {
    ok = Show("reset", manager.ResetPassword(args[0])) && ok;
  } else {
    return Usage();
  }
  return ok ? 0 : 1;
}
