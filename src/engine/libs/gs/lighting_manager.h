#pragma once

#include "base/types.h"
#include "gs/gpu_buffer.h"
#include "gs/light_instance.h"
#include "gs/render_target.h"
#include "gs/standalone_shader.h"
#include "numerics/matrix.h"
#include "numerics/vector.h"

#include <atomic>
#include <vector>

namespace NZyrEngine
{
// Capacities of the per-viewport lists and of the frame-wide ones.
constexpr u32 kClusteredListCapacity = 32;       // per light type (point, spot) and viewport
constexpr u32 kClusteredLightsPerViewport = 64;  // point lights, then spot lights
constexpr u32 kParticleLightsPerViewport = 64;   // all three particle lists of a viewport together
constexpr u32 kAOVolumesPerViewport = 128;
constexpr u32 kAOCapsulesPerViewport = 128;
constexpr u32 kAreaLightKinds = 3;
constexpr u32 kAreaLightCapacity = 256;          // all area-light kinds together
constexpr u32 kVolumeDirLightCapacity = 32;
constexpr u32 kPrimaryCandidateCapacity = 14;
// Light flag bits the manager reads from a light record's flags word.
constexpr u32 kLightFlagClustered = 0x20;
constexpr u32 kLightFlagClusteredAlt = 0x40;
constexpr u32 kLightFlagLightsParticles = 0x80;

// One AO volume as the shaders read it (32 bytes): the view-space first corner, halves A and C, the view-space
// extent as halves, B, and D and E times the distance fade.
struct SGAOVolumeRecord
{
    f32 corner[3];
    u16 valueA;
    u16 valueC;
    u16 extent[3];
    u16 valueB;
    f32 valueD;
    f32 valueE;
};
static_assert(sizeof(SGAOVolumeRecord) == 32);

// An AO volume as a model supplies it: the box's two corners (model world space), five shader values and the
// camera distances of its fade (in start, in end, out start, out end).
struct SGAOVolumeSource
{
    f32 firstCorner[3];
    f32 valueA;
    f32 secondCorner[3];
    u32 valueB;
    f32 valueC;
    f32 valueD;
    f32 valueE;
    u32 unused;
    f32 fadeInStart;
    f32 fadeInEnd;
    f32 fadeOutStart;
    f32 fadeOutEnd;
};
static_assert(sizeof(SGAOVolumeSource) == 64);

// An ambient-occlusion capsule: its two end points (world space), radius, nine shape values and a word.
struct SGAOCapsule
{
    CVector3 a;
    CVector3 b;
    f32 radius;
    f32 shape[9];
    u32 word;
};

// A light volume with its own textures, lit into particles: filled by the caller of AddVolumeDirLight.
struct SGVolumeDirLight
{
    IGsView* textureA = nullptr;
    IGsView* textureB = nullptr;
    CMatrix44 transform{};
    f32 parameters[12] = {};
    f32 extent[3] = {};
    // Sort key, larger first (callers use 1 / volume so that small volumes come first).
    f32 priority = 0.0f;
    i32 flagA = 0;
    i32 flagB = 0;
};

// What the manager needs of a viewport's camera for the frame: the world-to-view matrix (row vectors, +z ahead),
// the inverse projection, the near and far distances and the camera's world position.
struct SGLightingView
{
    CMatrix44 view{};
    CMatrix44 inverseProjection{};
    f32 nearDistance = 0.1f;
    f32 farDistance = 1000.0f;
    CVector3 camera{0.0f, 0.0f, 0.0f};
    // The cluster pass: the viewport's size in pixels and each eye's view-projection (row vectors).
    u32 width = 0;
    u32 height = 0;
    CMatrix44 viewProjection[2]{};
};

// One viewport's lights of the frame.
struct SLightingViewLists
{
    const CGLightInstance* clustered[2][kClusteredListCapacity] = {};
    u32 clusteredCount[2] = {};
    const CGLightInstance* particle[3][kParticleLightsPerViewport] = {};
    u32 particleCount[3] = {};
    SGAOVolumeRecord aoVolumes[kAOVolumesPerViewport] = {};
    u64 aoVolumeCount = 0;
    SGAOCapsule capsules[kAOCapsulesPerViewport] = {};
    u32 capsuleCount = 0;
    // Set by the clustered upload: how many lights of each clustered list hold the camera.
    u32 cameraInsideCount[2] = {};
    // Every registration, also those that did not fit.
    u64 requestedParticleLights = 0;
    u64 requestedClusteredLights[2] = {};
    u64 requestedAOVolumes = 0;
};

// The targets the AO volume passes read and write (found by name in the current render-target pool when not
// given): the low-resolution AO and opaque depth, the full-resolution ambient occlusion, the vertex normals, the
// depth without MSAA and the default depth.
struct SGAOTargets
{
    CGRenderTexture* lowResAO = nullptr;
    CGRenderTexture* lowResOpaqueDepth = nullptr;
    CGRenderTexture* ambientOcclusion = nullptr;
    CGRenderTexture* vertexNormals = nullptr;
    CGDepthBuffer* nonMsaaDepth = nullptr;
    CGDepthBuffer* defaultDepth = nullptr;
};

// The lighting constants of the point-sprite lighting pass (2,596 bytes, compute slot 3).
constexpr u64 kLightingConstantBytes = 2596;
constexpr u64 kLightingVolumeExtents = 2048;
constexpr u64 kLightingSceneColour = 2560;
constexpr u64 kLightingFlagBMask = 2572;
constexpr u64 kLightingFlagAMask = 2576;
constexpr u64 kLightingVolumeCount = 2580;
constexpr u64 kLightingParticleCounts = 2584;

// What the point-sprite lighting pass reads besides the manager's buffers: the caller's particle inputs (slots 0-2:
// the GPU particle manager's system constants, sprites and per-system sprite counts of one particle type), the
// caller's fifth input (the pass inputs: ambient light, the direction the sprites face, the type's slot count), the
// output (two words of halves of light per sprite) and the indirect dispatch arguments.
struct SGPointSpriteInputs
{
    IGsView* particles[3] = {};
    IGsView* extra = nullptr;
    IGsView* output = nullptr;
    IGsResource* arguments = nullptr;
    u32 argumentOffset = 0;
};

// Which AO pass a viewport ran.
enum class EAOVolumePass : u32
{
    None = 0,
    Clear = 1,
    Volumes = 2,
};

// Where UploadFrameData writes (mapped buffers, all sized for the viewport count): 64 GPU light records per
// viewport for clustered and for particle lights, 64 bounds records, 64 light indices, 256 area-light records,
// 128 AO volume records per viewport, 32 × 48 bytes of volume-light parameters and the 48-byte primary light.
// A null pointer skips that part.
struct SGLightingUploadTargets
{
    u8* clusteredLights = nullptr;
    u8* clusterBounds = nullptr;
    u16* clusterIndices = nullptr;
    u8* particleLights = nullptr;
    u8* areaLights = nullptr;
    SGAOVolumeRecord* aoVolumes = nullptr;
    u8* volumeDirLights = nullptr;
    u8* primaryLight = nullptr;
};

// The 80-byte area-light record of a 96-byte light description: its position and word at 12, halves of its three
// floats at 16 and three zero halves, halves of its four floats at 28 and its four at 44, and its float triples at
// 60, 72 and 84.
void PackClusteredLight(u8* out, const u8* description);
// Sorts AO volume records by the view depth of their first corner, ascending, in place.
void SortAOVolumesByDepth(SGAOVolumeRecord* records, u64 count);

// Gathers the frame's dynamic lights per viewport: clustered point and spot lights, particle lights, area lights,
// volume directional lights, the primary directional light and AO volumes; UploadFrameData turns them into the GPU
// records. Registration runs on one thread between ResetFrame and UploadFrameData, except
// AddPrimaryLightCandidate, which takes its slot with one atomic increment and may run from several jobs.
class CGLightingManager
{
public:
    // Sizes the per-viewport lists (empty, counters 0) and the light-cluster grid of an output of that size.
    void Resize(u32 viewportSlots, u32 outputWidth, u32 outputHeight);
    u32 GetViewportSlots() const { return static_cast<u32>(m_views.size()); }
    u32 GetTilesX() const { return m_tilesX; }
    u32 GetTilesY() const { return m_tilesY; }
    // Whether lights enter the clusters and AO volumes are kept (render settings and the user's option).
    void SetClusteredLighting(bool on) { m_clustered = on; }
    bool IsClusteredLighting() const { return m_clustered; }
    void SetAOVolumes(bool supported, bool enabled, u32 maxVolumes);
    // The camera of a viewport slot for this frame (slots past the count are ignored).
    void SetView(u32 slot, const SGLightingView& view);
    const SGLightingView& GetView(u32 slot) const { return m_cameras[slot]; }

