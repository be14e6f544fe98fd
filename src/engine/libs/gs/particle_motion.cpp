// A CPU particle system's particles: emission, the per-update pass (full and simple), the ground plane, child
// systems spawned by particles and the alignment of a world-space system to its motion.
#include "gs/particle_system.h"

#include "numerics/vector.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{

// The colour byte of a float: the truncation of x·255.5 + 0.5 as an unsigned value, 255 from 255 up (a negative
// value wraps and so also gives 255).
u8 ColourByte(f32 x)
{
    // 0.5 gives 128.25 and so 128; 1.0 gives 256 and is held at 255. A slightly negative x, down
    // to about -0.0058, still truncates to 0, and only below that does the wrap to 255 start.
    const f32 scaled = x * 255.5f + 0.5f;
    if (scaled != scaled)
        return 255;
    // A float of 2^32 or more, or a negative one, has no defined direct conversion to u32. The
    // large case is therefore capped first, and the negative one goes through i64, whose
    // conversion to u32 wraps.
    const u32 t = scaled >= 0.0f ? (scaled < 4294967040.0f ? static_cast<u32>(scaled) : 0xFFFFFFFFu)
                                 : static_cast<u32>(static_cast<i64>(scaled));
    return t < 255 ? static_cast<u8>(t) : 255;
}

f32 Dot(const f32* a, const f32* b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// q_z(ez) ⊗ q_y(ey) ⊗ q_x(ex).
void EulerQuat(f32 ex, f32 ey, f32 ez, f32* out)
{
    CVector4 qx{std::sin(ex * 0.5f), 0, 0, std::cos(ex * 0.5f)};
    CVector4 qy{0, std::sin(ey * 0.5f), 0, std::cos(ey * 0.5f)};
    CVector4 qz{0, 0, std::sin(ez * 0.5f), std::cos(ez * 0.5f)};
    CVector4 r;
    QuatMultiply(&r, qz, qy);
    QuatMultiply(&r, r, qx);
    out[0] = r.x;
    out[1] = r.y;
    out[2] = r.z;
    out[3] = r.w;
}

// q += k · ((w, s) ⊗ q), then normalised.
void SpinStep(f32* q, const f32* w, f32 s, f32 k)
{
    // With s = 1 the product also adds k · q itself, which only lengthens q before the
    // normalisation and so makes the turn a little smaller than with s = 0. UpdateParticle passes
    // 1 and UpdateParticleSimple passes 0. A result of length 0 leaves q as it was.
    CVector4 d;
    QuatMultiply(&d, CVector4{w[0], w[1], w[2], s}, CVector4{q[0], q[1], q[2], q[3]});
    CVector4 r{q[0] + k * d.x, q[1] + k * d.y, q[2] + k * d.z, q[3] + k * d.w};
    const f32 length = std::sqrt(r.x * r.x + r.y * r.y + r.z * r.z + r.w * r.w);
    if (length > 0.0f)
    {
        q[0] = r.x / length;
        q[1] = r.y / length;
        q[2] = r.z / length;
        q[3] = r.w / length;
    }
}

// The inverse of a transform of rows X, Y, Z, T (row vectors); the identity for a singular one.
void InvertTransform(const f32* m, f32* out)
{
    const f32 a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7], i = m[8];
    const f32 det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
    static const f32 kIdentity[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    if (det == 0.0f || !std::isfinite(det))
    {
        std::memcpy(out, kIdentity, sizeof kIdentity);
        return;
    }
    // The 3×3 part is the adjugate over the determinant. The last row is -T times that inverse, so
    // that a point p · M + T comes back to p.
    const f32 r = 1.0f / det;
    out[0] = (e * i - f * h) * r;
    out[1] = (c * h - b * i) * r;
    out[2] = (b * f - c * e) * r;
    out[3] = (f * g - d * i) * r;
    out[4] = (a * i - c * g) * r;
    out[5] = (c * d - a * f) * r;
    out[6] = (d * h - e * g) * r;
    out[7] = (b * g - a * h) * r;
    out[8] = (a * e - b * d) * r;
    for (u32 k = 0; k < 3; ++k)
        out[9 + k] = -(m[9] * out[k] + m[10] * out[3 + k] + m[11] * out[6 + k]);
}
} // namespace

void CParticleSystem::EmitStep()
{
    // A burst that has fired returns here, before input 13 is drawn again.
    if ((m_flags & kParticleNoEmission) != 0 ||
        (Definition().Has(kParticleDefBurst) && (m_flags & kParticleBurstDone) != 0))
        return;
    ComputeEmission();
    // Drawn after the emission, so the particles of this step are made while the slot still holds
    // the earlier draw.
    m_cycle->inputs[13] = Random01();
}

