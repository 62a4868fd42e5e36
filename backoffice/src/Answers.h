#pragma once
// The server's answers turned into the client's records. Each throws what the
// JSON reader throws: a parse error for a text that is not JSON, a bad path or
// bad data for a missing key or a value of the wrong type.
#include <cstdint>
#include <string>
#include <vector>

#include "backoffice/src/CustomerInfo.h"
#include "backoffice/src/SecondaryClassifier.h"

namespace backoffice {

// The "sessionId" of a sign-in answer.
std::string ParseSessionAnswer(const std::string& text);
// The integer "id" of a stored file or a new ticket.
int32_t ParseIdAnswer(const std::string& text);
// Appends the categories of the family that the list offers; entries found
// before a failure stay appended.
void ParseSecondaryClassifiers(const std::string& text, int32_t productFamilyId,
                               std::vector<SecondaryClassifier>& list);
// Sets the fields in the order e-mail, first name, last name; those set
// before a failure keep their new values.
void ParseCustomerInfo(const std::string& text, CustomerInfo& info);

}  // namespace backoffice
