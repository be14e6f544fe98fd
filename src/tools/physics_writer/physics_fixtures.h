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
} // namespace NZyrEngine::NPhysicsWriter
