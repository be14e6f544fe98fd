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
} // namespace NZyrEngine::NPhysicsWriter
