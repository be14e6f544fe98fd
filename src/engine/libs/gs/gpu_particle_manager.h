#pragma once

#include "base/types.h"
#include "gs/gpu_particle_emitter.h"
#include "gs/gpu_particle_ranges.h"
#include "numerics/geometry.h"
#include "numerics/matrix.h"
#include "numerics/vector.h"

#include <atomic>
#include <memory>
#include <vector>

namespace NZyrEngine
{
class CGRenderer;
class CGLightingManager;
class CGGPUParticleEffectInstance;
class CGDynamicInstanceResource;
class IGsView;
struct SGPUParticleGpu;

// Particles are handed out in blocks of 32.
constexpr u32 kGParticleBlock = 32;
// Bytes of one system's constants; per-type limits.
constexpr u32 kGSystemConstantBytes = 1216;
constexpr u32 kGParticleTypeMaxSystems[kGParticleTypes] = {1024, 1024, 128, 1024, 1024};
constexpr u32 kGParticleTypeCurves[kGParticleTypes] = {8, 27, 11, 9, 10};
constexpr u32 kGMaxActiveSystems = 128;
constexpr u32 kGMaxWarmUps = 16;
constexpr u32 kGMaxForces = 1024;
constexpr u32 kGMaxMeshParticleEntries = 2560;
// Sprites each shadow-caster list (point sprites, billboards) holds for a cascade.
constexpr u32 kGCasterListCapacity = 16384;
// Caster emitters a cascade's cull takes: every system of the two caster types.
constexpr u32 kGMaxCasterEmitters = kGParticleTypeMaxSystems[0] + kGParticleTypeMaxSystems[1];
// The error a table records when a system cannot be allocated.
constexpr u32 kGSystemAllocationError = 5;

// Words of a system's constants that the CPU names (byte offsets). The rest of the record is the emitter's frame
// for the simulation shaders; its layout is documented beside them.
constexpr u64 kGSysFlags = 0;        // u32; 0x200 restart request, 0x400 hidden
constexpr u64 kGSysTimeScale = 4;    // f32, 1 by default
constexpr u64 kGSysFirstEntry = 8;   // i32 first system-block-list entry, −1 none
constexpr u64 kGSysEmitCount = 12;   // u32 particles to emit this frame (zeroed when slots age)
constexpr u64 kGSysParentSlot = 16; // u16, 0xFFFF none
constexpr u64 kGSysEntryCount = 18;  // u16 block-list entries
constexpr u64 kGSysRestart = 0x200;
constexpr u64 kGSysOneWord = 664; // u32, 1 by default

// A system slot: the effect (resource and definition ids) that holds it, its key, how long it still lives and its
// bits (1 in use, 2 needs its curves uploaded, 4 sorted effect).
struct SGPUParticleSystemSlot
{
    u64 resourceId = 0;
    u64 definitionId = 0;
    u64 key = ~0ull;
    f32 remainingLife = 0.0f;
    u32 flags = 0;
};

// The system table of one particle type: constants and slot records per slot, the free slots and free
// block-list entries, and the allocation error.
struct SGPUParticleSystemTable
{
    std::vector<u8> constants;
    std::vector<SGPUParticleSystemSlot> slots;
    SIndexRangeList freeSlots;
    SIndexRangeList freeEntries;
    u32 activeSystems = 0;
    u32 generation = 0;
    u32 error = 0;

