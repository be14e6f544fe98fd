/*
 * Drives a particle system through time: placement, start delay, emission, fade, restart and the
 * lifetime of child systems. A frame writes the transform first, then Update turns seconds into
 * milliseconds and runs Advance, and FinishUpdate measures the distance to the viewer. Particles,
 * inputs and children live in a cycle borrowed from a pool, so code touching them needs m_cycle to
 * be set. Advance handles the children before the system's own particles, and refreshes the inputs
 * before emission and motion read them. The frame number is shared by all threads, while the
 * current pool and the random generator belong to the thread.
 */
#include "gs/particle_system.h"

#include "numerics/matrix.h"
#include "numerics/random.h"
#include "resource/quantizer_resource.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Relaxed ordering is enough because the number is a mere stamp on cycles; no other data is
// published through it.
std::atomic<u32> g_frame{0};

// The calling thread's generator, or one of the thread's own when the thread has none installed.
CRandom* ThreadRandom()
{
    if (CRandom* random = GetThreadRandom())
        return random;
    thread_local CRandom fallback;
    return &fallback;
}

// Channels whose activity the per-particle update reads, in the order of the activity flags.
constexpr u32 kTrackedChannels[16] = {42, 25, 26, 27, 30, 31, 32, 33, 28, 29, 34, 35, 36, 37, 38, 39};

// Restores the thread's pool when an update leaves.
class CPoolScope
{
public:
    // The swap hands back the pool it replaces, so scopes nest correctly when a parent's Advance
    // calls a child's.
    explicit CPoolScope(CCyclePool* pool) : m_previous(SwapThreadCyclePool(pool)) {}
    ~CPoolScope() { SwapThreadCyclePool(m_previous); }
    CPoolScope(const CPoolScope&) = delete;
    CPoolScope& operator=(const CPoolScope&) = delete;

private:
    CCyclePool* m_previous;
};
} // namespace

void AdvanceParticleSystem(CParticleSystem& system, f32 dt, const CMatrix44& local, const CMatrix44& world)
{
    CMatrix44 placed;
    CMatrix44::Multiply(&placed, local, world);
    // Drops the fourth column of the 4 × 4 matrix. Row 3 is the translation, so placed.m[13] lands
    // in transform[10].
    for (u32 r = 0; r < 4; ++r)
        for (u32 c = 0; c < 3; ++c)
            system.transform[r * 3 + c] = placed.m[r * 4 + c];
    system.Update(dt);
    system.FinishUpdate();
}

void SetParticleFrameNumber(u32 frame)
{
    g_frame.store(frame, std::memory_order_relaxed);
}

// The phase keeps accumulating and only the output is folded. Phase 2.3 gives 0.3 in mode 1 and 0
// in mode 2, while phase 3.4 gives 0.6 in mode 3, as 3.4 - 2 = 1.4 lies on the way back down.
void SParticleAnimator::AdvanceTime(f32 dt)
{
    phase += dt * rate;
    switch (mode)
    {
    case 1:
        output = phase - std::floor(phase);
        break;
    case 2:
        output = phase < 1.0f ? phase : (phase < 2.0f ? 2.0f - phase : 0.0f);
        break;
    case 3:
    {
        const f32 p = phase - 2.0f * std::floor(phase * 0.5f);
        output = p < 1.0f ? p : 2.0f - p;
        break;
    }
    default:
        output = phase;
        break;
    }
    // The finite test comes before the clamp because std::clamp lets a NaN through.
    output = std::clamp(std::isfinite(output) ? output : 0.0f, 0.0f, 1.0f);
}

void SParticleAnimator::SetFromInput(f32 value)
{
    // An empty input range has no position in it: the phase stays at its start.
    const f32 span = inputMax - inputMin;
    // With range 5 to 9, rate 2 and value 6 the phase is 1 * 2 / 4 = 0.5. Zero stands first in
    // std::max so that a NaN quotient also yields 0.
    phase = span != 0.0f ? std::max(0.0f, (value - inputMin) * rate / span) : 0.0f;
    // A zero step maps the new phase to an output without moving it.
    AdvanceTime(0.0f);
}

// The pool of the constructing thread is kept for later cycles, whereas the generator is looked up
// again by Update.
CParticleSystem::CParticleSystem() : m_pool(GetCurrentCyclePool()), m_random(ThreadRandom()) {}

