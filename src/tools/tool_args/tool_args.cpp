#include "tools/tool_args/tool_args.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace NZyrEngine
{
bool ParseNumberArgument(const char* program, const char* what, const char* text, f64 lo, f64 hi, bool whole,
                         f64* value)
{
    char* end = nullptr;
    const f64 parsed = std::strtod(text, &end);
    // A NaN fails the range test, as an infinity does against a finite bound.
    if (end == text || *end != '\0' || !(parsed >= lo && parsed <= hi) || (whole && parsed != std::floor(parsed)))
    {
        std::fprintf(stderr, "%s: %s '%s' is not a%s number in [%g, %g]\n", program, what, text, whole ? " whole" : "",
                     lo, hi);
        return false;
    }
    *value = parsed;
    return true;
}
} // namespace NZyrEngine
