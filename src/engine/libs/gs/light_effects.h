#pragma once

#include "base/types.h"
#include "gs/draw_binding.h"
#include "gs/draw_records.h"
#include "gs/gpu_buffer.h"
#include "gs/light_effect_geometry.h"
#include "gs/texture_resource.h"
#include "numerics/geometry.h"

#include <atomic>

namespace NZyrEngine
{
class CGMaterial;
class CGRenderer;
class CGDrawCollector;

// Draw buckets of the light effects.
constexpr u16 kBucketLightShaftsBack = 20;
constexpr u16 kBucketLightShaftsFront = 21;
constexpr u16 kBucketAirLightBack = 22;
constexpr u16 kBucketAirLightFront = 23;
constexpr u16 kBucketDirectionalAirLight = 24;
// The constant-buffer slot of the effect blocks; bound to the vertex and pixel stages.
constexpr u8 kLightEffectConstantSlot = 3;
constexpr u8 kLightEffectStages = 0x11;

// Permutation bits of the light-effect materials.
constexpr u32 kLightEffectKeyBase = 0x8;
constexpr u32 kLightShaftKeyShadowed = 0x10;
constexpr u32 kLightShaftKeyGobo = 0x20;
constexpr u32 kLightShaftKeyTiers[3] = {0x1000, 0x2000, 0x8000};
constexpr u32 kAirLightKeyPoint = 0x10;
constexpr u32 kAirLightKeyDirectional = 0x20;
constexpr u32 kVolumeLightKeyInside = 0x10;
constexpr u32 kVolumeLightKeyNear = 0x20;
constexpr u32 kLightEffectKeyVR = 0x100000;

// A mesh a light effect draws: its vertex input and 16-bit indices.
struct SGLightEffectMesh
{
    CGVertexInput input;
    const CGBuffer* indices = nullptr;
    u32 indexCount = 0;
};

// What the light effects share, installed by the owner of the pass resources: the three materials, the meshes
// (cone for shafts, sphere for point air lights, quad for directional ones, box for volumes), the volume scales,
// the box's triangle list and whether frames render in VR. Without it effects are created without bindings and
// draw nothing.
struct SGLightEffectResources
{
    CGMaterial* lightShaft = nullptr;
    CGMaterial* airLight = nullptr;
    CGMaterial* volumeLight = nullptr;
    SGLightEffectMesh shaftMesh;
    SGLightEffectMesh pointMesh;
    SGLightEffectMesh directionalMesh;
    SGLightEffectMesh volumeMesh;
    f32 shaftScale = 1.0f;
    f32 pointAirScale = 1.0f;
    f32 directionalAirScale = 1.0f;
    const u16* boxIndices = nullptr;
    u64 boxIndexCount = 0;
    bool vr = false;
};
// Installs (null: removes) the shared objects; the caller keeps them alive while effects exist.
void SetLightEffectResources(const SGLightEffectResources* resources);
const SGLightEffectResources* GetLightEffectResources();

// The viewports an effect is rendered for: their inverse projections and centre-eye camera positions.
struct SGEffectViews
{
    u32 count = 0;
    CMatrix44 inverseProjection[4];
    CVector3 camera[4];
};
// The renderer's active viewports (the render settings' count, at most the renderer's views).
void GetEffectViews(const CGRenderer& renderer, SGEffectViews* out);

// The light-shaft material's quality bit for shaftQuality q: 0 below 1 and from 4 on, else the tier's bit.
u32 LightShaftQualityBits(f32 quality);

// Creates and releases of light shafts and air lights, and failures asked of them (for tests).
struct SGLightEffectStats
{
    std::atomic<i64> created{0};
    std::atomic<i64> released{0};
    bool failCreate = false;
};

// A light's shaft: the light's cone filled with scattered light, optionally projecting a gobo texture and
// shadowed. Four bindings: unshadowed outside, unshadowed inside, shadowed outside, shadowed inside; a viewport
// whose camera touches the cone draws the inside variant in bucket 20, the others the outside one in bucket 21.
class CGLightShaft
{
public:
    CGLightShaft() = default;
    ~CGLightShaft() { (void)Release(); }
    CGLightShaft(const CGLightShaft&) = delete;
    CGLightShaft& operator=(const CGLightShaft&) = delete;

