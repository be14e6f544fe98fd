// The debris and fragments of a compound's break-up.
#include "game/qorvale/server/rules/compounds.h"

#include "containers/fixed_string.h"
#include "game/qorvale/server/qor_server.h"
#include "json/json.h"
#include "numerics/random.h"
#include "physics/ph_body.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
// Spawns the loose pieces a compound leaves when it breaks, from lists in the asset's
// configuration. SpawnDebris creates a random number of pieces per listed kind, scatters them
// round a spot and kicks them outwards. SpawnFragments creates one entity per listed fragment,
// puts it at its configured place and gives it the compound's motion plus a random burst. Both
// take the compound's motion as a copied struct and the asset name as text, so neither needs the
// compound entity itself.
constexpr f32 kDegrees = 0.017453292f;
// The order fixes the slots of SBurst::range, which SpawnFragments reads by number: 0 is added to
// the y velocity, 1 acts along the line from the compound's centre, 2 scales the away vector, 3 is
// a push in a random direction and 4 a random extra spin. Reordering the names means changing
// those indices too.
constexpr const char* kBurstNames[5] = {"up", "out", "away", "variance", "spin"};

struct SBurst
{
    SFloatRange range[5] = {{0.0f, 0.0f}, {0.0f, 0.0f}, {0.0f, 0.0f}, {0.0f, 0.0f}, {0.0f, 0.0f}};
};

// A real at path gives both ends; an array its "[0]" and "[1]"; anything else leaves range as it was.
// Every key is read through the configuration's cache by the symbol of its whole path.
CSymbol64 PathOf(const char* prefix, const char* key)
{
    return CSymbol64::Extend(CSymbol64(CSymbol64::HashString(prefix)), key);
}

void ReadRange(const CJson& config, CSymbol64 path, SFloatRange* range)
{
    const i32 type = config.GetCachedType(path);
    if (type == kJsonArray)
    {
        range->min = config.GetCachedFloat(CSymbol64::Extend(path, "[0]"), 0.0f);
        range->max = config.GetCachedFloat(CSymbol64::Extend(path, "[1]"), 0.0f);
    }
    else if (type == kJsonReal || type == kJsonInteger)
        range->min = range->max = config.GetCachedFloat(path, 0.0f);
}

f32 Real(const CJson& config, const char* prefix, const char* key, f32 def)
{
    return config.GetCachedFloat(PathOf(prefix, key), def);
}

// Reads only the two-element array form, with no type check as in ReadRange; an end that is not
// configured counts as 0.
SFloatRange Range(const CJson& config, const char* prefix, const char* key)
{
    const CSymbol64 path = PathOf(prefix, key);
    return {config.GetCachedFloat(CSymbol64::Extend(path, "[0]"), 0.0f),
            config.GetCachedFloat(CSymbol64::Extend(path, "[1]"), 0.0f)};
}

CVector3 Triple(const CJson& config, const char* prefix, const char* key)
{
    const CSymbol64 path = PathOf(prefix, key);
    return {config.GetCachedFloat(CSymbol64::Extend(path, "[0]"), 0.0f),
            config.GetCachedFloat(CSymbol64::Extend(path, "[1]"), 0.0f),
            config.GetCachedFloat(CSymbol64::Extend(path, "[2]"), 0.0f)};
}

CVector3 UnitVector()
{
    // Straight up is the fallback when the thread has no random generator, so callers still get a
    // vector of length 1.
    CVector3 v = {0.0f, 1.0f, 0.0f};
    if (CRandom* random = GetThreadRandom())
        random->RandomUnitVector(&v);
    return v;
}

