/*
 * Turns property trees into JSON text and answers back into trees, then fetches single values by
 * key. Failures leave as Boost's property tree exceptions, so callers handle one family of errors.
 */
#include "backoffice/src/Json.h"

#include <sstream>

#include <boost/property_tree/json_parser.hpp>

#include "common/JsonLimits.h"

namespace backoffice {

namespace pt = boost::property_tree;

namespace {
void CheckLimits(const std::string& text) {
  switch (common::CheckJsonLimits(text, kMaxJsonDepth, kMaxJsonValues)) {
    case common::JsonLimitCheck::TooDeep: throw pt::json_parser::json_parser_error("nesting too deep", "answer", 0);
    case common::JsonLimitCheck::TooManyValues:
      throw pt::json_parser::json_parser_error("too many values", "answer", 0);
    case common::JsonLimitCheck::Within: break;
  }
}

const JsonTree& PlainValue(const JsonTree& tree, const char* key) {
  // The '\0' separator keeps a key such as "a.b" whole; the default '.' would make it a path of
  // two steps.
  const JsonTree& child = tree.get_child(pt::ptree::path_type(key, '\0'));
  if (!child.empty()) throw pt::ptree_bad_data(std::string("not a plain value: ") + key, key);
  return child;
}
}  // namespace

std::string WriteJson(const JsonTree& tree) {
  std::ostringstream out;
  pt::write_json(out, tree, true);
  return out.str();
}

JsonTree ReadJsonAnswer(const std::string& text) {
  // Must come before read_json, which recurses for each nesting level and could exhaust the stack.
  CheckLimits(text);
  std::istringstream in(text);
  JsonTree tree;
  pt::read_json(in, tree);
  return tree;
}

const JsonTree& JsonChild(const JsonTree& tree, const char* key) {
  return tree.get_child(pt::ptree::path_type(key, '\0'));
}

std::string JsonString(const JsonTree& tree, const char* key) { return PlainValue(tree, key).data(); }

int32_t JsonInt(const JsonTree& tree, const char* key) {
  // The whole text must convert: "12" gives 12, while "12x" and "3000000000" give no value.
  boost::optional<int32_t> value = PlainValue(tree, key).get_value_optional<int32_t>();
  if (!value) throw pt::ptree_bad_data(std::string("not an integer: ") + key, key);
  return *value;
}

}  // namespace backoffice
