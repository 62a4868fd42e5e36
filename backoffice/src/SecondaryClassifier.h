#pragma once
#include <cstdint>
#include <string>

namespace backoffice {

// One support category.
struct SecondaryClassifier {
  int32_t id = 0;
  std::string name;
};

}  // namespace backoffice
