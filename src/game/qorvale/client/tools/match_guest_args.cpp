/*
 * Turns the guest's command line into checked values, stopping at the first argument that fails.
 * ParseMatchGuestArgs reads host, port, slot and optional rounds in that order into a local
 * struct, and copies it out only once all have passed. The two text parsers it relies on likewise
 * write their result only on success.
 */
#include "game/qorvale/client/tools/match_guest_args.h"

namespace NZyrQorGuest
{
namespace
{
// A decimal whole number in [lo, hi] made of digits only (no sign, no spaces, at most 10 digits).
bool ParseWhole(const char* text, u64 lo, u64 hi, u64* value)
{
    u64 parsed = 0;
    u32 digits = 0;
    for (const char* c = text; *c != '\0'; ++c, ++digits)
    {
        // The digit cap is tested before the multiplication, so parsed stays at most 9999999999
        // and cannot wrap a u64 back into the allowed range.
        if (*c < '0' || *c > '9' || digits >= 10)
            return false;
        parsed = parsed * 10 + static_cast<u64>(*c - '0');
    }
    // Empty text has no digits and fails here, even for the slot, where 0 is in range.
    if (digits == 0 || parsed < lo || parsed > hi)
        return false;
    *value = parsed;
    return true;
}

// A dotted IPv4 address of four decimal parts, each 0 to 255 with at most three digits.
bool ParseIpv4(const char* text, u8 (&out)[4])
{
    u8 parts[4] = {};
    const char* c = text;
    for (u32 part = 0; part < 4; ++part)
    {
        u32 value = 0;
        u32 digits = 0;
        while (*c >= '0' && *c <= '9')
        {
            if (++digits > 3)
                return false;
            value = value * 10 + static_cast<u32>(*c - '0');
            ++c;
        }
        if (digits == 0 || value > 255)
            return false;
        parts[part] = static_cast<u8>(value);
        // Only the first three parts need a dot after them: "1.2.3" fails here at its end, while
        // "1.2.3.4.5" leaves the loop and fails the check below.
        if (part < 3 && *c++ != '.')
            return false;
    }
    if (*c != '\0')
        return false;
    for (u32 i = 0; i < 4; ++i)
        out[i] = parts[i];
    return true;
}
} // namespace

bool ParseMatchGuestArgs(int argc, const char* const* argv, SMatchGuestArgs* out, std::string* error)
{
    if (argc != 4 && argc != 5)
    {
        *error = "usage: match_guest <host-ipv4> <port> <slot> [<rounds>]";
        return false;
    }
    SMatchGuestArgs parsed;
    u64 value = 0;
    if (!ParseIpv4(argv[1], parsed.host))
    {
        *error = std::string("host '") + argv[1] + "' is not a dotted IPv4 address";
        return false;
    }
    if (!ParseWhole(argv[2], 1, 65535, &value))
    {
        *error = std::string("port '") + argv[2] + "' is not a whole number in [1, 65535]";
        return false;
    }
    parsed.port = static_cast<u16>(value);
    if (!ParseWhole(argv[3], 0, 7, &value))
    {
        *error = std::string("slot '") + argv[3] + "' is not a whole number in [0, 7]";
        return false;
    }
    parsed.slot = static_cast<u32>(value);
    // argc counts the program name, so 5 means rounds was given; with 4 the struct's default of 1
    // stays.
    if (argc == 5)
    {
        if (!ParseWhole(argv[4], 1, kMatchGuestMaxRounds, &value))
        {
            *error = std::string("rounds '") + argv[4] + "' is not a whole number in [1, " +
                     std::to_string(kMatchGuestMaxRounds) + "]";
            return false;
        }
        parsed.rounds = static_cast<u32>(value);
    }
    *out = parsed;
    return true;
}
} // namespace NZyrQorGuest
