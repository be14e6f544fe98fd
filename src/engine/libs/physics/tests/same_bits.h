#pragma once

#include <cmath>
#include <cstddef>
#include <cstring>

namespace NZyrEngine
{
// Each f32 or f64 element of a and b (T made of one of them only) the same bits, or both NaN where anyNaN: the
// builds may pick the other operand's NaN where both of an operation's inputs are NaN.
template <typename E, typename T> bool SameBitsOrBothNaN(const T& a, const T& b, bool anyNaN = true)
{
    static_assert(sizeof(T) % sizeof(E) == 0);
    for (size_t k = 0; k < sizeof(T) / sizeof(E); ++k)
    {
        E x, y;
        std::memcpy(&x, reinterpret_cast<const char*>(&a) + k * sizeof(E), sizeof(E));
        std::memcpy(&y, reinterpret_cast<const char*>(&b) + k * sizeof(E), sizeof(E));
        if (std::memcmp(&x, &y, sizeof(E)) != 0 && !(anyNaN && std::isnan(x) && std::isnan(y)))
            return false;
    }
    return true;
}
} // namespace NZyrEngine