// base x the rotations of "rotate" about x, y and z, tilted by up to tilt radians about a random axis.
CVector4 PieceOrientation(const CJson& config, const char* prefix, const CVector4& base, f32 tilt)
{
    const CVector3 r = Triple(config, prefix, "|rotate");
    CVector4 local;
    QuatFromEulerAngles(&local, r.y, r.x, r.z);
    CVector4 out;
    QuatMultiply(&out, base, local);
    // With a tilt of 0 no random number is drawn, and the result depends only on the base and the
    // configured rotation.
    if (tilt != 0.0f)
    {
        CVector4 turn;
        QuatFromAxisAngle(&turn, RandomInRange({0.0f, tilt}), UnitVector());
        CVector4 tilted;
        QuatMultiply(&tilted, out, turn);
        out = tilted;
    }
    // Products of rotations drift from unit length through rounding, so the result is normalized
    // before it is used.
    QuatNormalize(&out);
    return out;
}

CVector3 Rotate(const CVector4& q, const CVector3& v)
{
    CVector3 out;
    QuatRotateVector(&out, v, q);
    return out;
}
} // namespace

void CQorCompounds::SpawnDebris(const char* asset, const SQorCompoundMotion& motion)
{
    const CJson& config = m_server->commonConfig;
    char list[512];
    FormatString512(list, "assets|%s|compound|debris", asset);
    // A missing list, or one that is not an array, counts as empty and nothing is spawned.
    const u64 kinds = config.GetType(list) == kJsonArray ? config.GetCount(list) : 0;
    for (u64 k = 0; k < kinds; ++k)
    {
        char prefix[512];
        FormatString512(prefix, "%s[%llu]", list, static_cast<unsigned long long>(k));
        char path[512];
        FormatString512(path, "%s|asset", prefix);
        const CSymbol64 pieceAsset = CSymbol64(CSymbol64::HashString(config.GetString(path, "")));
        FormatString512(path, "%s|count[0]", prefix);
        const i64 low = config.GetInt(path, 0);
        FormatString512(path, "%s|count[1]", prefix);
        const i64 high = config.GetInt(path, 0);
        // Both ends are possible: low 2 and high 4 give RandomInt(0, 3), which adds 0 to 2. If
        // high is below low the span is not positive and the count is simply low.
        const i64 count = low + (high - low + 1 > 0 ? RandomInt(0, static_cast<i32>(high - low + 1)) : 0);
        if (count < 1)
            continue;
        // Without the key a piece may be turned by up to 180 degrees, that is, into any attitude.
        const f32 tilt = Real(config, prefix, "|randori", 180.0f) * kDegrees;
        const SFloatRange radius = Range(config, prefix, "|radius");
        const SFloatRange speed = Range(config, prefix, "|speed");
        const SFloatRange speedUp = Range(config, prefix, "|speedup");
        // Untilted on purpose of the offset: the pieces of one kind share a single spot, while
        // each piece gets its own random tilt in the loop.
        const CVector4 kindOrientation = PieceOrientation(config, prefix, motion.orientation, 0.0f);
        const CVector3 spot = motion.centre + Rotate(kindOrientation, Triple(config, prefix, "|offset"));
        for (i64 i = 0; i < count; ++i)
        {
            const CVector3 position = spot + UnitVector() * RandomInRange(radius);
            const CVector4 orientation = PieceOrientation(config, prefix, motion.orientation, tilt);
            u64 id = ~0ull;
            m_server->CreateEntity(&id, "debris", pieceAsset, "actor|npc", position, orientation, motion.velocity,
                                   motion.spin, true, false, true, -1, true);
            SQorEntity* piece = id != ~0ull ? m_server->FindEntity(id) : nullptr;
            if (piece == nullptr)
                continue;
            if (CPhBody* body = PhGetBody(piece->GetRootBodyHandle()))
            {
                const CVector3 out = body->centre - motion.centre;
                const f32 length = Length(out);
                // A piece exactly on the centre has no outward direction, and dividing by its
                // length would fail, so it gets neither the outward nor the upward kick. Otherwise
                // out (0, 3, 4) has length 5, and a speed of 10 scales it by 2 to (0, 6, 8).
                if (length > 0.0f)
                    body->AddLinearVelocity(out * (RandomInRange(speed) / length) +
                                                CVector3{0.0f, RandomInRange(speedUp), 0.0f},
                                            false);
            }
            piece->ResetBodyMotion();
        }
    }
}

