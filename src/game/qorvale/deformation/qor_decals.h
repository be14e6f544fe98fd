// The trail of marks a character leaves on the platform it moves on: the newest decals in a fixed ring, drawn
// each frame through the decal renderer with the oldest fading out, their look (textures, shape count, fade
// ranks, intensity and focus scales) read from the "game_data" script for the match's platform.
//
// The ring holds fade end + 1 records and so at most fade end decals; adding one never allocates. Settings are
// read from "platforms|#<platform>|decals|..." of "game_data"; without the script or without either texture
// symbol the record stays inert (no ring, nothing laid) and Load succeeds. The fade end is clamped to
// [1, kMaxFadeEnd] as read, so the ring always has room for one decal and never for an absurd number.
#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/symbol64.h"
#include "numerics/matrix.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
class CResource;
class CResourceInstance;

// Where a decal lies, in physics space: rotation, position and uniform scale.
struct SQorDecalPlacement
{
    CVector4 rotation = {0.0f, 0.0f, 0.0f, 1.0f};
    CVector3 position = {0.0f, 0.0f, 0.0f};
    f32 scale = 1.0f;
};

// One laid decal: the focus and intensity values (already scaled), the shape drawn and the placement.
struct SQorDecal
{
    f32 focus;
    f32 intensity;
    u32 shape;
    SQorDecalPlacement placement;
};
static_assert(sizeof(SQorDecal) == 11 * 4);

// The renderer's decal pass as the decals use it: one decal for this frame.
class IQorDecalRenderer
{
public:
    virtual void AddDecal(const CMatrix44& world, f32 focus, f32 intensity, i32 shape, CResource* heightmap,
                          CResource* blendMask, u16 mask) = 0;

protected:
    ~IQorDecalRenderer() = default;
};

// What the graphics layer lends the decals: the renderer (null: nothing is drawn) and the maker of texture
// resource instances (null: no texture loads, so decals stay inert).
struct SQorDecalServices
{
    IQorDecalRenderer* renderer = nullptr;
    CResourceInstance* (*makeTexture)() = nullptr;
    void (*freeTexture)(CResourceInstance* texture) = nullptr;
};
SQorDecalServices& GetDecalServices();

struct SQorDecals
{
    static constexpr i64 kMaxFadeEnd = 1024;

    SQorDecals() = default;
    // Releases the textures, then the ring.
    ~SQorDecals();
    SQorDecals(const SQorDecals&) = delete;
    SQorDecals& operator=(const SQorDecals&) = delete;

    // Reads the settings of platform from "game_data" and loads the two textures; the first texture error (the
    // caller releases it), else 0.
    ErrCode Load(CSymbol64 platform);
    // Lays a decal (focus and intensity before the scales); nothing without both textures active or for a
    // degenerate placement (|det| of the scaled rotation at most 2^-23). The oldest decal goes when the ring is full.
    void AddDecal(const SQorDecalPlacement& placement, f32 focus, f32 intensity);
    // The newest decal's placement; position +infinity when the ring is empty.
    SQorDecalPlacement GetLastPlacement() const;
    // Hands every decal, newest first, to the renderer with transform (physics to world) applied; ranks past the
    // fade start fade smoothly toward the fade end.
    void Render(const CMatrix34& transform) const;
    // The ring as exactly n records, emptied.
    bool SetRingSize(u64 n);
    // Deactivates and unloads the blend mask, then the heightmap; errors released.
    void ReleaseTextures();
    // Decals held now.
    u64 Count() const;
    // The smooth fade factor of rank k for the current fade ranks.
    f32 FadeOf(u64 rank) const;
    bool TexturesActive() const;

    CArray<SQorDecal> ring{32};
    u64 shapeCount = 1;
    CResourceInstance* heightmap = nullptr;
    CResourceInstance* blendMask = nullptr;
    u64 fadeStart = 1;
    u64 fadeEnd = 2;
    f32 intensityScale = 1.0f;
    f32 focusScale = 1.0f;
    u64 oldest = 0;
    u64 next = 0;
};
} // namespace NZyrEngine
