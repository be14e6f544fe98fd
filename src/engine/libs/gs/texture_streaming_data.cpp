/*
 * Turns a scene's stored streaming data into usable arrays and works out how many mip levels a
 * viewing distance calls for. The resource's Load hands its primary stream to Read, which takes
 * the fields strictly in stored order and checks the counts against each other at the end. Arrays
 * attached in place point into the stream's memory, so that memory must outlive them until
 * Release.
 */
#include "gs/texture_streaming_data.h"

#include "containers/error.h"
#include "io/mem_stream.h"

#include <cmath>

namespace NZyrEngine
{
u32 MipLevelForDensity(f32 rho, f32 d)
{
    // The floor on d keeps the division finite when the viewer is at distance zero.
    const f32 perUnit = 1080.0f / (std::fmax(d, 0.000001f) * 1.376382f);
    // With rho 1 and d 1, perUnit is about 784.7 and level 9.62, which rounds up to 10; at d 2 it
    // is 8.62, giving 9.
    const f32 level = 0.5f * std::log2(rho * perUnit * perUnit);
    // The negated test also catches NaN, which a negative rho produces.
    if (!(level > 0.0f))
        return 0;
    // Capping before the cast keeps an infinite level convertible to u32.
    return static_cast<u32>(std::ceil(std::fmin(level, 64.0f)));
}

ErrCode CGTextureStreamingData::Read(CStream& primary)
{
    Release();
    ErrCode code = primary.Read(sizeof packfile, &packfile);
    if (code == kOk)
        code = AttachCountedArray(primary, textures);
    if (code == kOk)
        code = AttachCountedArray(primary, mipTables);
    if (code == kOk)
        code = AttachCountedArray(primary, densities);
    if (code == kOk)
        code = AttachCountedArray(primary, regions);
    u32 lists = 0;
    if (code == kOk)
        code = primary.Read(sizeof lists, &lists);
    // Each list needs at least its count word: a list count past the stream fails before anything is allocated.
    if (code == kOk && static_cast<u64>(lists) * 4 > primary.GetSize() - primary.Tell())
        code = ZYR_RAISE(kDataError, "Texture streaming data: %u region lists do not fit in the data", lists);
    if (code == kOk && lists != 0 && !regionLists.Reset(lists))
        code = ZYR_RAISE(kDataError, "Texture streaming data: no memory for %u region lists", lists);
    for (u32 i = 0; code == kOk && i < lists; ++i)
        code = AttachCountedArray(primary, regionLists[i]);
    // Surplus tables are accepted; only a shortage fails.
    if (code == kOk && mipTables.Count() < textures.Count())
        code = ZYR_RAISE(kDataError, "Texture streaming data: %llu mip tables for %llu textures",
                         static_cast<unsigned long long>(mipTables.Count()),
                         static_cast<unsigned long long>(textures.Count()));
    if (code == kOk && regionLists.Count() < regions.Count())
        code = ZYR_RAISE(kDataError, "Texture streaming data: %llu region lists for %llu regions",
                         static_cast<unsigned long long>(regionLists.Count()),
                         static_cast<unsigned long long>(regions.Count()));
    // A failure midway may leave earlier arrays attached, so everything is dropped.
    if (code != kOk)
        Release();
    return code;
}

void CGTextureStreamingData::Release()
{
    packfile = CSymbol64::kEmpty;
    textures.Free();
    mipTables.Free();
    densities.Free();
    regions.Free();
    regionLists.Free();
}

ZYR_PRESENCE_TYPE_DEFINE(CGTextureStreamingResource)

CGTextureStreamingResource::~CGTextureStreamingResource()
{
    m_data.Release();
}

void CGTextureStreamingResource::Unload()
{
    m_data.Release();
}

ErrCode CGTextureStreamingResource::Load(CMemStream (&streams)[kAssetVariantCount])
{
    return m_data.Read(streams[kAssetVariantPrimary]);
}
} // namespace NZyrEngine