void CParticleSystem::ComputeEmission()
{
    const CParticleDef def = Definition();
    const f32 rate = std::max(Apply(6, def.F32(NParticleDef::kRate)), 0.0f);
    SParticleCycle& cycle = *m_cycle;
    if (def.Has(kParticleDefBurst))
    {
        // For a burst the rate is a count, not a frequency: rate 10 gives 10 - 0 = 10 particles in
        // this one call.
        cycle.emittedAtLastStep = 0.0f;
        cycle.emitted = rate;
        m_flags |= kParticleBurstDone;
    }
    else
        cycle.emitted += rate * m_dt;
    // Written as a negated test so that a NaN total, which std::max above lets through, also
    // resets both counters instead of staying in them for good.
    if (!(cycle.emitted >= 0.0f))
        cycle.emitted = cycle.emittedAtLastStep = 0.0f;
    // In double: in f32, 2000 + 0.99999 rounds up to 2001 (every whole count from 256 on would emit one too many).
    const i64 n = static_cast<i64>(static_cast<f64>(cycle.emitted) + 0.99999) -
                  static_cast<i64>(static_cast<f64>(cycle.emittedAtLastStep) + 0.99999);
    // Any fraction above 0.00001 counts as a whole particle. At rate 30 and m_dt 1/60 the total
    // runs 0.5, 1.0, 1.5 and n is 1, 0, 1, so the first particle appears on the first step.
    if (n <= 0)
        return;
    // Settled before Emit applies its caps, so particles that a cap refuses are not made up for
    // later.
    cycle.emittedAtLastStep = cycle.emitted;
    for (u32 k = 0; k < 4; ++k)
        cycle.inputs[18 + k] = Apply(19 + k, def.F32(NParticleDef::kTexRect + 4 * k));
    // For a box these two are half extents: x lies within ±outer and z within ±inner. Otherwise
    // they bound a radius, and the max keeps that range in order when outer is the smaller one.
    const f32 outer = Apply(7, def.F32(NParticleDef::kAreaOuter));
    const f32 inner = Apply(8, def.F32(NParticleDef::kAreaInner));
    if (def.Has(kParticleDefBoxArea))
        Emit(static_cast<u64>(n), {-outer, outer}, {-inner, inner});
    else
        Emit(static_cast<u64>(n), {inner, std::max(inner, outer)}, {-inner, inner});
}

