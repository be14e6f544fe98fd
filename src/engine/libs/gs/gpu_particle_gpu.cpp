/*
 * Owns the GPU side of the particle manager: it builds the shaders and buffers, feeds them from
 * the CPU tables, runs the compute passes and draws the results. CreateResources fills m_gpu, and
 * while that is null the upload, dispatch and draw entry points return at once. In a frame
 * GpuUpload places the systems' sprite runs and sends their constants, GpuDispatch runs the
 * simulation and argument passes, and the draw and shadow methods then issue indirect draws from
 * the arguments those passes wrote. The low 32 bits of an emitter's simulationHandle are its
 * system slot, which indexes the constants, the curve slices and the argument records alike, so a
 * handle must be valid before it is cut down to a slot.
 */
#include "gs/gpu_particle_gpu.h"

#include "containers/error.h"
#include "gs/dynamic_instance_instance.h"
#include "gs/gpu_particle_effect_instance.h"
#include "gs/gpu_particle_renderer.h"
#include "gs/gpu_particle_shaders.h"
#include "gs/gpu_textures.h"
#include "gs/graphics_context.h"
#include "gs/instance_resources.h"
#include "gs/lighting_manager.h"
#include "gs/volume_light_slots.h"
#include "gs/mesh_data.h"
#include "gs/noise_permutation.h"
#include "gs/predefined_states.h"
#include "gs/raw_interface.h"
#include "gs/stored_fields.h"
#include "gs/texture_resource.h"
#include "numerics/frustum.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace NZyrEngine
{
namespace
{
// All ones marks both a free block header and a system that received no sprite run this frame.
// Zero could not serve, because it is a valid sprite start.
constexpr u32 kFree = 0xFFFFFFFFu;
// The byte sizes here are structured-buffer strides, so they have to equal the size of the element
// the shaders declare; change both sides together.
constexpr u32 kSpriteBytes = 36;
constexpr u32 kParticleBytes = 68;
constexpr u32 kForceBytes = 28;
// The force grid has 8 cells along each axis, 8 × 8 × 8 = 512. With cells of 50 units it spans 400
// units an axis, from 200 below the force box centre to 200 above it, which is why the passes
// subtract 4 cells to find its origin.
constexpr u32 kForceCells = 512;
constexpr f32 kForceCell = 50.0f;
constexpr u32 kMaskEdge = 64;
constexpr u32 kFormatR8 = 0;
constexpr u32 kCurveRing = 128;
// Vertex and pixel shaders of the draws (positions in the manager's tables): point sprites, billboards (plus 1
// for a flow map; lit ones at 3, tessellated ones at 5, with hull and domain shader 0 or, with a flow map, 1; the
// pixel shader plus 1 for a flow map and plus 2 for an emissive texture, lit ones from 5), ribbons.
constexpr u32 kPointVertex = 0, kPointPixel = 0;
// The variants are packed without gaps. Unlit billboard pixel shaders take 1-4 and lit ones 5-8
// (base, plus 1 for flow, plus 2 for emissive), so ribbons start at 9; the vertex shaders use 1-2,
// 3-4 and 5-6 in the same way, then 7. Another variant shifts the positions after it, in the
// shader name tables as well.
constexpr u32 kBillboardVertex = 1, kBillboardPixel = 1;
constexpr u32 kLitBillboardVertex = 3, kLitBillboardPixel = 5;
constexpr u32 kTessBillboardVertex = 5;
constexpr u32 kRibbonVertex = 7, kRibbonPixel = 9;
// The topology code of patch lists of three control points: each quad's two triangles.
constexpr u32 kTrianglePatches = 13;
// Upper limit of the light count written into the lit block; a longer light list is cut to its
// first 64 entries.
constexpr u32 kLitLights = 64;
// The shadow cull and bin block: for the cull the caster count, for the binning the system slot, list, list
// capacity and the caster's index in the cull; then the cascade's far, left, right, top and bottom planes (n, w).
constexpr u32 kCasterBlockBytes = 96;
constexpr const char* kSpriteBufferNames[kGParticleTypes] = {"GPU point sprite buffer", "GPU bsprite buffer",
                                                             "GPU mesh particle sprite buffer",
                                                             "GPU ribbon sprite buffer", "GPU volumetric sprite buffer"};
constexpr const char* kDrawArgsNames[kGParticleTypes] = {"Point sprite dispatch args", "GPU bsprite args buffer",
                                                         "GPU mesh particle args buffer", "GPU ribbon args buffer",
                                                         "GPU volumetric args buffer"};

// Replaces the buffer's contents through a discarding map. The old contents are gone after such a
// map and bytes past size are undefined, so callers write all that the shader will read. With size
// 0 or a failed map the buffer keeps what it had, and nothing is reported. The size must not
// exceed the buffer's.
void Upload(const CGBuffer& buffer, const void* bytes, u64 size)
{
    if (size == 0)
        return;
    if (void* target = buffer.MapDiscard(); target != nullptr)
    {
        std::memcpy(target, bytes, size);
        buffer.Unmap();
    }
}

// The sprite mask: 1 at the centre falling smoothly to 0 at the rim, in every channel.
std::vector<u8> SpriteMask()
{
    std::vector<u8> texels(static_cast<size_t>(kMaskEdge) * kMaskEdge * 4);
    for (u32 y = 0; y < kMaskEdge; ++y)
        for (u32 x = 0; x < kMaskEdge; ++x)
        {
            // Texel centres are mapped to -1..1, so the mask is symmetrical: column 0 gives 1/64 -
            // 1 = -0.984 and column 63 gives 127/64 - 1 = 0.984.
            const f32 u = (2.0f * static_cast<f32>(x) + 1.0f) / kMaskEdge - 1.0f;
            const f32 v = (2.0f * static_cast<f32>(y) + 1.0f) / kMaskEdge - 1.0f;
            // The clamp matters in the corners, where the distance reaches about 1.39. Unclamped,
            // the polynomial below would turn upward again and give about 0.58 there instead of 0.
            const f32 r = std::fmin(1.0f, std::sqrt(u * u + v * v));
            // One minus the smoothstep of r, flat at both the centre and the rim. At r = 0.5 it is
            // 1 - 0.25 × 2 = 0.5, which is stored as 128 after the rounding by + 0.5.
            const f32 value = 1.0f - r * r * (3.0f - 2.0f * r);
            u8* t = &texels[(static_cast<size_t>(y) * kMaskEdge + x) * 4];
            t[0] = t[1] = t[2] = t[3] = static_cast<u8>(value * 255.0f + 0.5f);
        }
    return texels;
}
} // namespace

// Views are released ahead of the buffers they look into. This also runs on types that
// CreateResources never reached, or for which it leaves out the lighting, binning or ribbon parts,
// so those members may still be null here.
void SGPUParticleTypeGpu::Release()
{
    for (CGBuffer* b : {&particles, &headers, &freeList, &usedList, &blockCounts, &constants, &systemCounts,
                        &systemCountsCopy, &sprites, &subEmitters, &ribbonOrder})
        b->Release();
    SafeRelease(&updateArgsView);
    SafeRelease(&updateArgs);
    SafeRelease(&drawArgsView);
    SafeRelease(&drawArgs);
    litColours.Release();
    SafeRelease(&lightArgsView);
    SafeRelease(&lightArgs);
    SafeRelease(&binArgsView);
    SafeRelease(&binArgs);
    SafeRelease(&curves);
    curveRing.Release();
}

// Runs when the manager drops m_gpu, and also when CreateResources returns early and its local
// object goes out of scope. The mesh layouts cached by DrawMeshes end here too; a cached entry may
// hold null.
SGPUParticleGpu::~SGPUParticleGpu()
{
    for (SGPUParticleTypeGpu& t : types)
        t.Release();
    ReleaseNoisePermutationTexture(&noise);
    SafeRelease(&spriteMask);
    SafeRelease(&meshArgsView);
    SafeRelease(&meshArgs);
    SafeRelease(&casterArgsView);
    SafeRelease(&casterArgs);
    for (auto& layout : meshLayouts)
        SafeRelease(&layout.second);
}

// Builds everything in a local object and moves it into m_gpu only after the final check, so the
// other methods see either a complete set or none. The old resources go first, which means a
// failed call leaves the manager without GPU resources. The particle types' capacities, block
// counts, curve counts and constant tables have to be set up before, since the buffer sizes and
// first contents come from them.
ErrCode CGGPUParticleManager::CreateResources()
{
    (void)ReleaseResources();
    auto gpu = std::make_unique<SGPUParticleGpu>();
    // Shaders first: a missing one ends the creation with the loader's error.
    m_loadedShaders = 0;
    // The table number selects both the name list and its length. A shader's position in that list
    // becomes its position in the array, and GpuDispatch (through d.shader) and the draw constants
    // such as kPointVertex index by it, so the order of the names is part of the contract.
    const struct
    {
        CGStandaloneShader* shaders;
        u32 table;
        EGsStage stage;
    } tables[] = {{gpu->compute, 0, EGsStage::Compute},
                  {gpu->vertex, 1, EGsStage::Vertex},
                  {gpu->hull, 2, EGsStage::Hull},
                  {gpu->domain, 3, EGsStage::Domain},
                  {gpu->pixel, 4, EGsStage::Pixel}};
    for (const auto& t : tables)
    {
        const char* const* names = GetGpuParticleShaderNames(t.table);
        for (u32 i = 0; i < kGpuParticleShaderCounts[t.table]; ++i)
        {
            if (ErrCode code = t.shaders[i].Load(names[i], t.stage); code != kOk)
                return code;
            ++m_loadedShaders;
        }
    }
    // These shaders live in members of their own rather than in the tables above, so each is
    // paired with its name here. They count towards m_loadedShaders like the rest, and a failed
    // load also ends the creation.
    const struct
    {
        CGStandaloneShader* shader;
        const char* name;
        EGsStage stage;
    } draws[] = {{&gpu->volumetric[0], "rendervolumetric_vs", EGsStage::Vertex},
                 {&gpu->volumetric[1], "rendervolumetric_ps", EGsStage::Pixel},
                 {&gpu->meshes[0], "rendermeshparticles_vs", EGsStage::Vertex},
                 {&gpu->meshes[1], "rendermeshparticles_ps", EGsStage::Pixel},
                 {&gpu->caster, "particleshadowcaster_ps", EGsStage::Pixel},
                 {&gpu->casterVertex, "particleshadowcaster_vs", EGsStage::Vertex},
                 {&gpu->casterCull, "particleshadowcull_cs", EGsStage::Compute},
                 {&gpu->casterBin, "particleshadowbin_cs", EGsStage::Compute},
                 {&gpu->casterArgsPass, "particleshadowargs_cs", EGsStage::Compute}};
    for (const auto& d : draws)
    {
        if (ErrCode code = d.shader->Load(d.name, d.stage); code != kOk)
            return code;
        ++m_loadedShaders;
    }
    // Refused buffers are gathered in ok instead of returning at the first one, so a single error
    // is raised after all creations were tried.
    bool ok = true;
    for (u32 t = 0; t < kGParticleTypes; ++t)
    {
        const SGPUParticleTypeData& type = m_types[t];
        SGPUParticleTypeGpu& g = gpu->types[t];
        const u32 systems = kGParticleTypeMaxSystems[t];
        g.particles.CreateStructuredBuffer(kParticleBytes, type.capacity, 0, 1, 0, 0, 1, nullptr, "GPU particle buffer");
        // A block header is two words, and a free one reads {kFree, 0}. The vector starts as all
        // ones and the loop zeroes the odd positions, so two blocks give FFFFFFFF, 0, FFFFFFFF, 0.
        std::vector<u32> freeHeaders(static_cast<size_t>(type.blocks) * 2, kFree);
        for (size_t i = 1; i < freeHeaders.size(); i += 2)
            freeHeaders[i] = 0;
        g.headers.CreateStructuredBuffer(8, type.blocks, 0, 1, 0, 0, 1, freeHeaders.data(),
                                         "GPU particle block header buffer");
        g.freeList.CreateStructuredBuffer(4, type.blocks, 0, 1, 0, 0, 1, nullptr, "GPU particle block freelist buffer");
        g.usedList.CreateStructuredBuffer(4, type.blocks, 0, 1, 0, 0, 1, nullptr, "GPU particle block usedlist buffer");
        g.blockCounts.CreateStructuredBuffer(4, 4, 0, 1, 0, 0, 1, nullptr, "GPU particle temp free list count buffer");
        // Holds one record per system slot and starts with the CPU table's bytes, so the table
        // must already hold kGSystemConstantBytes for each of the type's slots. GpuUpload rewrites
        // the contents later.
        g.constants.CreateStructuredBuffer(kGSystemConstantBytes, systems, 1, 0, 0, 0, 0, type.table.constants.data(),
                                           "GPU particle system constants buffer");
        g.systemCounts.CreateStructuredBuffer(4, systems, 0, 1, 0, 0, 1, nullptr, "GPU particle system count buffer");
        g.systemCountsCopy.CreateStructuredBuffer(4, systems, 0, 1, 0, 0, 1, nullptr,
                                                  "GPU particle system count copy buffer");
        // The 1,024 elements are the same limit that kGpsUpdateSubEmitters and kGpsEmitSub apply
        // to the parent's capacity in GpuDispatch; raise them together or the passes would be told
        // of more elements than exist.
        g.subEmitters.CreateStructuredBuffer(140, 1024, 0, 1, 0, 0, 1, nullptr, "GPU particle sub-emitter buffer");
        // The update arguments begin as one group, and kGpsUpdateBlockLists later gets them as its
        // output. An indirect update issued before that pass would therefore run a single group.
        const u32 ones[3] = {1, 1, 1};
        CreateIndirectArgsBuffer(&g.updateArgs, 12, 0, 1, ones, "GPU particle update args");
        CreateRawBufferUAV(&g.updateArgsView, g.updateArgs);
        ok = ok && g.particles.buffer != nullptr && g.headers.buffer != nullptr && g.freeList.buffer != nullptr &&
             g.usedList.buffer != nullptr && g.blockCounts.buffer != nullptr && g.constants.buffer != nullptr &&
             g.systemCounts.buffer != nullptr && g.updateArgsView != nullptr && g.subEmitters.buffer != nullptr;
        // The curve texture has 32 columns, one row per curve and one array slice per system slot.
        // GpuUploadCurves replaces a single slice, so the curves of other systems stay untouched.
        u64 curveBytes = 0;
        CreateTexture2D(&g.curves, 32, type.curveCount, &curveBytes, kFormatR8, 1, 0, 0, 0, systems, 0, 0, 0, 1,
                        nullptr);
        g.curveRing.Init(kCurveRing, 32, type.curveCount, kFormatR8);
        ok = ok && g.curves != nullptr;
        g.sprites.CreateStructuredBuffer(kSpriteBytes, type.capacity, 0, 1, 0, 0, 1, nullptr, kSpriteBufferNames[t]);
        // Each system has four words of draw arguments, 16 bytes, so slot 3 starts at byte 48.
        // They start as zeros, which makes the indirect draw of a slot empty until an argument
        // pass has written it.
        std::vector<u32> args(static_cast<size_t>(systems) * 4, 0);
        CreateIndirectArgsBuffer(&g.drawArgs, systems * 16, 0, 1, args.data(), kDrawArgsNames[t]);
        CreateRawBufferUAV(&g.drawArgsView, g.drawArgs);
        ok = ok && g.sprites.buffer != nullptr && g.drawArgsView != nullptr;
        // Point sprites, billboards and volumetrics are the types that LightSprites can light, so
        // they alone get a colour buffer and lighting arguments. For the other types these stay
        // null, and the null checks in LightSprites, GpuDispatch and BinShadowCasters depend on
        // that.
        if (t == 0 || t == 1 || t == 4)
        {
            const u32 noGroups[3] = {0, 1, 1};
            g.litColours.CreateStructuredBuffer(8, type.capacity, 0, 1, 0, 0, 1, nullptr, "GPU particle light buffer");
            CreateIndirectArgsBuffer(&g.lightArgs, 12, 0, 1, noGroups, "GPU particle lighting args");
            CreateRawBufferUAV(&g.lightArgsView, g.lightArgs);
            // Three words per system, {0, 1, 1}: a group count of zero in x makes the indirect
            // binning of an unwritten slot do nothing, while y and z are already right for a
            // one-dimensional dispatch. Slot 2 is found at byte 24.
            std::vector<u32> binGroups(static_cast<size_t>(systems) * 3, 1);
            for (size_t k = 0; k < binGroups.size(); k += 3)
                binGroups[k] = 0;
            CreateIndirectArgsBuffer(&g.binArgs, systems * 12, 0, 1, binGroups.data(), "GPU particle shadow bin args");
            CreateRawBufferUAV(&g.binArgsView, g.binArgs);
            ok = ok && g.litColours.buffer != nullptr && g.lightArgsView != nullptr && g.binArgsView != nullptr;
        }
        // Ribbons need an order besides their sprites: kGpsSortRibbonsFirstB writes this buffer
        // and DrawSprites binds it at vertex slot 2.
        if (t == 3)
        {
            g.ribbonOrder.CreateStructuredBuffer(4, type.capacity, 0, 1, 0, 0, 1, nullptr, "GPU ribbon order buffer");
            ok = ok && g.ribbonOrder.buffer != nullptr;
        }
    }
    gpu->forces.CreateStructuredBuffer(kForceBytes, kGMaxForces, 1, 0, 0, 0, 0, nullptr, "Global particle force buffer");
    // Eight index words are reserved per grid cell, 512 × 8 = 4,096 in all, while the count grid
    // next to it has one word per cell.
    gpu->forceIndices.CreateStructuredBuffer(4, kForceCells * 8, 0, 1, 0, 0, 1, nullptr, "Global force index buffer");
    gpu->forceCounts.CreateStructuredBuffer(4, kForceCells, 0, 1, 0, 0, 1, nullptr, "Global force count grid");
    // The byte sizes of these blocks follow the arrays that fill them: 8 words make 32 bytes, 12
    // make 48 and 16 make 64, and the view block is 28 floats, 112 bytes. A new field needs both
    // the array and the size changed.
    gpu->blockPass.CreateConstantBuffer(32, 1, 0, 3, nullptr, "GPU particle block constants");
    gpu->emission.CreateConstantBuffer(48, 1, 0, 3, nullptr, "GPU particle emission constants");
    gpu->update.CreateConstantBuffer(64, 1, 0, 3, nullptr, "GPU particle update constants");
    gpu->binning.CreateConstantBuffer(32, 1, 0, 3, nullptr, "GPU particle force binning constants");
    gpu->spriteBlock.CreateConstantBuffer(16, 1, 0, 3, nullptr, "GPU particle sprite constants");
    gpu->viewBlock.CreateConstantBuffer(112, 1, 0, 2, nullptr, "GPU particle view constants");
    gpu->litBlock.CreateConstantBuffer(48, 1, 0, 4, nullptr, "GPU particle lit constants");
    gpu->lightingBlock.CreateConstantBuffer(kLightingConstantBytes, 1, 0, 5, nullptr,
                                            "GPU particle lighting constants");
    gpu->lightInputs.CreateStructuredBuffer(48, 1, 1, 0, 0, 0, 0, nullptr, "GPU particle lighting inputs");
    gpu->meshEntries.CreateStructuredBuffer(8, kGMaxMeshParticleEntries, 1, 0, 0, 0, 0, nullptr,
                                            "GPU mesh particle entry buffer");
    // Indexed indirect draws take five words, 20 bytes, so these records are addressed by mesh
    // entry and not by system slot: entry k starts at byte 20 × k. Zeros draw nothing until
    // kGpsMeshArgs has run.
    const std::vector<u32> meshArgs(static_cast<size_t>(kGMaxMeshParticleEntries) * 5, 0);
    CreateIndirectArgsBuffer(&gpu->meshArgs, kGMaxMeshParticleEntries * 20, 0, 1, meshArgs.data(),
                             "GPU mesh particle draw args");
    CreateRawBufferUAV(&gpu->meshArgsView, gpu->meshArgs);
    gpu->casterSpheres.CreateStructuredBuffer(16, kGMaxCasterEmitters, 1, 0, 0, 0, 0, nullptr,
                                              "GPU particle shadow caster spheres");
    gpu->casterKept.CreateStructuredBuffer(4, kGMaxCasterEmitters, 0, 1, 0, 0, 1, nullptr,
                                           "GPU particle shadow caster cull");
    gpu->casterCounts.CreateStructuredBuffer(4, 2, 0, 1, 0, 0, 1, nullptr, "GPU particle shadow caster counts");
    // One buffer holds both caster lists: the point sprites' list starts at element 0 and the
    // billboards' at kGCasterListCapacity. RenderShadowCasters passes the same offsets to the
    // vertex shader.
    gpu->casterLists.CreateStructuredBuffer(4, 2 * kGCasterListCapacity, 0, 1, 0, 0, 1, nullptr,
                                            "GPU particle shadow caster lists");
    gpu->casterBlock.CreateConstantBuffer(kCasterBlockBytes, 1, 0, 3, nullptr, "GPU particle shadow bin constants");
    // Two draw records of four words, one per caster list, both empty at first.
    const u32 noCasters[8] = {};
    CreateIndirectArgsBuffer(&gpu->casterArgs, sizeof noCasters, 0, 1, noCasters, "GPU particle shadow caster args");
    CreateRawBufferUAV(&gpu->casterArgsView, gpu->casterArgs);
    BuildNoisePermutationTexture(&gpu->noise);
    const std::vector<u8> mask = SpriteMask();
    u64 size = 0;
    CreateTexture2D(&gpu->spriteMask, kMaskEdge, kMaskEdge, &size, 9, 1, 0, 0, 0, 1, 0, 0, 0, 0, mask.data());
    ok = ok && gpu->forces.buffer != nullptr && gpu->forceIndices.buffer != nullptr &&
         gpu->forceCounts.buffer != nullptr && gpu->update.buffer != nullptr && gpu->viewBlock.buffer != nullptr &&
         gpu->litBlock.buffer != nullptr && gpu->lightingBlock.buffer != nullptr &&
         gpu->lightInputs.buffer != nullptr && gpu->meshEntries.buffer != nullptr && gpu->meshArgsView != nullptr &&
         gpu->spriteMask != nullptr && gpu->casterSpheres.srv != nullptr && gpu->casterKept.uav != nullptr &&
         gpu->casterCounts.uav != nullptr && gpu->casterLists.uav != nullptr &&
         gpu->casterBlock.buffer != nullptr && gpu->casterArgsView != nullptr;
    if (!ok)
        return ZYR_RAISE(kCodeError, "GPU particles: the device refused a particle buffer or texture");
    m_gpu = std::move(gpu);
    return kOk;
}

// Dropping m_gpu turns the upload, dispatch and draw methods into no-ops until CreateResources
// succeeds again. The CPU-side tables are not touched.
i32 CGGPUParticleManager::ReleaseResources()
{
    m_gpu.reset();
    m_loadedShaders = 0;
    return 0;
}

// Sends the frame's CPU state to the GPU: system constants for each type, then forces, then mesh
// entries. It must come before the frame's passes and draws, because the sprite start of a system
// is decided here and travels inside its constants. The camera arguments are not used.
void CGGPUParticleManager::GpuUpload(const SGParticleCamera*, u32)
{
    if (m_gpu == nullptr)
        return;
    for (u32 t = 0; t < kGParticleTypes; ++t)
    {
        SGPUParticleTypeData& type = m_types[t];
        // Each system in use gets its run of sprites for the frame: as many as its block-list entries hold, while
        // they fit the sprite buffer.
        const i64 highest = type.table.freeSlots.HighestHandedOut();
        // Runs are packed from the front in slot order, and next moves on only when a run fits, so
        // a small system can still be placed after a large one was refused. With room for 10
        // blocks and systems of 6, 5 and 3 entries, the starts are block 0, kFree and block 6.
        u32 next = 0;
        for (i64 s = 0; s <= highest; ++s)
        {
            u8* c = type.table.Constants(static_cast<u32>(s));
            const u32 entries = LoadStored<u16>(c, kGSysEntryCount);
            // The run is computed in 64 bits, which also widens the sum next + run below, so the
            // capacity test cannot be fooled by a wrapped 32-bit value.
            const u64 run = static_cast<u64>(entries) * kGParticleBlock;
            const bool fits = (type.table.slots[static_cast<size_t>(s)].flags & 1u) != 0 && next + run <= type.capacity;
            StoreStored<u32>(c, 44, fits ? next : kFree);
            if (fits)
                next += static_cast<u32>(run);
        }
        // This has to follow the loop, which has just written the sprite starts into the same
        // constant bytes.
        Upload(m_gpu->types[t].constants, type.table.constants.data(), GetHeaderUploadBytes(t));
    }
    Upload(m_gpu->forces, m_packedForces.data(), static_cast<u64>(m_forceCount) * kForceBytes);
    // Two words per mesh entry: the system slot (the low half of the handle) and the index count
    // of the mesh part. The order is that of m_meshEntries, and DrawMeshes uses the same position
    // to find an entry's draw arguments, so the list must not be reordered between this upload and
    // the draw.
    std::vector<u32> entries(m_meshEntries.size() * 2);
    for (size_t i = 0; i < m_meshEntries.size(); ++i)
    {
        entries[2 * i] = static_cast<u32>(m_meshEntries[i].emitter->simulationHandle);
        entries[2 * i + 1] = MeshEntryIndexCount(m_meshEntries[i]);
    }
    Upload(m_gpu->meshEntries, entries.data(), entries.size() * 4);
}

// Gives 0 when the entry no longer leads to a mesh or the mesh has no index stream. The entry
// still keeps its place in the upload, so the positions of the entries after it do not shift.
u32 CGGPUParticleManager::MeshEntryIndexCount(const SGMeshParticleEntry& entry)
{
    const CGDynamicInstanceResource* resource = MeshEntryResource(entry);
    if (resource == nullptr)
        return 0;
    SGMeshView view;
    resource->GetMesh(entry.part, &view);
    return view.indexStream != nullptr ? view.indexStream->U32(4) : 0;
}

// Looks the mesh up again from the owner on each call and checks both indices against the present
// counts, giving null when the owner, the mesh or the part is not there. The const_cast is needed
// because GetMeshInstance is not const. The pointer is a plain one, so the caller gains no
// reference and should not keep it.
const CGDynamicInstanceResource* CGGPUParticleManager::MeshEntryResource(const SGMeshParticleEntry& entry)
{
    const CGGPUParticleEffectInstance* owner = entry.emitter != nullptr ? entry.emitter->owner : nullptr;
    if (owner == nullptr || entry.mesh >= owner->GetMeshInstanceCount())
        return nullptr;
    const CGDynamicInstanceResource* resource =
        const_cast<CGGPUParticleEffectInstance*>(owner)->GetMeshInstance(entry.mesh).Get();
    return resource != nullptr && entry.part < resource->GetData().meshes.Count() ? resource : nullptr;
}

// Copies an emitter's curves to its slice in two steps: the rows are written into the next texture
// of the ring, then the GPU copies that texture into the slice of the emitter's slot. The emitter
// must hold a valid handle, because its low half is used as the slice without a check. When the
// ring cannot be mapped the slice keeps its former curves.
void CGGPUParticleManager::GpuUploadCurves(u32 typeIndex, const SGPUEmitter& emitter)
{
    if (m_gpu == nullptr)
        return;
    SGPUParticleTypeGpu& g = m_gpu->types[typeIndex];
    u32 pitch = 0, index = 0;
    u8* bytes = static_cast<u8*>(g.curveRing.MapNext(&pitch, &index));
    if (bytes == nullptr)
        return;
    FillCurveRows(typeIndex, emitter, bytes, pitch);
    // The ring texture is unmapped before the copy, since the GPU may not read a resource that is
    // still mapped.
    g.curveRing.Unmap(index);
    // g.curves is a view while the copy needs the texture behind it. GetResource hands out a
    // counted reference, which the SafeRelease at the end gives back.
    IGsResource* texture = nullptr;
    if (g.curves != nullptr)
        g.curves->GetResource(&texture);
    g.curveRing.CopyTo(texture, static_cast<u32>(emitter.simulationHandle), index, 32, m_types[typeIndex].curveCount, 0);
    SafeRelease(&texture);
}

// Runs one compute pass: the switch uploads the constants and binds the resources, and the common
// tail sets the shader, dispatches and unbinds. A return inside a case drops the pass altogether,
// which is how passes without a usable emitter are skipped. For the emission and sub-emitter
// passes the caller must have set m_emitting or m_subParent beforehand.
void CGGPUParticleManager::GpuDispatch(const SGParticleDispatch& d)
{
    if (m_gpu == nullptr)
        return;
    CGRawInterface* raw = GetDefaultRawInterface();
    if (raw == nullptr || raw->context == nullptr)
        return;
    SGPUParticleGpu& gpu = *m_gpu;
    // Passes that belong to no particular type carry a negative type and borrow type 0 here, so
    // that the references below are valid.
    const u32 t = d.type >= 0 ? static_cast<u32>(d.type) : 0;
    SGPUParticleTypeGpu& g = gpu.types[t];
    const SGPUParticleTypeData& type = m_types[t];
    // With no slot handed out the highest slot can be negative; it is raised to 0 so the cast does
    // not turn it into a huge count for the shaders.
    const u32 highest = static_cast<u32>(std::max<i64>(type.table.freeSlots.HighestHandedOut(), 0));
    // Words 0 and 1 are the block count and the highest slot, and the time step sits at word 4,
    // the start of the second 16-byte row. The memcpy keeps the float's bits, where an assignment
    // to a u32 would convert the value.
    const auto blockPass = [&]() {
        u32 words[8] = {type.blocks, highest, 0, 0, 0, 0, 0, 0};
        std::memcpy(&words[4], &m_timeStep, 4);
        Upload(gpu.blockPass, words, sizeof words);
        gpu.blockPass.BindComputeConstantBuffer(raw);
    };
    // The emission constants and the seven resources both emission passes write through.
    const auto emission = [&](const u32 (&words)[12]) {
        Upload(gpu.emission, words, sizeof words);
        gpu.emission.BindComputeConstantBuffer(raw);
        raw->SetComputeShaderResource(0, g.constants.srv);
        raw->SetComputeUAV(1, g.headers.uav);
        raw->SetComputeUAV(2, g.particles.uav);
        raw->SetComputeShaderResource(3, g.freeList.srv);
        raw->SetComputeUAV(4, g.systemCounts.uav);
        raw->SetComputeUAV(5, g.sprites.uav != nullptr ? g.sprites.uav : gpu.types[0].sprites.uav);
        raw->SetComputeUAV(6, g.blockCounts.uav);
    };
    IGsShader* shader = gpu.compute[d.shader].GetShader();
    switch (d.shader)
    {
    case kGpsClearBlocks:
        raw->ClearUAVUint(g.systemCounts.uav, 0);
        blockPass();
        raw->SetComputeUAV(1, g.headers.uav);
        break;
    case kGpsUpdateBlocks:
        // The block counts start from zero on each run. The emission passes and
        // kGpsUpdateBlockLists bind this same buffer, so they work from this run's figures rather
        // than a sum over frames.
        raw->ClearUAVUint(g.blockCounts.uav, 0);
        blockPass();
        raw->SetComputeShaderResource(0, g.constants.srv);
        raw->SetComputeUAV(1, g.headers.uav);
        raw->SetComputeUAV(2, g.freeList.uav);
        raw->SetComputeUAV(3, g.usedList.uav);
        raw->SetComputeUAV(6, g.blockCounts.uav);
        break;
    case kGpsBinForces:
    {
        // The first three words are the low corner of the force grid and the fourth is the cell
        // size. A box centre at (100, 0, 0) gives the corner (-100, -200, -200). The update and
        // warm-up passes compute the same corner again, and the three must stay equal or particles
        // would look up forces in the wrong cells.
        f32 words[8] = {m_forceBoxCentre.x - 4 * kForceCell, m_forceBoxCentre.y - 4 * kForceCell,
                        m_forceBoxCentre.z - 4 * kForceCell, kForceCell, 0, 0, 0, 0};
        std::memcpy(&words[4], &m_forceCount, 4);
        Upload(gpu.binning, words, sizeof words);
        gpu.binning.BindComputeConstantBuffer(raw);
        raw->SetComputeShaderResource(1, gpu.forces.srv);
        raw->SetComputeUAV(2, gpu.forceIndices.uav);
        raw->SetComputeUAV(3, gpu.forceCounts.uav);
        break;
    }
    // Gets the block counts and, as output, the arguments from which kGpsUpdateParticles is
    // dispatched indirectly. It therefore belongs after kGpsUpdateBlocks and before the particle
    // update.
    case kGpsUpdateBlockLists:
        blockPass();
        raw->SetComputeShaderResource(0, g.constants.srv);
        raw->SetComputeUAV(4, g.systemCounts.uav);
        raw->SetComputeUAV(6, g.blockCounts.uav);
        raw->SetComputeUAV(7, g.updateArgsView);
        break;
    case kGpsUpdateParticles:
    {
        // The integers fill the first 16-byte row and the floats start at word 4: time step at 4,
        // impulse at 8-10, grid corner at 12-14 and cell size at 15. That uses exactly the 16
        // words of the block.
        u32 words[16] = {m_forceCount, static_cast<u32>(m_frameCounter)};
        const f32 floats[12] = {m_timeStep, 0, 0, 0, impulse.x, impulse.y, impulse.z, 0,
                                m_forceBoxCentre.x - 4 * kForceCell, m_forceBoxCentre.y - 4 * kForceCell,
                                m_forceBoxCentre.z - 4 * kForceCell, kForceCell};
        std::memcpy(&words[4], floats, sizeof floats);
        Upload(gpu.update, words, sizeof words);
        gpu.update.BindComputeConstantBuffer(raw);
        raw->SetComputeShaderResource(0, g.constants.srv);
        raw->SetComputeUAV(1, g.headers.uav);
        raw->SetComputeUAV(2, g.particles.uav);
        raw->SetComputeShaderResource(3, g.usedList.srv);
        raw->SetComputeUAV(4, g.systemCounts.uav);
        raw->SetComputeUAV(5, g.sprites.uav != nullptr ? g.sprites.uav : gpu.types[0].sprites.uav);
        raw->SetComputeShaderResource(6, gpu.forces.srv);
        raw->SetComputeShaderResource(7, gpu.forceIndices.srv);
        raw->SetComputeShaderResource(8, gpu.forceCounts.srv);
        break;
    }
    case kGpsEmit:
    {
        if (m_emitting == nullptr)
            return;
        const u32 words[12] = {static_cast<u32>(m_emitting->simulationHandle), static_cast<u32>(m_frameCounter), 0, 0};
        emission(words);
        break;
    }
    case kGpsWarmUp:
    {
        if (m_emitting == nullptr || m_emitting->warmUpCount == 0)
            return;
        // The warm-up moves its particles under this frame's binned force fields (the grid as the update's).
        u32 words[12] = {static_cast<u32>(m_emitting->simulationHandle), static_cast<u32>(m_frameCounter),
                         m_emitting->warmUpCount, 0};
        // The warm-up time is stored by its bits at word 4 and the grid corner with the cell size
        // at words 8-11, so each starts a 16-byte row of the emission block.
        std::memcpy(&words[4], &m_emitting->warmUpTime, 4);
        const f32 grid[4] = {m_forceBoxCentre.x - 4 * kForceCell, m_forceBoxCentre.y - 4 * kForceCell,
                             m_forceBoxCentre.z - 4 * kForceCell, kForceCell};
        std::memcpy(&words[8], grid, sizeof grid);
        emission(words);
        raw->SetComputeShaderResource(8, gpu.forces.srv);
        raw->SetComputeShaderResource(9, gpu.forceIndices.srv);
        raw->SetComputeShaderResource(10, gpu.forceCounts.srv);
        break;
    }
    case kGpsUpdateSubEmitters:
    {
        // Parents of the sprite types leave sprites to be born from; others give no sub-emitters yet.
        if (m_subParent == nullptr || m_subParent->particleType > 1)
            return;
        // The inputs come from the parent's particle type, while the output goes to the
        // sub-emitter buffer of the type being dispatched; the two types may differ.
        SGPUParticleTypeGpu& parent = gpu.types[m_subParent->particleType];
        // The parent's capacity is limited to the size of the sub-emitter buffer: a parent of
        // 5,000 particles passes 1,024. kGpsEmitSub computes the same limit, so both passes cover
        // the same range of elements.
        const u32 r = std::min<u32>(m_subParent->capacityWithMargin, 1024);
        const u32 keys[8] = {0, static_cast<u32>(m_subParent->simulationHandle), r, 0, 0, 0, 0, 0};
        Upload(gpu.emission, keys, sizeof keys);
        gpu.emission.BindComputeConstantBuffer(raw);
        raw->SetComputeShaderResource(0, parent.constants.srv);
        raw->SetComputeShaderResource(1, parent.sprites.srv);
        raw->SetComputeShaderResource(2, parent.systemCounts.srv);
        raw->SetComputeUAV(3, g.subEmitters.uav);
        break;
    }
    case kGpsEmitSub:
    {
        // A sub-emitter can be born only from a parent of the two sprite types, the same condition
        // under which kGpsUpdateSubEmitters fills the buffer read here. That pass has to run first
        // with this emitter's parent as m_subParent.
        if (m_emitting == nullptr || m_emitting->parent == nullptr || m_emitting->parent->particleType > 1)
            return;
        const u32 r = std::min<u32>(m_emitting->parent->capacityWithMargin, 1024);
        const u32 words[12] = {static_cast<u32>(m_emitting->simulationHandle), static_cast<u32>(m_frameCounter), r, 0};
        emission(words);
        raw->SetComputeShaderResource(7, g.subEmitters.srv);
        break;
    }
    case kGpsMeshArgs:
    {
        // Unlike the block pass, word 2 carries the number of mesh entries, which matches the
        // entry buffer sent by GpuUpload. The output is one record of draw arguments per entry.
        u32 words[8] = {type.blocks, highest, static_cast<u32>(m_meshEntries.size()), 0, 0, 0, 0, 0};
        Upload(gpu.blockPass, words, sizeof words);
        gpu.blockPass.BindComputeConstantBuffer(raw);
        raw->SetComputeShaderResource(0, g.constants.srv);
        raw->SetComputeShaderResource(1, gpu.meshEntries.srv);
        raw->SetComputeShaderResource(4, g.systemCounts.srv);
        raw->SetComputeUAV(5, gpu.meshArgsView);
        break;
    }
    case kGpsSortRibbonsFirstB:
    {
        // A handle whose slot has been given to another system fails the key test, so its ribbon
        // order is not written from a stranger's sprites.
        if (m_emitting == nullptr || g.ribbonOrder.uav == nullptr || !type.table.IsKeyValid(m_emitting->simulationHandle))
            return;
        const u32 words[8] = {static_cast<u32>(m_emitting->simulationHandle), 0, 0, 0};
        Upload(gpu.emission, words, sizeof words);
        gpu.emission.BindComputeConstantBuffer(raw);
        raw->SetComputeShaderResource(0, g.constants.srv);
        raw->SetComputeUAV(2, g.ribbonOrder.uav);
        raw->SetComputeShaderResource(4, g.systemCounts.srv);
        raw->SetComputeShaderResource(5, g.sprites.srv);
        break;
    }
    case kGpsPointSpriteArgs:
    case kGpsBillboardArgs:
    case kGpsRibbonArgs:
    case kGpsUpdateVolumetrics:
        if (g.drawArgsView == nullptr)
            return;
        // The four argument passes share their bindings. They read the system counts and produce
        // the arguments for draws, lighting and shadow binning, so they belong after the
        // simulation and before DrawSprites, LightSprites and BinShadowCasters. The last two
        // outputs exist only for the types that can be lit.
        blockPass();
        raw->SetComputeShaderResource(0, g.constants.srv);
        raw->SetComputeShaderResource(4, g.systemCounts.srv);
        raw->SetComputeUAV(5, g.drawArgsView);
        if (g.lightArgsView != nullptr)
            raw->SetComputeUAV(6, g.lightArgsView);
        if (g.binArgsView != nullptr)
            raw->SetComputeUAV(7, g.binArgsView);
        break;
    default:
        // Passes whose programs are still empty: nothing to bind.
        break;
    }
    raw->SetComputeShader(shader);
    // Only the particle update has an argument buffer, so an indirect request for another shader
    // dispatches nothing. Direct requests with a zero group count are skipped as well.
    if (d.indirect)
    {
        if (d.shader == kGpsUpdateParticles)
            raw->DispatchIndirect(g.updateArgs, 0);
    }
    else if (d.x != 0 && d.y != 0 && d.z != 0)
        raw->Dispatch(d.x, d.y, d.z);
    // The passes write buffers that later ones read, such as the used list, and a resource cannot
    // be bound for writing and reading at once. The counts cover the highest slots used above,
    // resource slot 10 and output slot 7; a binding beyond them needs a larger count here.
    raw->ClearComputeShaderResources(11);
    raw->ClearComputeUAVs(8);
    // Keeps the counts as the update left them, since the emission passes also bind systemCounts
    // for writing. The copy comes after the outputs are unbound.
    if (d.shader == kGpsUpdateParticles && g.systemCountsCopy.buffer != nullptr)
        raw->CopyResource(g.systemCountsCopy.buffer, g.systemCounts.buffer);
}

namespace
{
// The view block: view-projection, right, up and eye (112 bytes).
void UploadView(const CGBuffer& block, const SGParticleDrawView& view)
{
    f32 words[28];
    std::memcpy(words, view.viewProjection.m, 64);
    const f32 axes[12] = {view.right.x, view.right.y, view.right.z, 0, view.up.x, view.up.y, view.up.z, 0,
                          view.eye.x,   view.eye.y,   view.eye.z,   1};
    std::memcpy(words + 16, axes, sizeof axes);
    Upload(block, words, sizeof words);
}

// The lit block: the ambient light, the light count (at most 64; none without a light view), whether the scene's
// lights are bound, and the direction particles face (against the camera's forward axis).
void UploadLighting(const CGBuffer& block, const SGParticleLighting* lighting, const SGParticleDrawView& view,
                    bool sceneLights)
{
    const SGParticleLighting none;
    const SGParticleLighting& l = lighting != nullptr ? *lighting : none;
    // Without a light view the count is forced to 0 even if l.count is not, because the shader
    // would then have no list to read. A list of 200 lights is reported as 64.
    const u32 count = l.lights != nullptr ? std::min(l.count, kLitLights) : 0;
    u32 words[12] = {};
    const f32 ambient[3] = {l.ambient.x, l.ambient.y, l.ambient.z};
    std::memcpy(words, ambient, sizeof ambient);
    words[4] = count;
    words[5] = sceneLights ? 1u : 0u;
    const f32 facing[3] = {-view.forward.x, -view.forward.y, -view.forward.z};
    std::memcpy(&words[8], facing, sizeof facing);
    Upload(block, words, sizeof words);
}

// Vertex and domain slots of the scene's lights in lit draws; the slots cleared after them run past the volume
// lights' textures.
constexpr u32 kVolumeLightSlot = 5, kPrimaryLightSlot = 6, kSceneLightSlots = kVolumeTextureSlotEnd;
} // namespace

// Writes the lit block in both outcomes and tells the shader through its flag whether the scene's
// lights will be bound. The result is true only when both light buffers have views, and callers
// must take it as leave to call BindSceneLights, which uses lighting->manager without checking it.
bool CGGPUParticleManager::UploadSceneLights(const SGParticleDrawView& view, const SGParticleLighting* lighting)
{
    if (lighting == nullptr || lighting->manager == nullptr || m_gpu == nullptr ||
        lighting->manager->GetVolumeLightBuffer().srv == nullptr ||
        lighting->manager->GetPrimaryLightBuffer().srv == nullptr)
    {
        UploadLighting(m_gpu->litBlock, lighting, view, false);
        return false;
    }
    if (void* mapped = m_gpu->lightingBlock.MapDiscard(); mapped != nullptr)
    {
        lighting->manager->FillLightingConstants(lighting->slot, CVector3{0.0f, 0.0f, 0.0f}, static_cast<u8*>(mapped));
        m_gpu->lightingBlock.Unmap();
    }
    UploadLighting(m_gpu->litBlock, lighting, view, true);
    return true;
}

// Call it only after UploadSceneLights returned true in the same draw call, as that fills
// lightingBlock and proves the manager and its views. The domain bindings are for tessellated
// billboards. The callers clear the vertex and domain slots afterwards up to kSceneLightSlots.
void CGGPUParticleManager::BindSceneLights(const SGParticleLighting* lighting, bool domain)
{
    CGRawInterface* raw = GetDefaultRawInterface();
    IGsView* volumes = lighting->manager->GetVolumeLightBuffer().srv;
    IGsView* primary = lighting->manager->GetPrimaryLightBuffer().srv;
    m_gpu->lightingBlock.BindConstantBuffer(raw, kStageBitVertex | (domain ? kStageBitDomain : 0u));
    raw->SetVertexShaderResource(kVolumeLightSlot, volumes);
    raw->SetVertexShaderResource(kPrimaryLightSlot, primary);
    lighting->manager->BindVolumeLightTextures(raw, EGsStage::Vertex);
    if (domain)
    {
        raw->SetDomainShaderResources(kVolumeLightSlot, volumes, primary);
        lighting->manager->BindVolumeLightTextures(raw, EGsStage::Domain);
    }
}

// Runs the lighting manager's point-sprite pass over the type's sprites and leaves one colour per
// sprite in litColours. False means the colours must not be used, and the callers then draw with
// the flag in word 3 of the sprite block at 0. Meshes and ribbons end at the null check because
// they own no colour buffer.
bool CGGPUParticleManager::LightSprites(u32 type, const SGParticleDrawView& view, const SGParticleLighting* lighting)
{
    if (lighting == nullptr || lighting->manager == nullptr || m_gpu == nullptr || disabled || type >= kGParticleTypes)
        return false;
    CGRawInterface* raw = GetDefaultRawInterface();
    SGPUParticleTypeGpu& g = m_gpu->types[type];
    if (raw == nullptr || raw->context == nullptr || g.litColours.uav == nullptr || g.lightArgs == nullptr)
        return false;
    const CVector3 facing = view.forward * -1.0f;
    f32 words[12] = {
        lighting->ambient.x, lighting->ambient.y, lighting->ambient.z, 0.0f, facing.x, facing.y, facing.z, 0.0f};
    // The number of system slots is an integer placed by its bits at word 8 of the float array.
    // Ambient light and facing direction fill the two rows before it, and the 12 words make up the
    // buffer's single 48-byte element.
    const u32 slots = kGParticleTypeMaxSystems[type];
    std::memcpy(&words[8], &slots, 4);
    Upload(m_gpu->lightInputs, words, sizeof words);
    SGPointSpriteInputs inputs;
    inputs.particles[0] = g.constants.srv;
    inputs.particles[1] = g.sprites.srv;
    inputs.particles[2] = g.systemCounts.srv;
    inputs.extra = m_gpu->lightInputs.srv;
    inputs.output = g.litColours.uav;
    inputs.arguments = g.lightArgs;
    return lighting->manager->RenderPointSpriteLighting(raw, lighting->slot, inputs, CVector3{0.0f, 0.0f, 0.0f});
}

// The key test comes first because a stale handle could point at a slot that now belongs to
// another emitter. Then flag 0x400 must be clear and the viewport's bit must be set in the mask at
// byte 32: viewport 2 tests the value 4. The viewport has to be a valid shift count, which the
// draw methods ensure by their check against kMaxViewports.
bool CGGPUParticleManager::IsDrawnInViewport(const SGPUEmitter& e, u32 viewport) const
{
    const SGPUParticleSystemTable& table = m_types[e.particleType].table;
    if (!table.IsKeyValid(e.simulationHandle))
        return false;
    const u8* c = table.Constants(static_cast<u32>(e.simulationHandle));
    return (LoadStored<u32>(c, kGSysFlags) & 0x400u) == 0 && (LoadStored<u32>(c, 32) & (1u << viewport)) != 0;
}

// Draws point sprites, billboards and ribbons of one viewport in list order, one indirect draw per
// emitter. The work falls into three parts: find out which types need the lighting pass, run it,
// then choose shaders and bindings for each emitter.
void CGGPUParticleManager::DrawSprites(const SGParticleDrawView& view, bool lowRes, const SGParticleLighting* lighting)
{
    if (m_gpu == nullptr || disabled || view.viewport >= kMaxViewports)
        return;
    CGRawInterface* raw = GetDefaultRawInterface();
    if (raw == nullptr || raw->context == nullptr)
        return;
    SGPUParticleGpu& gpu = *m_gpu;
    UploadView(gpu.viewBlock, view);
    const bool scene = UploadSceneLights(view, lighting);
    const std::vector<SGPUEmitter*>& list = m_viewportLists[view.viewport];
    const u32 lowCount = m_viewportLowRes[view.viewport];
    // The viewport list keeps its low-resolution emitters at the front. With 10 entries of which 3
    // are low-resolution, a call with lowRes draws 0-2 and a call without it draws 3-9, so the two
    // calls together cover the list once.
    const u32 begin = lowRes ? 0 : lowCount, end = lowRes ? lowCount : static_cast<u32>(list.size());
    // Lit point sprites and lit billboards drawn untessellated take their light from the point-sprite pass, run once
    // for the call per type that has any.
    bool wanted[2] = {false, false};
    for (u32 i = begin; i < end && i < list.size(); ++i)
    {
        const SGPUEmitter* e = list[i];
        if (e->particleType <= 1 && (e->DefU32(kGEmitBillboardLighting) & 1u) != 0)
            wanted[e->particleType] =
                wanted[e->particleType] || e->particleType == 0 || !ChooseBillboardVariant(*e, view.eye).tessellated;
    }
    // The compute work has to finish being issued before the draw state is set and the first draw
    // reads the colours. A type nobody asked for costs no pass, thanks to the short-circuit.
    const bool passLit[2] = {wanted[0] && LightSprites(0, view, lighting),
                             wanted[1] && LightSprites(1, view, lighting)};
    // Sprites have no vertex buffers: the vertex shaders read them from the structured buffers, so
    // the input assembler is emptied once for the whole loop.
    raw->ClearInputAssembler();
    raw->SetPrimitiveTopology(4);
    raw->SetBlendState(7);
    raw->SetDepthStencilState(1);
    raw->SetRasterizerState(2, 0);
    for (u32 i = begin; i < end && i < list.size(); ++i)
    {
        const SGPUEmitter* e = list[i];
        // Types 2 and 4 share this list but are drawn by DrawMeshes and DrawVolumetric.
        if (e->particleType == 2 || e->particleType == 4 || !IsDrawnInViewport(*e, view.viewport))
            continue;
        CGTexture* colour = e->textures[0];
        if (colour == nullptr || colour->GetView() == nullptr)
            continue;
        const u32 slot = static_cast<u32>(e->simulationHandle);
        SGPUParticleTypeGpu& g = gpu.types[e->particleType];
        const SGBillboardVariant variant = ChooseBillboardVariant(*e, view.eye);
        u32 vertex = kPointVertex, pixel = kPointPixel;
        IGsView* slot2 = nullptr;
        if (e->particleType == 1)
        {
            // A lit, untessellated billboard with a flow map and an emissive texture gets vertex
            // shader 3 + 1 = 4 and pixel shader 5 + 1 + 2 = 8. Tessellation changes the vertex
            // choice but not the pixel one.
            vertex = (variant.tessellated ? kTessBillboardVertex : variant.lit ? kLitBillboardVertex : kBillboardVertex) +
                     (variant.flow ? 1 : 0);
            pixel = (variant.lit ? kLitBillboardPixel : kBillboardPixel) + (variant.flow ? 1 : 0) +
                    (variant.emissive ? 2 : 0);
            slot2 = variant.lit && lighting != nullptr ? lighting->lights : nullptr;
        }
        else if (e->particleType == 3)
        {
            vertex = kRibbonVertex;
            pixel = kRibbonPixel;
            slot2 = g.ribbonOrder.srv;
        }
        // These definition fields are described for billboards only but are read for each type
        // drawn here, so a value that is not a finite number is replaced by 0 before it reaches a
        // shader.
        f32 words[3] = {e->DefF32(kGEmitFlowCycles), e->DefF32(kGEmitFlowStrength), variant.factor};
        for (f32& w : words)
            w = std::isfinite(w) ? w : 0.0f;
        u32 block[4] = {slot, 0, 0, 0};
        std::memcpy(&block[1], words, sizeof words);
        // Word 3 set when the sprite takes the light of the point-sprite pass (vertex slot 4): lit point sprites and
        // lit billboards drawn untessellated (their vertex programs read no factor).
        const bool pointLit = e->particleType <= 1 && passLit[e->particleType] &&
                              (e->particleType == 0 ? (e->DefU32(kGEmitBillboardLighting) & 1u) != 0
                                                    : variant.lit && !variant.tessellated);
        // Word 3 has two meanings: the tessellation factor, or the flag that the lit colours are
        // bound. Point sprites get it written even when it is 0, otherwise a leftover factor would
        // read as the flag.
        if (e->particleType == 0 || pointLit)
            block[3] = pointLit ? 1u : 0u;
        Upload(gpu.spriteBlock, block, sizeof block);
        gpu.spriteBlock.BindConstantBuffer(raw, kStageBitVertex | kStageBitHull | kStageBitPixel);
        gpu.viewBlock.BindConstantBuffer(raw, kStageBitVertex | kStageBitDomain);
        if (variant.lit)
        {
            gpu.litBlock.BindConstantBuffer(raw, kStageBitVertex | kStageBitDomain);
            if (scene)
                BindSceneLights(lighting, variant.tessellated);
        }
        if (variant.tessellated)
        {
            const u32 stages = variant.flow ? 1 : 0;
            // Tessellated billboards are evaluated in the domain stage, so the constants and
            // sprites are bound there as well as in the vertex stage. The vertex shader goes in
            // together with the hull and domain shaders, hence the separate branch for plain
            // draws.
            raw->SetPrimitiveTopology(kTrianglePatches);
            raw->SetTessellationShaders(gpu.vertex[vertex].GetVertex(), gpu.hull[stages].GetShader(),
                                        gpu.domain[stages].GetShader());
            raw->SetDomainShaderResources(0, g.constants.srv, g.sprites.srv, slot2);
        }
        else
            raw->SetVertexShader(gpu.vertex[vertex].GetVertex());
        raw->SetPixelShader(gpu.pixel[pixel].GetShader());
        raw->SetVertexShaderResources(0, g.constants.srv, g.sprites.srv, slot2);
        if (pointLit)
            raw->SetVertexShaderResource(4, g.litColours.srv);
        raw->SetPixelShaderResource(0, gpu.spriteMask);
        raw->SetPixelShaderResource(3, colour->GetView());
        if (variant.flow)
            raw->SetPixelShaderResource(4, e->textures[kGEmitterFlowTexture]->GetView());
        if (variant.emissive)
            raw->SetPixelShaderResource(5, e->textures[kGEmitterEmissiveTexture]->GetView());
        raw->SetPixelSamplers(0, gSamplerLinearClamp);
        raw->SetPixelSamplers(3, gSamplerLinearClamp, gSamplerLinearClamp, gSamplerLinearClamp);
        raw->DrawInstancedIndirect(g.drawArgs, 16 * slot);
        // Bindings are cleared after each emitter because several of them are optional; the next
        // emitter may lack a flow map, lit colours or scene lights and must not see this one's.
        raw->ClearPixelShaderResources(6);
        raw->ClearVertexShaderResources(kSceneLightSlots);
        // Hull and domain shaders would otherwise stay active for the next emitter's triangles, so
        // they are removed and the plain topology is put back.
        if (variant.tessellated)
        {
            raw->ClearDomainShaderResources(kSceneLightSlots);
            raw->ClearTessellationShaders();
            raw->SetPrimitiveTopology(4);
        }
    }
    // State was set through the raw interface, so whatever the state cache believes to be bound
    // may no longer hold.
    raw->InvalidateStateCache();
}

// Draws each mesh part of each visible mesh emitter with its own indirect record. The shared state
// is bound only when the first drawable part turns up, so a call that finds nothing leaves the
// pipeline as it was.
void CGGPUParticleManager::DrawMeshes(const SGParticleDrawView& view, bool lowRes, const SGParticleLighting* lighting)
{
    if (m_gpu == nullptr || disabled || view.viewport >= kMaxViewports || m_meshEntries.empty())
        return;
    CGRawInterface* raw = GetDefaultRawInterface();
    if (raw == nullptr || raw->context == nullptr || gContext.device == nullptr)
        return;
    SGPUParticleGpu& gpu = *m_gpu;
    SGPUParticleTypeGpu& g = gpu.types[2];
    const SGVertexShaderObject* vertex = gpu.meshes[0].GetVertex();
    if (vertex == nullptr || vertex->bytecode == nullptr)
        return;
    const std::vector<SGPUEmitter*>& list = m_viewportLists[view.viewport];
    const u32 lowCount = m_viewportLowRes[view.viewport];
    const u32 begin = lowRes ? 0 : lowCount, end = lowRes ? lowCount : static_cast<u32>(list.size());
    bool bound = false;
    for (u32 i = begin; i < end && i < list.size(); ++i)
    {
        const SGPUEmitter* e = list[i];
        if (e->particleType != 2 || !IsDrawnInViewport(*e, view.viewport))
            continue;
        // All entries are searched, as one emitter can own several meshes and parts. The position
        // k is kept because it is also the index of the entry's draw record.
        for (size_t k = 0; k < m_meshEntries.size(); ++k)
        {
            const SGMeshParticleEntry& entry = m_meshEntries[k];
            const CGDynamicInstanceResource* resource = entry.emitter == e ? MeshEntryResource(entry) : nullptr;
            if (resource == nullptr)
                continue;
            SGMeshView mesh;
            resource->GetMesh(entry.part, &mesh);
            if (mesh.vertexStream == nullptr || mesh.indexStream == nullptr || mesh.vertexBuffer == nullptr ||
                mesh.indexBuffer == nullptr || mesh.vertexBuffer->buffer == nullptr ||
                mesh.indexBuffer->buffer == nullptr || mesh.indexStream->U32(4) == 0)
                continue;
            const SGVertexLayout layout = mesh.vertexStream->GetLayout();
            const u64 key = layout.GetKey();
            // Input layouts are built once per vertex layout key and then reused. A null result is
            // stored too, so a layout that cannot be built is not tried again on each draw.
            auto found = std::find_if(gpu.meshLayouts.begin(), gpu.meshLayouts.end(),
                                      [key](const auto& l) { return l.first == key; });
            if (found == gpu.meshLayouts.end())
            {
                // A layout without a position the program can read gives none: the entry is not drawn.
                gpu.meshLayouts.emplace_back(key,
                                             layout.CreateInputLayout(gContext.device, vertex->bytecode, vertex->bytecodeSize));
                // emplace_back may move the vector's storage and would leave the old iterator
                // dangling, so the new element is looked up from the end.
                found = gpu.meshLayouts.end() - 1;
            }
            if (found->second == nullptr)
                continue;
            if (!bound)
            {
                UploadView(gpu.viewBlock, view);
                const bool scene = UploadSceneLights(view, lighting);
                raw->SetPrimitiveTopology(4);
                raw->SetBlendState(7);
                raw->SetDepthStencilState(1);
                raw->SetRasterizerState(2, 0);
                gpu.viewBlock.BindConstantBuffer(raw, kStageBitVertex);
                gpu.litBlock.BindConstantBuffer(raw, kStageBitVertex);
                raw->SetVertexShader(vertex);
                raw->SetPixelShader(gpu.meshes[1].GetShader());
                raw->SetVertexShaderResources(0, g.constants.srv, g.sprites.srv,
                                              lighting != nullptr ? lighting->lights : nullptr);
                if (scene)
                    BindSceneLights(lighting, false);
                bound = true;
            }
            const u32 block[4] = {static_cast<u32>(e->simulationHandle), 0, 0, 0};
            Upload(gpu.spriteBlock, block, sizeof block);
            gpu.spriteBlock.BindConstantBuffer(raw, kStageBitVertex);
            raw->SetInputLayoutCached(found->second);
            IGsResource* const buffers[CGRawInterface::kVertexStreams] = {mesh.vertexBuffer->buffer, nullptr, nullptr, nullptr};
            const u32 offsets[CGRawInterface::kVertexStreams] = {};
            // Only vertex stream 0 is fed; the other streams are passed as null with stride 0.
            const u32 strides[CGRawInterface::kVertexStreams] = {layout.GetStride(0), 0, 0, 0};
            raw->SetVertexBuffersCached(buffers, offsets, strides);
            raw->DrawIndexedInstancedIndirect(gpu.meshArgs, mesh.indexBuffer->buffer, mesh.indexStream->U32(8),
                                              static_cast<u32>(20 * k));
        }
    }
    if (bound)
    {
        raw->ClearVertexShaderResources(kSceneLightSlots);
        raw->ClearInputAssembler();
        raw->InvalidateStateCache();
    }
}

// Collects the live point-sprite and billboard emitters that carry the shadow flag and all
// requested flags. With kGEmitUpdatesShadows requested the mask is 0xC0: a definition with flags
// 0x41 yields 0x40 and is left out, though a request of 0 would take it. Systems with flag 0x400
// are left out, as in IsDrawnInViewport.
void CGGPUParticleManager::GetShadowCasters(u32 definitionFlags, std::vector<const SGPUEmitter*>* out) const
{
    out->clear();
    for (u32 t = 0; t <= 1; ++t)
        for (const SGPUEmitter* e : m_types[t].effects)
        {
            const SGPUParticleSystemTable& table = m_types[t].table;
            if ((e->DefU32(kGEmitFlags) & (definitionFlags | kGEmitCastsShadows)) !=
                    (definitionFlags | kGEmitCastsShadows) ||
                !table.IsKeyValid(e->simulationHandle))
                continue;
            if ((LoadStored<u32>(table.Constants(static_cast<u32>(e->simulationHandle)), kGSysFlags) & 0x400u) == 0)
                out->push_back(e);
        }
}

// Fills the shared caster lists and their draw arguments for one cascade in three passes: cull the
// casters' spheres, bin the sprites of each caster, turn the counts into arguments. The result
// stays valid only until the next call, which starts the counts afresh. False means there is
// nothing to draw for this cascade.
bool CGGPUParticleManager::BinShadowCasters(const CMatrix44& cascade, u32 definitionFlags)
{
    if (m_gpu == nullptr || disabled)
        return false;
    CGRawInterface* raw = GetDefaultRawInterface();
    if (raw == nullptr || raw->context == nullptr)
        return false;
    SGPUParticleGpu& gpu = *m_gpu;
    // The counts are cleared before the caster list is tested, so they read zero even when the
    // method leaves early without casters.
    raw->ClearUAVUint(gpu.casterCounts.uav, 0);
    std::vector<const SGPUEmitter*> casters;
    GetShadowCasters(definitionFlags, &casters);
    // The sphere and cull buffers hold kGMaxCasterEmitters elements; casters beyond that are
    // dropped from this binning.
    if (casters.size() > kGMaxCasterEmitters)
        casters.resize(kGMaxCasterEmitters);
    if (casters.empty())
        return false;
    CFrustum frustum;
    frustum.SetFromMatrix(cascade, false);
    CVector4 planes[6];
    frustum.ExportPlanes(planes);
    u8 block[kCasterBlockBytes] = {};
    // Planes 1-5 of the export: far, left, right, top, bottom (the near plane is left out).
    for (u32 k = 1; k < 6; ++k)
    {
        // Plane k lands at byte 16 × k, so the five planes fill bytes 16-95 and leave the first 16
        // free for the words that differ between passes. Without the near plane, casters in front
        // of the cascade's volume still count, and their shadows can fall into it.
        const f32 plane[4] = {planes[k].x, planes[k].y, planes[k].z, planes[k].w};
        std::memcpy(block + 16 * k, plane, sizeof plane);
    }
    // The cull: one word per caster, 64 casters a group.
    std::vector<f32> spheres(casters.size() * 4);
    for (size_t i = 0; i < casters.size(); ++i)
    {
        const CSphere sphere = GetCasterSphere(*casters[i]);
        spheres[4 * i] = sphere.centre.x;
        spheres[4 * i + 1] = sphere.centre.y;
        spheres[4 * i + 2] = sphere.centre.z;
        spheres[4 * i + 3] = sphere.radius;
    }
    Upload(gpu.casterSpheres, spheres.data(), spheres.size() * sizeof(f32));
    const u32 count = static_cast<u32>(casters.size());
    std::memcpy(block, &count, sizeof count);
    Upload(gpu.casterBlock, block, sizeof block);
    gpu.casterBlock.BindComputeConstantBuffer(raw);
    raw->SetComputeShader(gpu.casterCull.GetShader());
    raw->SetComputeShaderResource(1, gpu.casterSpheres.srv);
    raw->SetComputeUAV(0, gpu.casterKept.uav);
    // Rounds up to whole groups: 1 to 64 casters take one group, 65 take two.
    raw->Dispatch((count + 63) / 64, 1, 1);
    // casterKept was the cull's output and is the binning's input, so it has to be unbound here
    // before it can be bound for reading.
    raw->ClearComputeShaderResources(2);
    raw->ClearComputeUAVs(1);
    // The binning of each caster the cull kept.
    raw->SetComputeShader(gpu.casterBin.GetShader());
    raw->SetComputeUAV(0, gpu.casterCounts.uav);
    raw->SetComputeUAV(1, gpu.casterLists.uav);
    raw->SetComputeShaderResource(3, gpu.casterKept.srv);
    // The cull result stays on the GPU, so a dispatch is issued for each caster, kept or not. The
    // caster's index in word 3 lets the shader find its own cull word.
    for (u32 i = 0; i < count; ++i)
    {
        const SGPUEmitter* e = casters[i];
        const u32 slot = static_cast<u32>(e->simulationHandle);
        const u32 words[4] = {slot, e->particleType, kGCasterListCapacity, i};
        // Only the first 16 bytes change between casters, but the whole block is sent again,
        // because the discarding map loses the planes uploaded before.
        std::memcpy(block, words, sizeof words);
        Upload(gpu.casterBlock, block, sizeof block);
        gpu.casterBlock.BindComputeConstantBuffer(raw);
        const SGPUParticleTypeGpu& g = gpu.types[e->particleType];
        if (g.binArgs == nullptr)
            continue;
        raw->SetComputeShaderResources(0, g.constants.srv, g.sprites.srv, g.systemCounts.srv);
        // Groups of 64 over the system's live sprites, as its draw-argument pass wrote them.
        raw->DispatchIndirect(g.binArgs, 12 * slot);
    }
    raw->SetComputeShader(gpu.casterArgsPass.GetShader());
    // Output slot 0 still holds the counts from the binning, while slot 1 changes from the caster
    // lists to the draw arguments that are made from those counts.
    raw->SetComputeUAV(1, gpu.casterArgsView);
    raw->Dispatch(1, 1, 1);
    raw->ClearComputeShaderResources(4);
    raw->ClearComputeUAVs(2);
    raw->SetComputeShader(nullptr);
    return true;
}

// Handles the cascades one after another, binning and then drawing, because all of them share the
// same lists and arguments; binning them all first would leave only the last cascade's casters.
void CGGPUParticleManager::RenderShadowCasters(const SGParticleDrawView* cascades, const SGParticleRect* rects,
                                               u32 cascadeCount)
{
    if (m_gpu == nullptr || disabled || cascades == nullptr || rects == nullptr)
        return;
    CGRawInterface* raw = GetDefaultRawInterface();
    if (raw == nullptr || raw->context == nullptr)
        return;
    SGPUParticleGpu& gpu = *m_gpu;
    std::vector<const SGPUEmitter*> casters;
    GetShadowCasters(&casters);
    // With no casters at all the cascades are skipped, but the counts are still cleared so that no
    // earlier binning remains in them.
    if (casters.empty())
    {
        raw->ClearUAVUint(gpu.casterCounts.uav, 0);
        return;
    }
    for (u32 c = 0; c < cascadeCount; ++c)
    {
        if (!BinShadowCasters(cascades[c].viewProjection))
            continue;
        raw->ClearInputAssembler();
        raw->SetPrimitiveTopology(4);
        raw->SetBlendState(0);
        raw->SetDepthStencilState(2);
        raw->SetRasterizerState(2, 0);
        raw->SetVertexShader(gpu.casterVertex.GetVertex());
        raw->SetPixelShader(gpu.caster.GetShader());
        raw->SetPixelShaderResource(0, gpu.spriteMask);
        raw->SetPixelSamplers(0, gSamplerLinearClamp);
        const SGParticleRect& r = rects[c];
        // A rectangle of width 0 keeps the viewport that is already set.
        if (r.width != 0)
            raw->SetViewport(r.x, r.y, r.width, r.height, 0.0f, 1.0f);
        UploadView(gpu.viewBlock, cascades[c]);
        gpu.viewBlock.BindConstantBuffer(raw, kStageBitVertex);
        // One draw per list: the point sprites', then the billboards'.
        for (u32 list = 0; list < 2; ++list)
        {
            // The list's first element goes to the vertex shader in word 0, and the list's number
            // also selects its sprite buffer and its 16-byte draw record.
            const u32 block[4] = {list * kGCasterListCapacity, 0, 0, 0};
            Upload(gpu.spriteBlock, block, sizeof block);
            gpu.spriteBlock.BindConstantBuffer(raw, kStageBitVertex);
            raw->SetVertexShaderResources(1, gpu.types[list].sprites.srv, gpu.casterLists.srv);
            raw->DrawInstancedIndirect(gpu.casterArgs, 16 * list);
        }
        raw->ClearPixelShaderResources(1);
        raw->ClearVertexShaderResources(3);
    }
    raw->InvalidateStateCache();
}

// Draws the volumetric emitters of the viewport. There is no low-resolution split here, so the
// whole list is walked. As in DrawMeshes, lighting and state are set up at the first visible
// emitter only, and the result of the lighting pass then holds for all that follow.
void CGGPUParticleManager::DrawVolumetric(const SGParticleDrawView& view, const SGParticleLighting* lighting)
{
    if (m_gpu == nullptr || disabled || view.viewport >= kMaxViewports)
        return;
    CGRawInterface* raw = GetDefaultRawInterface();
    if (raw == nullptr || raw->context == nullptr)
        return;
    SGPUParticleGpu& gpu = *m_gpu;
    SGPUParticleTypeGpu& g = gpu.types[4];
    bool bound = false;
    bool litColours = false;
    for (const SGPUEmitter* e : m_viewportLists[view.viewport])
    {
        if (e->particleType != 4 || !IsDrawnInViewport(*e, view.viewport))
            continue;
        if (!bound)
        {
            // With a lighting manager the spheres take the point-sprite pass's light (vertex slot 4).
            litColours = LightSprites(4, view, lighting);
            UploadView(gpu.viewBlock, view);
            const bool scene = UploadSceneLights(view, lighting);
            raw->ClearInputAssembler();
            raw->SetPrimitiveTopology(4);
            raw->SetBlendState(7);
            raw->SetDepthStencilState(1);
            raw->SetRasterizerState(2, 0);
            gpu.viewBlock.BindConstantBuffer(raw, kStageBitVertex);
            gpu.litBlock.BindConstantBuffer(raw, kStageBitVertex);
            raw->SetVertexShader(gpu.volumetric[0].GetVertex());
            raw->SetPixelShader(gpu.volumetric[1].GetShader());
            raw->SetVertexShaderResources(0, g.constants.srv, g.sprites.srv,
                                          lighting != nullptr ? lighting->lights : nullptr);
            if (litColours)
                raw->SetVertexShaderResource(4, g.litColours.srv);
            if (scene)
                BindSceneLights(lighting, false);
            bound = true;
        }
        const u32 slot = static_cast<u32>(e->simulationHandle);
        // Word 3 tells the shader whether the lit colours are bound at vertex slot 4, the same
        // meaning it has for lit point sprites in DrawSprites.
        const u32 block[4] = {slot, 0, 0, litColours ? 1u : 0u};
        Upload(gpu.spriteBlock, block, sizeof block);
        gpu.spriteBlock.BindConstantBuffer(raw, kStageBitVertex | kStageBitPixel);
        raw->DrawInstancedIndirect(g.drawArgs, 16 * slot);
    }
    if (bound)
    {
        raw->ClearVertexShaderResources(kSceneLightSlots);
        raw->InvalidateStateCache();
    }
}
} // namespace NZyrEngine