CParticleSystem::~CParticleSystem()
{
    Detach();
}

CParticleSystem::CParticleSystem(const CParticleSystem& other)
{
    *this = other;
}

CParticleSystem& CParticleSystem::operator=(const CParticleSystem& other)
{
    // Copying an object onto itself would hand memcpy overlapping buffers, which is undefined, and
    // would clear the system's own list link.
    if (this == &other)
        return *this;
    std::memcpy(transform, other.transform, sizeof transform);
    std::memcpy(viewerPosition, other.viewerPosition, sizeof viewerPosition);
    alphaMultiplier = other.alphaMultiplier;
    viewerDistance = other.viewerDistance;
    std::memcpy(orientation, other.orientation, sizeof orientation);
    std::memcpy(position, other.position, sizeof position);
    std::memcpy(scale, other.scale, sizeof scale);
    tint = other.tint;
    colourOverride = other.colourOverride;
    scaleMultiplier = other.scaleMultiplier;
    groundHeight = other.groundHeight;
    std::memcpy(animators, other.animators, sizeof animators);
    m_source = other.m_source;
    m_definition = other.m_definition;
    std::memcpy(m_channels, other.m_channels, sizeof m_channels);
    m_cycle = other.m_cycle;
    m_pool = other.m_pool;
    m_random = other.m_random;
    m_next = nullptr;
    m_lastStep = other.m_lastStep;
    m_step33 = other.m_step33;
    m_stepRatio = other.m_stepRatio;
    m_lifeRate = other.m_lifeRate;
    m_fadeRate = other.m_fadeRate;
    m_delay = other.m_delay;
    m_flags = other.m_flags;
    std::memcpy(m_channelActive, other.m_channelActive, sizeof m_channelActive);
    std::memcpy(m_emissionInputs, other.m_emissionInputs, sizeof m_emissionInputs);
    std::memcpy(m_spin, other.m_spin, sizeof m_spin);
    std::memcpy(m_childDirection, other.m_childDirection, sizeof m_childDirection);
    m_boundsOn = other.m_boundsOn;
    m_childSpawning = other.m_childSpawning;
    m_inverseValid = other.m_inverseValid;
    std::memcpy(m_inverse, other.m_inverse, sizeof m_inverse);
    m_dt = other.m_dt;
    m_dtSquared = other.m_dtSquared;
    m_previousStep33 = other.m_previousStep33;
    return *this;
}

// Asks the source again instead of trusting the cached pointer, so a record that was replaced or
// unloaded is noticed. On null the old channel table stays in place, and callers must check that
// the system is loaded.
void CParticleSystem::RefreshDefinition()
{
    m_definition = m_source != nullptr ? m_source->GetDefinition() : nullptr;
    if (m_definition == nullptr)
        return;
    std::memcpy(m_channels, m_definition + NParticleDef::kChannels, sizeof m_channels);
}

void CParticleSystem::Bind(IParticleSystemSource* source)
{
    Detach();
    m_source = source;
    RefreshDefinition();
    if (!IsLoaded())
        return;
    const CParticleDef def = Definition();
    // Set or cleared explicitly, because the other flags survive a rebind and a stale renderer
    // flag would too.
    m_flags =
        def.Has(kParticleDefRendererFlag) ? (m_flags | kParticleRendererFlag) : (m_flags & ~kParticleRendererFlag);
    std::memcpy(animators, def.Bytes() + NParticleDef::kAnimators, sizeof animators);
    // The child asset is loaded here, on the binding thread, rather than by the first spawn on a worker.
    if (ChildSpawningEnabled())
        (void)m_source->GetChildSource();
}

// The children go while m_cycle is still set, because DeleteChildren walks the cycle's list and
// does nothing on null. Only afterwards may the pool take the cycle back. Calling this without a
// cycle is harmless.
void CParticleSystem::DropCycle()
{
    if (m_cycle == nullptr)
        return;
    m_cycle->sims.clear();
    m_cycle->states.clear();
    DeleteChildren();
    if (m_pool != nullptr)
        m_pool->Release(m_cycle);
    else
        delete m_cycle;
    m_cycle = nullptr;
}

