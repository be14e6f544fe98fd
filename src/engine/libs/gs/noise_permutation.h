#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class IGsResource;
class IGsView;

// The particle shaders' 256 × 256 gradient table: two bytes per texel (a unit gradient's x and y mapped from
// [−1, 1] to [0, 255]), rows top to bottom.
constexpr u32 kNoiseTableEdge = 256;
constexpr u32 kNoiseTableBytes = kNoiseTableEdge * kNoiseTableEdge * 2;

// Fills the table: a permutation P of 0-255 shuffled inside-out with the engine's generator seeded with 0, then
// texel (x, y) holds gradient P[P[x] + y] mod 16 of sixteen fixed directions. The same bytes on every run.
void FillNoisePermutationTable(u8 out[kNoiseTableBytes], u8 permutation[256] = nullptr);

// The gradient table as an immutable R8G8 texture ("2D permutation table"); the view stays null when the device
// refuses it. Release gives it back and clears the slot (nothing for an empty slot).
void BuildNoisePermutationTexture(IGsView** view);
void ReleaseNoisePermutationTexture(IGsView** view);

// Staging textures the CPU writes in turn, so that an upload never waits for the GPU to finish reading the one
// before: MapNext maps texture next and moves next on (mod N). Each texture is one mip of one engine format.
class CGStagingTextureRing
{
public:
    CGStagingTextureRing() = default;
    ~CGStagingTextureRing() { Release(); }
    CGStagingTextureRing(const CGStagingTextureRing&) = delete;
    CGStagingTextureRing& operator=(const CGStagingTextureRing&) = delete;

    // N staging textures of width × height (a previous ring is released first).
    void Init(u32 count, u32 width, u32 height, u32 formatCode);
    // Maps the next texture for writing: its bytes and row pitch (null and 0 when it cannot be mapped), and the
    // index used; the ring moves on either way.
    void* MapNext(u32* rowPitch, u32* index);
    void Unmap(u32 index);
    // Copies width × height texels of texture index into layer (an array slice) of destination at x.
    void CopyTo(IGsResource* destination, u32 layer, u32 index, u32 width, u32 height, u32 x);
    // Releases every texture; the ring is empty.
    void Release();

    u32 GetCount() const { return m_count; }
    u32 GetNext() const { return m_next; }

private:
    IGsResource** m_textures = nullptr;
    u32 m_count = 0;
    u32 m_next = 0;
};
} // namespace NZyrEngine
