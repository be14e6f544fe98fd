/*
 * Keeps the CPU side of a GPU particle system: one table of system slots per particle type, the
 * constants uploaded for them, and the ordered list of compute dispatches for a frame. Emitters
 * register to get a slot and a key, and every later step reaches the slot through that key. A
 * frame runs BeginFrame, then CollectFrameSystems, then Update for the per-viewport draw order and
 * Driver for upload and simulation. The lists that CollectFrameSystems appends to are emptied in
 * BeginFrame, so that order matters. RegisterEffect and UnregisterEffect take the lock; the frame
 * steps do not, so registration must not overlap them.
 */
#include "gs/gpu_particle_manager.h"

#include "gs/dynamic_instance_instance.h"
#include "gs/gpu_particle_effect_instance.h"
#include "gs/gpu_particle_gpu.h"
#include "gs/gpu_particle_shaders.h"
#include "gs/half_vectors.h"
#include "gs/stored_fields.h"
#include "gs/texture_resource.h"
#include "resource/quantizer_resource.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Not owned: storing another pointer here neither deletes nor releases the earlier manager, and it
// is null until SetGPUParticleManager is called.
CGGPUParticleManager* g_manager = nullptr;

constexpr f32 kTiny = 4.7683716e-7f; // 2^-21
// Half the edge of the box around the cameras in which GatherForces keeps force fields.
constexpr f32 kForceReach = 25.0f;
// Constants are uploaded in whole groups of 32 slots; see GetHeaderUploadBytes.
constexpr u32 kHeaderGroupBytes = 32 * kGSystemConstantBytes;

// Holds the registration lock for one scope (compare-and-exchange 0 → 1, release store of 0).
class CSpinGuard
{
public:
    // Spins until the lock is free. It is not recursive: taking it again on the same thread while
    // it is held would spin forever.
    explicit CSpinGuard(std::atomic<u32>& lock) : m_lock(lock)
    {
        u32 expected = 0;
        // A failed exchange writes the value it saw into expected, so expected must go back to 0
        // or the next try would succeed against a held lock. The weak form may also fail without
        // cause, which the loop absorbs.
        while (!m_lock.compare_exchange_weak(expected, 1, std::memory_order_acquire))
            expected = 0;
    }
    ~CSpinGuard() { m_lock.store(0, std::memory_order_release); }
    CSpinGuard(const CSpinGuard&) = delete;
    CSpinGuard& operator=(const CSpinGuard&) = delete;

private:
    std::atomic<u32>& m_lock;
};

void PutVec4(u8* record, u64 offset, const CVector3& v, f32 w)
{
    const f32 words[4] = {v.x, v.y, v.z, w};
    std::memcpy(record + offset, words, sizeof words);
}

// Distance² from p to the box [lo, hi].
f32 BoxDistance2(const CVector3& p, const CVector3& lo, const CVector3& hi)
{
    // On each axis at most one of the two differences is positive, and both are at or below zero
    // inside the box, so an inside point gets distance 0.
    const f32 dx = std::fmax(std::fmax(lo.x - p.x, 0.0f), p.x - hi.x);
    const f32 dy = std::fmax(std::fmax(lo.y - p.y, 0.0f), p.y - hi.y);
    const f32 dz = std::fmax(std::fmax(lo.z - p.z, 0.0f), p.z - hi.z);
    return dx * dx + dy * dy + dz * dz;
}

// Whether a capsule from a to b of radius r reaches the box: the segment is sampled finely enough that no point of
// it is farther than r / 2 from a sample, and r grows by that much (a conservative test).
bool CapsuleTouchesBox(const CVector3& a, const CVector3& b, f32 r, const CVector3& lo, const CVector3& hi)
{
    const f32 length = Length(b - a);
    // Samples lie less than r apart unless the cap of 1024 steps applies. With length 10 and r 2
    // there are 6 steps. The floor of 1e-3 on r avoids dividing by zero.
    const u32 steps = std::min<u32>(static_cast<u32>(length / std::fmax(r, 1e-3f)) + 1, 1024);
    // Half the sample spacing is added to r, which keeps the test conservative even when the step
    // cap makes the spacing wide. For length 10, r 2 and 6 steps, reach is 2 + 10/12, about 2.83.
    const f32 reach = r + length / static_cast<f32>(2 * steps);
    for (u32 i = 0; i <= steps; ++i)
    {
        const f32 t = static_cast<f32>(i) / static_cast<f32>(steps);
        if (BoxDistance2(a + (b - a) * t, lo, hi) <= reach * reach)
            return true;
    }
    return false;
}
} // namespace

CGGPUParticleManager* GetGPUParticleManager()
{
    return g_manager;
}

void SetGPUParticleManager(CGGPUParticleManager* manager)
{
    g_manager = manager;
}

// The low half of a key is the slot index and the high half the generation it was handed out with.
// Comparing the whole key rejects a handle whose slot has since gone to another emitter. The value
// ~0 means no slot and is also what a freed slot stores, so it is refused first.
bool SGPUParticleSystemTable::IsKeyValid(u64 key) const
{
    if (key == ~0ull)
        return false;
    const u64 slot = key & 0xFFFFFFFFull;
    return slot < slots.size() && slots[slot].key == key;
}

CGGPUParticleManager::CGGPUParticleManager()
{
    ResetTables();
    m_packedForces.assign(static_cast<size_t>(kGMaxForces) * 28, 0);
}

CGGPUParticleManager::~CGGPUParticleManager()
{
    (void)ReleaseResources();
}

// Puts every table back to empty. Emitters still listed are written through their pointers here,
// so they must still be alive; their handles are left alone, and only listIndex is reset so that a
// later registration lists them again.
void CGGPUParticleManager::ResetTables()
{
    for (u32 t = 0; t < kGParticleTypes; ++t)
    {
        SGPUParticleTypeData& type = m_types[t];
        // Capacity is rounded up to whole blocks, so the particle count can exceed the configured
        // one by up to a block less one.
        type.blocks = (kGParticleTypeCapacity[t] + kGParticleBlock - 1) / kGParticleBlock;
        type.capacity = type.blocks * kGParticleBlock;
        // Two list entries per 32 particles of capacity, rounded up: a capacity of 1024 gives 64
        // entries.
        type.listEntries = static_cast<u32>(std::ceil(2.0f * static_cast<f32>(type.capacity) / 32.0f));
        type.curveCount = kGParticleTypeCurves[t];
        const u32 systems = kGParticleTypeMaxSystems[t];
        SGPUParticleSystemTable& table = type.table;
        table.constants.assign(static_cast<size_t>(systems) * kGSystemConstantBytes, 0);
        table.slots.assign(systems, SGPUParticleSystemSlot{});
        for (u32 s = 0; s < systems; ++s)
        {
            u8* c = table.Constants(s);
            StoreStored<f32>(c, kGSysTimeScale, 1.0f);
            // A first entry of -1 marks a slot that holds no range of list entries; AgeSlots
            // writes the same value when it frees one.
            StoreStored<i32>(c, kGSysFirstEntry, -1);
            StoreStored<u32>(c, kGSysOneWord, 1);
        }
        table.freeSlots.Init(systems);
        table.freeEntries.Init(type.listEntries);
        table.activeSystems = 0;
        table.generation = 0;
        table.error = 0;
        for (SGPUEmitter* e : type.effects)
            e->listIndex = ~0u;
        type.effects.clear();
        type.roots.clear();
        type.children.clear();
        type.warmUps.clear();
        type.active = false;
    }
}

