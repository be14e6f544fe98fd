// The decal ring of a character's contact trail: its settings from "game_data", its textures, laying and drawing.
#include "game/qorvale/deformation/qor_decals.h"

#include "containers/error.h"
#include "game/qorvale/game_links.h"
#include "game/qorvale/qorvale.h"
#include "numerics/random.h"
#include "resource/resource_instance.h"
#include "script/squirrel_script.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace NZyrEngine
{
namespace
{
// Decals live in a fixed ring addressed by two indices: next is the slot to be written, oldest the
// start of the held run, and equal indices mean empty. Load has to come first, since it reads the
// script settings, activates both textures and sizes the ring; until then AddDecal returns without
// writing. AddDecal fills slots in order, and Render walks back from next, fades each decal by its
// rank and passes it to the renderer held in the shared services.
constexpr f32 kDegenerate = 1.1920928955078125e-7f; // 2^-23

// One record shared by all decal trails; its pointers may be null, so each use tests its own
// first.
SQorDecalServices g_services;

// The placement as a 4x4 matrix: rotation rows scaled by the scale, translation the position.
CMatrix44 LocalMatrix(const SQorDecalPlacement& p)
{
    CMatrix33 r;
    QuatToMatrix33(&r, p.rotation);
    // Translation sits in the last row, so the product local x world4 in Render applies the
    // placement first and the caller's transform second.
    CMatrix44 m = {{r.m[0] * p.scale, r.m[1] * p.scale, r.m[2] * p.scale, 0.0f, r.m[3] * p.scale, r.m[4] * p.scale,
                    r.m[5] * p.scale, 0.0f, r.m[6] * p.scale, r.m[7] * p.scale, r.m[8] * p.scale, 0.0f,
                    p.position.x, p.position.y, p.position.z, 1.0f}};
    return m;
}

bool IsActive(const CResourceInstance* texture)
{
    return texture != nullptr && texture->IsActivated();
}

void ReleaseTexture(CResourceInstance** texture)
{
    if (*texture == nullptr)
        return;
    ErrCode code = (*texture)->DeactivateAndUnload();
    ReleaseError(&code);
    if (g_services.freeTexture != nullptr)
        g_services.freeTexture(*texture);
    *texture = nullptr;
}

// A texture instance of asset, loaded and activated; the error of the load (the instance is kept either way).
ErrCode LoadTexture(CResourceInstance** texture, CSymbol64 asset)
{
    // Without a maker the pointer stays null and Load carries on, but TexturesActive stays false.
    if (g_services.makeTexture == nullptr)
        return kOk;
    *texture = g_services.makeTexture();
    return *texture != nullptr ? (*texture)->LoadAndActivate(asset) : kOk;
}
} // namespace

SQorDecalServices& GetDecalServices()
{
    return g_services;
}

SQorDecals::~SQorDecals()
{
    ReleaseTextures();
    ring.Free();
}

ErrCode SQorDecals::Load(CSymbol64 platform)
{
    CQorScriptHostLink* host = CQorvale::GetSquirrelHost();
    CSquirrelScript* script = host != nullptr ? host->FindScript("game_data") : nullptr;
    if (script == nullptr)
        return kOk;
    char base[64];
    std::snprintf(base, sizeof(base), "platforms|#%llu|decals", static_cast<unsigned long long>(platform.Value()));
    char path[128];
    // Each call overwrites path, so a returned key holds only until the next call. Platform value
    // 42 with "focus" gives "platforms|#42|decals|focus".
    auto key = [&](const char* suffix)
    {
        std::snprintf(path, sizeof(path), "%s|%s", base, suffix);
        return path;
    };
    const i64 shapes = script->GetInteger(key("shapecount"), 1, false);
    // At least 1, because AddDecal takes a remainder by shapeCount.
    shapeCount = shapes < 1 ? 1 : static_cast<u64>(shapes);
    const CSymbol64 height = script->GetSymbol(key("heightmap"), CSymbol64(), false);
    const CSymbol64 mask = script->GetSymbol(key("blendmask"), CSymbol64(), false);
    if (height.IsEmpty() || mask.IsEmpty())
        return kOk;
    // Instances from an earlier Load go first; LoadTexture overwrites the pointers and would lose
    // them.
    ReleaseTextures();
    if (const ErrCode code = LoadTexture(&heightmap, height); code != kOk)
        return code;
    if (const ErrCode code = LoadTexture(&blendMask, mask); code != kOk)
        return code;
    // The ranks are clamped as read: a fade end of 0 or below would leave a ring without room (or, as an unsigned
    // count, one of about 2^64 records).
    const i64 start = script->GetInteger(key("fadeout[0]"), 1, false);
    const i64 end = script->GetInteger(key("fadeout[1]"), 2, false);
    fadeStart = start < 0 ? 0 : static_cast<u64>(start);
    fadeEnd = static_cast<u64>(end < 1 ? 1 : (end > kMaxFadeEnd ? kMaxFadeEnd : end));
    intensityScale = script->GetFloat(key("intensity"), 1.0f, false);
    focusScale = script->GetFloat(key("focus"), 1.0f, false);
    SetRingSize(fadeEnd + 1);
    return kOk;
}

bool SQorDecals::TexturesActive() const
{
    return IsActive(heightmap) && IsActive(blendMask);
}

void SQorDecals::AddDecal(const SQorDecalPlacement& placement, f32 focus, f32 intensity)
{
    if (!TexturesActive() || ring.Count() < 2)
        return;
    CMatrix33 r;
    QuatToMatrix33(&r, placement.rotation);
    // Uniform scale enters the determinant cubed: with a unit rotation, scale 0.004 gives 6.4e-8
    // and is rejected, 0.005 gives 1.25e-7 and passes. The negated test below also rejects NaN.
    const f32 det = CMatrix33::Determinant(r) * placement.scale * placement.scale * placement.scale;
    if (!(std::fabs(det) > kDegenerate))
        return;
    const u64 size = ring.Count();
    const u64 i = next;
    next = (next + 1) % size;
    // Moving oldest on keeps a full ring distinct from an empty one. With 3 slots, oldest 0 and
    // next 2, the third decal fills slot 2, next wraps to 0 and oldest becomes 1, leaving two
    // held.
    if (next == oldest)
        oldest = (oldest + 1) % size;
    CRandom* random = GetThreadRandom();
    const u32 draw = random != nullptr ? random->NextU32() : 0;
    // The scales are baked in here, so a later change to them leaves laid decals as they were.
    ring[i] = {focus * focusScale, intensity * intensityScale, static_cast<u32>(draw % shapeCount), placement};
}

u64 SQorDecals::Count() const
{
    const u64 size = ring.Count();
    // Adding size before subtracting keeps the unsigned value from wrapping: next 0, oldest 1,
    // size 3 gives 2.
    return size == 0 ? 0 : (next + size - oldest) % size;
}

SQorDecalPlacement SQorDecals::GetLastPlacement() const
{
    if (Count() == 0)
    {
        SQorDecalPlacement none;
        const f32 inf = std::numeric_limits<f32>::infinity();
        none.position = {inf, inf, inf};
        return none;
    }
    return ring[(next + ring.Count() - 1) % ring.Count()].placement;
}

f32 SQorDecals::FadeOf(u64 rank) const
{
    // Also handles fadeEnd at or below fadeStart as a hard cut, so the division below never sees a
    // zero or wrapped span.
    if (rank <= fadeStart || fadeEnd <= fadeStart)
        return rank <= fadeStart ? 1.0f : 0.0f;
    // With start 1 and end 5, rank 2 gives d = 0.25 and a factor of 0.84375, rank 3 gives 0.5.
    const f32 d = static_cast<f32>(rank - fadeStart) / static_cast<f32>(fadeEnd - fadeStart);
    return 1.0f - (3.0f - 2.0f * d) * d * d;
}

void SQorDecals::Render(const CMatrix34& transform) const
{
    IQorDecalRenderer* renderer = g_services.renderer;
    const u64 count = Count();
    if (renderer == nullptr || count == 0)
        return;
    const CMatrix44 world4 = {{transform.m[0], transform.m[1], transform.m[2], 0.0f, transform.m[3], transform.m[4],
                               transform.m[5], 0.0f, transform.m[6], transform.m[7], transform.m[8], 0.0f,
                               transform.m[9], transform.m[10], transform.m[11], 1.0f}};
    CResource* height = heightmap != nullptr ? heightmap->GetResource() : nullptr;
    CResource* mask = blendMask != nullptr ? blendMask->GetResource() : nullptr;
    const u64 size = ring.Count();
    for (u64 k = 0; k < count; ++k)
    {
        // Rank k counts back from the newest: size 3 and next 0 read slot 2, then slot 1.
        const SQorDecal& decal = ring[(next + size - 1 - k) % size];
        const CMatrix44 local = LocalMatrix(decal.placement);
        CMatrix44 world;
        CMatrix44::Multiply(&world, local, world4);
        renderer->AddDecal(world, decal.focus, decal.intensity * FadeOf(k), static_cast<i32>(decal.shape), height,
                           mask, 0xFFFF);
    }
}

bool SQorDecals::SetRingSize(u64 n)
{
    // Zeroed before the resize, since old indices could lie past a smaller ring.
    oldest = next = 0;
    return ring.Reset(n);
}

void SQorDecals::ReleaseTextures()
{
    ReleaseTexture(&blendMask);
    ReleaseTexture(&heightmap);
}
} // namespace NZyrEngine
