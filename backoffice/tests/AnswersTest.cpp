/*
 * Feeds literal JSON text to the answer parsers and checks the values they fill in or the kind of
 * exception they throw. OutcomeOf reduces a parser call to an Outcome, which keeps text that
 * cannot be parsed apart from JSON that parses but has the wrong shape. The last test goes the
 * other way and fixes the exact text that WriteJson makes from a tree.
 */
#include <gtest/gtest.h>

#include <functional>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/json_parser/error.hpp>

#include "backoffice/src/Answers.h"
#include "backoffice/src/Json.h"

namespace backoffice {
namespace {

namespace pt = boost::property_tree;

enum class Outcome { Ok, ParseError, OtherError };

// The order of the handlers matters: json_parser_error derives from std::exception, so the general
// handler placed first would turn ParseError into OtherError.
template <class F>
Outcome OutcomeOf(F&& parse) {
  try {
    parse();
    return Outcome::Ok;
  } catch (const pt::json_parser::json_parser_error&) {
    return Outcome::ParseError;
  } catch (const std::exception&) {
    return Outcome::OtherError;
  }
}

TEST(BackOfficeAnswers, ClassifiersOfAFamily) {
  const std::string list = R"([
    {"id": 1, "name": "both", "primaryClassifierId": 1, "productFamilyIds": [24, 3]},
    {"id": 2, "name": "every family", "primaryClassifierId": 1, "productFamilyIds": []},
    {"id": 3, "name": "other primary", "primaryClassifierId": 2, "productFamilyIds": [24]},
    {"id": 4, "name": "other family", "primaryClassifierId": 1, "productFamilyIds": [3]},
    {"id": 5, "name": "not an integer first", "primaryClassifierId": 1, "productFamilyIds": ["x", 24]},
    {"id": "6", "name": "strings as written", "primaryClassifierId": "1", "productFamilyIds": ["24"], "more": {}}
  ])";
  std::vector<SecondaryClassifier> found = {{99, "old"}};
  found.clear();
  // Family 24 keeps entry 1, entry 2 because an empty list matches, and entry 6 because digits in
  // quotes are converted. Entry 3 fails on the primary classifier and entry 4 on the family. Entry
  // 5 is dropped although 24 comes second in its list, since "x" stands before it.
  ParseSecondaryClassifiers(list, 24, found);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].id, 1);
  EXPECT_EQ(found[0].name, "both");
  EXPECT_EQ(found[1].id, 2);
  EXPECT_EQ(found[2].id, 6);

  found.clear();
  // Family 0 matches nothing, not even entry 2 with its empty family list.
  ParseSecondaryClassifiers(list, 0, found);
  EXPECT_TRUE(found.empty());
}

TEST(BackOfficeAnswers, HostileOrMalformedAnswersThrowTheRightKind) {
  std::vector<SecondaryClassifier> list;
  CustomerInfo info;
  const struct {
    const char* what;
    std::function<void()> parse;
    Outcome outcome;
  } cases[] = {
      {"not JSON", [] { ParseSessionAnswer("<html>"); }, Outcome::ParseError},
      {"empty", [] { ParseIdAnswer(""); }, Outcome::ParseError},
      {"missing key", [] { ParseSessionAnswer(R"({"session": "x"})"); }, Outcome::OtherError},
      {"object as session", [] { ParseSessionAnswer(R"({"sessionId": {"a": 1}})"); }, Outcome::OtherError},
      {"id too large", [] { ParseIdAnswer(R"({"id": 4294967296})"); }, Outcome::OtherError},
      {"id not a number", [] { ParseIdAnswer(R"({"id": true})"); }, Outcome::OtherError},
      {"list is an object", [&] { ParseSecondaryClassifiers(R"({"a": {"id": 1}})", 1, list); }, Outcome::OtherError},
      {"families a string", [&] {
         ParseSecondaryClassifiers(R"([{"id":1,"name":"n","primaryClassifierId":1,"productFamilyIds":"24"}])", 24,
                                   list);
       }, Outcome::OtherError},
      {"deep nesting", [] { ParseIdAnswer(std::string(100000, '[') + std::string(100000, ']')); },
       Outcome::ParseError},
      {"too many values", [] {
         // These 60001 zeros form valid JSON, so the ParseError comes from a limit on size and not
         // from the syntax.
         std::string many = "[0";
         for (int i = 0; i < 60000; ++i) many += ",0";
         ParseIdAnswer(many + "]");
       }, Outcome::ParseError},
      {"brackets inside strings are text", [] { ParseSessionAnswer(R"({"sessionId": "[[[{{{"})"); }, Outcome::Ok},
  };
  for (const auto& c : cases) EXPECT_EQ(OutcomeOf(c.parse), c.outcome) << c.what;
}

TEST(BackOfficeAnswers, CustomerFieldsSetBeforeAFailureStay) {
  CustomerInfo info{"oldFirst", "oldLast", "old@x"};
  // The email is stored before the absent passport makes the parser throw, so the new email stays
  // next to the old names.
  EXPECT_EQ(OutcomeOf([&] { ParseCustomerInfo(R"({"email": "new@x"})", info); }), Outcome::OtherError);
  EXPECT_EQ(info.email, "new@x");
  EXPECT_EQ(info.firstName, "oldFirst");
  ParseCustomerInfo(R"({"email": "e@x", "passport": {"firstname": "F\u00e9", "lastname": "L"}})", info);
  EXPECT_EQ(info.firstName, "F\xC3\xA9");
  EXPECT_EQ(info.lastName, "L");
}

TEST(BackOfficeJson, BodiesWriteEveryValueAsAString) {
  JsonTree tree;
  tree.put("flag", false);
  tree.put("number", 2565);
  tree.put("text", "a/b \xC3\xA9");
  JsonTree list;
  JsonTree one;
  one.put_value(0);
  // An empty key makes the child an array element, which is why "ids" is written in square
  // brackets.
  list.push_back({"", one});
  tree.add_child("ids", list);
  EXPECT_EQ(WriteJson(tree),
            "{\n    \"flag\": \"false\",\n    \"number\": \"2565\",\n    \"text\": \"a\\/b \xC3\xA9\",\n"
            "    \"ids\": [\n        \"0\"\n    ]\n}\n");
}

}  // namespace
}  // namespace backoffice