// Gives the emitter a slot and a run of list entries, or renews the ones it holds, then rewrites
// the slot's constants and extends its life. Returns the key, or -1 with the handle cleared when
// nothing could be allocated. RegisterEffect calls it with the lock held.
i64 CGGPUParticleManager::AllocateSystem(u32 typeIndex, SGPUEmitter* emitter)
{
    SGPUParticleTypeData& type = m_types[typeIndex];
    SGPUParticleSystemTable& table = type.table;
    u32 n = (emitter->capacityWithMargin + kGParticleBlock - 1) / kGParticleBlock;
    // The rounding above wraps for capacities near the 32-bit limit and would give a tiny count,
    // so those take the largest block count instead, which the next line cuts to the size of the
    // entry list.
    if (emitter->capacityWithMargin > 0xFFFFFFFFu - kGParticleBlock)
        n = 0xFFFFFFFFu / kGParticleBlock;
    n = std::min(n, type.listEntries);
    bool fresh = false;
    u32 slot = 0, first = 0;
    // A live slot is kept while its run of entries still covers the estimate. The run is not
    // shrunk: a slot with 5 entries asked for 3 keeps 5, because AgeSlots must later free exactly
    // the run that was allocated.
    if (table.IsKeyValid(emitter->simulationHandle) && n != 0 &&
        n <= LoadStored<u16>(table.Constants(static_cast<u32>(emitter->simulationHandle)), kGSysEntryCount))
    {
        slot = static_cast<u32>(emitter->simulationHandle);
        first = static_cast<u32>(LoadStored<i32>(table.Constants(slot), kGSysFirstEntry));
        n = LoadStored<u16>(table.Constants(slot), kGSysEntryCount);
    }
    else
    {
        // A stale key, or a slot too small for the estimate, is dropped; that slot ages out on its own.
        emitter->simulationHandle = ~0ull;
        if (n == 0)
            return -1;
        if (!table.freeSlots.Allocate(1, &slot))
        {
            // The first error is kept; later failures do not overwrite it.
            table.error = table.error != 0 ? table.error : kGSystemAllocationError;
            return -1;
        }
        if (!table.freeEntries.Allocate(n, &first))
        {
            (void)table.freeSlots.Free(slot, 1);
            table.error = table.error != 0 ? table.error : kGSystemAllocationError;
            return -1;
        }
        // From here on a failure has to give back both the entries and the slot, or they would
        // stay taken with no key pointing at them.
        if (table.activeSystems >= kGMaxActiveSystems)
        {
            (void)table.freeEntries.Free(first, n);
            (void)table.freeSlots.Free(slot, 1);
            table.error = table.error != 0 ? table.error : kGSystemAllocationError;
            return -1;
        }
        ++table.activeSystems;
        // With generation 3 and slot 5 the key is 0x300000005. The generation then advances, so
        // the next allocation gets a different key even if it lands on the same slot.
        emitter->simulationHandle = (static_cast<u64>(table.generation) << 32) | slot;
        ++table.generation;
        table.slots[slot].remainingLife = 0.0f;
        fresh = true;
    }
    FillSystemConstants(typeIndex, emitter, slot, first, n);
    SGPUParticleSystemSlot& record = table.slots[slot];
    const CGGPUParticleEffectInstance* owner = emitter->owner;
    record.resourceId = owner != nullptr && owner->GetResource() != nullptr
                            ? owner->GetResource()->GetAssetSymbol().Value()
                            : 0;
    record.definitionId = reinterpret_cast<uintptr_t>(emitter->definition);
    record.key = emitter->simulationHandle;
    // Bit 0 marks the slot as in use, which AgeSlots tests. Bit 1 marks a new one, whose curves
    // Simulate uploads before clearing the bit.
    record.flags = 1u | (fresh ? 2u : 0u);
    // How long the slot must outlive this registration: the larger start lifetime, the size of the
    // extra lifetime, and a margin. Start values 1 and 2 with extra -0.5 give 2 + 0.5 + 0.2664 =
    // 2.7664.
    const f32 lifetime = std::fmax(emitter->DefF32(kGEmitLifetimeStart), emitter->DefF32(kGEmitLifetimeStart + 4)) +
                         std::fabs(emitter->DefF32(kGEmitExtraLifetime)) + 0.2664f;
    // Registering again can only lengthen the remaining life, and one call asks for at most 3600.
    // A lifetime that is not finite is ignored, so a new slot stays at 0 and the next AgeSlots
    // frees it.
    if (std::isfinite(lifetime))
        record.remainingLife = std::fmax(record.remainingLife, std::fmin(lifetime, 3600.0f));
    return static_cast<i64>(emitter->simulationHandle);
}