void CParticleSystem::Detach()
{
    DropCycle();
    m_source = nullptr;
    m_definition = nullptr;
}

void CParticleSystem::ReleaseCycle()
{
    DropCycle();
}

void CParticleSystem::OnCycleReleased(const SParticleCycle* cycle)
{
    // A notice about a cycle this system no longer holds is ignored. Clearing the started flag
    // makes the next cycle seed its inputs and previous transform afresh.
    if (m_cycle == cycle)
    {
        m_cycle = nullptr;
        m_flags &= ~kParticleCycleStarted;
    }
}

void CParticleSystem::DeleteChildren()
{
    if (m_cycle == nullptr)
        return;
    while (CParticleSystem* child = m_cycle->firstChild)
    {
        // The head is moved on before the delete, since the link lives in the child. The child's
        // destructor detaches it, which deletes its own children in turn.
        m_cycle->firstChild = child->m_next;
        child->m_next = nullptr;
        delete child;
    }
}

// Counts direct children; grandchildren are not included.
u64 CParticleSystem::GetChildCount() const
{
    u64 count = 0;
    for (const CParticleSystem* child = GetFirstChild(); child != nullptr; child = child->m_next)
        ++count;
    return count;
}

bool CParticleSystem::AcquireCycle()
{
    if (m_cycle != nullptr)
        return true;
    if (m_pool == nullptr)
        return false;
    m_cycle = m_pool->Acquire(this);
    // The stamp stays one behind the current frame until Advance writes the real one. At frame 0
    // it wraps to 0xFFFFFFFF, which is well defined for unsigned values.
    if (m_cycle != nullptr)
        m_cycle->frame = g_frame.load(std::memory_order_relaxed) - 1;
    return m_cycle != nullptr;
}

// A soft restart rewinds the life, fade and emission counters but keeps live particles, children
// and the seeded inputs, so old particles carry over into the new cycle. A hard one loses them all
// with the cycle, and a new cycle is acquired when next needed.
void CParticleSystem::Restart(bool hard, bool withDelay)
{
    if (!IsLoaded())
        return;
    RefreshDefinition();
    const CParticleDef def = Definition();
    if (hard)
        ReleaseCycle();
    else if (m_cycle != nullptr)
    {
        m_cycle->life = 0.0f;
        m_cycle->fade = 0.0f;
        m_cycle->emitted = 0.0f;
        m_cycle->emittedAtLastStep = 0.0f;
    }
    m_lifeRate = 0.0f;
    m_fadeRate = 0.0f;
    // The floor keeps a zero or negative scale from collapsing the system to nothing.
    const f32 s = std::max(def.F32(NParticleDef::kScale) * scaleMultiplier, 0.0001f);
    scale[0] = scale[1] = scale[2] = s;
    // Both draws happen even for a range of zero width, so a restart uses two random numbers in a
    // fixed order: duration, then fade.
    const f32 duration = RandomIn(def.Range(NParticleDef::kDuration));
    const f32 fade = RandomIn(def.Range(NParticleDef::kFade));
    m_flags &= ~(kParticleStopped | kParticleBurstDone);
    m_delay = withDelay ? def.F32(NParticleDef::kStartDelay) : 0.0f;
    // Rates are fractions per second: a duration of 2 s gives 0.5, so a step of 0.1 s adds 0.05 to
    // the life. A duration of zero or less gives rate 0, which makes later calls to Advance return
    // at once.
    m_lifeRate = duration > 0.0f ? 1.0f / duration : 0.0f;
    m_fadeRate = fade > 0.0f ? 1.0f / fade : 0.0f;
}

int CParticleSystem::Update(f32 dt)
{
    // Written as a negated comparison so that a NaN step is rejected along with negative and tiny
    // ones.
    if (!(dt >= kMinStep))
        return 1;
    // This update may run on a different thread from the last, and a generator must not be used
    // from two threads.
    m_random = ThreadRandom();
    // The fraction is dropped, not carried over: 0.0166 s becomes 16 ms.
    Advance(static_cast<u32>(static_cast<u64>(dt * 1000.0f)), false);
    return 1;
}