    // Empties every list and counter of the frame; the primary-light choice stays.
    void ResetFrame();
    // A light for the viewport slots of the mask (bit i: slot i; bits past the slot count do nothing).
    void AddLight(const CGLightInstance* light, u32 viewportMask);
    // Appends a light to the frame's light list (lights whose record asks for it, flag bit 14), kept until
    // ResetFrame.
    void AppendFrameLight(const CGLightInstance* light) { m_frameLights.push_back(light); }
    const std::vector<const CGLightInstance*>& GetFrameLights() const { return m_frameLights; }
    // An area light's 96-byte description (kept, not copied, until UploadFrameData) under a kind (0-2); other
    // kinds, and lights past the 256 of all kinds, are dropped.
    void AddAreaLight(const u8* description, u32 kind);
    // A volume light, kept in descending priority (equal priorities in arrival order); past 32 ignored.
    void AddVolumeDirLight(const SGVolumeDirLight& light);
    // A primary-light candidate; past 14 a frame dropped. Safe from several threads at once.
    void AddPrimaryLightCandidate(CGLightInstance* light);
    // Chooses the frame's primary light (the previous one while it is still a candidate, else the first candidate
    // with a clustered flag, else the previous one; null without candidates) and empties the candidates.
    CGLightInstance* SelectPrimaryLight();
    const CGLightInstance* GetPrimaryLight() const { return m_primary; }
    // Area-light counts of kinds 0, 1 and 2 in bytes 0, 1 and 2.
    u32 GetAreaLightPermutation() const;
    // An AO capsule for a viewport slot; false (dropped) when the slot holds 128.
    bool AddCapsule(const SGAOCapsule& capsule, u32 slot);
    // Whether the slot's capsule list is full (the scene stops handing capsules then).
    bool IsCapsuleListFull(u32 slot) const
    {
        return slot >= m_views.size() || m_views[slot].capsuleCount >= kAOCapsulesPerViewport;
    }
    // An AO volume seen by a viewport slot, under that viewport's view matrix and camera (see ao_volumes.cpp).
    void AddAOVolume(const SGAOVolumeSource& source, u32 slot);