    u8* Constants(u32 slot) { return constants.data() + static_cast<u64>(slot) * kGSystemConstantBytes; }
    const u8* Constants(u32 slot) const { return constants.data() + static_cast<u64>(slot) * kGSystemConstantBytes; }
    // True when key names a slot of the table that still holds it.
    bool IsKeyValid(u64 key) const;
};

// One particle type: its sizes, system table, registered effects and the frame's lists.
struct SGPUParticleTypeData
{
    u32 capacity = 0;     // P: rounded to whole blocks
    u32 blocks = 0;       // B
    u32 listEntries = 0;  // L: system block-list entries
    u32 curveCount = 0;
    SGPUParticleSystemTable table;
    std::vector<SGPUEmitter*> effects;
    std::vector<SGPUEmitter*> roots, children, warmUps;
    bool active = false;
};

// A force field the particles feel: two end points (a sphere when they meet), two radii, a strength, a kind word
// and a group below 16.
struct SGParticleForceField
{
    CVector3 start = {};
    CVector3 end = {};
    f32 radiusA = 0.0f;
    f32 radiusB = 0.0f;
    f32 strength = 0.0f;
    u32 kind = 0;
    u32 group = 0;
    bool enabled = true;
};

// An emitter shape to pack: two points and five parameters (three halves, a u16 and a group number).
struct SGEmitterShape
{
    CVector3 a = {};
    CVector3 b = {};
    f32 p1 = 0.0f, p2 = 0.0f, p3 = 0.0f;
    u32 p4 = 0;
    u32 p5 = 0;
};

// One mesh-particle draw entry: the first particle of its effect (in the mesh-particle buffer), the mesh index and
// the part of that mesh it draws, and the emitter.
struct SGMeshParticleEntry
{
    u32 particleOffset;
    u32 mesh;
    u32 part;
    const SGPUEmitter* emitter;
};

// An 8-byte sort item: a 32-bit key and a depth.
struct SGSortItem
{
    i32 a;
    f32 b;
};

// One dispatch of the simulation step as it was issued: the compute shader's index in the shader table, the group
// counts (indirect dispatches carry 0) and the particle type (−1 for global passes).
struct SGParticleDispatch
{
    u32 shader;
    u32 x, y, z;
    i32 type;
    bool indirect;
};

// What a sprite draw needs of its view: view-projection (row vectors), the camera's right and up axes, its
// position, and the viewport's index.
struct SGParticleDrawView
{
    CMatrix44 viewProjection = {};
    CVector3 right = {1.0f, 0.0f, 0.0f};
    CVector3 up = {0.0f, 1.0f, 0.0f};
    CVector3 eye = {0.0f, 0.0f, 0.0f};
    // The camera's forward axis: point sprites and volumetrics face against it when lit.
    CVector3 forward = {0.0f, 0.0f, 1.0f};
    u32 viewport = 0;
};

// A rectangle of a render target, in pixels.
struct SGParticleRect
{
    u32 x = 0, y = 0, width = 0, height = 0;
};

// The lights of lit draws: count particle-light records of the lighting manager's layout (48 bytes: position,
// colour halves, range; the caller's view must hold count of them, at most 64 are read) and the ambient light every
// lit particle gets. A particle at p receives ambient + sum colour × (1 − |p − light| / range)², each term held to 0
// beyond its range.
//
// With a lighting manager every lit particle also takes the manager's primary light and the volume lights that hold
// it, facing the camera (see pointspritelighting_cs), and lit point sprites, lit billboards drawn untessellated and
// volumetric particles take all their light from the manager's point-sprite pass for the viewport slot; tessellated
// billboards and mesh particles are lit in their draws.
struct SGParticleLighting
{
    IGsView* lights = nullptr;
    u32 count = 0;
    CVector3 ambient = {1.0f, 1.0f, 1.0f};
    CGLightingManager* manager = nullptr;
    u32 slot = 0;
};

// How a billboard draws: lit by the frame's lights (at its centre, or at each vertex when tessellated), with its
// flow map and emissive texture, and the parts each quad edge is cut into (1 without tessellation).
struct SGBillboardVariant
{
    bool lit = false;
    bool tessellated = false;
    bool flow = false;
    bool emissive = false;
    f32 factor = 1.0f;
};

// Per-viewport camera data the manager sorts and draws with.
struct SGParticleCamera
{
    CVector3 position = {};
    CVector3 forward = {0.0f, 0.0f, 1.0f};
};

// The canvas's GPU particle manager. Emitters of effect instances register each frame they have work; each gets a
// system slot of its particle type with a range of block-list entries sized by its capacity estimate, and the slot
// lives on until its particles are gone. Per frame: BeginFrame ages the slots and CollectFrameSystems sorts the
// registered emitters into root, child and warm-up lists; Update sorts them per viewport; Driver uploads the
// system constants and forces and runs the simulation passes; the draw steps follow in the passes. Particles never
// come back to the CPU: the GPU counts, sorts and builds draw arguments itself.
//
// Registration may come from any thread (spin lock); everything else runs on the render thread.
class CGGPUParticleManager
{
public:
    CGGPUParticleManager();
    ~CGGPUParticleManager();
    CGGPUParticleManager(const CGGPUParticleManager&) = delete;
    CGGPUParticleManager& operator=(const CGGPUParticleManager&) = delete;

