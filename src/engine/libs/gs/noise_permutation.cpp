/*
 * Computes the particle shaders' gradient table, uploads it as a texture, and runs a ring of
 * staging textures for CPU writes. The table comes from a fixed seed and fixed directions, and the
 * texture builder only wraps it. The ring is used in order: Init, then for each upload MapNext,
 * Unmap and CopyTo with the index MapNext gave, and Release at the end.
 */
#include "gs/noise_permutation.h"

#include "gs/gpu_textures.h"
#include "gs/graphics_context.h"
#include "gs/platform/gs_api.h"
#include "numerics/random.h"

#include <cmath>
#include <vector>

namespace NZyrEngine
{
namespace
{
// The R8G8 unsigned-normalised engine format.
constexpr u32 kFormatR8G8 = 5;

constexpr f32 kGradients[16][2] = {{-1, 0}, {-1, 1}, {0, 1},  {1, 1},   {1, 0},  {1, -1},  {0, -1}, {-1, -1},
                                   {-2, 1}, {-1, 2}, {1, 2},  {2, 1},   {2, -1}, {1, -2},  {-1, -2}, {-2, -1}};

// Truncates instead of rounding: −1 gives 0, 0 gives 127 and 1 gives 255.
u8 Encode(f32 v)
{
    return static_cast<u8>(static_cast<i32>(v * 0.5f * 255.0f + 127.5f));
}
} // namespace

void FillNoisePermutationTable(u8 out[kNoiseTableBytes], u8 permutation[256])
{
    CRandom random(0);
    u32 p[512];
    p[0] = 0;
    for (u32 i = 1; i < 256; ++i)
    {
        const u32 r = random.NextU32();
        // Scales the top 16 random bits to 0..i−1, so k never equals i: at i = 1, k is 0 and P
        // becomes {1, 0}. No entry of P therefore maps to itself.
        const u32 k = static_cast<u32>((static_cast<u64>(r >> 16) * i) >> 16);
        p[i] = p[k];
        p[k] = i;
    }
    // The second copy lets P[P[x] + y] be read without wrapping: the largest index is 255 + 255 =
    // 510.
    for (u32 j = 0; j < 256; ++j)
        p[256 + j] = p[j];
    if (permutation != nullptr)
        for (u32 j = 0; j < 256; ++j)
            permutation[j] = static_cast<u8>(p[j]);
    u8 encoded[16][2];
    for (u32 g = 0; g < 16; ++g)
    {
        // (−2, 1) has length 2.236, becomes (−0.894, 0.447) and is stored as 13, 184.
        const f32 length = std::sqrt(kGradients[g][0] * kGradients[g][0] + kGradients[g][1] * kGradients[g][1]);
        encoded[g][0] = Encode(kGradients[g][0] / length);
        encoded[g][1] = Encode(kGradients[g][1] / length);
    }
    for (u32 y = 0; y < kNoiseTableEdge; ++y)
        for (u32 x = 0; x < kNoiseTableEdge; ++x)
        {
            const u32 h = p[p[x] + y] & 15;
            u8* texel = out + (static_cast<u64>(y) * kNoiseTableEdge + x) * 2;
            texel[0] = encoded[h][0];
            texel[1] = encoded[h][1];
        }
}

void BuildNoisePermutationTexture(IGsView** view)
{
    *view = nullptr;
    std::vector<u8> table(kNoiseTableBytes);
    FillNoisePermutationTable(table.data());
    u64 size = 0;
    CreateTexture2D(view, kNoiseTableEdge, kNoiseTableEdge, &size, kFormatR8G8, 1, 0, 0, 0, 1, 0, 0, 0, 0,
                    table.data());
}

void ReleaseNoisePermutationTexture(IGsView** view)
{
    SafeRelease(view);
}

void CGStagingTextureRing::Init(u32 count, u32 width, u32 height, u32 formatCode)
{
    Release();
    if (count == 0)
        return;
    m_textures = new IGsResource*[count];
    m_count = count;
    for (u32 i = 0; i < count; ++i)
        CreateStagingTexture(&m_textures[i], width, height, formatCode);
    m_next = 0;
}

void* CGStagingTextureRing::MapNext(u32* rowPitch, u32* index)
{
    *rowPitch = 0;
    *index = m_next;
    if (m_count == 0)
        return nullptr;
    // Moves on before the map is tried, so a texture that fails does not hold up the ring; with
    // three textures the indices run 0, 1, 2, 0.
    m_next = (m_next + 1) % m_count;
    IGsResource* texture = m_textures[*index];
    SGsMapped mapped{};
    if (texture == nullptr || gContext.context == nullptr ||
        GsFailed(gContext.context->Map(texture, 0, kGsMapWrite, &mapped)))
        return nullptr;
    *rowPitch = mapped.rowPitch;
    return mapped.data;
}

void CGStagingTextureRing::Unmap(u32 index)
{
    if (index < m_count && m_textures[index] != nullptr && gContext.context != nullptr)
        gContext.context->Unmap(m_textures[index], 0);
}

void CGStagingTextureRing::CopyTo(IGsResource* destination, u32 layer, u32 index, u32 width, u32 height, u32 x)
{
    if (index >= m_count || m_textures[index] == nullptr || destination == nullptr || gContext.context == nullptr)
        return;
    // The right and bottom edges are exclusive; the copy starts at the staging texture's top left
    // and lands in row 0 of the destination.
    const SGsBox box{0, 0, 0, width, height, 1};
    gContext.context->CopySubresourceRegion(destination, layer, x, 0, 0, m_textures[index], 0, &box);
}

void CGStagingTextureRing::Release()
{
    for (u32 i = 0; i < m_count; ++i)
        SafeRelease(&m_textures[i]);
    delete[] m_textures;
    m_textures = nullptr;
    m_count = 0;
    m_next = 0;
}
} // namespace NZyrEngine