// Writes the whole record the GPU reads for one system. It runs at each successful registration,
// so per-frame emitter state reaches the GPU only if the emitter is registered again after it
// changes.
void CGGPUParticleManager::FillSystemConstants(u32 typeIndex, SGPUEmitter* emitter, u32 slot, u32 firstEntry,
                                               u32 entries)
{
    SGPUParticleTypeData& type = m_types[typeIndex];
    u8* c = type.table.Constants(slot);
    // A restart requested since the last upload must survive this rewrite. RegisterEffect depends
    // on it: it sets the bit for a warm-up just before the constants are filled again.
    const u32 keepRestart = LoadStored<u32>(c, kGSysFlags) & kGSysRestart;
    u32 flags = keepRestart;
    const CGGPUParticleEffectInstance* owner = emitter->owner;
    if (owner != nullptr && (owner->visibility & 3u) != 3u)
        flags |= 0x400;
    StoreStored<u32>(c, kGSysFlags, flags);
    StoreStored<f32>(c, kGSysTimeScale, owner != nullptr ? owner->timeScale : 1.0f);
    StoreStored<i32>(c, kGSysFirstEntry, static_cast<i32>(firstEntry));
    u16 parentSlot = 0xFFFF;
    // The parent must already hold a valid slot when the child is registered; otherwise the
    // child's constants carry 0xFFFF, the value for no parent.
    if (emitter->parent != nullptr && m_types[emitter->parent->particleType].table.IsKeyValid(emitter->parent->simulationHandle))
        parentSlot = static_cast<u16>(emitter->parent->simulationHandle & 0xFFFF);
    StoreStored<u16>(c, kGSysParentSlot, parentSlot);
    // The count is stored in 16 bits, so it is clamped rather than cut. The reuse test in
    // AllocateSystem and the freeing in AgeSlots both read it back.
    StoreStored<u16>(c, kGSysEntryCount, static_cast<u16>(std::min<u32>(entries, 0xFFFF)));
    StoreStored<u32>(c, 20, type.capacity);
    StoreStored<u32>(c, 24, slot);
    StoreStored<u32>(c, 28, static_cast<u32>(emitter->simulationHandle >> 32));
    StoreStored<u32>(c, 32, owner != nullptr ? owner->viewportMask : ~0u);
    StoreStored<u32>(c, 36, emitter->seed);
    StoreStored<u32>(c, 40, std::min<u32>(entries, 1024));
    StoreStored<u32>(c, 44, 0);
    const SGEmitterFrame& f = emitter->frame;
    const SGParticleParamEvaluator* s = emitter->state.scalars;
    const f32 lifetime = std::fmax(emitter->GetLifetime(), 0.0f);
    PutVec4(c, 48, f.position, lifetime);
    PutVec4(c, 64, f.previousPosition, lifetime + std::fabs(emitter->DefF32(kGEmitExtraLifetime)));
    PutVec4(c, 80, f.xAxis, f.direction.lengths[0]);
    PutVec4(c, 96, f.zAxis, f.direction.lengths[1]);
    PutVec4(c, 112, f.extents, s[22].result);
    PutVec4(c, 128, f.direction.direction, f.direction.angles[0]);
    // An emitter without multipliers uses one shared default-constructed set, so the code below
    // needs no null checks.
    static const SGPUEffectMultipliers kUnit;
    const SGPUEffectMultipliers& m = emitter->multipliers != nullptr ? *emitter->multipliers : kUnit;
    const f32* rgb = emitter->state.colour.result;
    // Start and end colour share the same evaluated rgb and differ only in the multipliers
    // applied; the fourth component comes from the multiplier alone.
    PutVec4(c, 144, CVector3{rgb[0] * m.colour.x, rgb[1] * m.colour.y, rgb[2] * m.colour.z}, m.colour.w);
    PutVec4(c, 160, CVector3{rgb[0] * m.colourEnd.x, rgb[1] * m.colourEnd.y, rgb[2] * m.colourEnd.z}, m.colourEnd.w);
    PutVec4(c, 176, CVector3{s[11].result, s[12].result, s[13].result}, s[0].result * m.size);
    PutVec4(c, 192, f.rotatedOffset, s[1].result * m.size);
    PutVec4(c, 208, f.motion, f.direction.angles[1]);
    PutVec4(c, 224, f.boundsMin, 0.0f);
    PutVec4(c, 240, f.boundsMax, 0.0f);
}

// Lists the emitter and gives it a slot, and may be called again for one already listed, which
// renews the slot without adding a second entry. Returns false when the warm-up list is full or no
// slot could be allocated.
bool CGGPUParticleManager::RegisterEffect(SGPUEmitter* emitter)
{
    CSpinGuard guard(m_lock);
    const u32 typeIndex = emitter->particleType;
    SGPUParticleTypeData& type = m_types[typeIndex];
    const bool warmUp = emitter->warmUpCount != 0;
    if (warmUp)
    {
        // A warm-up starts the system over. A slot the emitter already holds gets the restart bit
        // here.
        if (type.table.IsKeyValid(emitter->simulationHandle))
        {
            u8* c = type.table.Constants(static_cast<u32>(emitter->simulationHandle));
            StoreStored<u32>(c, kGSysFlags, LoadStored<u32>(c, kGSysFlags) | kGSysRestart);
        }
        // Tested before allocation, so a refused warm-up takes no new slot or entries.
        if (type.warmUps.size() >= kGMaxWarmUps)
            return false;
    }
    if (AllocateSystem(typeIndex, emitter) < 0)
        return false;
    // The emitter remembers its place in the list, which lets UnregisterEffect remove it without a
    // search.
    if (emitter->listIndex == ~0u)
    {
        emitter->listIndex = static_cast<u32>(type.effects.size());
        type.effects.push_back(emitter);
    }
    // Registering twice in a frame must not dispatch the warm-up twice, hence the search.
    if (warmUp && std::find(type.warmUps.begin(), type.warmUps.end(), emitter) == type.warmUps.end())
        type.warmUps.push_back(emitter);
    return true;
}

// Removes the emitter from the lists but leaves its slot in use, so its live particles can finish;
// AgeSlots frees the slot once its remaining life is gone. Returns false if the emitter is not
// listed.
bool CGGPUParticleManager::UnregisterEffect(SGPUEmitter* emitter)
{
    CSpinGuard guard(m_lock);
    SGPUParticleTypeData& type = m_types[emitter->particleType];
    const u32 index = emitter->listIndex;
    if (index >= type.effects.size() || type.effects[index] != emitter)
        return false;
    // The last emitter moves into the gap, so list order is not kept. When the emitter is itself
    // the last one, the next line writes its own index, which is why listIndex is set to ~0 only
    // after the pop.
    type.effects[index] = type.effects.back();
    type.effects[index]->listIndex = index;
    type.effects.pop_back();
    emitter->listIndex = ~0u;
    // The frame's lists may still name it; they are rebuilt at the next frame start.
    for (auto* list : {&type.roots, &type.children, &type.warmUps})
        list->erase(std::remove(list->begin(), list->end(), emitter), list->end());
    for (auto& viewport : m_viewportLists)
        viewport.erase(std::remove(viewport.begin(), viewport.end(), emitter), viewport.end());
    return true;
}