void CParticleSystem::Emit(u64 n, SFloatPair areaA, SFloatPair areaB)
{
    const CParticleDef def = Definition();
    SParticleCycle& cycle = *m_cycle;
    // 0xFFFFFFFF means that the definition sets no limit; kMaxLiveParticles holds in either case.
    // With a cap of 100 and 95 live particles, a request for 20 makes 5.
    const u32 cap = def.U32(NParticleDef::kMaxParticles);
    const u64 live = cycle.sims.size();
    if (cap != 0xFFFFFFFFu)
    {
        if (live >= cap)
            return;
        n = std::min<u64>(n, cap - live);
    }
    if (live >= kMaxLiveParticles)
        return;
    n = std::min<u64>(n, kMaxLiveParticles - live);
    // Sampled once per call and shared by the whole batch, while the ranges below are drawn for
    // each particle. The order of the channel list must match the references that name the slots,
    // for example samples[9] from channel 23 is sExtraA.
    f32 samples[11];
    const u32 shared[11] = {10, 11, 12, 13, 14, 15, 16, 17, 18, 23, 24};
    for (u32 k = 0; k < 11; ++k)
        samples[k] = SampleChannel(shared[k]);
    const f32 &sHeight = samples[0], &sLife = samples[1], &sSpeed = samples[2], &sWeight = samples[3],
              &sSize = samples[4], &sRed = samples[5], &sGreen = samples[6], &sBlue = samples[7], &sAlpha = samples[8],
              &sExtraA = samples[9], &sExtraB = samples[10];
    if ((m_flags & kParticleFreeRotation) != 0)
        for (u32 k = 0; k < 6; ++k)
            m_emissionInputs[k] = SampleChannel(43 + k);
    // The saved transform is renewed before d is taken from it. When a cap returned above, the
    // request stays set for a later call.
    if ((m_flags & kParticleRefreshEmitter) != 0)
    {
        SavePreviousTransform();
        m_flags &= ~kParticleRefreshEmitter;
    }
    // Points from the emitter's present place back to its previous one, so -d is the emitter's own
    // motion over the step.
    f32 d[3];
    for (u32 k = 0; k < 3; ++k)
        d[k] = cycle.previousTranslation[k] - transform[9 + k];

    for (u64 made = 0; made < n; ++made)
    {
        // A lifetime that is too short, or NaN, uses up one of the n without making a particle.
        // The floor also keeps the division for ageRate finite.
        const f32 lifetime = ApplyChannel(11, RandomIn(def.Range(NParticleDef::kLifetime)), sLife);
        if (!(lifetime >= 0.0005f))
            continue;
        cycle.sims.push_back(SParticleSim{});
        // Particle i owns two states: 2i is the previous one and 2i + 1 the current one. Here
        // back() is therefore the current state, and sims and states must always grow and shrink
        // together at this ratio.
        cycle.states.resize(cycle.states.size() + 2, SParticleState{});
        SParticleSim& sim = cycle.sims.back();
        SParticleState& state = cycle.states.back();
        sim.age = 0.0f;
        // Age runs from 0 to 1 whatever the lifetime: 2 s gives a rate of 0.5, so a step of 0.1 s
        // adds 0.05. Lifetimes above 100 count as 100.
        sim.ageRate = 1.0f / std::min(lifetime, 100.0f);
        // Stored as a percentage: 98 becomes 0.98. The clamp keeps a channel from making a
        // particle gain speed through its retention.
        sim.velocityRetention =
            std::clamp(Apply(52, RandomIn(def.Range(NParticleDef::kVelocityRetention))) * 0.01f, 0.0f, 1.0f);
        sim.spinRetention =
            std::clamp(Apply(53, RandomIn(def.Range(NParticleDef::kSpinRetention))) * 0.01f, 0.0f, 1.0f);

        f32 p[3] = {0, 0, 0}, v[3] = {0, 0, 0};
        if (def.Has(kParticleDefCone))
        {
            const f32 a = Apply(9, def.F32(NParticleDef::kSpread));
            const f32 speed = ApplyChannel(12, RandomIn(def.Range(NParticleDef::kSpeed)), sSpeed);
            const f32 phi = kTwoPi * Random01();
            // Drawing z evenly between 1 and cos(2a) spreads the directions evenly over a
            // spherical cap around +z. At a = π/2 the lower end is -1 and the cap is the whole
            // sphere.
            const f32 z = 1.0f - Random01() * (1.0f - std::cos(2.0f * a));
            const f32 ring = std::sqrt(std::clamp(1.0f - z * z, 0.0f, 1.0f));
            const f32 dir[3] = {std::sin(phi) * ring, std::cos(phi) * ring, z};
            const f32 r = RandomIn(areaA);
            for (u32 k = 0; k < 3; ++k)
            {
                p[k] = r * dir[k];
                // v is a displacement per step, not a speed per second, because the motion is
                // later read from the difference of two positions.
                v[k] = dir[k] * speed * m_previousStep33;
            }
            p[1] += ApplyChannel(10, RandomIn(def.Range(NParticleDef::kHeight)), sHeight);
        }
        else
        {
            if (def.Has(kParticleDefBoxArea))
            {
                p[0] = RandomIn(areaA);
                p[2] = RandomIn(areaB);
            }
            else
            {
                const f32 r = RandomIn(areaA);
                const f32 phi = kTwoPi * Random01();
                p[0] = -r * std::sin(phi);
                p[2] = r * std::cos(phi);
            }
            p[1] = ApplyChannel(10, RandomIn(def.Range(NParticleDef::kHeight)), sHeight);
            const f32 speed = ApplyChannel(12, RandomIn(def.Range(NParticleDef::kSpeed)), sSpeed);
            RandomVelocity(speed * m_previousStep33, v);
        }
        if (def.Has(kParticleDefWorldSpace))
        {
            // World-space particles leave the emitter's frame here. The velocity takes the axes
            // only, since a displacement must not pick up the translation.
            f32 wp[3], wv[3];
            ApplyTransform(p, wp);
            ApplyAxes(transform, v, wv);
            if (def.Has(kParticleDefInheritVelocity))
            {
                const f32 k = def.F32(NParticleDef::kInheritance);
                // Subtracting k · d adds the share k of the emitter's motion: with the emitter
                // moved by +2 in x, d is -2 and k = 0.5 adds +1.
                for (u32 c = 0; c < 3; ++c)
                    wv[c] -= k * d[c];
            }
            else
            {
                // Each particle is set back by a random part of the emitter's path over the step,
                // so a fast emitter leaves a trail and not clumps. A second, independent draw
                // turns its velocity part of the way towards the previous axes.
                const f32 r1 = Random01(), r2 = Random01();
                f32 pv[3];
                ApplyAxes(cycle.previousAxes, v, pv);
                for (u32 c = 0; c < 3; ++c)
                {
                    wp[c] += r1 * d[c];
                    wv[c] += r2 * (pv[c] - wv[c]);
                }
            }
            std::memcpy(p, wp, sizeof p);
            std::memcpy(v, wv, sizeof v);
        }
        std::memcpy(state.position, p, sizeof p);
        state.flags = 0;

        if (def.Has(kParticleDefSharedColour))
        {
            // One t serves all three channels, so the colour lies on the line between the two end
            // colours and keeps their hue relation. Alpha has its own draw below.
            const f32 t = Random01();
            const u64 ranges[3] = {NParticleDef::kRed, NParticleDef::kGreen, NParticleDef::kBlue};
            const f32 shared3[3] = {sRed, sGreen, sBlue};
            for (u32 k = 0; k < 3; ++k)
            {
                const SFloatPair range = def.Range(ranges[k]);
                sim.colour[k] = ApplyChannel(15 + k, range.min + t * (range.max - range.min), shared3[k]);
            }
        }
        else
        {
            sim.colour[0] = ApplyChannel(15, RandomIn(def.Range(NParticleDef::kRed)), sRed);
            sim.colour[1] = ApplyChannel(16, RandomIn(def.Range(NParticleDef::kGreen)), sGreen);
            sim.colour[2] = ApplyChannel(17, RandomIn(def.Range(NParticleDef::kBlue)), sBlue);
        }
        sim.colour[3] = ApplyChannel(18, RandomIn(def.Range(NParticleDef::kAlpha)), sAlpha);
        // sim keeps the birth value and state the shown one. The updates apply their channels to
        // the value in sim, so an effect does not build up from step to step.
        sim.weight = state.weight = ApplyChannel(13, RandomIn(def.Range(NParticleDef::kWeight)), sWeight);
        sim.size = state.size = ApplyChannel(14, RandomIn(def.Range(NParticleDef::kSize)), sSize);
        std::memcpy(sim.rect, cycle.inputs + 18, sizeof sim.rect);
        std::memcpy(state.rect, cycle.inputs + 18, sizeof state.rect);
        // Has to follow the two rect copies, because it replaces the horizontal part in both of
        // them.
        PickFrame(sim, state);
        sim.extraA = state.extraA = ApplyChannel(23, RandomIn(def.Range(NParticleDef::kExtraA)), sExtraA);
        sim.extraB = state.extraB = ApplyChannel(24, RandomIn(def.Range(NParticleDef::kExtraB)), sExtraB);
        for (u32 k = 0; k < 3; ++k)
            state.colour[k] = ColourByte(sim.colour[k]);
        // The clamp matters for negative alpha, which ColourByte could otherwise turn into 255.
        // The multiplier is left out of sim.colour because each update applies it again.
        state.colour[3] = ColourByte(std::clamp(sim.colour[3] * alphaMultiplier, 0.0f, 1.0f));

        if ((m_flags & kParticleFreeRotation) != 0)
        {
            f32 e[3];
            for (u32 k = 0; k < 3; ++k)
            {
                e[k] = ApplyChannel(43 + k, RandomIn(def.Range(NParticleDef::kRotation + 8 * k)), m_emissionInputs[k]);
                m_spin[k] =
                    ApplyChannel(46 + k, RandomIn(def.Range(NParticleDef::kSpin + 8 * k)), m_emissionInputs[3 + k]) *
                    m_step33;
                sim.spin[k] = m_spin[k];
            }
            EulerQuat(e[0], e[1], e[2], state.orientation);
        }
        else if ((m_flags & kParticleFaceMotion) != 0)
        {
            // In this mode the orientation holds a motion vector with w = 0, not a quaternion. Up
            // is the starting value until an update writes a real motion.
            const f32 up[4] = {0, 1, 0, 0};
            std::memcpy(state.orientation, up, sizeof up);
        }
        // Placing the previous position one v behind the current one stores the velocity: the
        // first update finds current - previous = v again. The other fields start equal in both
        // states.
        SParticleState& previous = cycle.states[cycle.states.size() - 2];
        previous = state;
        for (u32 k = 0; k < 3; ++k)
            previous.position[k] = p[k] - v[k];
    }
}