int CParticleSystem::EnsureCycle()
{
    // The loaded test comes first so that an unloaded system takes no cycle from the pool.
    if (!IsLoaded() || !AcquireCycle())
        return 0;
    for (CParticleSystem* child = m_cycle->firstChild; child != nullptr; child = child->m_next)
        child->FinishUpdate();
    return 1;
}

// Returns 0 on both paths, so the result does not tell whether a cycle was available.
int CParticleSystem::FinishUpdate()
{
    if (EnsureCycle() == 0)
        return 0;
    alphaMultiplier = 1.0f;
    f32 d2 = 0.0f;
    for (u32 k = 0; k < 3; ++k)
    {
        const f32 d = transform[9 + k] - viewerPosition[k];
        d2 += d * d;
    }
    // This is the squared distance, as no root is taken: an offset of (3, 4, 0) stores 25.
    // Comparisons must use squared limits.
    viewerDistance = d2;
    return 0;
}

void CParticleSystem::SetTint(u32 colour)
{
    tint = colour;
    for (CParticleSystem* child = GetFirstChild(); child != nullptr; child = child->m_next)
        child->SetTint(colour);
}

f32 CParticleSystem::Random01()
{
    return m_random->NextFloat();
}

f32 CParticleSystem::SampleChannel(u32 c)
{
    const SParticleChannel& channel = m_channels[c];
    f32 raw = 0.0f;
    // The random input is drawn anew on each call and not read from the input table. An index past
    // the table, or a system without a cycle, leaves the raw value at 0.
    if (channel.input == kParticleRandomInput)
        raw = Random01();
    else if (channel.input < kParticleInputCount && m_cycle != nullptr)
        raw = m_cycle->inputs[channel.input];
    if (channel.curve == kParticleNoCurve)
        return raw;
    // A curve the definition names but its source does not hold is no curve.
    const CQuantizer* curve = m_source->GetCurve(channel.curve);
    if (curve == nullptr)
        return raw;
    f32 value = curve->Evaluate(raw);
    // Gives the change over the last 0.05 of input, not divided by that width. A curve returning
    // twice its input yields 1.0 - 0.9 = 0.1 at 0.5.
    if (channel.derivative != 0)
        value -= curve->Evaluate(raw - 0.05f);
    return value;
}

// Operators 5 to 8 draw one further random number, separate from any drawn while sampling x. With
// operator 7, base 4, x 0.5 and a draw of 0.25 the result is 0.5. Unlisted operators, 0 included,
// keep the base.
f32 CParticleSystem::ApplyChannel(u32 c, f32 base, f32 x)
{
    switch (m_channels[c].op)
    {
    case 1:
        return base + x;
    case 2:
        return base - x;
    case 3:
        return base * x;
    case 4:
        return x;
    case 5:
        return base + Random01() * x;
    case 6:
        return base - Random01() * x;
    case 7:
        return Random01() * base * x;
    case 8:
        return Random01() * x;
    default:
        return base;
    }
}

bool CParticleSystem::ChildSpawningEnabled() const
{
    // Both tests are needed: IsLoaded asks the source now, while m_definition is the pointer
    // cached at the last refresh.
    if (!IsLoaded() || m_definition == nullptr)
        return false;
    const CParticleDef def = Definition();
    // A child asset alone is not enough; something must also trigger it, either a positive age or
    // a ground hit with ground spawning switched on.
    return def.U64(NParticleDef::kChildSystem) != 0 &&
           (def.F32(NParticleDef::kChildTriggerAge) > 0.0f ||
            (def.Has(kParticleDefGround) && def.Has(kParticleDefGroundSpawns)));
}