// Sets a bit in the CPU copy of the constants only; it takes effect with the next upload in
// Driver. A stale or missing handle makes this do nothing.
void CGGPUParticleManager::RequestRestart(SGPUEmitter* emitter)
{
    SGPUParticleSystemTable& table = m_types[emitter->particleType].table;
    if (!table.IsKeyValid(emitter->simulationHandle))
        return;
    u8* c = table.Constants(static_cast<u32>(emitter->simulationHandle));
    StoreStored<u32>(c, kGSysFlags, LoadStored<u32>(c, kGSysFlags) | kGSysRestart);
}

// Called after the upload, so that one request restarts a system once instead of on every frame.
void CGGPUParticleManager::ClearRestartRequests(u32 typeIndex)
{
    SGPUParticleSystemTable& table = m_types[typeIndex].table;
    const i64 highest = table.freeSlots.HighestHandedOut();
    for (i64 s = 0; s <= highest; ++s)
    {
        u8* c = table.Constants(static_cast<u32>(s));
        StoreStored<u32>(c, kGSysFlags, LoadStored<u32>(c, kGSysFlags) & ~static_cast<u32>(kGSysRestart));
    }
}

// Counts down the life of each slot in use and returns the slot and its entries once that reaches
// zero. The life is renewed by registration, so an emitter that stops registering loses its slot
// after its last particles' time has passed.
void CGGPUParticleManager::AgeSlots(u32 typeIndex, f32 dt)
{
    SGPUParticleSystemTable& table = m_types[typeIndex].table;
    const i64 highest = table.freeSlots.HighestHandedOut();
    for (i64 s = 0; s <= highest; ++s)
    {
        SGPUParticleSystemSlot& slot = table.slots[static_cast<size_t>(s)];
        u8* c = table.Constants(static_cast<u32>(s));
        // Cleared for every slot, free ones too. CollectFrameSystems writes the count again for
        // systems that emit this frame, so a system left out of its lists emits nothing.
        StoreStored<u32>(c, kGSysEmitCount, 0);
        if ((slot.flags & 1u) == 0)
            continue;
        slot.remainingLife -= dt;
        if (slot.remainingLife > 0.0f)
            continue;
        const i32 first = LoadStored<i32>(c, kGSysFirstEntry);
        const u16 entries = LoadStored<u16>(c, kGSysEntryCount);
        slot.remainingLife = 0.0f;
        slot.flags = 0;
        // Clearing the key here makes any handle still held by an emitter fail IsKeyValid from now
        // on.
        slot.key = ~0ull;
        (void)table.freeSlots.Free(static_cast<u32>(s), 1);
        // The run must go back with the same start and length it was allocated with; the constants
        // are the only record of both, so they are reset only afterwards.
        if (first >= 0 && entries != 0)
            (void)table.freeEntries.Free(static_cast<u32>(first), entries);
        StoreStored<i32>(c, kGSysFirstEntry, -1);
        StoreStored<u16>(c, kGSysEntryCount, 0);
        if (table.activeSystems > 0)
            --table.activeSystems;
    }
}

// Starts a frame: empties the per-frame lists and ages the slots. The effects lists stay, since
// they hold registrations and not frame state. While paused the step is 0, so slots keep their
// remaining life.
void CGGPUParticleManager::BeginFrame(f32 dt)
{
    m_timeStep = paused ? 0.0f : dt;
    for (auto& list : m_viewportLists)
        list.clear();
    std::fill(std::begin(m_viewportLowRes), std::end(m_viewportLowRes), 0u);
    if (m_drawCountdown > 0)
        --m_drawCountdown;
    for (u32 t = 0; t < kGParticleTypes; ++t)
    {
        SGPUParticleTypeData& type = m_types[t];
        type.roots.clear();
        type.children.clear();
        type.warmUps.clear();
        type.active = false;
        AgeSlots(t, m_timeStep);
    }
}

// Sorts the registered emitters into roots and children for Simulate and writes their emission
// counts. It appends, so running it twice without BeginFrame between would dispatch emitters
// twice.
void CGGPUParticleManager::CollectFrameSystems()
{
    for (u32 t = 0; t < kGParticleTypes; ++t)
    {
        SGPUParticleTypeData& type = m_types[t];
        if (type.effects.empty())
            continue;
        // A type counts as active when it has a registered emitter, even if none emits this frame,
        // so particles already alive go on being updated.
        type.active = true;
        for (SGPUEmitter* e : type.effects)
        {
            if ((e->flags & kGEmitterEnabled) == 0 || e->GetEmissionCount() == 0 || !type.table.IsKeyValid(e->simulationHandle))
                continue;
            if (e->parent == nullptr)
                type.roots.push_back(e);
            else if (m_types[e->parent->particleType].table.IsKeyValid(e->parent->simulationHandle))
                type.children.push_back(e);
            else
                continue;
            StoreStored<u32>(type.table.Constants(static_cast<u32>(e->simulationHandle)), kGSysEmitCount,
                     e->GetEmissionCount());
        }
        for (SGPUEmitter* e : type.warmUps)
            e->warmedUp = 1;
    }
    if (!m_types[2].effects.empty() || !m_types[3].effects.empty())
        m_drawCountdown = 20;
    BuildMeshParticleList();
}

// Builds one entry per mesh part of each mesh emitter. The offset advances by the emitter's
// capacity in whole blocks even when the emitter has no loaded mesh, so the offsets of later
// emitters do not depend on loading.
void CGGPUParticleManager::BuildMeshParticleList()
{
    m_meshEntries.clear();
    m_droppedMeshEntries = 0;
    u32 offset = 0;
    const SGPUParticleSystemTable& table = m_types[2].table;
    for (const SGPUEmitter* e : m_types[2].effects)
    {
        if (!table.IsKeyValid(e->simulationHandle))
            continue;
        for (u32 m = 0; m < e->meshCount; ++m)
        {
            const u32 mesh = e->meshIndices[m];
            const CGDynamicInstanceResource* resource =
                e->owner != nullptr && mesh < e->owner->GetMeshInstanceCount() ? e->owner->GetMeshInstance(mesh).Get()
                                                                              : nullptr;
            const u64 parts = resource != nullptr ? resource->GetData().meshes.Count() : 0;
            for (u64 part = 0; part < parts; ++part)
            {
                if (m_meshEntries.size() >= kGMaxMeshParticleEntries)
                {
                    // Entries over the limit are counted, not stored, and the loop goes on so that
                    // the count is complete.
                    ++m_droppedMeshEntries;
                    continue;
                }
                m_meshEntries.push_back({offset, mesh, static_cast<u32>(part), e});
            }
        }
        offset += (e->capacityWithMargin + kGParticleBlock - 1) / kGParticleBlock * kGParticleBlock;
    }
}

