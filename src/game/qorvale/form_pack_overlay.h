#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CJson;

// Longest chain of "derived_from" parents a form may have; a deeper chain
// (a form naming itself, or packs naming each other) is refused and reported.
constexpr u32 kFormPackMaxDepth = 16;

// Overlays the form at path of source (the empty path: the root) onto the
// root of destination, its parents first. Without a parent name the form's
// "derived_from" picks one: a two-element array [pack, parent] names a member
// of the pack file "formpacks|<pack>.json" of the game data, a string names a
// member of source, anything else means no parent. Each parent is applied the
// same way, any depth up to kFormPackMaxDepth, and the form's own keys are
// then overlaid (CJsonOverwriteTraversal). With yield, the calling fiber
// yields once at the start and the traversal yields between values. Returns
// false when a pack file fails to load or the chain is too deep (both
// reported at error level) or a parent fails; what was applied so far stays.
bool LoadFormPackOverlay(CJson* destination, CJson* source, const char* path, const char* parent, const char* pack,
                         bool yield);
} // namespace NZyrEngine