void CParticleSystem::RandomVelocity(f32 s, f32* out)
{
    // The angle e lies between 0 and the spread. Normally it tilts the direction away from +y, so
    // spread 0 shoots straight up with (0, s, 0). With planar spread it lifts the direction from
    // the horizontal plane instead, so spread 0 stays flat. The turn by phi about y then leaves
    // the length at |s|.
    const f32 a = Apply(9, Definition().F32(NParticleDef::kSpread));
    const f32 e = Random01() * a;
    const f32 phi = kTwoPi * Random01();
    f32 x, y;
    if (!Definition().Has(kParticleDefPlanarSpread))
    {
        x = -std::sin(e) * s;
        y = std::cos(e) * s;
    }
    else
    {
        x = -std::cos(e) * s;
        y = std::sin(e) * s;
    }
    out[2] = -std::sin(phi) * x;
    out[0] = std::cos(phi) * x;
    out[1] = y;
}

void CParticleSystem::PickFrame(SParticleSim& sim, SParticleState& state)
{
    const CParticleDef def = Definition();
    const SFloatPair range = def.Range(NParticleDef::kFrameRange);
    // A frame range whose middle is not above 0 means that no frame is picked, and the rect stays
    // as copied.
    if (!((range.min + range.max) * 0.5f > 0.0f))
        return;
    const f32 drawn = RandomIn(range);
    // The test keeps the conversion to i64 defined; NaN fails it too and becomes frame 0, which
    // changes nothing.
    const i64 f = drawn < 9.2e18f ? static_cast<i64>(drawn) : 0;
    const f32 w = def.F32(NParticleDef::kTexRect + 8);
    if (f != 0 && w < 1.0f)
    {
        // Frames count from 1 along one row, each as wide as the definition's third rect value:
        // frame 3 at width 0.25 covers 0.5 to 0.75. The second and fourth rect values are
        // untouched.
        sim.rect[0] = state.rect[0] = static_cast<f32>(f - 1) * w;
        sim.rect[2] = state.rect[2] = sim.rect[0] + w;
    }
}