// Builds a draw list for each viewport: low-resolution emitters first, then the others, both from
// far to near along the view direction. BeginFrame and CollectFrameSystems must have run, except
// in a paused frame with a full restart, which runs them here with a zero step.
void CGGPUParticleManager::Update(const SGParticleCamera* cameras, u32 cameraCount)
{
    if (paused)
    {
        m_timeStep = 0.0f;
        if (restartAll)
        {
            BeginFrame(0.0f);
            CollectFrameSystems();
        }
    }
    cameraCount = std::min(cameraCount, kMaxViewports);
    // The frame's emitters: every listed one of every type, each with its low-resolution bit.
    std::vector<SGPUEmitter*>& all = m_sortEmitters;
    all.clear();
    for (const SGPUParticleTypeData& type : m_types)
        all.insert(all.end(), type.effects.begin(), type.effects.end());
    // An index has to fit in 31 bits, because the top bit of the sort key holds the low-resolution
    // flag.
    const u32 n = static_cast<u32>(std::min<size_t>(all.size(), 0x7FFFFFFF));
    m_sortItems.resize(n);
    m_sortScratch.resize(n);
    m_sortKeys.resize(n);
    m_sortPositions.resize(n);
    u32 lowRes = 0;
    for (u32 i = 0; i < n; ++i)
    {
        const bool low = all[i]->DefU32(kGEmitFlags) & 0x40000000u;
        lowRes += low ? 1 : 0;
        // Emitter 5 gets key 5, or 0x80000005 when it is low resolution. The latter is negative as
        // a signed value, which is what EmitterSortKey tests.
        m_sortKeys[i] = static_cast<i32>(i | (low ? 0x80000000u : 0u));
        m_sortPositions[i] = all[i]->frame.position;
    }
    // Emitters and cameras move little from frame to frame, so each viewport's sort starts from its last order and
    // mostly only checks it: an insertion pass over keys that carry the emitter's index as their lowest part (so the
    // order is the same whatever order the pass starts from). When the pass would shift more than a few places per
    // emitter (a new set of emitters, a camera cut), the radix sort of the items listed by index takes over.
    SGSortItem* items = m_sortItems.data();
    m_sortOrderKeys.resize(n);
    u64* keys = m_sortOrderKeys.data();
    constexpr u64 kMovesPerEmitter = 4;
    for (u32 v = 0; v < cameraCount; ++v)
    {
        const CVector3 eye = cameras[v].position, forward = cameras[v].forward;
        std::vector<u32>& order = m_viewportOrder[v];
        // The last order can be reused only if the count is the same; it is then still a
        // permutation of 0 to n - 1, even if different emitters now stand at those indices.
        bool sorted = order.size() == n;
        if (sorted)
        {
            for (u32 k = 0; k < n; ++k)
            {
                const u32 i = order[k];
                keys[k] = EmitterOrderKey({m_sortKeys[i], Dot(m_sortPositions[i] - eye, forward)});
            }
            sorted = InsertionSortWithin(keys, n, kMovesPerEmitter * n);
        }
        if (!sorted)
        {
            for (u32 i = 0; i < n; ++i)
                items[i] = {m_sortKeys[i], Dot(m_sortPositions[i] - eye, forward)};
            SortByKey(items, m_sortScratch.data(), n);
            // Rebuilds all the keys, since an insertion pass that gave up has left them partly
            // sorted.
            for (u32 k = 0; k < n; ++k)
                keys[k] = EmitterOrderKey(items[k]);
        }
        order.resize(n);
        std::vector<SGPUEmitter*>& list = m_viewportLists[v];
        list.resize(n);
        for (u32 k = 0; k < n; ++k)
        {
            // The low 31 bits of an order key are the emitter's index, so no separate array of
            // indices has to be sorted along.
            const u32 i = static_cast<u32>(keys[k]) & 0x7FFFFFFFu;
            order[k] = i;
            list[k] = all[i];
        }
        // Low-resolution emitters sort first, so this count is also the length of their run at the
        // head of the list.
        m_viewportLowRes[v] = lowRes;
    }
}

namespace
{
// The order SortByKey sorts by, as one unsigned key: bit 32 clear for a negative a, then the depth's bits mapped so
// that larger depths give smaller keys (−0 counts as +0).
inline u64 EmitterSortKey(const SGSortItem& item)
{
    u32 bits = 0;
    const f32 depth = item.b + 0.0f;
    std::memcpy(&bits, &depth, 4);
    // Raw float bits order correctly only for positive values. Flipping the sign bit of positives
    // and all bits of negatives makes unsigned order match numeric order.
    const u32 ascending = bits ^ ((bits >> 31) != 0 ? 0xFFFFFFFFu : 0x80000000u);
    return (static_cast<u64>(item.a >= 0) << 32) | static_cast<u64>(~ascending);
}
} // namespace

// Short runs: insertion by key. Longer ones: a least-significant-digit radix sort of the 33-bit key (three digits
// of 11 bits, then the sign bit), each pass a stable counting scatter between items and scratch; a pass whose digit
// is the same for every item is skipped. Counting all four digits takes one read of the items.
void CGGPUParticleManager::SortByKey(SGSortItem* items, SGSortItem* scratch, u32 n)
{
    constexpr u32 kInsertionLimit = 24;
    if (n <= kInsertionLimit)
    {
        for (u32 i = 1; i < n; ++i)
        {
            const SGSortItem item = items[i];
            const u64 key = EmitterSortKey(item);
            u32 j = i;
            // The strict comparison leaves items with equal keys in their given order, matching
            // the stable radix passes below.
            for (; j > 0 && EmitterSortKey(items[j - 1]) > key; --j)
                items[j] = items[j - 1];
            items[j] = item;
        }
        return;
    }
    // Five digits of 8 bits cover 40 bits; the key uses 33, so the last digit holds only the sign
    // bit of a.
    constexpr u32 kDigits = 5, kDigitBits = 8, kBuckets = 1u << kDigitBits;
    u32 counts[kDigits][kBuckets];
    std::memset(counts, 0, sizeof counts);
    for (u32 i = 0; i < n; ++i)
    {
        const u64 key = EmitterSortKey(items[i]);
        for (u32 d = 0; d < kDigits; ++d)
            ++counts[d][(key >> (kDigitBits * d)) & (kBuckets - 1)];
    }
    SGSortItem* from = items;
    SGSortItem* to = scratch;
    for (u32 d = 0; d < kDigits; ++d)
    {
        const u32 shift = kDigitBits * d;
        u32* count = counts[d];
        // If the first item's bucket holds all n items, the pass would change nothing. The counts
        // stay valid through all passes because scattering reorders items without changing their
        // keys.
        if (count[(EmitterSortKey(from[0]) >> shift) & (kBuckets - 1)] == n)
            continue;
        // Turns counts into start positions: counts 3, 2, 4 become 0, 3, 5. The scatter then
        // advances each position as it places items.
        u32 offset = 0;
        for (u32 b = 0; b < kBuckets; ++b)
        {
            const u32 c = count[b];
            count[b] = offset;
            offset += c;
        }
        for (u32 i = 0; i < n; ++i)
            to[count[(EmitterSortKey(from[i]) >> shift) & (kBuckets - 1)]++] = from[i];
        std::swap(from, to);
    }
    // After an odd number of scatters the result lies in scratch, and callers expect it in items.
    if (from != items)
        std::memcpy(items, from, sizeof(SGSortItem) * n);
}

