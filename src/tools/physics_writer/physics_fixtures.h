#pragma once

#include "tools/physics_writer/physics_writer.h"

#include <string>
#include <utility>
#include <vector>

namespace NZyrEngine::NPhysicsWriter
{
// An asset with one of everything: three bodies (the first with particle data), two volumes, a region, a script
// with a spawn template, a skeleton of mode 1, a pin, an outer compound with a root body and the inner one as
// its child, and a force field attached to body 1 and joint 1.
SAsset MakeFullAsset();
// Damaged images of the full asset, named: truncations, huge counts, indexes out of range, cyclic and repeated
// child compounds.
std::vector<std::pair<std::string, std::string>> DamagedAssets();
// An asset of one plain skeleton over tetrahedron bodies, one per joint: joint i holds body i (feature flag 0x40,
// pin response 1) through attachment i, its parent is parents[i] (0xFFFFFFFE: the skeleton's frame), body i
// sits 2 units below body parents[i] and 2 units aside of its earlier siblings, and the joint at the top of its body.
SAsset MakeSkeletonAsset(const std::vector<u32>& parents);
// The parents of a 3-joint chain and of an 11-joint ragdoll (pelvis, spine, head, two arms and two legs of two).
std::vector<u32> ChainParents3();
std::vector<u32> RagdollParents11();

// Offset of the state flag word in a body descriptor image, and its default.
inline constexpr u32 kBodyStateFlagsOffset = 136;
inline constexpr u32 kBodyDefaultStateFlags = 0x000FF830u;
// A body of four particles at (±h, ±h, ±h) around its origin (a tetrahedron of circumradius h√3), placed at
// position, its state flags the defaults with extraStateFlags.
SBody TetraBody(const std::array<f32, 3>& position, f32 h = 1.0f, u32 extraStateFlags = 0);
// A chain of three small bodies (h 0.1) one unit apart up y from the origin, the first with the main-body mark
// (state bit 27), the last with the fallback mark (bit 28), held by a plain skeleton of three joints: joint i is
// bound at body i's centre with identity rotation, holds body i and hangs from joint i - 1 (joint 0 from the
// skeleton's frame), as the bones of a three-joint chain along y one unit a bone.
SAsset MakeChain3Asset();
} // namespace NZyrEngine::NPhysicsWriter