// Returns the id of the carryable fragment whose body centre lies nearest to point, or ~0 when no
// point is given or no fragment qualifies. A given point also switches the burst off, so the
// fragments then keep the compound's motion plus whatever away adds.
u64 CQorCompounds::SpawnFragments(const char* asset, const SQorCompoundMotion& motion, const CVector3& away,
                                  const CVector3* point)
{
    const CJson& config = m_server->commonConfig;
    SBurst compound;
    char burstKey[512];
    FormatString512(burstKey, "assets|%s|compound|burst|", asset);
    for (u32 i = 0; i < 5; ++i)
        ReadRange(config, PathOf(burstKey, kBurstNames[i]), &compound.range[i]);
    char list[512];
    FormatString512(list, "assets|%s|compound|fragments", asset);
    const u64 fragments = config.GetType(list) == kJsonArray ? config.GetCount(list) : 0;
    f32 best = SQorEntity::kInfinity;
    u64 nearest = ~0ull;
    for (u64 k = 0; k < fragments; ++k)
    {
        char prefix[512];
        FormatString512(prefix, "%s[%llu]", list, static_cast<unsigned long long>(k));
        // The ranges start at zero and stay so when a point is given, which makes each random
        // burst term below 0.
        SBurst burst;
        if (point == nullptr)
        {
            // The compound's ranges are the defaults; ReadRange overwrites just those the fragment
            // configures itself, so a fragment with only its own "up" keeps the other four.
            burst = compound;
            const CSymbol64 own = PathOf(prefix, "|burst|");
            for (u32 i = 0; i < 5; ++i)
                ReadRange(config, CSymbol64::Extend(own, kBurstNames[i]), &burst.range[i]);
        }
        const CVector4 orientation =
            PieceOrientation(config, prefix, motion.orientation, Real(config, prefix, "|randori", 0.0f) * kDegrees);
        // The offset is measured from the body's origin, not its centre as for debris, and is
        // turned by the fragment's orientation including any random tilt.
        const CVector3 position = motion.origin + Rotate(orientation, Triple(config, prefix, "|offset"));
        const CSymbol64 name = config.GetCachedSymbol(PathOf(prefix, "|name"), CSymbol64());
        const CVector3 zero = {0.0f, 0.0f, 0.0f};
        u64 id = ~0ull;
        m_server->CreateEntity(&id, "Fragment", name, "actor|npc", position, orientation, zero, zero, true, false,
                               true, -1, true);
        SQorEntity* fragment = id != ~0ull ? m_server->FindEntity(id) : nullptr;
        if (fragment == nullptr)
            continue;
        CPhBody* body = PhGetBody(fragment->GetRootBodyHandle());
        if (body != nullptr && !body->IsFixed())
        {
            constexpr u64 kCarryable = 1ull << 19;
            if (point != nullptr && (fragment->flags & kCarryable) != 0)
                if (const f32 d = Length(body->centre - *point); d < best)
                {
                    best = d;
                    nearest = id;
                }
            // The compound's own motion at the fragment's place, then its share of the burst.
            CVector3 velocity = motion.velocity + Cross(motion.spin, body->centre - motion.centre);
            const f32 up = RandomInRange(burst.range[0]);
            const CVector3 out = body->centre - motion.centre;
            // Skips the outward part for a fragment practically on the centre, where the division
            // would blow up.
            if (Length(out) > 1.1920929e-7f)
                velocity = velocity + out * (RandomInRange(burst.range[1]) / Length(out));
            velocity = velocity + away * RandomInRange(burst.range[2]) + UnitVector() * RandomInRange(burst.range[3]);
            velocity.y += up;
            const CVector3 spin = motion.spin + UnitVector() * RandomInRange(burst.range[4]);
            // Replaces the zero velocities given at creation, so the compound's motion is counted
            // once.
            body->SetRigidVelocity(spin, body->centre, velocity, 1.0f);
        }
        fragment->ResetBodyMotion();
    }
    return nearest;
}
} // namespace NZyrEngine
