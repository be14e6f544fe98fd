#pragma once

#include "base/types.h"
#include "numerics/matrix.h"

namespace NZyrEngine
{
// Bytes of the GPU light record an object's lighting carries.
constexpr u32 kGpuLightRecordBytes = 48;

// The lighting an object takes from the scenes around it: a matrix, one GPU light record (three 16-byte
// irradiance vectors), the counts a and b, the light mode c, the environment index (the object constants' light
// slot) and the irradiance texture handle.
struct SGLightingRecord
{
    CMatrix44 matrix;
    u8 irradiance[3][16];
    u32 a;
    u32 b;
    u32 lightMode;
    u32 environmentIndex;
    u64 irradianceTexture;
};
static_assert(sizeof(SGLightingRecord) == 136);

// The record no scene has filled: identity matrix, halves (0, 0, 0, 0) and (0, 1, 0, 0) at the start of the
// second and third irradiance vectors, a, b, c = 1, 9, 0, environment index 0xFFFF0000, no texture.
void InitLightingRecord(SGLightingRecord* record);
} // namespace NZyrEngine
