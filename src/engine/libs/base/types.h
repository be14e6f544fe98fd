#pragma once

#include <cstddef>
#include <cstdint>

namespace NZyrEngine
{
using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i8 = std::int8_t;
using i16 = std::int16_t;
using i32 = std::int32_t;
using i64 = std::int64_t;
using f32 = float;
using f64 = double;

// Error code of an engine operation: 0 is success, anything else names an
// error record of the calling thread (or one of the negative special codes).
// A code that is dropped leaks its record, so the compiler warns when a call's
// code is ignored; it converts to and from int both ways, so comparisons,
// switches and returns of plain numbers read as they would for an int, and it
// travels in a register like one.
struct [[nodiscard]] ErrCode
{
    int value = 0;

    constexpr ErrCode() = default;
    // A code from its number (0 success, 1..32 a record, negative special codes).
    constexpr ErrCode(int code) : value(code) {}
    // The code's number.
    constexpr operator int() const { return value; }
};
constexpr ErrCode kOk = 0;
} // namespace NZyrEngine
