#pragma once

#include "base/types.h"

#include <atomic>
#include <vector>

namespace NZyrEngine
{
class CParticleSystem;

// One particle's constants: age (0-1) and its rate per second, initial weight, size and colour, texture rectangle,
// extras, velocity and spin retention (0-1), spin.
struct SParticleSim
{
    f32 age;
    f32 ageRate;
    f32 weight;
    f32 size;
    f32 colour[4];
    f32 rect[4];
    f32 extraA;
    f32 extraB;
    f32 velocityRetention;
    f32 spinRetention;
    f32 spin[3];
    f32 zero;
};

// One particle's drawn state; each particle has two, previous and current, whose positions differ by its velocity
// (a displacement per update). Orientation: a quaternion, or for particles facing their motion the direction and 0.
struct SParticleState
{
    f32 position[3];
    u8 colour[4];
    f32 weight;
    f32 size;
    f32 rect[4];
    f32 extraA;
    f32 extraB;
    f32 orientation[4];
    f32 age;
    // Bit 0: resting on the ground.
    u32 flags;
};
constexpr u32 kParticleStateResting = 1;

// The runtime record a running system borrows from a cycle pool: the particles (sim i, states 2i and 2i + 1), the
// cycle's life and fade, the emission accumulators, where the emitter was after the last update, the 44 channel
// inputs, the idle count and the child systems spawned by particles (a list through the children's links).
struct SParticleCycle
{
    std::vector<SParticleSim> sims;
    std::vector<SParticleState> states;
    f32 life = 0.0f;
    f32 fade = 0.0f;
    f32 emitted = 0.0f;
    f32 emittedAtLastStep = 0.0f;
    f32 previousTranslation[3] = {0.0f, 0.0f, 0.0f};
    f32 previousAxes[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    f32 inputs[44] = {};
    u32 frame = 0;
    u32 idleUpdates = 0;
    CParticleSystem* firstChild = nullptr;
    u16 boundsSlot = 0xFFFF;
    f32 boundsMin[3] = {3.4028235e38f, 3.4028235e38f, 3.4028235e38f};
    f32 boundsMax[3] = {-3.4028235e38f, -3.4028235e38f, -3.4028235e38f};
    u32 poolIndex = 0;
    CParticleSystem* owner = nullptr;

    u64 GetParticleCount() const { return sims.size(); }
};

// A fixed number of cycles shared by every CPU particle system: acquisition and release take a spin lock (a
// compare-and-swap of a 32-bit word from 0 to 1, released by a store). A full pool logs ">>>> WARNING: cycle pool
// %p is full (%llu entries)." at level 2 and answers null; the system then stays idle until a later update.
class CCyclePool
{
public:
    CCyclePool(u64 capacity, const char* name);
    // Frees the cycles still held (their owners must be gone).
    ~CCyclePool();
    CCyclePool(const CCyclePool&) = delete;
    CCyclePool& operator=(const CCyclePool&) = delete;

    // A new cycle owned by owner, or null when the pool is full.
    SParticleCycle* Acquire(CParticleSystem* owner);
    // Gives a cycle back: its owner loses it; the last cycle moves into its place.
    void Release(SParticleCycle* cycle);

    u64 GetCount() const;
    u64 GetCapacity() const { return m_capacity; }
    const char* GetName() const { return m_name; }

private:
    void Lock();
    void Unlock() { m_lock.store(0, std::memory_order_release); }

    std::atomic<u32> m_lock{0};
    std::vector<SParticleCycle*> m_cycles;
    u64 m_capacity;
    const char* m_name;
};

// The pool new systems take: the calling thread's while it updates a system (children spawned then join their
// parent's pool), else the process-wide one (null when none is made).
CCyclePool* GetCurrentCyclePool();
// Makes pool the calling thread's current pool; returns the one it replaces (null: none of its own).
CCyclePool* SwapThreadCyclePool(CCyclePool* pool);
// Sets the process-wide pool (engine start-up makes the "Global Cycle Pool" of 600; shutdown clears it).
void SetGlobalCyclePool(CCyclePool* pool);
// The capacity of the engine's pool.
constexpr u64 kGlobalCyclePoolCapacity = 600;
} // namespace NZyrEngine