    // Creates the GPU buffers, textures and shaders (a device must be up); 0 or the first error, nothing kept.
    ErrCode CreateResources();
    // Releases every GPU object; the CPU tables are reset. 0.
    i32 ReleaseResources();
    bool HasResources() const { return m_gpu != nullptr; }

    // Gives the emitter a system slot of its type and lists it; false when refused (no slot, warm-up list full).
    bool RegisterEffect(SGPUEmitter* emitter);
    // Takes the emitter out of its type's list (its slot ages out); true when it was listed.
    bool UnregisterEffect(SGPUEmitter* emitter);
    // Asks the emitter's system to restart (flag 0x200) when its key is valid.
    void RequestRestart(SGPUEmitter* emitter);
    // Gives the emitter a key in table (keeping a big enough slot it holds); the key or −1 (error 5 recorded).
    i64 AllocateSystem(u32 type, SGPUEmitter* emitter);
    // Clears the restart requests of every handed-out slot of a type.
    void ClearRestartRequests(u32 type);

    // Frame start: the time step (0 while paused), lists emptied, slots aged by it.
    void BeginFrame(f32 dt);
    // Sorts each used type's registered emitters into the frame's root, child and warm-up lists.
    void CollectFrameSystems();
    // The frame's mesh-particle draw list: one entry per part of every mesh of every mesh-particle emitter with a
    // system, at most 2,560 (later ones are dropped and counted).
    void BuildMeshParticleList();
    const std::vector<SGMeshParticleEntry>& GetMeshParticleList() const { return m_meshEntries; }
    u32 GetDroppedMeshEntries() const { return m_droppedMeshEntries; }
    // Ages every handed-out slot of a type; expired slots give back their slot and entries at once.
    void AgeSlots(u32 type, f32 dt);
    // Before rendering: per viewport, the frame's emitters sorted far to near (low-resolution ones first).
    void Update(const SGParticleCamera* cameras, u32 cameraCount);
    // Render start: uploads system constants and forces, then simulates (unless disabled).
    void Driver(const SGParticleCamera* cameras, u32 cameraCount);
    // The simulation passes; every dispatch is recorded in the frame's trace.
    void Simulate();

