#pragma once

#include "base/types.h"
#include "gs/graphics_scene.h"
#include "gs/light_instance.h"
#include "numerics/frustum.h"
#include "numerics/geometry.h"
#include "numerics/transform.h"

#include <atomic>
#include <vector>

namespace NZyrEngine
{
// An object's scene-set membership: four mask words and how many bits it must share with a viewport's mask
// (0: never shown).
struct SGObjectSetMask
{
    u64 words[4] = {};
    u32 matchCount = 0;
};

// Whether the object matches the scene-set mask of any viewport selected by viewportBits (bit v: viewport v;
// viewports past 32 are never selected): with count 1 any shared bit, with n > 1 at least n shared bits.
bool SceneSetMatch(const SGSceneSetMask* masks, u32 maskCount, const SGObjectSetMask& object, u32 viewportBits);
// The same test for one viewport.
bool SceneSetMatchViewport(const SGSceneSetMask* masks, u32 maskCount, const SGObjectSetMask& object, u32 viewport);
// A mesh's camera distance fade: up to its near end it rises from near start to near end, beyond it falls from far
// start to far end; ends within 2^-21 of each other switch hard (near: 1 at or beyond the start; far: 0 beyond the
// end).
f32 MeshDistanceFade(f32 distance, f32 nearStart, f32 nearEnd, f32 farStart, f32 farEnd);

// Whether a light is visible (instance flag) and meets the world-space frustum: directional lights always,
// others by their bounding sphere under world and, for spots, their cone as well.
bool LightMeetsFrustum(const CGLightInstance& light, const CFrustum& frustum, const CMatrix44& world);
// Whether a light lights anything: it has a record, its visible flag and a colour other than black.
bool LightIsLit(const CGLightInstance& light);

// One scene's per-viewport visibility for the frame: the potentially-visible and frustum bits of each viewport
// over the scene's visibility indices, the scene's viewport mask, an actor's viewport visibility and its viewport
// visible mask. Jobs of different viewports run at once: each writes only its viewport's bits, and the visible
// mask's bit is set and cleared atomically.
class CGSceneVisibility
{
public:
    // Bit arrays of indexCount bits for each of viewports; the lights' first index.
    void Init(u32 viewports, u32 indexCount, u32 lightBase);
    void SetViewportMask(u32 mask) { m_viewportMask = mask; }
    u32 GetViewportMask() const { return m_viewportMask; }

    // Without visibility data every object is potentially visible in the viewport.
    void ComputeLevelVisibility(u32 viewport);
    // An actor without draw data sets is in every viewport of the layout (false: no volume lookup); otherwise its
    // visibility waits for SetViewportVisibility (true).
    bool ResolveActorViewports(bool hasDrawDataSets);
    void SetViewportVisibility(u16 mask) { m_viewportVisibility = mask; }
    u16 GetViewportVisibility() const { return m_viewportVisibility; }
    // Culls an actor for a viewport: outside the scene's viewport mask it sees nothing and loses the viewport's
    // visible bit; else the bit follows its world bounding sphere against the frustum; then its lights.
    void CullActor(u32 viewport, const CFrustum& frustum, const CSphere& worldSphere, const CGLightInstance* lights,
                   u64 lightCount, const CMatrix44& world);
    // Sets or clears each light's frustum bit: visible lights whose world bounding sphere (and, for spots, cone)
    // meets the frustum; directional lights always.
    void CullLights(u32 viewport, const CFrustum& frustum, const CGLightInstance* lights, u64 lightCount,
                    const CMatrix44& world);
    // The viewports that see light i: potentially visible and in the frustum, and-ed with the viewport mask; 0 for
    // a black or invisible light.
    u32 LightViewportMask(const CGLightInstance& light, u32 i) const;
    u32 GetViewportVisibleMask() const { return m_visibleMask.load(std::memory_order_acquire); }

    bool IsPotentiallyVisible(u32 viewport, u32 index) const { return Bit(m_potential[viewport], index); }
    bool IsInFrustum(u32 viewport, u32 index) const { return Bit(m_frustum[viewport], index); }

private:
    static bool Bit(const std::vector<u32>& bits, u32 index)
    {
        return index / 32 < bits.size() && (bits[index / 32] & (1u << (index % 32))) != 0;
    }
    static void SetBit(std::vector<u32>& bits, u32 index, bool on);

    std::vector<std::vector<u32>> m_potential;
    std::vector<std::vector<u32>> m_frustum;
    u32 m_lightBase = 0;
    u32 m_viewportMask = ~0u;
    u16 m_viewportVisibility = 0xFFFF;
    std::atomic<u32> m_visibleMask{0};
};

class CGLightingManager;

// What the AO capsule step of a viewport needs: the scene's world matrix, the view frustum (world space), the
// viewport's scene-set masks, the scene's viewport mask, and the model's attachment transforms (none: null).
struct SGCapsuleView
{
    u32 viewport = 0;
    u32 viewportMask = ~0u;
    CMatrix44 world{};
    const CFrustum* frustum = nullptr;
    const SGSceneSetMask* setMasks = nullptr;
    u32 setMaskCount = 0;
    const CTransform* attachments = nullptr;
    u64 attachmentCount = 0;
};
// Hands the capsule records (104 bytes each: end points at 0 and 16, base radius at 12, nine shape words from 24
// and a word at 60, radius factor at 32, attachment index at 44, scene-set mask at 64 and match count at 96) that
// viewport sees to the lighting manager, until its 128 are taken: records of a non-zero match count must pass the
// viewport's scene-set test, an attachment index inside the given transforms moves the points and scales the
// radius, and the capsule (radius × factor × 24) must meet the frustum. The number handed.
u32 RenderAOCapsules(const u8* records, u64 count, const SGCapsuleView& view, CGLightingManager* manager);

// Light instance flag: visible this frame.
constexpr u32 kLightInstanceVisible = 1u << 2;
// Light instance flag: fading.
constexpr u32 kLightInstanceFading = 1u << 8;

// One frame of a light's fade: fade += speed · dt; a fade that runs past 1 upwards or below 0 downwards (or is
// not a number) ends at 1 with speed 0 and the fading flag cleared. Returns the fade.
f32 StepLightFade(f32* fade, f32* speed, bool* fading, f32 dt);
// The shadow fade of a spot light at a camera distance between the record's near and far fade distances:
// 1 − clamp((d − near) / (far − near), 0, 1); equal distances switch at near (1 before it, 0 from it on).
f32 SpotShadowFade(f32 distance, f32 nearDistance, f32 farDistance);
// A light's fade segment: spots in mode 0 from the span's start to its middle, in mode 1 the start with the end
// raised by 0.0001 in y; other lights their position with the end raised the same way.
void LightFadeSegment(bool spot, u32 mode, const CVector3& position, const CVector3& direction, f32 startOffset,
                      f32 span, CVector3* start, CVector3* end);
} // namespace NZyrEngine