// Puts the 33-bit sort key in the top bits and the 31-bit index below it, filling 64 bits exactly.
// Emitters at equal depth are thus ordered by index, the same result the stable radix sort gives
// for items listed by index.
u64 CGGPUParticleManager::EmitterOrderKey(const SGSortItem& item)
{
    return EmitterSortKey(item) << 31 | (static_cast<u32>(item.a) & 0x7FFFFFFFu);
}

// Sorts in place but gives up once the total shift passes maxMoves, returning false with the keys
// partly sorted. Sorted input costs one comparison per key. The limit is tested after a key is
// placed, so no key is lost and the total may overshoot by one key's shift.
bool CGGPUParticleManager::InsertionSortWithin(u64* keys, u32 n, u64 maxMoves)
{
    u64 moves = 0;
    for (u32 i = 1; i < n; ++i)
    {
        const u64 key = keys[i];
        if (keys[i - 1] < key)
            continue;
        u32 j = i;
        for (; j > 0 && keys[j - 1] > key; --j)
            keys[j] = keys[j - 1];
        keys[j] = key;
        moves += i - j;
        if (moves > maxMoves)
            return false;
    }
    return true;
}

// Packs a shape into 28 bytes: the start as three floats, then the offset to the end and three
// parameters as halves, then two 16-bit words.
void CGGPUParticleManager::PackEmitterShape(u8 out[28], const SGEmitterShape& in)
{
    CVector3 b = in.b;
    // When the two ends coincide, the end is raised a little so that the packed offset is not a
    // zero vector.
    if (LengthSquared(b - in.a) <= 9.999999e-9f)
        b.y += 0.0001f;
    const CVector3 d = b - in.a;
    const f32 a[3] = {in.a.x, in.a.y, in.a.z};
    std::memcpy(out, a, 12);
    const u16 halves[6] = {FloatToHalf(d.x), FloatToHalf(d.y), FloatToHalf(d.z),
                           FloatToHalf(in.p1), FloatToHalf(in.p2), FloatToHalf(in.p3)};
    std::memcpy(out + 12, halves, 12);
    // The last word is a mask with one bit set: p5 of 3 gives 8. Values from 16 to 31 fall outside
    // the 16 bits and give 0, which is why GatherForces skips groups from 16 up.
    const u16 tail[2] = {static_cast<u16>(in.p4), static_cast<u16>(1u << (in.p5 % 32))};
    std::memcpy(out + 24, tail, 4);
}

// Packs the force fields that reach a box around the cameras' mean position and returns how many.
// Cameras at x 0 and 10 give a centre of 5 and a box from -20 to 30 on that axis. With no cameras
// the box is centred on the origin.
u32 CGGPUParticleManager::GatherForces(const SGParticleCamera* cameras, u32 cameraCount)
{
    CVector3 centre = {0.0f, 0.0f, 0.0f};
    for (u32 v = 0; v < cameraCount; ++v)
        centre = centre + cameras[v].position;
    if (cameraCount != 0)
        centre = centre * (1.0f / static_cast<f32>(cameraCount));
    m_forceBoxCentre = centre;
    const CVector3 reach{kForceReach, kForceReach, kForceReach};
    const CVector3 lo = centre - reach, hi = centre + reach;
    u32 count = 0;
    for (const SGParticleForceField& f : m_forceFields)
    {
        // m_packedForces has room for exactly kGMaxForces records; fields later in the list are
        // left out once it is full.
        if (count >= kGMaxForces)
            break;
        const f32 radius = std::fmax(f.radiusA, f.radiusB);
        // Written as negated comparisons so that a NaN radius or strength is rejected too.
        if (!f.enabled || !(radius > kTiny) || !(std::fabs(f.strength) > kTiny) || f.group >= 16)
            continue;
        // A field whose ends nearly coincide is tested as a sphere; the sampled capsule test is
        // used only when there is a segment.
        const bool touches = LengthSquared(f.end - f.start) > kTiny ? CapsuleTouchesBox(f.start, f.end, radius, lo, hi)
                                                                   : BoxDistance2(f.start, lo, hi) <= radius * radius;
        if (!touches)
            continue;
        PackEmitterShape(m_packedForces.data() + static_cast<size_t>(count) * 28,
                         SGEmitterShape{f.start, f.end, f.radiusA, f.radiusB, f.strength, f.kind, f.group});
        ++count;
    }
    m_forceCount = count;
    return count;
}

// Bytes of constants to upload so that every handed-out slot is covered, in groups of 32. A
// highest slot of 40 gives 40 / 32 + 1 = 2 groups, that is 64 slots. The result is cut to the
// table's size, and is 0 when no slot is out.
u64 CGGPUParticleManager::GetHeaderUploadBytes(u32 typeIndex) const
{
    const SGPUParticleSystemTable& table = m_types[typeIndex].table;
    const i64 h = table.freeSlots.HighestHandedOut();
    if (h < 0)
        return 0;
    return std::min<u64>((static_cast<u64>(h) / 32 + 1) * kHeaderGroupBytes, table.constants.size());
}

