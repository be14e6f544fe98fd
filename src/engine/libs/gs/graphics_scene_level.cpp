// CGScene's per-frame culling and submission of a level, and the lights of levels and actors: the potentially
// visible sets, frustum bits, camera distance fades and the main, local-light shadow and cascade draws.
//
// Each viewport v owns row v of the bit arrays (frustumWords words each); an object of class c has the index
// base(c) + i in every row. Jobs of different viewports write only their own rows, so they run at once without
// locks; submission only reads the rows.
#include "gs/decal_renderer.h"
#include "gs/graphics_scene.h"
#include "gs/gpu_particle_effect_instance.h"
#include "gs/light_effect_geometry.h"
#include "gs/light_fades.h"
#include "gs/lighting_manager.h"
#include "gs/render_settings.h"
#include "gs/scene_culling.h"
#include "gs/scene_services.h"
#include "gs/shadow_system.h"
#include "numerics/frustum.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace NZyrEngine
{
namespace
{
// Record k starts at this offset plus k * kGpuLightBytes in the CPU copy; the upload in
// WriteLightConstants leaves the header out.
constexpr u64 kLightConstantsHeaderBytes = 4;
// Light record flag: the light is on. Instance flag: the light ignores the scene sets.
constexpr u32 kLightFlagEnabled = 1u << 8;
constexpr u32 kLightIgnoresSceneSets = 0x100;
// Light record flags: the light casts shadows; its shadows are off whatever else asks.
constexpr u32 kLightFlagShadows = 1u << 2;
constexpr u32 kLightFlagNoShadows = 1u << 22;

// A missing row or an index past its end reads as not set, so callers need no range checks of
// their own. Index 70 is bit 6 of word 2.
bool TestBit(const u32* words, u64 wordCount, u64 index)
{
    return words != nullptr && index / 32 < wordCount && (words[index / 32] & (1u << (index % 32))) != 0;
}

// Writes both states, so a bit left from an earlier fill or frame is cleared as well as set; an
// index outside the row is dropped.
void PutBit(u32* words, u64 wordCount, u64 index, bool on)
{
    if (words == nullptr || index / 32 >= wordCount)
        return;
    if (on)
        words[index / 32] |= 1u << (index % 32);
    else
        words[index / 32] &= ~(1u << (index % 32));
}

// Sets every bit from index first to the end of the words.
void SetBitsFrom(u32* words, u64 wordCount, u64 first)
{
    // With first = 70, word 2 gains bits 6 to 31 and the words after it are filled. The OR keeps
    // the bits below 70 as they were.
    for (u64 w = first / 32; w < wordCount; ++w)
        words[w] |= w == first / 32 ? ~0u << (first % 32) : ~0u;
}

// Row v of an array of viewports × words (null when the row is not there).
u32* Row(std::vector<u32>& words, u64 wordCount, u32 viewport)
{
    // Widened to 64 bits before the multiplication, so a large row offset cannot wrap and pass the
    // size test.
    const u64 at = static_cast<u64>(viewport) * wordCount;
    return wordCount != 0 && at + wordCount <= words.size() ? words.data() + at : nullptr;
}
const u32* Row(const std::vector<u32>& words, u64 wordCount, u32 viewport)
{
    const u64 at = static_cast<u64>(viewport) * wordCount;
    return wordCount != 0 && at + wordCount <= words.size() ? words.data() + at : nullptr;
}

// Reads three consecutive floats of the record, starting at byte offset at.
CVector3 MeshPoint(const SGMesh& record, u64 at)
{
    return {record.F32(at), record.F32(at + 4), record.F32(at + 8)};
}

f32 Distance(const CVector3& a, const CVector3& b)
{
    const f32 dx = a.x - b.x;
    const f32 dy = a.y - b.y;
    const f32 dz = a.z - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// The world box of a scene-space box under world: all eight corners, so rotations are bounded too.
CAabb WorldBox(const CVector3& lo, const CVector3& hi, const CMatrix44& world)
{
    CVector3 corners[8];
    // The low three bits of k choose the corner: k = 5 takes hi.x, lo.y and hi.z.
    for (u32 k = 0; k < 8; ++k)
        CMatrix44::TransformPoint(&corners[k], {(k & 1) != 0 ? hi.x : lo.x, (k & 2) != 0 ? hi.y : lo.y,
                                                (k & 4) != 0 ? hi.z : lo.z},
                                  world);
    CAabb box;
    CAabb::FromPoints(&box, corners, 8);
    return box;
}

// Viewports a row array may describe (bit v of a u32 mask).
u32 MaskViewports(u64 viewports)
{
    // Shifting a u32 by 32 or more is undefined, so loops that build a mask with 1u << view stop
    // here.
    return static_cast<u32>(std::min<u64>(viewports, 32));
}
} // namespace

// Fills one viewport's potentially visible and secondary rows from the cell that holds the point.
// Actors have no such rows, so for them the call ends once the light records are reset.
void CGScene::ComputeLevelVisibility(u32 viewport, const CVector3& point, const CVector3& fallback)
{
    // WriteLightConstants packs into these same records, so this reset has to come before it in
    // the frame.
    if (m_lightConstants != nullptr)
        for (u32 k = 0; k < kSceneLightConstantCount; ++k)
            ResetLightRecord(m_lightConstants.get() + kLightConstantsHeaderBytes + k * kGpuLightBytes);
    SGSceneVisibilityArrays& v = m_visibilityArrays;
    u32* potential = Row(v.potentiallyVisible, v.frustumWords, viewport);
    u32* secondary = Row(v.secondary, v.secondaryWords, viewport);
    if (potential == nullptr)
        return;
    SGVisibilityWords b{potential, v.frustumWords};
    SGVisibilityWords s{secondary, secondary != nullptr ? v.secondaryWords : 0};
    // There is one extra row for all viewports, so viewport 0 alone fills it and the jobs of the
    // others get an empty range. RenderLevelShadow later reads its precomputed casters from it.
    SGVisibilityWords x{viewport == 0 ? v.extra.data() : nullptr, viewport == 0 ? v.extra.size() : 0};
    const SGVisibilityData* data = m_visibility.IsLoaded() ? &m_visibility.Get()->GetData() : nullptr;
    if (data != nullptr && data->volumes.Count() != 0)
    {
        CVector3 local;
        CVector3 localFallback;
        // The visibility cells are laid out in scene space, so both world points go through the
        // inverse world first.
        CMatrix44::TransformPoint(&local, point, m_inverseWorld);
        CMatrix44::TransformPoint(&localFallback, fallback, m_inverseWorld);
        QueryVisibility(data, local, &localFallback, b, s, x, true);
    }
    else
    {
        // Without cells nothing can be ruled out, so every object counts as potentially visible
        // and the frustum and fades do the rest.
        std::fill(b.words, b.words + b.count, ~0u);
        if (s.words != nullptr)
            std::fill(s.words, s.words + s.count, ~0u);
        if (x.words != nullptr)
            std::fill(x.words, x.words + x.count, ~0u);
    }
    m_irradianceVolumes.Update(m_inverseWorld);
}

// Rewrites the viewport's whole frustum row: the meshes from the box tree, the later classes as
// visible, then the lights one by one. CullLights has to come last, because the fills before it
// set the light bits too.
void CGScene::CullLevel(u32 viewport, const CMatrix44& viewProjection)
{
    SGSceneVisibilityArrays& v = m_visibilityArrays;
    u32* frustumBits = Row(v.frustum, v.frustumWords, viewport);
    if (frustumBits == nullptr)
        return;
    if (viewport >= 32 || (m_viewportMask & (1u << viewport)) == 0)
    {
        // An inactive viewport gets an empty row, so bits of an earlier frame cannot keep objects
        // visible in it. Viewports from 32 up are caught before the shift, which would be
        // undefined for them.
        std::fill(frustumBits, frustumBits + v.frustumWords, 0u);
        return;
    }
    // The cull box tree holds the meshes in scene space; meshes are the first class, so its items are their bits.
    const CFrustumCullBoxTree* tree = GetData() != nullptr ? &GetData()->cullboxes : nullptr;
    if (tree != nullptr && tree->GetNodeCount() != 0)
    {
        CMatrix44 sceneViewProjection;
        // Putting the scene's world matrix in front of the view-projection gives frustum planes in
        // scene space, so the tree's boxes are tested without being transformed.
        CMatrix44::Multiply(&sceneViewProjection, m_world, viewProjection);
        CFrustum sceneFrustum;
        sceneFrustum.SetFromMatrix(sceneViewProjection, false);
        SGVisibilityBits out{frustumBits, v.frustumWords};
        tree->CullFrustum(sceneFrustum, out);
        // The tree holds the meshes only: the classes after them are not culled here (lights are, just below).
        SetBitsFrom(frustumBits, v.frustumWords, m_visibilityBases[kSceneVisMeshes] + m_drawMeshCount);
    }
    else
        std::fill(frustumBits, frustumBits + v.frustumWords, ~0u);
    // Lights are tested with the world matrix passed alongside, so they need the frustum of the
    // plain view-projection and not the scene-space one above.
    CFrustum frustum;
    frustum.SetFromMatrix(viewProjection, false);
    CullLights(viewport, frustum);
}

// Decides anew for each light whether kLightInstanceVisible is set, from its enabled flag, its
// scene sets and the volumetrics setting. UpdateLightTransforms can clear that flag but does not
// set it, so this has to run first for a faded light to come back.
void CGScene::UpdateLightBounds()
{
    for (u64 i = 0; i < m_lightCount; ++i)
    {
        CGLightInstance& light = m_lights[i];
        if (light.record == nullptr)
            continue;
        const u32 flags = LoadStored<u32>(light.record, kLightFlags);
        bool visible = (flags & kLightFlagEnabled) != 0;
        const u32 setCount = LoadStored<u32>(light.record, kLightSceneSetCount);
        // The sets can hide a light only when the light lists some, does not ignore them and the
        // scene has sets to match; otherwise the enabled flag stands.
        if (visible && setCount != 0 && (light.flags & kLightIgnoresSceneSets) == 0 && m_sceneSets.Count() != 0)
        {
            SGObjectSetMask object;
            // The light's set mask is four 64-bit words stored back to back, 32 bytes in all.
            for (u32 w = 0; w < 4; ++w)
                object.words[w] = LoadStored<u64>(light.record, kLightSceneSets + 8ull * w);
            object.matchCount = setCount;
            visible = SceneSetMatch(m_sceneSets.Data(), static_cast<u32>(m_sceneSets.Count()), object, ~0u);
        }
        // Applies to lights whose low two flag bits are exactly 2 and that have a shaft or air
        // light: with volumetrics turned off they are hidden altogether.
        if (visible && (flags & 3u) == 2u && (light.GetLightShaft() != nullptr || light.GetAirLight() != nullptr) &&
            GetRenderSettings().volumetrics == 0)
            visible = false;
        if (visible)
            light.flags |= kLightInstanceVisible;
        else
            light.flags &= ~kLightInstanceVisible;
    }
}

// Used by CullActor and CullLevel alike. It writes each light's bit on or off at its own index, so
// the result does not depend on what the row held before.
void CGScene::CullLights(u32 viewport, const CFrustum& frustum)
{
    SGSceneVisibilityArrays& v = m_visibilityArrays;
    u32* frustumBits = Row(v.frustum, v.frustumWords, viewport);
    // Light i of the scene is bit base + i: with a base of 100, light 3 is index 103, which is bit
    // 7 of word 3.
    const u64 base = m_visibilityBases[kSceneVisLights];
    for (u64 i = 0; i < m_lightCount; ++i)
        PutBit(frustumBits, v.frustumWords, base + i, LightMeetsFrustum(m_lights[i], frustum, m_world));
}

// Combines the stored rows into one bit per viewport, so culling, and for levels
// ComputeLevelVisibility, must be finished for all viewports before it is called. An unlit light
// or an index past the end gives 0.
u32 CGScene::LightViewportMask(u64 i) const
{
    if (i >= m_lightCount || !LightIsLit(m_lights[i]))
        return 0;
    const SGSceneVisibilityArrays& v = m_visibilityArrays;
    const u64 index = m_visibilityBases[kSceneVisLights] + i;
    u32 mask = 0;
    for (u32 view = 0; view < MaskViewports(v.viewports); ++view)
    {
        const bool inFrustum = TestBit(Row(v.frustum, v.frustumWords, view), v.frustumWords, index);
        // Actors have no potentially-visible sets: their lights go by the frustum alone.
        const bool potential =
            m_actor != 0 || TestBit(Row(v.potentiallyVisible, v.frustumWords, view), v.frustumWords, index);
        if (inFrustum && potential)
            mask |= 1u << view;
    }
    // Viewports that are not active are taken out last, whatever their rows still hold.
    return mask & m_viewportMask;
}

// Places each visible light in the world, works out its distance fade and asks for its shadow,
// then writes its scaled colour into its record. It reads the frustum rows through
// LightViewportMask, so it comes after culling; RenderLevelShadow needs the shadow slots and so
// comes later.
void CGScene::UpdateLightTransforms(const CVector3* cameras, u32 cameraCount, CGShadowSystem* shadows,
                                    CGLightingManager* lighting)
{
    if (shadows == nullptr)
        shadows = GetCurrentShadowSystem();
    if (lighting == nullptr)
        if (CGSceneServices* services = GetCurrentSceneServices(); services != nullptr && services->HasLighting())
            lighting = &services->GetLightingManager();
    // An actor with no viewport bits at all is skipped whole, and its lights keep the state they
    // had.
    if (m_actor != 0 && m_viewportVisibility == 0)
        return;
    // Shadow size and fade follow the first camera alone, while the distance fade below looks at
    // every camera. With no cameras the origin stands in.
    const CVector3 camera = cameras != nullptr && cameraCount != 0 ? cameras[0] : CVector3{0.0f, 0.0f, 0.0f};
    // With more than one viewport, spot lights keep their shadows only if the split-screen setting
    // allows it.
    const bool splitShadows = GetViewportCount() <= 1 || GetRenderSettings().splitScreenLightShadows != 0;
    for (u64 i = 0; i < m_lightCount; ++i)
    {
        CGLightInstance& light = m_lights[i];
        // Cleared before the tests below, so a light that is skipped does not carry the viewports
        // of an earlier frame.
        light.viewportBits = 0;
        if (LightViewportMask(i) == 0)
            continue;
        const u32 flags = LoadStored<u32>(light.record, kLightFlags);
        if ((flags & kLightFlagEnabled) == 0)
            continue;
        const u32 type = LoadStored<u32>(light.record, kLightType);
        const bool spot = type == kLightSpot;
        CVector3 position;
        CMatrix44::TransformPoint(&position, spot ? light.spotPoint : light.localPosition, m_world);
        // A w of 0 keeps the world's translation out of the direction.
        CVector4 axis{light.spotDirection.x, light.spotDirection.y, light.spotDirection.z, 0.0f};
        CMatrix44::TransformVector4(&axis, axis, m_world);
        CVector3 direction{axis.x, axis.y, axis.z};
        // A scaled world changes the length, so the direction is normalised again; a zero
        // direction is left alone to avoid dividing by zero.
        if (const f32 length = Length(direction); length > 0.0f)
            direction = direction * (1.0f / length);
        LightFadeSegment(spot, 0, position, direction, 0.0f, light.spotRange, &light.fadeStart, &light.fadeEnd);
        light.distanceFade = LoadLightFade(light.record);
        // An intensity no greater than the float epsilon counts as off.
        bool visible = light.intensity > 1.1920929e-7f;
        // Directional lights have no distance to fade by: they skip this test and keep
        // viewportBits at 0, so 0 does not mean hidden for them.
        if (type != kLightDirectional)
        {
            // One camera within the fade range is enough to keep the light. With no cameras no bit
            // is set, and every light that is not directional is hidden.
            for (u32 k = 0; k < std::min(cameraCount, 32u); ++k)
                if (SegmentDistanceFade(cameras[k], light.fadeStart, light.fadeEnd, light.distanceFade) > 0.0f)
                    light.viewportBits |= 1u << k;
            visible = visible && light.viewportBits != 0;
        }
        if (!visible)
        {
            light.flags &= ~kLightInstanceVisible;
            continue;
        }
        // Reset before any request, because RenderLevelShadow and RenderActorShadow take a slot
        // below 0 to mean the light has no map.
        light.shadowSlot = -1;
        light.shadowFade = 0.0f;
        // The frame's primary light (the lit materials' sun) is chosen among these.
        if (type == kLightDirectional && (flags & kLightFlagMainCandidate) != 0 && lighting != nullptr)
            lighting->AddPrimaryLightCandidate(&light);
        const f32 recordSize = LoadStored<f32>(light.record, kLightShadowSize);
        // A shaft counts as wanting shadows even without the shadow flag, since it needs the
        // shadow matrix; the no-shadows flag overrides both.
        const bool wantsShadows = (flags & (kLightFlagShadows | kLightFlagShaft)) != 0 && (flags & kLightFlagNoShadows) == 0;
        if (wantsShadows && spot)
        {
            if ((flags & kLightFlagShadows) != 0)
            {
                // The fade is measured to the middle of the beam: for a range of 10, the point 5
                // units along it.
                const CVector3 middle = position + direction * (light.spotRange * 0.5f);
                light.shadowFade = SpotShadowFade(Distance(camera, middle), light.distanceFade.fadeOutStart,
                                                  light.distanceFade.fadeOutEnd);
            }
            // The map shrinks with the fade, from the full record size down to half: a size of
            // 1024 at fade 0.5 gives 1.5 * 0.5 * 1024 = 768.
            light.shadowSize = (light.shadowFade + 1.0f) * 0.5f * recordSize;
            // Built even at fade 0 when the light has a shaft. The split-screen rule is applied
            // only afterwards, so it removes the shadow but leaves the shaft its matrix.
            if (light.shadowFade > 0.0f || (flags & kLightFlagShaft) != 0)
                light.UpdateShadowMatrix(m_world);
            if (!splitShadows)
                light.shadowFade = 0.0f;
            // A refused request, or no shadow system, turns the shadow off for the frame but keeps
            // the light itself.
            if (light.shadowFade > 0.0f && (shadows == nullptr || shadows->RequestLocalShadow(&light) == 0))
                light.shadowFade = 0.0f;
        }
        else if (wantsShadows && type == kLightDirectional && (flags & kLightFlagMainCandidate) != 0)
        {
            light.shadowSize = recordSize;
            // The cascades have no distance fade, so the shadow is either fully on or off.
            light.shadowFade = shadows != nullptr && shadows->RequestCascadeShadow(&light) != 0 ? 1.0f : 0.0f;
        }
        // Scaled from the saved colour and not from the record, which already holds the last
        // result: at intensity 0.5 a channel of 0.8 stays 0.4 each frame instead of halving again
        // and again.
        const f32 saved[3] = {light.savedColour.x, light.savedColour.y, light.savedColour.z};
        for (u32 c = 0; c < 3; ++c)
            StoreStored<f32>(light.record, kLightColour + 4ull * c, light.intensity * saved[c]);
    }
}

// Gathers the scene's light records in CPU memory and uploads them in one copy. Call it after
// UpdateLightTransforms, whose colours, fades and viewport bits belong to the same frame.
void CGScene::WriteLightConstants(const CGLightInstance* mainLight, CGLightingManager* manager)
{
    if (m_lightConstants == nullptr)
        return;
    u8* elements = m_lightConstants.get() + kLightConstantsHeaderBytes;
    for (u64 i = 0; i < m_lightCount; ++i)
        if (const u32 mask = LightViewportMask(i); mask != 0)
            m_lights[i].SubmitFrame(nullptr, nullptr, elements, &m_lights[i] == mainLight, mask, false, manager);
    // The frame's main light belongs to another scene: this scene lights with it in its own slot.
    if (mainLight != nullptr && mainLight->record != nullptr && mainLight->owner != this &&
        static_cast<u32>(m_lightSlot) <= 6)
        mainLight->PackLightRecord(elements + static_cast<u64>(m_lightSlot) * kGpuLightBytes, 1.0f);
    // Comes after the packing above, because it works on the finished records, and before the
    // upload, so that its changes reach the buffer.
    m_irradianceVolumes.CopyLightConstants(elements, m_lightSlot);
    // If the map fails, the upload is skipped and the CPU records stay filled.
    if (void* mapped = m_lightConstantBuffer.MapDiscard(); mapped != nullptr)
    {
        std::memcpy(mapped, elements, kSceneLightConstantCount * kGpuLightBytes);
        m_lightConstantBuffer.Unmap();
    }
}

// Fades are computed in scene space, where the mesh records keep their reference points, so the
// camera is brought there once instead of each mesh being moved out. Each viewport writes its own
// row.
void CGScene::ComputeMeshFades(u32 viewport, const CVector3& camera)
{
    SGSceneVisibilityArrays& v = m_visibilityArrays;
    if (viewport >= v.viewports || v.meshFades == 0)
        return;
    CVector3 local;
    CMatrix44::TransformPoint(&local, camera, m_inverseWorld);
    f32* fades = v.meshFadeFactors.data() + static_cast<u64>(viewport) * v.meshFades;
    for (u64 i = 0; i < std::min(v.meshFades, m_drawMeshCount); ++i)
    {
        const SGMesh* record = m_drawMeshes[i].GetRecord();
        if (record == nullptr)
        {
            // A mesh without a record has no distances to fade by, so it stays fully shown.
            fades[i] = 1.0f;
            continue;
        }
        const u64 at = NMeshRecord::kFadeDistances;
        // The record holds four floats in a row: the near pair at offsets 0 and 4, the far pair at
        // 8 and 12.
        f32 farStart = record->F32(at + 8);
        f32 farEnd = record->F32(at + 12);
        // A far end of 0 stores "never fades out".
        if (farEnd == 0.0f)
            farStart = farEnd = std::numeric_limits<f32>::infinity();
        const f32 d = Distance(local, MeshPoint(*record, NMeshRecord::kReferencePoint));
        const f32 f = MeshDistanceFade(d, record->F32(at), record->F32(at + 4), farStart, farEnd);
        // Fade values of damaged records (NaN distances) hide the mesh rather than spread NaN.
        fades[i] = std::isfinite(f) ? f : 0.0f;
    }
}

// An unknown viewport or mesh gives 0, which the draw methods take as faded out. The fade rows are
// created for levels only.
f32 CGScene::GetMeshFade(u32 viewport, u64 mesh) const
{
    const SGSceneVisibilityArrays& v = m_visibilityArrays;
    if (viewport >= v.viewports || mesh >= v.meshFades)
        return 0.0f;
    return v.meshFadeFactors[static_cast<u64>(viewport) * v.meshFades + mesh];
}

// Covers the rows only; distance fade is a separate test that RenderMainLevel adds.
bool CGScene::IsMeshVisible(u32 viewport, u64 mesh) const
{
    const SGSceneVisibilityArrays& v = m_visibilityArrays;
    const u64 index = m_visibilityBases[kSceneVisMeshes] + mesh;
    if (!TestBit(Row(v.frustum, v.frustumWords, viewport), v.frustumWords, index))
        return false;
    return m_actor != 0 || TestBit(Row(v.potentiallyVisible, v.frustumWords, viewport), v.frustumWords, index);
}

// Goes by the potentially visible rows without the frustum, so an effect behind the camera still
// counts as visible.
void CGScene::UpdateGpuEffectVisibility(CGExposure* exposure)
{
    const SGSceneVisibilityArrays& v = m_visibilityArrays;
    const u64 base = m_visibilityBases[kSceneVisGpuEffects];
    for (u64 i = 0; i < m_gpuEffectCount; ++i)
    {
        CGGPUParticleEffectInstance& effect = m_gpuEffects[i];
        // Effects without an index, and all effects of an actor, start out visible, which also
        // ends the loop over the viewports before its first step.
        bool visible = effect.visibilityIndex == kSceneNoVisibilityIndex || m_actor != 0;
        for (u32 view = 0; !visible && view < MaskViewports(v.viewports); ++view)
            visible = TestBit(Row(v.potentiallyVisible, v.frustumWords, view), v.frustumWords, base + effect.visibilityIndex);
        // Only the bit of value 2 is replaced; the other bits of the word are kept.
        effect.visibility = (effect.visibility & ~2u) | (visible ? 2u : 0u);
        if (exposure != nullptr)
            effect.SubmitExposureSpheres(*exposure);
    }
}

// Each mesh is queued once with a bit for every viewport that shows it, not once per viewport. A
// viewport counts when the mesh passes its rows and has a fade above 0.
void CGScene::RenderMainLevel(const SGMeshQueueContext& context)
{
    const SGSceneVisibilityArrays& v = m_visibilityArrays;
    SGMeshQueueContext own = context;
    own.world = &m_world;
    for (u64 i = 0; i < m_drawMeshCount; ++i)
    {
        u32 mask = 0;
        for (u32 view = 0; view < MaskViewports(v.viewports); ++view)
            if (IsMeshVisible(view, i) && GetMeshFade(view, i) > 0.0f)
                mask |= 1u << view;
        mask &= m_viewportMask;
        if (mask != 0)
            m_drawMeshes[i].QueueMain(own, mask);
    }
}

// Queues the meshes that cast into one local light's map and returns whether there were any. The
// casters come from the precomputed cell block if there is one, else from culling the box tree
// with the light's frustum. cullBits is the caller's buffer of the given number of words.
bool CGScene::RenderLevelShadow(const SGMeshQueueContext& context, const CVector3& camera, CGLightInstance* light,
                                u32* cullBits, u64 words)
{
    // A light of another scene is refused, while one without an owner may be drawn by any scene.
    if (light == nullptr || light->shadowSlot < 0 || (light->owner != nullptr && light->owner != this) ||
        m_drawMeshCount == 0)
        return false;
    CVector3 local;
    CMatrix44::TransformPoint(&local, camera, m_inverseWorld);
    const SGSceneVisibilityArrays& v = m_visibilityArrays;
    // The light's casters precomputed for its cell: that cell's block of the extra rows merged at the camera's cell.
    const SGVisibilityData* data = m_visibility.IsLoaded() ? &m_visibility.Get()->GetData() : nullptr;
    const u32* precomputed = nullptr;
    if (data != nullptr)
    {
        // A light of this scene is placed in scene space; a light of no scene in world space.
        CVector3 lightLocal = light->localPosition;
        if (light->owner == nullptr)
            CMatrix44::TransformPoint(&lightLocal, light->localPosition, m_inverseWorld);
        u32 volume = 0;
        u64 cell = 0;
        // A light outside every cell, or a cell with no block in the merged row, leaves this null
        // and the frustum path below takes over.
        if (SGVisibilityData::LocateCell(*data, lightLocal, &volume, &cell))
            precomputed = VisibilityBlockOf(data, cell, v.extra.data(), v.extra.size());
    }
    const CFrustumCullBoxTree* tree = GetData() != nullptr ? &GetData()->cullboxes : nullptr;
    if (precomputed != nullptr)
    {
        const u64 blockWords = data->wordsPerCell;
        // Copied out so that the caller's buffer holds the casters actually used; words past the
        // block are zeroed so nothing stale remains.
        if (cullBits != nullptr)
            for (u64 w = 0; w < words; ++w)
                cullBits[w] = w < blockWords ? precomputed[w] : 0u;
    }
    else if (cullBits != nullptr)
    {
        if (tree != nullptr && tree->GetNodeCount() != 0)
        {
            CMatrix44 sceneViewProjection;
            // As in CullLevel the planes end up in scene space, but here seen from the light.
            CMatrix44::Multiply(&sceneViewProjection, m_world, light->viewProjection);
            CFrustum frustum;
            frustum.SetFromMatrix(sceneViewProjection, false);
            SGVisibilityBits out{cullBits, words};
            tree->CullFrustum(frustum, out);
        }
        else
            std::fill(cullBits, cullBits + words, ~0u);
    }
    // If there is neither a block nor a buffer, casters is null, every TestBit fails and nothing
    // is drawn. Bit i is mesh i directly, since the mesh class starts at index 0.
    const u32* casters = precomputed != nullptr ? precomputed : cullBits;
    const u64 casterWords = precomputed != nullptr ? data->wordsPerCell : words;
    SGMeshQueueContext own = context;
    own.world = &m_world;
    own.value = static_cast<u32>(light->shadowSlot);
    own.viewBits = ~0u;
    bool drew = false;
    for (u64 i = 0; i < m_drawMeshCount; ++i)
    {
        if (!TestBit(casters, casterWords, i))
            continue;
        // A mesh faded out in every viewport casts no shadow; one viewport that still shows it is
        // enough.
        bool fadedIn = false;
        for (u32 view = 0; view < v.viewports && !fadedIn; ++view)
            fadedIn = GetMeshFade(view, i) > 0.0f;
        if (!fadedIn)
            continue;
        const SGMesh* record = m_drawMeshes[i].GetRecord();
        // Both points are in scene space, so the distance is in the scene's own units.
        own.distance = record != nullptr ? Distance(MeshPoint(*record, NMeshRecord::kReferencePoint), local) : 0.0f;
        m_drawMeshes[i].QueuePass(own);
        drew = true;
    }
    return drew;
}

// Hands the decals to the renderer in world space with the viewports that show them. It reads both
// the frustum and the potentially visible rows, so it follows ComputeLevelVisibility and
// CullLevel.
void CGScene::RenderDecals(CGDecalRenderer* renderer) const
{
    const SGSceneData* data = GetData();
    if (renderer == nullptr || data == nullptr)
        return;
    const SGSceneVisibilityArrays& v = m_visibilityArrays;
    // One index runs on through all three lists in the order in which CreateVisibilityArrays adds
    // their counts. With a base of 200 and 3 blended decals, the texture decals start at 203. It
    // has to advance for skipped decals too, or later ones would read the wrong bits.
    u64 index = m_visibilityBases[kSceneVisDecals];
    const auto maskOf = [&](u64 k) {
        u32 mask = 0;
        for (u32 view = 0; view < MaskViewports(v.viewports); ++view)
            if (TestBit(Row(v.frustum, v.frustumWords, view), v.frustumWords, k) &&
                TestBit(Row(v.potentiallyVisible, v.frustumWords, view), v.frustumWords, k))
                mask |= 1u << view;
        // The decal mask has 16 bits, so viewports from 16 up are dropped.
        return static_cast<u16>(mask & m_viewportMask);
    };
    // The inverse of a product is the product of the inverses in reverse order: the matrix gets
    // the world behind it, the inverse gets the inverse world in front.
    const auto place = [this](CMatrix44* matrix, CMatrix44* inverse) {
        CMatrix44 placed;
        CMatrix44::Multiply(&placed, *matrix, m_world);
        *matrix = placed;
        CMatrix44 projected;
        CMatrix44::Multiply(&projected, m_inverseWorld, *inverse);
        *inverse = projected;
    };
    for (u64 i = 0; i < data->decals.Count(); ++i, ++index)
    {
        const u16 mask = maskOf(index);
        if (mask == 0)
            continue;
        SDecalBlended decal;
        // Placed in a local copy, so the loaded scene data keeps its scene-space matrices for the
        // next frame.
        std::memcpy(&decal, data->decals[i].bytes, sizeof decal);
        place(&decal.matrix, &decal.inverse);
        // A decal past the end of the bindings gets an empty one instead of a read out of range.
        const SGSceneDecalBinding binding = i < m_decalBindings.Count() ? m_decalBindings[i] : SGSceneDecalBinding{};
        decal.textureA = binding.first;
        decal.textureB = binding.second;
        decal.viewportMask = mask;
        renderer->AddBlendedHeightmapDecalEntry(decal);
    }
    for (u32 list = 0; list < 2; ++list)
    {
        const auto& records = list == 0 ? data->texturedecals : data->effectdecals;
        const CArray<SGSceneDecalBinding>& bindings = list == 0 ? m_textureDecalBindings : m_effectDecalBindings;
        for (u64 i = 0; i < records.Count(); ++i, ++index)
        {
            const u16 mask = maskOf(index);
            if (mask == 0)
                continue;
            SDecal decal;
            std::memcpy(&decal, records[i].bytes, sizeof decal);
            place(&decal.matrix, &decal.inverse);
            decal.texture = i < bindings.Count() ? bindings[i].first : nullptr;
            decal.viewportMask = mask;
            if (list == 0)
                renderer->AddHeightmapDecal(decal);
            else
                renderer->AddScorchDecal(decal);
        }
    }
}

// The whole actor shares one cull record and one distance, measured to the centre of its world
// sphere, where a level works out both for each mesh.
void CGScene::RenderActorCascades(const SGMeshQueueContext& context, const CVector3& viewPosition, i32 cullRecord)
{
    if (!m_castsShadows)
        return;
    SGMeshQueueContext own = context;
    own.world = &m_world;
    own.cullRecord = cullRecord;
    own.distance = Distance(viewPosition, m_worldSphere.centre);
    for (u64 i = 0; i < m_drawMeshCount; ++i)
        m_drawMeshes[i].QueueShadowCasters(own, m_viewportMask);
}

// Queues the level's meshes for the cascades, each with the viewports it may shade. Frustum bits
// are not asked, because a mesh out of view can still throw its shadow into it.
void CGScene::RenderLevelCascades(const SGMeshQueueContext& context, const CVector3& camera,
                                  const CVector3& lightPosition,
                                  i32 (*addCullRecord)(const CAabb& worldBox, const void* user), const void* user)
{
    // The cast turns a negative slot into a huge number, so one comparison refuses both negative
    // slots and those above 6.
    if (static_cast<u32>(m_lightSlot) > 6)
        return;
    const SGVisibilityData* data = m_visibility.IsLoaded() ? &m_visibility.Get()->GetData() : nullptr;
    u32 volume = 0;
    u64 cell = 0;
    CVector3 lightLocal;
    CMatrix44::TransformPoint(&lightLocal, lightPosition, m_inverseWorld);
    const bool located = data != nullptr && SGVisibilityData::LocateCell(*data, lightLocal, &volume, &cell);
    CVector3 local;
    CMatrix44::TransformPoint(&local, camera, m_inverseWorld);
    const SGSceneVisibilityArrays& v = m_visibilityArrays;
    SGMeshQueueContext own = context;
    own.world = &m_world;
    for (u64 i = 0; i < m_drawMeshCount; ++i)
    {
        u32 mask = 0;
        for (u32 view = 0; view < MaskViewports(v.viewports); ++view)
        {
            if (GetMeshFade(view, i) <= 0.0f)
                continue;
            // Inside the cell, the viewport's secondary rows of that cell say which meshes it can shade.
            const u32* block = located ? VisibilityBlockOf(data, cell, Row(v.secondary, v.secondaryWords, view),
                                                           v.secondaryWords)
                                       : nullptr;
            // When the light's position lies in no cell, the fade alone decides. When it does but
            // the viewport has no block, TestBit fails and the mesh is left out for that viewport.
            const u64 blockWords = data != nullptr ? data->wordsPerCell : 0;
            if (!located || TestBit(block, blockWords, i))
                mask |= 1u << view;
        }
        mask &= m_viewportMask;
        const SGMesh* record = m_drawMeshes[i].GetRecord();
        if (mask == 0 || record == nullptr)
            continue;
        const CAabb worldBox =
            WorldBox(MeshPoint(*record, NMeshRecord::kBoxMin), MeshPoint(*record, NMeshRecord::kBoxMax), m_world);
        // Asked only for meshes that passed the tests, so skipped ones use up no cull record.
        // Without a callback the record is -1.
        own.cullRecord = addCullRecord != nullptr ? addCullRecord(worldBox, user) : -1;
        own.distance = Distance(local, MeshPoint(*record, NMeshRecord::kReferencePoint));
        m_drawMeshes[i].QueueShadowCasters(own, mask);
    }
}

CAabb CGScene::GetCascadeBounds() const
{
    if (m_lightSlot == 0 || !m_castsShadows)
    {
        // An inside-out box, with its minimum above its maximum, adds nothing when merged with
        // other boxes by minimum and maximum.
        const f32 big = std::numeric_limits<f32>::max();
        return CAabb{{big, big, big}, {-big, -big, -big}};
    }
    // The sphere is boxed in scene space and its corners are then transformed, so the result holds
    // the sphere under rotation and scale but can be larger than it.
    const CVector3& c = m_localSphere.centre;
    const f32 r = m_localSphere.radius;
    return WorldBox({c.x - r, c.y - r, c.z - r}, {c.x + r, c.y + r, c.z + r}, m_world);
}

// The index is used only when a probe was found; -1 stands for none, as 0 is a valid index.
i32 CGScene::FindReflectionProbe(const CVector3& localPoint, f32* bestDistance) const
{
    u32 index = 0;
    return m_probeSet.FindReflectionProbe(localPoint, &index, bestDistance) != nullptr ? static_cast<i32>(index) : -1;
}

// Returns 0 for actors, without visibility data and before the rows exist, so AppendVolumes can
// index the volumes up to this count without checks of its own.
u32 CGScene::GetVolumeRecordCount() const
{
    const SGVisibilityData* data = m_visibility.IsLoaded() ? &m_visibility.Get()->GetData() : nullptr;
    if (m_actor != 0 || data == nullptr || m_visibilityArrays.potentiallyVisible.empty())
        return 0;
    return static_cast<u32>(std::min<u64>(data->volumes.Count(), std::numeric_limits<u32>::max()));
}

// Packs the potentially visible volumes without gaps: records[n] and values[n] belong together,
// and n is not the volume's index. Both arrays need space for room entries; volumes beyond that
// are left out.
u32 CGScene::AppendVolumes(SGVolumeRecord* records, u16* values, u32 room) const
{
    const u32 count = GetVolumeRecordCount();
    const SGSceneVisibilityArrays& v = m_visibilityArrays;
    // Limited to 16 because each mask is stored in a u16.
    const u32 viewports = std::min({v.viewports, GetViewportCount(), 16u});
    const u64 base = m_visibilityBases[kSceneVisVolumes];
    u32 appended = 0;
    for (u32 i = 0; i < count && appended < room; ++i)
    {
        u32 mask = 0;
        for (u32 view = 0; view < viewports; ++view)
            if (TestBit(Row(v.potentiallyVisible, v.frustumWords, view), v.frustumWords, base + i))
                mask |= 1u << view;
        if (mask == 0)
            continue;
        // The record is copied as raw bytes, so the build has to stop if the two sizes ever
        // differ.
        static_assert(sizeof(SGVolumeRecord) == sizeof(SGVisibilityVolume));
        std::memcpy(&records[appended], m_visibility.Get()->GetData().volumes[i].bytes, sizeof(SGVolumeRecord));
        values[appended] = static_cast<u16>(mask);
        ++appended;
    }
    return appended;
}
} // namespace NZyrEngine
