#pragma once
#include <string>

namespace backoffice {

// Percent-encodes every byte outside the unreserved set (letters, digits,
// '-', '.', '_', '~'), so that a query value reaches the server as given:
// '+', '&', '%' and non-ASCII bytes included.
std::string EscapeUrlComponent(const std::string& text);

}  // namespace backoffice
