#pragma once
// JSON bodies and answers through Boost's property tree. Bodies are written
// pretty-printed, every value as a string. Answers come from the network and
// are read with limits: a text too deep or with too many values is refused as
// a parse error before the tree is built.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/property_tree/ptree.hpp>

namespace backoffice {

using JsonTree = boost::property_tree::ptree;

inline constexpr size_t kMaxJsonDepth = 64;
inline constexpr size_t kMaxJsonValues = 50000;

std::string WriteJson(const JsonTree& tree);

// Throws boost::property_tree::json_parser_error for a text that is not
// well-formed JSON or exceeds the limits.
JsonTree ReadJsonAnswer(const std::string& text);

// Typed values by key. A missing key throws ptree_bad_path; an object or
// array where a value belongs, or a text that is not a 32-bit integer,
// throws ptree_bad_data.
std::string JsonString(const JsonTree& tree, const char* key);
int32_t JsonInt(const JsonTree& tree, const char* key);
const JsonTree& JsonChild(const JsonTree& tree, const char* key);

}  // namespace backoffice
