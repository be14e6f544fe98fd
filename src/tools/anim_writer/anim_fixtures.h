#pragma once

#include "tools/anim_writer/anim_writer.h"

#include <string>
#include <utility>
#include <vector>

namespace NZyrEngine::NAnimWriter
{
// The pose layout every fixture clip samples into: reals, transforms, transformnus, symbols.
constexpr size_t kFixtureReals = 4;
constexpr size_t kFixtureTransforms = 5;
constexpr size_t kFixtureTransformNUs = 2;
constexpr size_t kFixtureSymbols = 2;
// Skip counts by usage that the fixture requests use with rig 0 (one slot after each blend-shape group).
constexpr u32 kFixtureSkipUsage = 2;

// Symbols used by the fixtures.
constexpr u64 kTopBitSymbol = 0x8000000000000123ull;
constexpr u64 kChain3Symbol = 0x00000000C4A13003ull;

// A chain of three joints, each bone 1 long, with two reals, a symbol, joint, real and alias tables (the joint
// table holds a top-bit symbol), an alias, a link and its curve.
SSkeleton MakeChain3();
// A branching skeleton of joints joints with the given seed; non-uniform joints when nonUniform.
SSkeleton MakeSkeleton(u32 joints, u32 seed, bool nonUniform);
// 40 joints.
SSkeleton MakeJ40();
// 29 joints.
SSkeleton MakeJ29();
// Four non-uniform joints with unequal scales.
SSkeleton MakeNu4();

// A set of one clip per encoding fixture: curves (flag 4), quantised (flag 8) and raw frames. Each has two rigs
// with 0xFFFF gaps, and symbols.
SAnimSet MakeCurvesSet();
SAnimSet MakeQuantSet();
SAnimSet MakeRawSet();

// A benchmark clip of one rig animating joints transforms with keys keys a curve, quantised streams or raw
// frames (encoding 4, 8 or 0).
SAnimSet MakeBenchSet(u32 joints, u32 keys, u32 encoding, u32 seed);

// Damaged images that the loaders must refuse: (name, bytes).
std::vector<std::pair<std::string, std::string>> DamagedSets();
std::vector<std::pair<std::string, std::string>> DamagedSkeletons();
} // namespace NZyrEngine::NAnimWriter