    // The 2,596-byte lighting constants of a viewport slot: volume light transforms and extents, the scene's
    // directional colour × intensity, the volume lights' flag masks and count, and the slot's particle-light counts
    // of lists 0, 2 and 1.
    void FillLightingConstants(u32 slot, const CVector3& sceneLightColour, u8* out) const;
    // Lights a viewport slot's point sprites: the constants, the particle lights of the slot, the volume lights and
    // their textures, the primary light, and an indirect dispatch of "pointspritelighting_cs". False when nothing
    // was dispatched (no shader, no such slot, no arguments). Volume light k's textures A and B (2-D, any colour
    // format; a missing one reads as white) filter the light of the first 16 volume lights across their box: A's
    // colour times B's red at the sprite's local x and y (-1..1 over the texture, nearest texel, row 0 at y = -1).
    bool RenderPointSpriteLighting(CGRawInterface* raw, u32 slot, const SGPointSpriteInputs& inputs,
                                   const CVector3& sceneLightColour);
    // Binds the textures A and B of the first 16 volume lights to a stage's shader-resource slots 10 + k and
    // 42 + k, the white texture for a light that has none or is not there, for the programs that light particles
    // through the scene's lights (the point-sprite pass, lit billboards, tessellated billboards, mesh particles).
    void BindVolumeLightTextures(CGRawInterface* raw, EGsStage stage) const;

    // Writes the frame's GPU records into the targets (see SGLightingUploadTargets).
    void UploadFrameData(const SGLightingUploadTargets& targets);

