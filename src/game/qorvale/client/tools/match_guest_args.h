// The command line of match_guest: where the host listens, which lobby slot the guest takes and how many rounds
// it plays before it stops.
//   match_guest <host-ipv4> <port> <slot> [<rounds>]
// Every argument is checked whole; on failure nothing is kept and the error names the argument and its range.
#pragma once

#include "base/types.h"

#include <string>

namespace NZyrQorGuest
{
using namespace NZyrEngine;

struct SMatchGuestArgs
{
    u8 host[4] = {127, 0, 0, 1};
    u16 port = 0;
    // A lobby slot: slots index 8-entry arrays, so 0 to 7.
    u32 slot = 0;
    u32 rounds = 1;
};

// The most rounds a guest run asks for.
constexpr u32 kMatchGuestMaxRounds = 16;

// Parses argv[1..argc-1] into *out; true on success. On failure *out is unchanged and *error holds one line
// saying which argument is wrong and why.
bool ParseMatchGuestArgs(int argc, const char* const* argv, SMatchGuestArgs* out, std::string* error);
} // namespace NZyrQorGuest
