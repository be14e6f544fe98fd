#pragma once

#include "base/types.h"

#include <vector>

namespace NZyrEngine
{
// Starts graphics on the recording null device once per process (the device the fuzz targets load onto).
void StartFuzzGraphics();
// Loads the streams as every graphics asset class of the loaders (texture, shader set, standalone shader,
// material, material effect, lens flare, mesh list, static and dynamic instance, reflection probe, light map),
// each from fresh streams, reads what a loaded asset offers (meshes, probes, draws, permutations), and unloads
// it. Every outcome is a load or an error that keeps nothing; a read outside the data is the sanitizer's to catch.
void FuzzGraphicsAssetLoads(std::vector<u8>& primary, std::vector<u8>& gpu);
} // namespace NZyrEngine