void CParticleSystem::RefreshPerUpdateFlags()
{
    const CParticleDef def = Definition();
    for (u32 k = 0; k < 16; ++k)
        m_channelActive[k] = def.Channel(kTrackedChannels[k]).op != 0 ? 1 : 0;
    const auto inactive = [&def](u32 c) { return def.Channel(c).op == 0; };
    bool simple = true;
    // One active channel from this list is enough to rule out the simple path. Channel 39 is in
    // both lists, so it must be inactive and also have an input of at most 22.
    for (u32 c : {25u, 26u, 27u, 28u, 30u, 31u, 32u, 34u, 35u, 36u, 37u, 38u, 39u, 49u, 50u, 51u})
        simple = simple && inactive(c);
    for (u32 c : {29u, 42u, 33u, 39u})
        simple = simple && def.Channel(c).input <= 22;
    m_flags = simple ? (m_flags | kParticleSimplePath) : (m_flags & ~kParticleSimplePath);
    m_childSpawning = ChildSpawningEnabled() ? 1 : 0;
    // The cached inverse is marked out of date on each full update, as the owner may have moved
    // the system since the last one.
    m_inverseValid = 0;
    const u32 mode = def.U32(NParticleDef::kOrientationMode);
    m_flags = mode == 3 ? (m_flags | kParticleFaceMotion) : (m_flags & ~kParticleFaceMotion);
    // Mode 3 excludes free rotation even when the definition asks for it, so the face-motion and
    // free-rotation flags are not both set here.
    const bool free = mode == 5 || (def.Has(kParticleDefFreeRotation) && mode != 3);
    m_flags = free ? (m_flags | kParticleFreeRotation) : (m_flags & ~kParticleFreeRotation);
}

// Because out is written while p is still being read, the two must not overlap. With identity axes
// and translation (10, 0, 0), the point (1, 2, 0) becomes (11, 2, 0).
void CParticleSystem::ApplyTransform(const f32* p, f32* out) const
{
    for (u32 k = 0; k < 3; ++k)
        out[k] = p[0] * transform[k] + p[1] * transform[3 + k] + p[2] * transform[6 + k] + transform[9 + k];
}

// Leaves out the translation, so it suits directions and displacements. Here too, v and out must
// not overlap.
void CParticleSystem::ApplyAxes(const f32* axes, const f32* v, f32* out) const
{
    for (u32 k = 0; k < 3; ++k)
        out[k] = v[0] * axes[k] + v[1] * axes[3 + k] + v[2] * axes[6 + k];
}

void CParticleSystem::SavePreviousTransform()
{
    std::memcpy(m_cycle->previousAxes, transform, sizeof m_cycle->previousAxes);
    std::memcpy(m_cycle->previousTranslation, transform + 9, sizeof m_cycle->previousTranslation);
}

void CParticleSystem::UpdateSystemInputs()
{
    const CParticleDef def = Definition();
    f32* in = m_cycle->inputs;
    // Life and fade can step past 1 in their last update, so the inputs are capped while the
    // stored counters are not.
    in[0] = std::min(m_cycle->life, 1.0f);
    in[1] = std::min(m_cycle->fade, 1.0f);
    std::memcpy(in + 2, position, sizeof position);
    ApplyTransform(position, in + 5);
    // These slots are seeded once per acquired cycle and survive soft restarts, so the random
    // value in slot 13 stays the same between updates.
    if ((m_flags & kParticleCycleStarted) == 0)
    {
        m_flags |= kParticleCycleStarted;
        for (u32 k = 0; k < 3; ++k)
            in[8 + k] = def.F32(NParticleDef::kForce + 4 * k);
        in[11] = def.F32(NParticleDef::kFreeA);
        in[12] = def.F32(NParticleDef::kFreeB);
        in[13] = Random01();
        for (u32 k = 0; k < 4; ++k)
            in[18 + k] = def.F32(NParticleDef::kTexRect + 4 * k);
    }
    // Must run before the animators. An animator can read the output of an earlier one from this
    // same update, for example animator 2 through input 39, while the slot of a later one still
    // reads 0.
    std::fill(in + 22, in + kParticleInputCount, 0.0f);
    for (u32 k = 0; k < kParticleAnimatorCount; ++k)
    {
        SParticleAnimator& animator = animators[k];
        if (animator.timeDriven != 0)
            animator.AdvanceTime(m_dt);
        else if (animator.input != 0xFFFFFFFFu)
            animator.SetFromInput(animator.input < kParticleInputCount ? in[animator.input] : 0.0f);
        else
            continue;
        in[39 + k] = animator.output;
    }
}