// Fills the gap with the last particle, so the order is not kept and slot i may hold another
// particle afterwards. Callers must drop their references to slot i, and loops that kill must run
// from the end. The list must not be empty.
void CParticleSystem::KillParticle(u64 i)
{
    SParticleCycle& cycle = *m_cycle;
    const u64 last = cycle.sims.size() - 1;
    if (i != last)
    {
        cycle.sims[i] = cycle.sims[last];
        cycle.states[2 * i] = cycle.states[2 * last];
        cycle.states[2 * i + 1] = cycle.states[2 * last + 1];
    }
    cycle.sims.pop_back();
    cycle.states.resize(cycle.states.size() - 2);
}

void CParticleSystem::UpdateParticles()
{
    const CParticleDef def = Definition();
    // The floor keeps the scale above zero even when a channel or the multiplier gives 0 or less.
    const f32 s = std::max(Apply(3, def.F32(NParticleDef::kScale)) * scaleMultiplier, 0.0001f);
    scale[0] = scale[1] = scale[2] = s;
    f32 force[3];
    force[2] = Apply(2, def.F32(NParticleDef::kForce + 8));
    force[1] = Apply(1, def.F32(NParticleDef::kForce + 4));
    force[0] = Apply(0, def.F32(NParticleDef::kForce));
    if (def.Has(kParticleDefScaleForce))
        for (f32& f : force)
            f *= s;
    SParticleCycle& cycle = *m_cycle;
    std::memcpy(cycle.inputs + 8, force, sizeof force);
    cycle.inputs[11] = Apply(4, def.F32(NParticleDef::kFreeA));
    cycle.inputs[12] = Apply(5, def.F32(NParticleDef::kFreeB));
    m_boundsOn = (m_flags & kParticleBoundsRequested) != 0 && cycle.boundsSlot != 0xFFFF ? 1 : 0;
    // The box starts from a real particle and not from the origin, which would otherwise stay
    // inside it. GrowBounds also relies on a start where min is not above max.
    if (m_boundsOn != 0 && !cycle.sims.empty())
    {
        std::memcpy(cycle.boundsMin, cycle.states[1].position, sizeof cycle.boundsMin);
        std::memcpy(cycle.boundsMax, cycle.states[1].position, sizeof cycle.boundsMax);
    }
    else
    {
        std::fill(cycle.boundsMin, cycle.boundsMin + 3, 0.0f);
        std::fill(cycle.boundsMax, cycle.boundsMax + 3, 0.0f);
    }
    const bool simple = (m_flags & kParticleSimplePath) != 0;
    // Runs downwards because a particle may die on the way: the one moved into its slot comes from
    // the end and has already been updated, so none is skipped or moved twice.
    for (u64 i = cycle.sims.size(); i-- > 0;)
    {
        if (simple)
            UpdateParticleSimple(i, force);
        else
            UpdateParticle(i, force);
    }
    // A separate pass after all the moves, with the size read again since the first pass may have
    // removed particles.
    if (def.Has(kParticleDefGround))
        for (u64 i = m_cycle->sims.size(); i-- > 0;)
            CollideGround(i);
}

bool CParticleSystem::AgeParticle(u64 i, bool* trigger)
{
    SParticleCycle& cycle = *m_cycle;
    SParticleSim& sim = cycle.sims[i];
    const f32 old = sim.age;
    sim.age += sim.ageRate * m_dt;
    // True only on the step that crosses the trigger age: at 0.5, a step from 0.4 to 0.6 fires and
    // the next does not. The chance is rolled last, so a random number is used only when the other
    // conditions hold.
    const f32 triggerAge = Definition().F32(NParticleDef::kChildTriggerAge);
    *trigger = m_childSpawning != 0 && old < triggerAge && sim.age >= triggerAge && RollChildSpawn();
    if (sim.age < 1.0f)
        return false;
    // A particle that crosses the trigger age and dies in the same step spawns its child here,
    // from its last position, since the caller stops when this returns true.
    if (*trigger)
        SpawnChildFromMotion(cycle.states[2 * i + 1], cycle.states[2 * i].position);
    // After this, the caller's index may mean another particle, so a true result has to end its
    // work on i.
    KillParticle(i);
    return true;
}

void CParticleSystem::SpawnChildFromMotion(const SParticleState& current, const f32* previous)
{
    f32 v[3];
    for (u32 k = 0; k < 3; ++k)
        v[k] = current.position[k] - previous[k];
    // The child is made from a copy of the state, as it stood when it fired.
    const SParticleState copy = current;
    SpawnChild(copy.position, v, copy.colour, copy.size);
}

