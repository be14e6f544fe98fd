#pragma once

#include "gs/particle_cycle_pool.h"
#include "gs/particle_system_def.h"

namespace NZyrEngine
{
class CMatrix44;
class CQuantizer;
class CRandom;

// What a bound system reads: its definition record and its curves, in the definition's order. The owning
// particle-system instance supplies them; children bind to the source of the definition's child asset.
class IParticleSystemSource
{
public:
    virtual ~IParticleSystemSource() = default;
    // The 1,592-byte record, null while not loaded.
    virtual const u8* GetDefinition() const = 0;
    // Curve i of the definition, null when there is none.
    virtual const CQuantizer* GetCurve(u32 index) const = 0;
    // The source children spawned by particles bind to (the definition's child asset), null when it has none or
    // it cannot be loaded.
    virtual IParticleSystemSource* GetChildSource() = 0;
};

// The value animators of a definition (48-byte records): a phase moved by time (phase += dt·rate) or set from an
// input (max(0, (input − min)·rate / (max − min)), 0 when max = min); mode 1 wraps, 2 ping-pongs once, 3
// ping-pongs, others clamp; the output is the phase mapped into [0, 1].
struct SParticleAnimator
{
    u32 mode;
    u32 timeDriven;
    f32 inputMin;
    f32 inputMax;
    f32 startPhase[2];
    f32 rate;
    u32 reserved0;
    f32 phase;
    f32 output;
    u32 input;
    u32 reserved1;

    void AdvanceTime(f32 dt);
    void SetFromInput(f32 value);
};
static_assert(sizeof(SParticleAnimator) == 48);

// Runtime flags of a system.
enum EParticleSystemFlag : u32
{
    kParticleStopped = 0x2,
    kParticleNoEmission = 0x4,
    kParticleColourOverride = 0x8,
    kParticleOwnGround = 0x10,
    kParticleBurstDone = 0x20,
    kParticleStopPending = 0x40,
    kParticleChild = 0x80,
    kParticleBoundsRequested = 0x200,
    kParticleRendererFlag = 0x400,
    kParticleCycleStarted = 0x800,
    kParticleFreeRotation = 0x1000,
    kParticleFaceMotion = 0x2000,
    kParticleSimplePath = 0x4000,
    kParticleRefreshEmitter = 0x10000,
};

// A CPU particle system: simulates sprite particles from its bound definition (see particle_system_def.h) in
// updates of whole milliseconds, with a cycle borrowed from its pool. Per cycle: the start delay, emission while
// the cycle's life is below 1, then the fade (or endless motion with definition bit 4), then a new cycle of a fresh
// random duration. Particles move by position Verlet integration; velocities are the displacement between their
// previous and current states. Particles may spawn child systems, which live in the cycle, are advanced by their
// parent and are deleted once idle for more than 16 updates.
//
// The owner writes the transform (rows: x, y, z axes, translation) and viewer position, then calls Update and
// FinishUpdate on one thread per system (its children update on the same thread). The random numbers come from
// the calling thread's generator.
class CParticleSystem
{
public:
    static constexpr u32 kMaxIdleUpdates = 16;
    // Live particles a system keeps at most, whatever its definition asks (a definition is outside data: a burst
    // of 10^9 must not take the memory).
    static constexpr u64 kMaxLiveParticles = 65536;
    // Steps below this many seconds change nothing.
    static constexpr f32 kMinStep = 1.1920929e-7f;

    CParticleSystem();
    ~CParticleSystem();
    // Copies every member; the copy's list link is cleared, so it shares the source's cycle and owner.
    CParticleSystem(const CParticleSystem& other);
    CParticleSystem& operator=(const CParticleSystem& other);

    // Detaches, then binds to source (null: unbound); a loaded definition gives the renderer flag and the
    // animators.
    void Bind(IParticleSystemSource* source);
    // Drops the particles and the children, returns the cycle and unbinds.
    void Detach();
    // As Detach but stays bound.
    void ReleaseCycle();
    // Deletes every child system.
    void DeleteChildren();
    // Starts a new cycle: a hard restart also gives the cycle back; a fresh duration and fade are drawn, and with
    // withDelay the start delay is armed. Nothing for an unbound system.
    void Restart(bool hard, bool withDelay);
    // One update of dt seconds (truncated to whole milliseconds); 1.
    int Update(f32 dt);
    // Makes sure of a cycle, finishes the children, resets the alpha multiplier and computes the viewer distance.
    int FinishUpdate();
    // 1 when bound to a loaded definition and holding (or now acquiring) a cycle, after finishing the children.
    int EnsureCycle();
    // The update proper (see the class comment); childrenOnly advances only the child systems.
    void Advance(u32 ms, bool childrenOnly);
    // Sets the tint of the system and of every child.
    void SetTint(u32 colour);

    // Channel c's value: its input (a fresh random number for input 14, 0 past the inputs) through its curve.
    f32 SampleChannel(u32 c);
    // base combined with value by channel c's operator.
    f32 ApplyChannel(u32 c, f32 base, f32 value);
    // An inactive channel gives the base; its sample is still taken when that draws a random number.
    f32 Apply(u32 c, f32 base)
    {
        if (m_channels[c].op == 0 && m_channels[c].input != kParticleRandomInput)
            return base;
        return ApplyChannel(c, base, SampleChannel(c));
    }
    // A random number in [0, 1) from the calling thread's generator.
    f32 Random01();
    f32 RandomIn(SFloatPair range) { return range.min + Random01() * (range.max - range.min); }

