#pragma once

// The shader-resource slots of the volume lights' textures, shared by the engine's binding code and the writer of
// the lit particle programs. Header only: the writer links no graphics library.
#include "base/types.h"

namespace NZyrEngine
{
// Volume lights whose two textures the lit particle programs read (two texture units each; a stage has 32).
constexpr u32 kVolumeTexturedLights = 16;
// The shader-resource slot of light 0's texture A and of its texture B; light k's are at slot + k.
constexpr u32 kVolumeTextureSlotA = 10;
constexpr u32 kVolumeTextureSlotB = 42;
// One past the highest slot the volume textures take (58): a stage's bindings cleared up to here leave none bound.
constexpr u32 kVolumeTextureSlotEnd = kVolumeTextureSlotB + kVolumeTexturedLights;
static_assert(kVolumeTextureSlotA + kVolumeTexturedLights <= kVolumeTextureSlotB, "textures A and B overlap");
} // namespace NZyrEngine
