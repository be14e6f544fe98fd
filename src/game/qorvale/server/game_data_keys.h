// The symbol keys of the game's data script: its source is written with "#{name}" where a table key is the symbol
// of name, and the expansion replaces each with "[n]", n the symbol's 64 bits as a signed decimal integer (the
// script's integer type; the data paths read it back as "#" and the unsigned decimal of the same bits).
#pragma once

#include "base/types.h"
#include "containers/array.h"

namespace NZyrEngine
{
// Appends text to out with every "#{name}" expanded (names of 1 to 127 characters); false, with out holding the
// text up to the fault, for an unterminated, empty or over-long name.
bool ExpandGameDataKeys(const char* text, CArray<char>* out);
} // namespace NZyrEngine
