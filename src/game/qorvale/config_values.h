#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

namespace NZyrEngine
{
class CJson;

// Reads of the game's configuration values where the files may write a
// number either way: a real value accepts integers too.

// The number (integer or real) at path as f32, or def when the path is missing or holds another kind.
f32 ReadJsonNumber(const CJson* db, const char* path, f32 def);
// The same by path symbol on a cached database.
f32 ReadCachedNumber(const CJson* db, CSymbol64 pathSymbol, f32 def);
// ReadCachedNumber of path's symbol.
f32 ReadCachedNumber(const CJson* db, const char* path, f32 def);
// x clamped to [0, 1]; a value that is not a number counts as 0.
f32 ClampUnit(f32 x);
} // namespace NZyrEngine
