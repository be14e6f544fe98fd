#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// Reads a number argument of a tool: true with *value set when all of text is a number in [lo, hi] (a whole one
// when whole is set); otherwise says so on stderr, naming the program and what the argument is, and returns false
// with *value unchanged.
bool ParseNumberArgument(const char* program, const char* what, const char* text, f64 lo, f64 hi, bool whole,
                         f64* value);
} // namespace NZyrEngine