    // Draws the point sprites, billboards and ribbons of the view's viewport list: the low-resolution part or the
    // rest. An emitter is skipped when hidden, not shown in the viewport or without a colour texture. Billboards
    // draw by their ChooseBillboardVariant: lit ones by lighting (ambient 1 and no lights when null), tessellated
    // ones as patches lit at every vertex. Ribbons join each system's points oldest first. Indirect draws whose
    // instance counts the GPU wrote. Nothing without resources or while disabled.
    void DrawSprites(const SGParticleDrawView& view, bool lowRes, const SGParticleLighting* lighting = nullptr);
    // Draws the mesh particles of the view's viewport list (the low-resolution part or the rest): each mesh part of
    // each drawn mesh-particle emitter once per live particle, turned by its rotation about y, scaled by its size
    // and lit at its centre by lighting. Parts whose vertex layout has no position the program reads are skipped.
    void DrawMeshes(const SGParticleDrawView& view, bool lowRes, const SGParticleLighting* lighting = nullptr);
    // Draws the shadow casters into each cascade: per cascade view (its view-projection, the light's right and up
    // axes and its rectangle of the bound targets; a rectangle of width 0 keeps the bound viewport) the point
    // sprites and billboards of the emitters whose definition casts shadows (kGEmitCastsShadows), not hidden and
    // reaching the cascade, as light-facing quads cut to the round sprite mask, writing their depth into the bound
    // depth target and caster output. Each cascade's sprites are picked on the GPU (BinShadowCasters) and drawn
    // from its caster lists. The caller binds the cascade targets. With no casters the caster counts are only
    // cleared.
    void RenderShadowCasters(const SGParticleDrawView* cascades, const SGParticleRect* rects, u32 cascadeCount);
    // The GPU step of a cascade of that view-projection: clears the caster counts; culls the casters on the GPU,
    // keeping those whose sphere (GetCasterSphere) lies at most its radius outside each far and side plane of the
    // cascade (the near plane is ignored: casters between the light and the cascade still cast), one word per
    // caster in casterKept; bins into the caster lists every sprite of the kept casters whose sphere (radius
    // |size| × √2 / 2) passes the same test; and writes the lists' draw arguments. Each caster's binning is
    // dispatched indirectly from the arguments its type's draw-argument pass wrote for its system. False (the
    // counts cleared, nothing dispatched) without casters.
    bool BinShadowCasters(const CMatrix44& cascade) { return BinShadowCasters(cascade, kGEmitCastsShadows); }
    // The binning step alone for a cascade of that view-projection, for the casters whose definition also marks
    // shadow updates (kGEmitUpdatesShadows): clears the caster counts, bins those casters' sprites that reach the
    // cascade into the caster lists and writes the lists' draw arguments; nothing is drawn. False (the counts
    // cleared, nothing dispatched) without such casters, without GPU objects or while disabled.
    bool UpdateShadowCasters(const CMatrix44& cascade)
    {
        return BinShadowCasters(cascade, kGEmitCastsShadows | kGEmitUpdatesShadows);
    }
    // The emitters RenderShadowCasters draws this frame, in registration order.
    void GetShadowCasters(std::vector<const SGPUEmitter*>* out) const { GetShadowCasters(kGEmitCastsShadows, out); }
    // The same, keeping only emitters whose definition flags hold every bit of definitionFlags.
    void GetShadowCasters(u32 definitionFlags, std::vector<const SGPUEmitter*>* out) const;
    // The sphere a caster is culled with: its centre the middle of the box the emitter's particle bounds span (in
    // the emitter's axes about its position, turned into the world), its radius half that box's diagonal. An
    // emitter without bounds (an empty or not finite box) gets radius -1, which every cascade keeps.
    static CSphere GetCasterSphere(const SGPUEmitter& emitter);
    // Draws the volumetric particles of the view's viewport list as lit soft spheres (the low-resolution pass);
    // hidden emitters and those not shown in the viewport are skipped.
    void DrawVolumetric(const SGParticleDrawView& view, const SGParticleLighting* lighting = nullptr);
    // Lights the sprites of a type (0 point sprites, 1 billboards, 4 volumetrics) for a view through lighting's
    // manager, into the type's light buffer that the draws then read; false (nothing dispatched) without a manager, its
    // pass or GPU objects.
    bool LightSprites(u32 type, const SGParticleDrawView& view, const SGParticleLighting* lighting);
    // Uploads the lit block for a view (and, with lighting's manager, its lighting constants for the slot): true
    // when the scene's lights are there for BindSceneLights.
    bool UploadSceneLights(const SGParticleDrawView& view, const SGParticleLighting* lighting);
    // Binds the lighting constants and the manager's volume and primary lights to the vertex (and domain) stage.
    void BindSceneLights(const SGParticleLighting* lighting, bool domain);
    // The draw view of a viewport of renderer (its centre eye): view-projection, the camera's right and up axes and
    // its position. False (out unchanged) when the renderer has no view there.
    static bool MakeDrawView(const CGRenderer& renderer, u32 viewport, SGParticleDrawView* out);
    // The transparent passes' GPU particles of a viewport of renderer: the mesh particles, then the point sprites,
    // billboards and ribbons of the pass's part of the viewport's list; the low-resolution pass then draws the
    // volumetric particles. Lit draws take lighting, or without it the scene's (MakePassLighting). Nothing without
    // the viewport's view.
    void DrawForPass(const CGRenderer& renderer, u32 viewport, bool lowRes, const SGParticleLighting* lighting = nullptr);
    // The scene's light for the lit particles of a viewport: the current scene services' particle lights of that
    // viewport's slot (a view over its 64 records that the caller releases; none without lighting or past the
    // slots) and the active render parameters' first ambient colour times its intensity (1 without parameters).
    static SGParticleLighting MakePassLighting(u32 viewport);
    // Shaders loaded by CreateResources.
    u32 GetLoadedShaderCount() const { return m_loadedShaders; }