    // Keeps the light record, picks the permutation (quality tier, gobo, VR) and builds the four bindings. A
    // missing permutation raises "Light shaft material doesn't have permutation %08X"; a gobo that fails to load
    // returns the loader's error. Bindings made before an error stay until Release.
    ErrCode Create(const u8* record);
    // Fills the block and queues the shaft for the viewports of the mask (bit v: viewport v) when the light's
    // shaft flag is set. Shadowed when the light's flags hold 0x404, shadowStrength > 0 and a map is given.
    void Render(CGDrawCollector& collector, const SGEffectViews& views, const CVector3& segStart,
                const CVector3& segEnd, f32 shadowStrength, i32 shadowMapIndex, const CMatrix44& shadowMatrix,
                f32 shaftConstA, const CMatrix44& world, u32 viewportMask);
    void Render(const CGRenderer& renderer, CGDrawCollector& collector, const CVector3& segStart,
                const CVector3& segEnd, f32 shadowStrength, i32 shadowMapIndex, const CMatrix44& shadowMatrix,
                f32 shaftConstA, const CMatrix44& world, u32 viewportMask);
    // Releases the bindings, then the gobo; the first error.
    ErrCode Release();
    static SGLightEffectStats& Stats();

    const CGDrawBinding& GetBinding(u32 i) const { return m_bindings[i]; }
    u32 GetBaseKey() const { return m_baseKey; }
    u32 GetBuiltCount() const { return m_built; }
    f32 GetVolumeScale() const { return m_volumeScale; }
    // The block last written.
    const SGLightShaftConstants& GetConstants() const { return m_block; }

private:
    CGDrawBinding m_bindings[4];
    CGBuffer m_constants[4];
    const u8* m_record = nullptr;
    CGTexture m_gobo;
    IGsView* m_goboView = nullptr;
    i64 m_goboSlot[4] = {-1, -1, -1, -1};
    f32 m_volumeScale = 1.0f;
    u32 m_baseKey = 0;
    u32 m_built = 0;
    SGLightShaftConstants m_block{};
};

// A point or directional light's glow in the air: a point light draws its sphere (inside and outside variants,
// buckets 22 and 23), a directional light a full-screen quad in bucket 24 for every viewport. Spot lights get no
// bindings and never draw.
class CGAirLight
{
public:
    CGAirLight() = default;
    ~CGAirLight() { (void)Release(); }
    CGAirLight(const CGAirLight&) = delete;
    CGAirLight& operator=(const CGAirLight&) = delete;

    // Keeps the record and builds the bindings of its type; "Air light material doesn't have permutation %08X"
    // when the key is missing. Ready once every binding of the type exists.
    ErrCode Create(const u8* record);
    // Queues the glow when the light's air-light flag is set and the object is ready.
    void Render(CGDrawCollector& collector, const SGEffectViews& views, const CMatrix44& world, u32 viewportMask);
    void Render(const CGRenderer& renderer, CGDrawCollector& collector, const CMatrix44& world, u32 viewportMask);
    // Releases the bindings (errors reported, not returned); not ready afterwards.
    ErrCode Release();
    static SGLightEffectStats& Stats();

    bool IsReady() const { return m_ready != 0; }
    const CGDrawBinding& GetBinding(u32 i) const { return m_bindings[i]; }
    u32 GetKey() const { return m_key; }
    f32 GetVolumeScale() const { return m_volumeScale; }
    const SGAirLightConstants& GetConstants() const { return m_block; }

private:
    CGDrawBinding m_bindings[2];
    CGBuffer m_constants[2];
    const u8* m_record = nullptr;
    f32 m_volumeScale = 1.0f;
    u32 m_key = 0;
    u32 m_ready = 0;
    SGAirLightConstants m_block{};
};

// Fills and queues one effect binding: the block into its constant buffer, then the draw with no bounds.
void QueueLightEffect(CGDrawCollector& collector, CGDrawBinding* binding, const CGBuffer& constants,
                      const void* block, u64 bytes, u16 bucket, u32 viewMask);
// Prepares one effect binding from a packet: the permutation of key looked up (missing: message raised with the
// key, category code error), the pipeline preset copied, the binding prepared and given its constant buffer.
ErrCode BuildLightEffectBinding(CGDrawBinding* binding, CGBuffer* constants, CGDrawPacket& packet,
                                CGMaterial* material, u32 key, u32 preset, u64 constantBytes, const char* message);
} // namespace NZyrEngine
