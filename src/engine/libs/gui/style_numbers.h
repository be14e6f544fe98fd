#pragma once

#include "base/types.h"

// Callers number style colours and style variables as the GUI's scripts and tools always have (window background
// 2, popup background 4, button 22; window padding 1, frame rounding 6); the library numbers them its own way and
// renamed a few. These map a caller's number to the library's, by name; a number the library has no entry for
// (combo background, the close-button colours, anything past the table) maps to -1.
namespace NZyrGui
{
// Kinds of a style variable's value.
constexpr NZyrEngine::i32 kStyleVarReal = 1;
constexpr NZyrEngine::i32 kStyleVarVector = 2;

// The library's colour index of a caller's colour number, or -1.
NZyrEngine::i32 LibraryStyleColor(NZyrEngine::i64 number);
// The library's style-variable index of a caller's number with its kind, or -1 (kind 0).
NZyrEngine::i32 LibraryStyleVar(NZyrEngine::i64 number, NZyrEngine::i32* kind);
} // namespace NZyrGui
