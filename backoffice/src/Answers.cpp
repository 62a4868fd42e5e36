/*
 * Reads a JSON text into a tree and copies the wanted keys into plain values or records. Nothing
 * is caught here, so a parse error or a missing key travels up to the caller. The classifier list
 * adds two checks of its own: that a node is an array, and that an entry covers the requested
 * product family.
 */
#include "backoffice/src/Answers.h"

#include <boost/property_tree/exceptions.hpp>

#include "backoffice/src/Json.h"

namespace backoffice {

namespace pt = boost::property_tree;

std::string ParseSessionAnswer(const std::string& text) { return JsonString(ReadJsonAnswer(text), "sessionId"); }

int32_t ParseIdAnswer(const std::string& text) { return JsonInt(ReadJsonAnswer(text), "id"); }

namespace {
// An array's members have empty keys; an object where the list belongs is a wrong type.
void RequireArray(const JsonTree& node, const char* what) {
  for (const auto& member : node) {
    if (!member.first.empty()) throw pt::ptree_bad_data(std::string("not an array: ") + what, what);
  }
  // A scalar has no members but does carry text, so a bare 5 fails here; an empty list has neither
  // and passes.
  if (node.empty() && !node.data().empty()) throw pt::ptree_bad_data(std::string("not an array: ") + what, what);
}

bool AppliesToFamily(const JsonTree& families, int32_t productFamilyId) {
  RequireArray(families, "productFamilyIds");
  if (families.empty()) return true;
  for (const auto& member : families) {
    // A malformed member ends the search without throwing: [3, "x"] matches family 3, but for
    // family 4 the "x" makes the entry be skipped.
    if (!member.second.empty()) return false;
    boost::optional<int32_t> family = member.second.get_value_optional<int32_t>();
    if (!family) return false;
    if (*family == productFamilyId) return true;
  }
  return false;
}
}  // namespace

void ParseSecondaryClassifiers(const std::string& text, int32_t productFamilyId,
                               std::vector<SecondaryClassifier>& list) {
  JsonTree tree = ReadJsonAnswer(text);
  RequireArray(tree, "classifiers");
  for (const auto& member : tree) {
    const JsonTree& element = member.second;
    if (JsonInt(element, "primaryClassifierId") != 1) continue;
    // Family 0 gets no entries, not even unrestricted ones.
    if (productFamilyId == 0) continue;
    if (!AppliesToFamily(JsonChild(element, "productFamilyIds"), productFamilyId)) continue;
    SecondaryClassifier classifier;
    classifier.id = JsonInt(element, "id");
    classifier.name = JsonString(element, "name");
    list.push_back(std::move(classifier));
  }
}

void ParseCustomerInfo(const std::string& text, CustomerInfo& info) {
  JsonTree tree = ReadJsonAnswer(text);
  info.email = JsonString(tree, "email");
  const JsonTree& passport = JsonChild(tree, "passport");
  info.firstName = JsonString(passport, "firstname");
  info.lastName = JsonString(passport, "lastname");
}

}  // namespace backoffice