void CParticleSystem::UpdateParticle(u64 i, const f32* force)
{
    SParticleCycle& cycle = *m_cycle;
    SParticleSim& sim = cycle.sims[i];
    bool trigger = false;
    if (AgeParticle(i, &trigger))
        return;
    SParticleState* current = &cycle.states[2 * i + 1];
    f32* in = cycle.inputs;
    // Inputs 22 to 38 are this particle's own values, written over for each particle before its
    // channels and animators use them. Apart from the age, they still show the state at the end of
    // the last step.
    in[22] = sim.age;
    std::memcpy(in + 23, current->position, 12);
    f32 vel[3];
    for (u32 k = 0; k < 3; ++k)
        vel[k] = current->position[k] - cycle.states[2 * i].position[k];
    in[29] = Dot(vel, vel);
    in[30] = current->weight;
    in[31] = current->size;
    std::memcpy(in + 32, current->rect, 16);
    in[36] = current->extraA;
    in[37] = current->extraB;
    const f32 t = m_channelActive[0] != 0 ? Apply(42, 1.0f) : 1.0f;
    in[38] = t;
    f32 f[3] = {force[0], force[1], force[2]};
    if (m_channelActive[3] != 0)
        f[2] = Apply(27, f[2]);
    if (m_channelActive[2] != 0)
        f[1] = Apply(26, f[1]);
    if (m_channelActive[1] != 0)
        f[0] = Apply(25, f[0]);
    std::memcpy(in + 26, f, sizeof f);
    for (u32 k = 0; k < kParticleAnimatorCount; ++k)
    {
        SParticleAnimator& animator = animators[k];
        // Only animators driven by inputs 18 and up are refreshed per particle; lower inputs do
        // not change within this loop. As outputs are stored at once, an animator that reads 39 +
        // j for an earlier j gets the fresh value.
        if (animator.timeDriven == 0 && animator.input != 0xFFFFFFFFu && animator.input >= 18)
            animator.SetFromInput(animator.input < kParticleInputCount ? in[animator.input] : 0.0f);
        if (animator.timeDriven != 0 || animator.input != 0xFFFFFFFFu)
            in[39 + k] = animator.output;
    }
    // t scales the carried velocity: at 1 the anchor is the previous position, at 0 it is the
    // current one and the particle loses its motion. It must be found before the previous state is
    // overwritten below.
    f32 anchor[3];
    for (u32 k = 0; k < 3; ++k)
        anchor[k] = current->position[k] - vel[k] * t;
    cycle.states[2 * i] = *current;
    const u32 previousFlags = current->flags;

    // Inactive channels fall back to the birth colour in sim.
    f32 colour[4] = {sim.colour[0], sim.colour[1], sim.colour[2], sim.colour[3]};
    for (u32 k = 0; k < 4; ++k)
        if (m_channelActive[4 + k] != 0)
            colour[k] = Apply(30 + k, sim.colour[k]);
    for (u32 k = 0; k < 3; ++k)
        current->colour[k] = ColourByte(colour[k]);
    current->colour[3] = ColourByte(std::clamp(colour[3] * alphaMultiplier, 0.0f, 1.0f));
    if (m_channelActive[8] != 0)
        current->weight = Apply(28, sim.weight);
    if (m_channelActive[9] != 0)
        current->size = Apply(29, sim.size);
    for (u32 k = 0; k < 4; ++k)
        if (m_channelActive[10 + k] != 0)
            current->rect[k] = Apply(34 + k, sim.rect[k]);
    if (m_channelActive[14] != 0)
        current->extraA = Apply(38, sim.extraA);
    if (m_channelActive[15] != 0)
        current->extraB = Apply(39, sim.extraB);
    current->age = sim.age;

    const f32 previous[3] = {current->position[0], current->position[1], current->position[2]};
    // Verlet step: the carried displacement is rescaled by m_stepRatio, then the force is added.
    // From x = 1.0 with anchor 0.9, ratio 1, retention 1, weight 1, m_dtSquared 0.01 and f = -10,
    // the change is 0.1 - 0.1 and x stays at 1.0. Retention damps both terms, and a weight of 0
    // ignores the force.
    for (u32 k = 0; k < 3; ++k)
        current->position[k] += sim.velocityRetention * ((current->position[k] - anchor[k]) * m_stepRatio +
                                                         m_dtSquared * current->weight * f[k]);
    // The resting flag comes from the last ground pass, so a particle lying on the ground stops
    // spinning.
    if ((m_flags & kParticleFreeRotation) != 0 && (previousFlags & kParticleStateResting) == 0)
    {
        const f32 w[3] = {Apply(49, sim.spin[0]), Apply(50, sim.spin[1]), Apply(51, sim.spin[2])};
        SpinStep(current->orientation, w, 1.0f, m_dt * 0.5f * sim.spinRetention);
    }
    else if ((m_flags & kParticleFaceMotion) != 0)
    {
        f32 m[3];
        for (u32 k = 0; k < 3; ++k)
            m[k] = current->position[k] - anchor[k];
        // A motion shorter than 0.01 keeps the earlier direction, so a nearly still particle does
        // not flicker. The vector is stored unnormalised.
        if (Dot(m, m) > 0.0001f)
        {
            std::memcpy(current->orientation, m, sizeof m);
            current->orientation[3] = 0.0f;
        }
    }
    if (m_boundsOn != 0)
        GrowBounds(current->position);
    // Waits until the particle has moved, so the child starts at the new position with this step's
    // displacement.
    if (trigger)
    {
        SpawnChildFromMotion(*current, previous);
    }
}

