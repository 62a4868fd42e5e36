// Runs the update check and the release selection from a shell against the
// configured server (TESSORY_UPDATE_URL, TESSORY_CA_FILE) and the registry of
// TESSORY_ROOT, and prints the resulting record and the transport's result.
//
//   update-check [-ckup] [--lang CODE]
#include <cstdio>
#include <cstring>
#include <string>

#include "updater/UpdateCheck.h"
#include "platform/Unicode.h"

int main(int argc, char** argv) {
  bool manual = false;
  std::string language = "EN";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-ckup") == 0) {
      manual = true;
    } else if (std::strcmp(argv[i], "--lang") == 0 && i + 1 < argc) {
      language = argv[++i];
    } else {
      std::fprintf(stderr, "usage: update-check [-ckup] [--lang CODE]\n");
      return 2;
    }
  }
  int transport = 0, status = 0;
  std::string answer = checkForUpdate(kProductCode, &transport, &status);
  UpdateRecord record = selectRelease(answer, language, u"Tessory by Corvane Software (Preview)", manual);
  std::printf("url: %s\n", updateCheckUrl(kProductCode).c_str());
  std::printf("transport result: %d\n", transport);
  std::printf("http status: %d\n", status);
  std::printf("answer bytes: %zu\n", answer.size());
  std::printf("title: %s\n", platform::utf16ToUtf8(record.title).c_str());
  std::printf("installed version: %s\n", record.installedVersion.c_str());
  std::printf("offered version: %s\n", record.newVersion.c_str());
  std::printf("link: %s\n", record.link.c_str());
  std::printf("release notes: %s\n", record.bannerHtml.empty() ? "none" : "found");
  return 0;
}
