// Formatting of the script-supplied texts the client shows (game texts, screen strings): the texts are format
// strings written by content authors, so only the conversions that match what the caller passes are honoured.
#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// One value handed to a script text: an unsigned integer or a string.
struct SScriptTextArg
{
    // Null for an integer.
    const char* text = nullptr;
    u64 integer = 0;

    static SScriptTextArg Integer(u64 value) { return {nullptr, value}; }
    static SScriptTextArg String(const char* value) { return {value != nullptr ? value : "", 0}; }
};

// Writes format into out (capacity bytes, always zero-terminated, cut to fit) with args taken in order: an integer
// conversion (d, i, u, x, X with optional flags, width and the h/l/ll/z/j/t length letters) takes an integer
// argument, %s takes a string argument, %% writes '%'. A conversion whose argument is missing or of the other kind,
// or any other conversion, is copied as text; every conversion takes one argument's place, so the arguments keep
// their positions. Returns the length written.
u64 FormatScriptText(char* out, u64 capacity, const char* format, const SScriptTextArg* args, u32 count);
} // namespace NZyrEngine
