#pragma once

#include "physics/ph_contact_heads.h"

#include <gtest/gtest.h>

#include <cstring>

namespace NZyrEngine
{
// Success when there is a head for every particle-triangle record (made by the narrow phase of zone) and each holds,
// to the bit, what its record holds.
inline ::testing::AssertionResult HeadsMatchRecords(const CPhContactHeads& heads,
                                                    const CArray<SPhParticleTriangleContact>& records, const CPhZone* zone)
{
    if (heads.Count() != records.Count())
        return ::testing::AssertionFailure() << heads.Count() << " heads for " << records.Count() << " records";
    for (u64 i = 0; i < records.Count(); ++i)
    {
        const SPhContactHead want = SPhContactHead::Of(records[i], zone);
        if ((want.flags & SPhContactHead::kHeadOtherZone) != 0)
            return ::testing::AssertionFailure() << "record " << i << " is not of the narrow phase's zone";
        if (std::memcmp(&heads.Data()[i], &want, sizeof(want)) != 0)
            return ::testing::AssertionFailure() << "head " << i << " differs from its record";
    }
    return ::testing::AssertionSuccess();
}
} // namespace NZyrEngine