// Samples each curve at 32 evenly spaced points from 0 to 1, both ends included, into one row of
// bytes. The buffer needs rowPitch bytes per row, with rowPitch at least 32.
void CGGPUParticleManager::FillCurveRows(u32 type, const SGPUEmitter& emitter, u8* out, u32 rowPitch)
{
    for (u32 i = 0; i < kGParticleTypeCurves[type]; ++i)
    {
        u8* row = out + static_cast<u64>(i) * rowPitch;
        const CQuantizer* curve = emitter.curves[i];
        for (u32 j = 0; j < 32; ++j)
        {
            const f32 value = curve != nullptr ? curve->Evaluate(static_cast<f32>(j) / 31.0f) * 255.0f : 0.0f;
            // Clamps before the cast, which truncates: 0.5 becomes 127.5 and is stored as 127. A
            // missing curve gives a row of zeros, and NaN fails both comparisons and gives 0 as
            // well.
            row[j] = value >= 255.0f ? 255 : value > 0.0f ? static_cast<u8>(value) : 0;
        }
    }
}

u32 CGGPUParticleManager::LitIndexBound(u32 triangles)
{
    // Fewer than 2 triangles would wrap below zero in the subtraction, and the cap keeps 3 ×
    // triangles within 32 bits. Ten triangles give 24.
    return triangles < 2 ? 0 : 3 * std::min(triangles, 0x55555555u) - 6;
}

bool CGGPUParticleManager::UsesTessellation(u32 resourceFlags, f32 factor, f32 limit, f32 cameraDistance2)
{
    // A limit that is not above zero means no distance limit. Distances are compared squared,
    // which avoids a square root: a limit of 10 accepts up to 100.
    return (resourceFlags & 0x40000u) != 0 && factor > 1.0f && (!(limit > 0.0f) || cameraDistance2 <= limit * limit);
}

SGBillboardVariant CGGPUParticleManager::ChooseBillboardVariant(const SGPUEmitter& emitter, const CVector3& eye)
{
    SGBillboardVariant v;
    // Types other than billboards keep the default variant.
    if (emitter.particleType != 1)
        return v;
    const auto has = [&emitter](u32 slot) {
        return emitter.textures[slot] != nullptr && emitter.textures[slot]->GetView() != nullptr;
    };
    const u32 bits = emitter.DefU32(kGEmitBillboardLighting);
    const f32 factor = emitter.DefF32(kGEmitTessellationFactor);
    v.lit = (bits & 1u) != 0;
    v.flow = has(kGEmitterFlowTexture);
    v.emissive = has(kGEmitterEmissiveTexture);
    // Tessellation is used only for lit billboards, and the camera distance is measured to the
    // emitter's position, not to single particles.
    v.tessellated = v.lit && UsesTessellation(bits, factor, emitter.DefF32(kGEmitTessellationDistance),
                                              LengthSquared(eye - emitter.frame.position));
    v.factor = v.tessellated ? std::min(factor, 64.0f) : 1.0f;
    return v;
}

// One pass is enough up to 512 elements. Above that the count grows with the logarithm of the size
// and is made odd by the final or: 513 to 2048 give 3, and 2049 gives 4, raised to 5.
u32 CGGPUParticleManager::SortPasses(u32 c)
{
    if (c <= 512)
        return 1;
    return ((31u - static_cast<u32>(std::countl_zero((c - 1) / 512))) + 2u) | 1u;
}

// Groups of 32 for e particles, rounded up, plus one more: 0 gives 1, 32 gives 2, 33 gives 3.
u32 CGGPUParticleManager::EmitGroups(u32 e)
{
    return (e == 0 ? 0 : (e - 1) / 32 + 1) + 1;
}

// Notes the dispatch in the trace and issues it. It takes no emitter, so callers with a
// per-emitter pass set m_emitting or m_subParent before calling.
void CGGPUParticleManager::Record(u32 shader, u32 x, u32 y, u32 z, i32 type, bool indirect)
{
    m_trace.push_back({shader, x, y, z, type, indirect});
    GpuDispatch(m_trace.back());
}

// Runs the GPU side of a frame. The forces are gathered first so that the packed records and their
// count belong to this frame when GpuUpload runs.
void CGGPUParticleManager::Driver(const SGParticleCamera* cameras, u32 cameraCount)
{
    GatherForces(cameras, cameraCount);
    GpuUpload(cameras, cameraCount);
    // The uploaded constants carry the restart requests to this frame's simulation; a paused frame does not run it,
    // so they wait for the next frame that does.
    for (u32 t = 0; t < kGParticleTypes; ++t)
        if (!m_types[t].effects.empty() && !paused)
            ClearRestartRequests(t);
    if (!disabled)
        Simulate();
}