void CParticleSystem::Advance(u32 ms, bool childrenOnly)
{
    if (!IsLoaded() || m_lifeRate == 0.0f)
        return;
    RefreshDefinition();
    if (!AcquireCycle())
        return;
    CPoolScope poolScope(m_pool);
    m_cycle->frame = g_frame.load(std::memory_order_relaxed);
    // A stopped system advances just its children. If a stop is still pending, the test fails and
    // the system gets one more full update, at whose end the pending flag becomes the stopped
    // flag.
    childrenOnly = childrenOnly || (m_flags & (kParticleStopped | kParticleStopPending)) == kParticleStopped;

    // A step of 0 ms with no earlier step to compare it with has no ratio: it is skipped whole.
    if (ms == 0 && m_lastStep == 0)
        return;
    const f32 x = static_cast<f32>(ms);
    const f32 step33 = x * 0.030303031f;
    // The first step is compared with itself, giving ratio 1. A 0 ms step after a real one has
    // ratio 0 and leaves m_lastStep at 0, so the following step counts as a first one again and
    // nothing is divided by zero.
    if (m_lastStep == 0)
    {
        m_lastStep = ms;
        m_previousStep33 = step33;
    }
    else
        m_previousStep33 = m_step33;
    m_stepRatio = x / static_cast<f32>(m_lastStep);
    m_step33 = step33;
    m_lastStep = ms;
    m_dt = static_cast<f32>(ms) * 0.001f;
    m_dtSquared = m_dt * m_dt;

    // Children: those that lost their cycle or stayed idle too long go.
    CParticleSystem** link = &m_cycle->firstChild;
    // link points at the pointer that leads to the child, so the head and later entries are
    // unlinked the same way. It moves on only past a child that stays.
    while (CParticleSystem* child = *link)
    {
        // A child must hold a cycle by the time its parent next advances, or it is deleted here.
        if (child->m_cycle != nullptr && child->m_cycle->idleUpdates <= kMaxIdleUpdates)
        {
            child->Advance(ms, childrenOnly);
            link = &child->m_next;
        }
        else
        {
            *link = child->m_next;
            child->m_next = nullptr;
            delete child;
        }
    }
    if (childrenOnly)
        return;

    RefreshPerUpdateFlags();
    // The update that brings the delay to 0 still emits nothing. A delay of 0.05 s in 20 ms steps
    // uses up three updates, and emission starts in the fourth.
    if (m_delay != 0.0f)
        m_delay = std::max(m_delay - m_dt, 0.0f);
    else
    {
        if (m_cycle->life >= 1.0f)
        {
            // While fading, existing particles move on but no new ones are emitted. A fade of 0.5
            // s has rate 2, so each 0.1 s step adds 0.2.
            if (m_fadeRate != 0.0f && m_cycle->fade < 1.0f)
            {
                UpdateSystemInputs();
                UpdateParticles();
                m_cycle->fade += m_dt * m_fadeRate;
            }
            else if (Definition().Has(kParticleDefKeepMoving) || (m_flags & kParticleChild) != 0)
            {
                // A child spawned by a particle runs one cycle: its particles live out their lives, and once none
                // is left the idle rule lets its parent delete it.
                UpdateSystemInputs();
                UpdateParticles();
            }
            else
                Restart(false, false);
        }
        // Tested separately, not as an else, so that a restart just above starts emitting in the
        // same update without an empty frame.
        if (m_cycle != nullptr && m_cycle->life < 1.0f)
        {
            // A new cycle has no earlier placement, so the current one is stored to give zero
            // displacement. This must precede UpdateSystemInputs, which sets the flag tested here.
            if ((m_flags & kParticleCycleStarted) == 0)
                SavePreviousTransform();
            UpdateSystemInputs();
            EmitStep();
            UpdateParticles();
            // Added last, so emission and motion see the life as it stood at the start of the
            // step.
            m_cycle->life += m_dt * m_lifeRate;
        }
    }
    if (m_cycle == nullptr)
        return;
    AlignToMotion();
    // Overwrites the stored placement, so anything that compares with the last update must run
    // above this line.
    SavePreviousTransform();
    if ((m_flags & kParticleStopPending) != 0)
        m_flags = (m_flags & ~kParticleStopPending) | kParticleStopped;
    // Counts consecutive idle updates, since one busy update resets it. A pending start delay is
    // not idleness; otherwise a parent would delete a child that is still waiting to start.
    if (m_delay <= 0.0f && m_cycle->firstChild == nullptr && m_cycle->sims.empty())
        ++m_cycle->idleUpdates;
    else
        m_cycle->idleUpdates = 0;
}
} // namespace NZyrEngine
