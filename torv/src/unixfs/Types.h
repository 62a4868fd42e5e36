#pragma once
// Fixed-width integer names used throughout the engine.
#include <cstddef>
#include <cstdint>

namespace TORV {
using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i32 = std::int32_t;
using i64 = std::int64_t;

// Every engine operation answers one of the codes of Status.h.
using Status = u32;
}  // namespace TORV
