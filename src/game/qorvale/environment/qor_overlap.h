#pragma once

#include "base/types.h"
#include "physics/dop18.h"

namespace NZyrEngine
{
class CPhZone;
struct CPhBody;

// Adds a collision exception of kind mode to the exception set of each overlapping body's zone between the
// query body and every body of another compound whose bounds overlap dop and whose category and mask words
// pass against category and mask (the two-way rule). Each body cluster is paired once. Returns the pairs added.
u32 AddOverlapPairs(CPhZone* zone, const SPhDop18& dop, const CPhBody* queryBody, u16 mode, u32 category, u32 mask);
} // namespace NZyrEngine