// The cheaper pass: only channels 42, 33, 29 and 39 are applied, and only input 22 is refreshed.
// Red, green, blue, weight, rect and extraA keep their emission values, and the force is the same
// for every particle. The motion step itself matches UpdateParticle.
void CParticleSystem::UpdateParticleSimple(u64 i, const f32* force)
{
    SParticleCycle& cycle = *m_cycle;
    SParticleSim& sim = cycle.sims[i];
    bool trigger = false;
    if (AgeParticle(i, &trigger))
        return;
    SParticleState* current = &cycle.states[2 * i + 1];
    cycle.inputs[22] = sim.age;
    const f32 t = Apply(42, 1.0f);
    f32 anchor[3];
    for (u32 k = 0; k < 3; ++k)
        anchor[k] = current->position[k] - (current->position[k] - cycle.states[2 * i].position[k]) * t;
    // The anchor above needs the old previous state, so this copy has to come after it.
    cycle.states[2 * i] = *current;
    const u32 previousFlags = current->flags;
    current->colour[3] = ColourByte(std::clamp(Apply(33, sim.colour[3]) * alphaMultiplier, 0.0f, 1.0f));
    current->size = Apply(29, sim.size);
    current->extraB = Apply(39, sim.extraB);
    current->age = sim.age;
    const f32 previous[3] = {current->position[0], current->position[1], current->position[2]};
    for (u32 k = 0; k < 3; ++k)
        current->position[k] += sim.velocityRetention * ((current->position[k] - anchor[k]) * m_stepRatio +
                                                         m_dtSquared * current->weight * force[k]);
    if ((m_flags & kParticleFreeRotation) != 0 && (previousFlags & kParticleStateResting) == 0)
        SpinStep(current->orientation, sim.spin, 0.0f, m_dt * 0.5f * sim.spinRetention);
    else if ((m_flags & kParticleFaceMotion) != 0)
    {
        for (u32 k = 0; k < 3; ++k)
            current->orientation[k] = current->position[k] - anchor[k];
        current->orientation[3] = 0.0f;
    }
    if (m_boundsOn != 0)
        GrowBounds(current->position);
    if (trigger)
    {
        SpawnChildFromMotion(*current, previous);
    }
}

void CParticleSystem::CollideGround(u64 i)
{
    const CParticleDef def = Definition();
    const f32 h = (m_flags & kParticleOwnGround) != 0 ? groundHeight : def.F32(NParticleDef::kGroundHeight);
    SParticleCycle& cycle = *m_cycle;
    SParticleState& previous = cycle.states[2 * i];
    SParticleState& current = cycle.states[2 * i + 1];
    // Only a downward crossing within this step counts as contact. A particle that was already
    // more than 0.001 below the plane is left alone and not pulled up.
    if (current.position[1] >= h || previous.position[1] < h - 0.001f)
    {
        current.flags &= ~kParticleStateResting;
        return;
    }
    // Inside this thin band the start is snapped to the plane, so t becomes 0 and the particle is
    // held where it was.
    if (previous.position[1] < h + 0.001f)
        previous.position[1] = h;
    const bool spawns = m_childSpawning != 0 && def.Has(kParticleDefGroundSpawns);
    if (def.Has(kParticleDefDieOnGround))
    {
        // A particle that dies on the ground passes on its motion unmirrored. The child must be
        // made before KillParticle reuses the slot.
        if (spawns && RollChildSpawn())
        {
            SpawnChildFromMotion(current, previous.position);
        }
        KillParticle(i);
        return;
    }
    f32 delta[3], hit[3];
    for (u32 k = 0; k < 3; ++k)
        delta[k] = current.position[k] - previous.position[k];
    // The share of the step before contact: from y = 0.3 to -0.1 with the plane at 0, t = -0.3 /
    // -0.4 = 0.75. The rest of the step is dropped.
    const f32 t = delta[1] != 0.0f ? (h - previous.position[1]) / delta[1] : 0.0f;
    for (u32 k = 0; k < 3; ++k)
        hit[k] = previous.position[k] + t * delta[k];
    // Removes the rounding of the interpolation, so the particle lies exactly on the plane.
    hit[1] = h;
    const f32 k = def.F32(NParticleDef::kRestitution) * current.weight;
    std::memcpy(current.position, hit, sizeof hit);
    // The bounce is stored by moving the previous position. With k = 0.5 and delta (0.2, -0.4, 0),
    // current - previous becomes (0.1, 0.2, 0): upwards, and still forwards.
    previous.position[0] = hit[0] - k * delta[0];
    previous.position[1] = hit[1] + k * delta[1];
    previous.position[2] = hit[2] - k * delta[2];
    current.flags |= kParticleStateResting;
    if (spawns && RollChildSpawn())
    {
        // The child gets the mirrored motion at full length, without the factor k.
        const f32 v[3] = {delta[0], -delta[1], delta[2]};
        const SParticleState copy = current;
        SpawnChild(copy.position, v, copy.colour, copy.size);
    }
}

void CParticleSystem::GrowBounds(const f32* p)
{
    for (u32 k = 0; k < 3; ++k)
    {
        if (p[k] < m_cycle->boundsMin[k])
            m_cycle->boundsMin[k] = p[k];
        else if (p[k] > m_cycle->boundsMax[k])
            m_cycle->boundsMax[k] = p[k];
    }
}

bool CParticleSystem::RollChildSpawn()
{
    return Random01() < Definition().F32(NParticleDef::kChildProbability);
}

