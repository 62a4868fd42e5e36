#pragma once
// A guard run over JSON from the network before a recursive reader sees it:
// Boost's reader recurses once per nesting level and keeps a node per value,
// so a hostile answer of a million brackets would exhaust the stack or memory.
#include <cstddef>
#include <string_view>

namespace common {

enum class JsonLimitCheck { Within, TooDeep, TooManyValues };

// Counts nesting and values outside strings (an escaped quote stays inside
// its string). Closing brackets without an opening one are ignored here:
// the reader refuses them anyway.
JsonLimitCheck CheckJsonLimits(std::string_view text, size_t maxDepth, size_t maxValues);

}  // namespace common
