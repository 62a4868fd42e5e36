#pragma once
#include <string>

namespace backoffice {

// The signed-in customer.
struct CustomerInfo {
  std::string firstName;
  std::string lastName;
  std::string email;
};

}  // namespace backoffice