    bool IsBound() const { return m_source != nullptr; }
    bool IsLoaded() const { return m_source != nullptr && m_source->GetDefinition() != nullptr; }
    // Reads the definition's record and channels again (Bind and every update do).
    void RefreshDefinition();
    CParticleDef Definition() const { return CParticleDef(m_definition); }
    IParticleSystemSource* GetSource() const { return m_source; }
    SParticleCycle* GetCycle() const { return m_cycle; }
    CCyclePool* GetPool() const { return m_pool; }
    u32 GetFlags() const { return m_flags; }
    void SetFlags(u32 flags) { m_flags = flags; }
    u64 GetParticleCount() const { return m_cycle != nullptr ? m_cycle->sims.size() : 0; }
    // The children spawned by particles, in list order.
    CParticleSystem* GetFirstChild() const { return m_cycle != nullptr ? m_cycle->firstChild : nullptr; }
    CParticleSystem* GetNextSibling() const { return m_next; }
    u64 GetChildCount() const;
    f32 GetLifeRate() const { return m_lifeRate; }
    f32 GetDelay() const { return m_delay; }
    f32 GetDt() const { return m_dt; }
    f32 GetStepRatio() const { return m_stepRatio; }
    u32 GetLastStep() const { return m_lastStep; }

    // Called by the pool when it takes the cycle back.
    void OnCycleReleased(const SParticleCycle* cycle);

    // The world transform: x, y, z axes then translation (row vectors: p' = p.x·X + p.y·Y + p.z·Z + T).
    f32 transform[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    f32 viewerPosition[3] = {0.0f, 0.0f, 0.0f};
    f32 alphaMultiplier = 1.0f;
    f32 viewerDistance = 0.0f;
    // The local placement: orientation (x, y, z, w), position and the scale recomputed every update.
    f32 orientation[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    f32 position[3] = {0.0f, 0.0f, 0.0f};
    f32 scale[3] = {1.0f, 1.0f, 1.0f};
    u32 tint = 0xFFFFFFFFu;
    u32 colourOverride = 0xFF000000u;
    f32 scaleMultiplier = 1.0f;
    f32 groundHeight = 0.0f;
    SParticleAnimator animators[kParticleAnimatorCount] = {};

private:
    friend class CParticleMotion;

    bool AcquireCycle();
    void DropCycle();
    void UpdateSystemInputs();
    void RefreshPerUpdateFlags();
    bool ChildSpawningEnabled() const;
    void EmitStep();
    void ComputeEmission();
    void Emit(u64 n, SFloatPair areaA, SFloatPair areaB);
    void RandomVelocity(f32 speed, f32* out);
    void PickFrame(SParticleSim& sim, SParticleState& state);
    void KillParticle(u64 i);
    void UpdateParticles();
    // Advances particle i's age by the step; at age 1 spawns its child (when the trigger age was crossed) and kills
    // it. True when it died; trigger tells whether the child trigger fired this step.
    bool AgeParticle(u64 i, bool* trigger);
    // Spawns a child at the particle with the displacement from previous (a position) to it.
    void SpawnChildFromMotion(const SParticleState& current, const f32* previous);
    void UpdateParticle(u64 i, const f32* force);
    void UpdateParticleSimple(u64 i, const f32* force);
    void CollideGround(u64 i);
    void GrowBounds(const f32* p);
    bool RollChildSpawn();
    void SpawnChild(const f32* p, const f32* v, const u8* colour, f32 size);
    void AlignToMotion();
    void SavePreviousTransform();
    void ApplyTransform(const f32* p, f32* out) const;
    void ApplyAxes(const f32* axes, const f32* v, f32* out) const;

    IParticleSystemSource* m_source = nullptr;
    // The bound record and its channel table, read once per update.
    const u8* m_definition = nullptr;
    SParticleChannel m_channels[kParticleChannelCount] = {};
    SParticleCycle* m_cycle = nullptr;
    CCyclePool* m_pool = nullptr;
    CRandom* m_random = nullptr;
    // The next child in the parent cycle's list.
    CParticleSystem* m_next = nullptr;
    u32 m_lastStep = 0;
    f32 m_step33 = 0.0f;
    f32 m_stepRatio = 1.0f;
    f32 m_lifeRate = 100.0f;
    f32 m_fadeRate = 0.0f;
    f32 m_delay = 0.0f;
    u32 m_flags = 0;
    u32 m_channelActive[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    f32 m_emissionInputs[6] = {};
    f32 m_spin[3] = {};
    f32 m_childDirection[3] = {};
    u32 m_boundsOn = 0;
    u32 m_childSpawning = 0;
    u32 m_inverseValid = 0;
    f32 m_inverse[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    f32 m_dt = 0.0f;
    f32 m_dtSquared = 0.0f;
    f32 m_previousStep33 = 0.0f;
};

// One frame of a placed system, as a scene's particle update task runs it: the transform becomes local × world (row
// vectors: the local placement applies first), then Update(dt) and FinishUpdate. Safe on any worker, one task per
// system.
void AdvanceParticleSystem(CParticleSystem& system, f32 dt, const CMatrix44& local, const CMatrix44& world);

// Advances the engine frame number cycles are stamped with.
void SetParticleFrameNumber(u32 frame);
} // namespace NZyrEngine