    // Force fields the next Driver gathers near the cameras.
    std::vector<SGParticleForceField>& GetForceFields() { return m_forceFields; }
    // Packs the fields that touch the box of half-size 25 round the cameras' mean; the number packed.
    u32 GatherForces(const SGParticleCamera* cameras, u32 cameraCount);
    const u8* GetPackedForces() const { return m_packedForces.data(); }
    const CVector3& GetForceBoxCentre() const { return m_forceBoxCentre; }

    // The bytes of table's constants the header upload copies: (h / 32 + 1) × 38,912 for the highest slot h,
    // bounded by the table; 0 when no slot is handed out.
    u64 GetHeaderUploadBytes(u32 type) const;

    // Sorts n items: negative a first, then larger b first; equal items keep their order. scratch holds n items.
    static void SortByKey(SGSortItem* items, SGSortItem* scratch, u32 n);
    // Sorts keys made by EmitterOrderKey (all distinct) ascending by insertion, giving up once more than
    // maxMoves places have been shifted: true when sorted, false when given up (the keys are then in no set order).
    static bool InsertionSortWithin(u64* keys, u32 n, u64 maxMoves);
    // One emitter's place in the order SortByKey gives items {index | low-resolution bit, depth} listed by index:
    // SortByKey's order of the item in the high 33 bits, the index (below 2^31) in the low 31, so that ordering
    // these keys ascending orders the items as SortByKey does.
    static u64 EmitterOrderKey(const SGSortItem& item);
    // Packs a shape into 28 bytes (point a, b − a as halves, three halves, a u16, 1 << (p5 mod 32) as u16).
    static void PackEmitterShape(u8 out[28], const SGEmitterShape& in);
    // The curve rows an emitter of a type uploads: for each of the type's curves a row of 32 bytes, the curve
    // sampled at j / 31 and stored as trunc(value × 255) held to 0-255 (NaN 0); zeros for a missing curve.
    static void FillCurveRows(u32 type, const SGPUEmitter& emitter, u8* out, u32 rowPitch);
    // Indices a lit mesh-particle draw may read of a mesh of that many triangles: 3 × triangles − 6, none below two
    // triangles (the bound would wrap).
    static u32 LitIndexBound(u32 triangles);
    // Whether a lit draw tessellates: the resource asks for it (0x40000), its factor is above 1, and no distance
    // limit is set (limit ≤ 0) or the camera lies within it (distance² ≤ limit²).
    static bool UsesTessellation(u32 resourceFlags, f32 factor, f32 limit, f32 cameraDistance2);
    // The draw variant of an emitter seen from eye: billboards are lit when their definition asks for light,
    // tessellated when lit and UsesTessellation holds for their lighting bits, factor (held to 64) and distance
    // limit at eye's distance from the emitter, flowing and emissive when they have those textures. Other particle
    // types get the plain variant.
    static SGBillboardVariant ChooseBillboardVariant(const SGPUEmitter& emitter, const CVector3& eye);
    // Sort passes of a ribbon or mesh list of rounded capacity c.
    static u32 SortPasses(u32 c);
    // Emission dispatch groups for e particles: ⌈e / 32⌉ + 1 (one group for none).
    static u32 EmitGroups(u32 e);