    // GPU side. Creates the size-dependent buffers for the slots and output size, then (clustered lighting) the
    // light meshes, the five cluster shaders and the pass constants, then the volume-light and AO buffers; 0 or
    // the first error (what was made stays until ReleaseResources).
    ErrCode CreateResources(u32 viewportSlots, u32 outputWidth, u32 outputHeight);
    // Resize and the light, bounds, index, particle, cluster and AO buffers and the cluster depth target of that
    // size (one-element placeholders without clustered lighting); 0 or the first error.
    ErrCode CreateSizeDependentResources(u32 viewportSlots, u32 outputWidth, u32 outputHeight);
    void ReleaseSizeDependentResources();
    // Releases everything CreateResources made; 0 or the first shader-unload error (the rest is still released).
    ErrCode ReleaseResources();
    // Maps the frame's buffers and writes them (the overload above); the volume and area buffers when made.
    void UploadFrameData(CGRawInterface* raw);
    // The cluster pass of a viewport slot (clustered lighting only): clears the cluster buffer and, when the
    // slot has clustered lights, draws each light type's volumes instanced into a one-pixel-per-tile target of
    // the slot's size: camera-inside lights once, the others as back then front faces. Twice the instances in
    // stereo. Returns 0.
    ErrCode GenerateLightClusters(CGRawInterface* raw, u32 slot);
    void SetStereo(bool stereo) { m_stereo = stereo; }
    // The AO targets to use instead of the pool's.
    void SetAOTargets(const SGAOTargets& targets) { m_aoTargets = targets; }
    // End of a canvas frame: remembers whether AO volumes were off.
    void UpdateAOVolumesState() { m_aoWasOff = !AreAOVolumesEnabled(); }
    // The depth prepass's AO step for a viewport slot at an MSAA level (0-2): with volumes, their occlusion into
    // the low-resolution target and its upsample into the ambient-occlusion target; without, a clear of that
    // target to no occlusion; nothing when AO is off and was off at the end of the last frame.
    EAOVolumePass RenderAOVolumes(CGRawInterface* raw, u32 slot, u32 msaaLevel);
    const CGBuffer& GetLightClusterBuffer() const { return m_lightClusters; }
    // The frame's primary light as one 48-byte GPU record ("k_primary_light"; all zero without one).
    const CGBuffer& GetPrimaryLightBuffer() const { return m_primaryLightBuffer; }
    const CGBuffer& GetClusteredLightBuffer() const { return m_clusteredLights; }
    // The particle lights of every viewport slot, 64 records a slot (UploadParticleLights' layout).
    const CGBuffer& GetParticleLightBuffer() const { return m_particleLights; }
    // The volume lights' 48-byte parameter records of the frame ("Volume dir lights buffer", 32 records).
    const CGBuffer& GetVolumeLightBuffer() const { return m_volumeLightBuffer; }
    // Draws the last cluster pass issued (for tests): per type, instances drawn with each shader.
    struct SClusterDrawCounts
    {
        u32 intersect[2];
        u32 back[2];
        u32 front[2];
        u32 draws;
    };
    const SClusterDrawCounts& GetLastClusterDraws() const { return m_lastDraws; }

    const SLightingViewLists& GetLists(u32 slot) const { return m_views[slot]; }
    u32 GetAreaLightCount(u32 kind) const { return m_areaCounts[kind]; }
    u32 GetVolumeDirLightCount() const { return m_volumeCount; }
    const SGVolumeDirLight& GetVolumeDirLight(u32 index) const { return m_volumeLights[index]; }
    bool AreAOVolumesEnabled() const { return m_aoSupported && m_aoEnabled; }

private:
    void UploadParticleLights(u32 slot, u8* records) const;
    void UploadAOVolumes(SGAOVolumeRecord* records);
    ErrCode CreateAOResources();

    std::vector<SLightingViewLists> m_views;
    std::vector<SGLightingView> m_cameras;
    u32 m_tilesX = 0;
    u32 m_tilesY = 0;
    bool m_clustered = true;
    bool m_aoSupported = false;
    bool m_aoEnabled = false;
    u32 m_aoLimit = kAOVolumesPerViewport;
    CGLightInstance* m_candidates[kPrimaryCandidateCapacity] = {};
    std::atomic<u64> m_candidateCount{0};
    CGLightInstance* m_primary = nullptr;
    const u8* m_areaLights[kAreaLightKinds][kAreaLightCapacity] = {};
    u32 m_areaCounts[kAreaLightKinds] = {};
    SGVolumeDirLight m_volumeLights[kVolumeDirLightCapacity];
    u32 m_volumeCount = 0;
    std::vector<const CGLightInstance*> m_frameLights;

    // GPU side.
    bool m_stereo = false;
    CGBuffer m_clusteredLights;
    CGBuffer m_clusterBounds;
    CGBuffer m_lightClusters;
    CGBuffer m_clusterIndices;
    CGBuffer m_particleLights;
    CGBuffer m_aoVolumeBuffer;
    CGBuffer m_areaLightBuffer;
    CGBuffer m_volumeLightBuffer;
    CGBuffer m_primaryLightBuffer;
    CGBuffer m_passConstants;
    CGDepthBuffer m_clusterDepth;
    CGBuffer m_meshVertices[2];
    CGBuffer m_meshIndices[2];
    u32 m_meshIndexCount[2] = {};
    CGStandaloneShader m_clusterVertex;
    CGStandaloneShader m_clusterVertexStereo;
    CGStandaloneShader m_clusterFront;
    CGStandaloneShader m_clusterBack;
    CGStandaloneShader m_clusterIntersect;
    SClusterDrawCounts m_lastDraws{};
    CGStandaloneShader m_pointSpriteShader;
    // The 1 × 1 white texture the point-sprite pass reads for a volume light without a texture (no filter).
    IGsView* m_volumeTextureWhite = nullptr;
    CGBuffer m_lightingConstants;
    CGStandaloneShader m_aoVolumesShader;
    CGStandaloneShader m_aoClearShader;
    CGStandaloneShader m_aoUpscaleShader[3];
    CGBuffer m_aoConstants;
    SGAOTargets m_aoTargets;
    bool m_aoWasOff = false;
};
} // namespace NZyrEngine
