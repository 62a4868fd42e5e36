// Feeds arbitrary bytes to every reader of the back-office server's answers,
// as a hostile or broken server would send them. Each may only throw the
// reader's own exceptions, which the client turns into status codes.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "backoffice/src/Answers.h"

namespace {
template <class Parse>
void Try(Parse&& parse) {
  try {
    parse();
  } catch (const std::exception&) {
    // A status code in the client.
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;  // the transport caps answers at 1 MiB
  const std::string text(reinterpret_cast<const char*>(data), size);
  Try([&] { (void)backoffice::ParseSessionAnswer(text); });
  Try([&] { (void)backoffice::ParseIdAnswer(text); });
  Try([&] {
    std::vector<backoffice::SecondaryClassifier> list;
    backoffice::ParseSecondaryClassifiers(text, 24, list);
  });
  Try([&] {
    backoffice::CustomerInfo info;
    backoffice::ParseCustomerInfo(text, info);
  });
  return 0;
}