    SGPUParticleTypeData& GetType(u32 type) { return m_types[type]; }
    const SGPUParticleTypeData& GetType(u32 type) const { return m_types[type]; }
    // The frame's emitters of a viewport in draw order, and how many of them draw at low resolution.
    const std::vector<SGPUEmitter*>& GetViewportList(u32 viewport) const { return m_viewportLists[viewport]; }
    u32 GetViewportLowResCount(u32 viewport) const { return m_viewportLowRes[viewport]; }
    const std::vector<SGParticleDispatch>& GetTrace() const { return m_trace; }
    f32 GetTimeStep() const { return m_timeStep; }
    u64 GetFrameCounter() const { return m_frameCounter; }
    u64 GetDispatchedParticles() const { return m_dispatchedParticles; }
    SGPUParticleGpu* GetGpu() const { return m_gpu.get(); }

    bool disabled = false;
    bool paused = false;
    bool restartAll = false;
    // The impulse the next simulation adds to every particle's velocity.
    CVector3 impulse = {0.0f, 0.0f, 0.0f};
    // Passed to each system's constants when it is allocated.
    u32 frameParameter = 0;
    // Maximum viewports the per-viewport lists hold.
    static constexpr u32 kMaxViewports = 4;

private:
    void FillSystemConstants(u32 type, SGPUEmitter* emitter, u32 slot, u32 firstEntry, u32 entries);
    void ResetTables();
    void Record(u32 shader, u32 x, u32 y, u32 z, i32 type, bool indirect = false);
    // GPU halves of the steps (nothing without resources).
    void GpuUpload(const SGParticleCamera* cameras, u32 cameraCount);
    void GpuDispatch(const SGParticleDispatch& d);
    void GpuUploadCurves(u32 type, const SGPUEmitter& emitter);
    // The binning step of a cascade for the casters whose definition flags hold definitionFlags.
    bool BinShadowCasters(const CMatrix44& cascade, u32 definitionFlags);
    // The mesh asset an entry draws (null when its emitter, mesh or part is missing) and its index count.
    static const CGDynamicInstanceResource* MeshEntryResource(const SGMeshParticleEntry& entry);
    static u32 MeshEntryIndexCount(const SGMeshParticleEntry& entry);
    // Whether the emitter's system exists, is not hidden and is shown in the viewport.
    bool IsDrawnInViewport(const SGPUEmitter& e, u32 viewport) const;

    SGPUParticleTypeData m_types[kGParticleTypes];
    std::vector<SGPUEmitter*> m_viewportLists[kMaxViewports];
    u32 m_viewportLowRes[kMaxViewports] = {};
    std::vector<SGParticleForceField> m_forceFields;
    std::vector<u8> m_packedForces;
    u32 m_forceCount = 0;
    CVector3 m_forceBoxCentre = {};
    std::vector<SGParticleDispatch> m_trace;
    // Update's sort storage, kept from frame to frame.
    std::vector<SGPUEmitter*> m_sortEmitters;
    std::vector<SGSortItem> m_sortItems, m_sortScratch;
    std::vector<i32> m_sortKeys;
    std::vector<CVector3> m_sortPositions;
    std::vector<u64> m_sortOrderKeys;
    // Each viewport's order of the last frame (indices into the frame's emitters): this frame's sort starts there.
    std::vector<u32> m_viewportOrder[kMaxViewports];
    std::vector<SGMeshParticleEntry> m_meshEntries;
    u32 m_droppedMeshEntries = 0;
    std::atomic<u32> m_lock{0};
    f32 m_timeStep = 0.0f;
    u64 m_frameCounter = 0;
    u64 m_dispatchedParticles = 0;
    u32 m_drawCountdown = 0;
    // The emitter whose emission is being dispatched.
    SGPUEmitter* m_emitting = nullptr;
    // The parent whose particles the sub-emitter gather is reading.
    const SGPUEmitter* m_subParent = nullptr;
    std::unique_ptr<SGPUParticleGpu> m_gpu;
    u32 m_loadedShaders = 0;
};

// The process's GPU particle manager (the canvas's), null when none exists.
CGGPUParticleManager* GetGPUParticleManager();
void SetGPUParticleManager(CGGPUParticleManager* manager);
} // namespace NZyrEngine
