/*
 * Gives a skinned model its ranges in the three shared bone pools and keeps a CPU copy of its
 * matrices. Allocate takes the ranges, and Upload fills them while the pools are mapped, using the
 * copy as the previous frame's data.
 */
#include "gs/bone_slots.h"

#include "gs/graphics_globals.h"

#include <algorithm>

namespace NZyrEngine
{
SGBoneCaches SGBoneCaches::FromGlobals()
{
    return {GetBoneCachePool(), GetBoneCachePoolPrevious(), GetBoneCachePoolVector()};
}

bool SGBoneSlots::Allocate(const SGBoneCaches& caches, u64 bones)
{
    Free();
    if (caches.current == nullptr || caches.previous == nullptr || caches.vector == nullptr)
        return false;
    current = caches.current->Allocate(bones);
    // A range is asked for only when the one before it was granted, so testing vector alone shows
    // whether all three were taken.
    previous = current != nullptr ? caches.previous->Allocate(bones) : nullptr;
    vector = previous != nullptr ? caches.vector->Allocate(bones) : nullptr;
    if (vector == nullptr)
    {
        Free();
        return false;
    }
    static const CVector4 kIdentity[kBoneRows] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    matrices.resize(bones * kBoneRows);
    for (u64 i = 0; i < matrices.size(); ++i)
        matrices[i] = kIdentity[i % kBoneRows];
    boneCount = bones;
    return true;
}

void SGBoneSlots::Free()
{
    for (SGBufferPoolAllocation** range : {&current, &previous, &vector})
    {
        if (*range != nullptr)
            (*range)->pool->Free(*range);
        *range = nullptr;
    }
    matrices.clear();
    matrices.shrink_to_fit();
    boneCount = 0;
}

void SGBoneSlots::WriteRange(const SGBufferPoolAllocation* range, const void* data)
{
    if (range != nullptr && data != nullptr)
        range->Write(data, range->count * range->pool->GetStride());
}

void SGBoneSlots::Upload(const CVector4* newMatrices, const void* newVectors)
{
    // Must come before the copy below, which overwrites last frame's matrices. With null
    // newMatrices both ranges receive the same rows.
    WriteRange(previous, matrices.data());
    if (newMatrices != nullptr)
        std::copy(newMatrices, newMatrices + matrices.size(), matrices.begin());
    WriteRange(current, matrices.data());
    WriteRange(vector, newVectors);
}
} // namespace NZyrEngine
