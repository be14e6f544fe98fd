/*
 * Resets a lighting record to its defaults, zeroing all bytes first so that whatever is not set
 * afterwards stays zero.
 */
#include "gs/lighting_record.h"

#include "gs/half_vectors.h"

#include <cstring>

namespace NZyrEngine
{
void InitLightingRecord(SGLightingRecord* record)
{
    std::memset(record, 0, sizeof *record);
    // Steps of 5 hit the diagonal of the flat 4x4 array: 0, 5, 10, 15.
    for (u32 i = 0; i < 4; ++i)
        record->matrix.m[i * 5] = 1.0f;
    u16 halves[4];
    PackHalf4(halves, 0.0f, 0.0f, 0.0f, 0.0f);
    std::memcpy(record->irradiance[1], halves, sizeof halves);
    PackHalf4(halves, 0.0f, 1.0f, 0.0f, 0.0f);
    std::memcpy(record->irradiance[2], halves, sizeof halves);
    record->a = 1;
    record->b = 9;
    record->lightMode = 0;
    record->environmentIndex = 0xFFFF0000u;
    record->irradianceTexture = 0;
}
} // namespace NZyrEngine