// Issues the frame's dispatches in dependency order: blocks and their lists, existing particles,
// new particles from roots, children and warm-ups, then the per-type passes that prepare drawing.
void CGGPUParticleManager::Simulate()
{
    m_trace.clear();
    if (disabled)
        return;
    const auto groups = [](u32 n) { return n == 0 ? 0u : (n - 1) / 32 + 1; };
    const auto highestSlot = [&](u32 t) {
        const i64 h = m_types[t].table.freeSlots.HighestHandedOut();
        // With no slot handed out the highest index is -1; it is raised to 0 so that the unsigned
        // group counts below do not wrap.
        return static_cast<u32>(std::max<i64>(h, 0));
    };
    if (restartAll)
        for (u32 t = 0; t < kGParticleTypes; ++t)
            Record(kGpsClearBlocks, groups(m_types[t].blocks), 1, 1, static_cast<i32>(t));
    // New systems upload their curves once.
    for (u32 t = 0; t < kGParticleTypes; ++t)
    {
        SGPUParticleTypeData& type = m_types[t];
        for (SGPUEmitter* e : type.effects)
            if (type.table.IsKeyValid(e->simulationHandle) &&
                (type.table.slots[static_cast<u32>(e->simulationHandle)].flags & 2u) != 0)
            {
                // Cleared here so the curves are uploaded once per allocation. This comes before
                // the pause test, so systems created while paused get their curves too.
                type.table.slots[static_cast<u32>(e->simulationHandle)].flags &= ~2u;
                GpuUploadCurves(t, *e);
            }
    }
    const bool impulseRun = impulse.x != 0.0f && impulse.y != 0.0f && impulse.z != 0.0f;
    // A paused frame stops here unless a full restart or an impulse has to be carried out. The
    // frame counter does not advance on this path.
    if (paused && !restartAll && !impulseRun)
    {
        restartAll = false;
        return;
    }
    for (u32 t = 0; t < kGParticleTypes; ++t)
        if (m_types[t].active)
            Record(kGpsUpdateBlocks, groups(m_types[t].blocks), 1, 1, static_cast<i32>(t));
    Record(kGpsBinForces, 2, 2, 2, -1);
    for (u32 t = 0; t < kGParticleTypes; ++t)
        if (m_types[t].active)
            Record(kGpsUpdateBlockLists, highestSlot(t) / 32 + 1, 1, 1, static_cast<i32>(t));
    for (u32 t = 0; t < kGParticleTypes; ++t)
        if (m_types[t].active)
            Record(kGpsUpdateParticles, 0, 0, 0, static_cast<i32>(t), true);
    // Cleared once the particle updates are recorded, so an impulse acts for one frame.
    impulse = {0.0f, 0.0f, 0.0f};
    if (!paused)
    {
        for (u32 t = 0; t < kGParticleTypes; ++t)
            for (SGPUEmitter* e : m_types[t].roots)
            {
                m_emitting = e;
                Record(kGpsEmit, EmitGroups(e->GetEmissionCount()), 1, 1, static_cast<i32>(t));
                // Only particles emitted by roots are added to this total; children and warm-ups
                // are not.
                m_dispatchedParticles += e->GetEmissionCount();
            }
        const u32 typeEmit[3] = {kGpsEmitBillboards, kGpsEmitMeshes, kGpsEmitRibbons};
        for (u32 t = 1; t <= 3; ++t)
            for (SGPUEmitter* e : m_types[t].roots)
            {
                m_emitting = e;
                Record(typeEmit[t - 1], EmitGroups(e->GetEmissionCount()), 1, 1, static_cast<i32>(t));
            }
        // Sub-emitters in rounds: the next child of every type per round.
        const u32 typeEmitSub[3] = {kGpsEmitBillboardsSub, kGpsEmitMeshesSub, kGpsEmitRibbonsSub};
        // Round r handles the r-th child of each type, and the loop ends at the first round in
        // which no type has one. The parent passes of a round are recorded before the emissions
        // that use them.
        for (size_t round = 0;; ++round)
        {
            bool any = false;
            for (u32 t = 0; t < kGParticleTypes; ++t)
                if (round < m_types[t].children.size())
                {
                    any = true;
                    const SGPUEmitter* p = m_types[t].children[round]->parent;
                    m_subParent = p;
                    Record(kGpsUpdateSubEmitters, groups(std::min<u32>(p->capacityWithMargin, 1024)), 1, 1,
                           static_cast<i32>(t));
                }
            if (!any)
                break;
            for (u32 t = 0; t < kGParticleTypes; ++t)
                if (round < m_types[t].children.size())
                {
                    SGPUEmitter* c = m_types[t].children[round];
                    const u64 r = std::min<u32>(c->parent->capacityWithMargin, 1024);
                    // Multiplied in 64 bits and clamped, since the product can exceed 32 bits. A
                    // parent capacity of 500 and an emission of 8 give 4000 particles, so
                    // EmitGroups returns 126.
                    const u64 product = r * c->GetEmissionCount();
                    m_emitting = c;
                    Record(kGpsEmitSub, EmitGroups(static_cast<u32>(std::min<u64>(product, 0xFFFFFFFF))), 1, 1,
                           static_cast<i32>(t));
                    if (t >= 1 && t <= 3)
                        Record(typeEmitSub[t - 1], EmitGroups(static_cast<u32>(std::min<u64>(product, 0xFFFFFFFF))),
                               1, 1, static_cast<i32>(t));
                }
        }
        m_emitting = nullptr;
        m_subParent = nullptr;
    }
    // Outside the pause test above, so warm-ups still run in a paused frame that got this far
    // because of a restart or an impulse.
    for (u32 t = 0; t < kGParticleTypes; ++t)
        for (SGPUEmitter* e : m_types[t].warmUps)
        {
            m_emitting = e;
            Record(kGpsWarmUp, groups(e->warmUpCount), 1, 1, static_cast<i32>(t));
        }
    m_emitting = nullptr;
    for (SGPUEmitter* e : m_types[1].warmUps)
        Record(kGpsWarmUpBillboards, groups(e->warmUpCount), 1, 1, 1);
    for (SGPUEmitter* e : m_types[2].warmUps)
        Record(kGpsWarmUpMeshes, groups(e->warmUpCount), 1, 1, 2);
    // A warm-up is handed over once.
    for (SGPUParticleTypeData& type : m_types)
        for (SGPUEmitter* e : type.warmUps)
            e->warmUpCount = 0;
    if (m_types[1].active)
    {
        Record(kGpsUpdateBillboards, 0, 0, 0, 1, true);
        // One group covers 32 slots: a highest slot of 40 gives 2 groups.
        Record(kGpsBillboardArgs, highestSlot(1) / 32 + 1, 1, 1, 1);
    }
    if (m_types[2].active)
    {
        Record(kGpsUpdateMeshes, 0, 0, 0, 2, true);
        Record(kGpsMeshArgs, static_cast<u32>(m_meshEntries.size()) / 32 + 1, 1, 1, 2);
    }
    if (m_types[3].active)
    {
        Record(kGpsUpdateRibbons, 0, 0, 0, 3, true);
        Record(kGpsRibbonArgs, highestSlot(3) / 32 + 1, 1, 1, 3);
        u32 largest = 0;
        // Every ribbon emitter runs as many passes as the largest one needs. Capacities are
        // rounded up to multiples of 32 first, so 40 counts as 64.
        for (const SGPUEmitter* e : m_types[3].effects)
            largest = std::max(largest, SortPasses(((e->capacityWithMargin + 31) / 32) * 32));
        // Passes form the outer loop, so pass p is recorded for all emitters before pass p + 1 of
        // any of them.
        for (u32 p = 0; p < largest; ++p)
            for (SGPUEmitter* e : m_types[3].effects)
            {
                // At least 1, because c - 1 would wrap for an emitter with no capacity.
                const u32 c = std::max(((e->capacityWithMargin + 31) / 32) * 32, 1u);
                m_emitting = e;
                Record(p > 0 ? kGpsSortRibbonsIteration : kGpsSortRibbonsFirstB, (c - 1) / 512 + 1, 1, 1, 3);
            }
        m_emitting = nullptr;
    }
    if (m_types[4].active)
        Record(kGpsUpdateVolumetrics, highestSlot(4) / 32 + 1, 1, 1, 4);
    if (m_types[0].active)
        Record(kGpsPointSpriteArgs, highestSlot(0) / 32 + 1, 1, 1, 0);
    ++m_frameCounter;
    // The request is dropped only after the whole frame has been recorded, since it both clears
    // the blocks and lets a paused frame run.
    restartAll = false;
}
} // namespace NZyrEngine