void CParticleSystem::SpawnChild(const f32* p, const f32* v, const u8* colour, f32 size)
{
    // A child is bound to the source of the definition's child asset; without one nothing is made, so that no
    // inert system holds a cycle.
    IParticleSystemSource* source = m_source->GetChildSource();
    if (source == nullptr || source->GetDefinition() == nullptr)
        return;
    const CParticleDef def = Definition();
    const bool world = def.Has(kParticleDefWorldSpace);
    auto* child = new CParticleSystem;
    child->m_pool = m_pool;
    child->Bind(source);
    f32 local[3];
    if (world)
    {
        // Worked out for the first child that needs it and then reused, so any change of the
        // transform has to clear m_inverseValid.
        if (m_inverseValid == 0)
        {
            InvertTransform(transform, m_inverse);
            m_inverseValid = 1;
        }
        for (u32 k = 0; k < 3; ++k)
            local[k] = p[0] * m_inverse[k] + p[1] * m_inverse[3 + k] + p[2] * m_inverse[6 + k] + m_inverse[9 + k];
    }
    else
        std::memcpy(local, p, sizeof local);
    std::memcpy(child->position, local, sizeof local);
    // The child emits where the particle was: the parent's axes, at the particle's world position.
    std::memcpy(child->transform, transform, 9 * sizeof(f32));
    if (world)
        std::memcpy(child->transform + 9, p, 3 * sizeof(f32));
    else
        ApplyTransform(p, child->transform + 9);
    if (def.Has(kParticleDefChildAlongMotion))
    {
        if (world)
            ApplyAxes(m_inverse, v, m_childDirection);
        if (Dot(m_childDirection, m_childDirection) > 0.0001f)
        {
            // Turns +y onto the direction of v; a v of length 0 has no direction and leaves the
            // child's orientation alone.
            const f32 length = std::sqrt(Dot(v, v));
            if (length > 0.0f)
            {
                CVector4 q;
                QuatFromToRotation(&q, CVector3{0, 1, 0}, CVector3{v[0] / length, v[1] / length, v[2] / length});
                child->orientation[0] = q.x;
                child->orientation[1] = q.y;
                child->orientation[2] = q.z;
                child->orientation[3] = q.w;
            }
        }
    }
    if (def.Has(kParticleDefChildSize))
        child->scaleMultiplier = size;
    if (def.Has(kParticleDefChildColour))
    {
        child->m_flags |= kParticleColourOverride;
        // Red goes into the lowest byte: (255, 128, 0, 255) packs to 0xFF0080FF.
        child->colourOverride = static_cast<u32>(colour[0]) | static_cast<u32>(colour[1]) << 8 |
                                static_cast<u32>(colour[2]) << 16 | static_cast<u32>(colour[3]) << 24;
    }
    child->m_flags = (child->m_flags & ~kParticleRendererFlag) | (m_flags & kParticleRendererFlag);
    child->SetTint(tint);
    child->m_flags |= kParticleChild;
    // Source, transform, size, colour and flags are all set before the restart and before the
    // child takes a cycle.
    child->Restart(false, true);
    child->AcquireCycle();
    // Linked in at the front, so the parent's cycle holds its children newest first.
    child->m_next = m_cycle->firstChild;
    m_cycle->firstChild = child;
}

void CParticleSystem::AlignToMotion()
{
    const CParticleDef def = Definition();
    if (!def.Has(kParticleDefFollowMotion) || !def.Has(kParticleDefWorldSpace))
        return;
    f32 d[3];
    for (u32 k = 0; k < 3; ++k)
        d[k] = transform[9 + k] - m_cycle->previousTranslation[k];
    const f32 d2 = Dot(d, d);
    // A move shorter than about 0.022 gives no reliable direction, so the orientation stays.
    if (d2 < 0.0005f)
        return;
    const f32 dl = std::sqrt(d2);
    const f32 n[3] = {d[0] / dl, d[1] / dl, d[2] / dl};
    const f32* u = transform + 3;
    // The axis is u × n, which turns the system's y axis onto the motion: y up and motion along +x
    // give (0, 0, -1) and a quarter turn. When the two are parallel or opposite the axis vanishes
    // and nothing is turned.
    f32 a[3] = {u[1] * n[2] - u[2] * n[1], u[2] * n[0] - u[0] * n[2], u[0] * n[1] - u[1] * n[0]};
    const f32 a2 = Dot(a, a);
    if (a2 < 0.0005f)
        return;
    const f32 al = std::sqrt(a2);
    // The clamp keeps rounding from pushing the dot product outside the range where acos is
    // defined.
    const f32 angle = std::acos(std::clamp(Dot(u, n), -1.0f, 1.0f));
    CVector4 q, o{orientation[0], orientation[1], orientation[2], orientation[3]};
    QuatFromAxisAngle(&q, angle, CVector3{a[0] / al, a[1] / al, a[2] / al});
    QuatMultiply(&o, q, o);
    orientation[0] = o.x;
    orientation[1] = o.y;
    orientation[2] = o.z;
    orientation[3] = o.w;
}
} // namespace NZyrEngine
