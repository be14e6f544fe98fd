/*
 * Reshapes a character's bodies into a sheared, scaled block and drives that shape over time.
 * Start fixes the axes and the rest-to-block transform and loads the settings; each Update then
 * turns elapsed and contact time into a scale, a shear and a sphere-to-cube weight. ApplyShape
 * reads those values, so it shows what the latest Update left: it maps the bodies' rest points
 * through one block map, then corrects the root's pinned particles. The entity is kept by id and
 * looked up again in each pass, which does nothing once the entity or its root body is gone.
 */
#include "game/qorvale/deformation/qor_block_anim.h"

#include "containers/fixed_string.h"
#include "game/qorvale/deformation/qor_collapse_bounds.h"
#include "game/qorvale/deformation/qor_deform_frame.h"
#include "game/qorvale/deformation/qor_deform_simd.h"
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/environment/qor_environment.h"
#include "game/qorvale/environment/qor_spring.h"
#include "json/json.h"
#include "physics/body_descriptor.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// The block map of one pass: the rest-to-block transform, the block axes with the shear folded into the up row,
// and the blend of the sphere and cube shapes. The cube pushes a point q out by k = |q| / max |q_i| along itself,
// so the whole map is the scale (keep + k factor) x scale times the rows applied to q.
struct SBlockMap
{
    CMatrix34 toBlock;
    CVector3 row[3];
    f32 keep;
    f32 factor;
    f32 scale;
};

SBlockMap BlockMap(const SQorBlockAnim& b)
{
    // The shear lives in the up row: a point moves along forward in proportion to its height over
    // the block origin. With shear 0.1, a point with q.y = 2 shifts forward by 0.2 before scaling,
    // and one with q.y = 0 does not shift.
    const CVector3 forward = QorMatrixRow(b.basis, 2);
    return {b.restToBlock,
            {QorMatrixRow(b.basis, 0), QorMatrixRow(b.basis, 1) + forward * b.shear, forward},
            1.0f - b.shapeFactor,
            b.shapeFactor,
            b.appliedScale};
}

CVector3 MapPoint(const SBlockMap& m, const CVector3& rest)
{
    const CVector3 q = QorPlacePoint(rest, m.toBlock);
    const f32 u = std::fmax(std::fabs(q.x), std::fmax(std::fabs(q.y), std::fabs(q.z)));
    // For q = (3, 4, 0), u is 4 and the length 5, so k is 1.25 and the full cube puts the largest
    // coordinate at 5. With a shape factor of 0.5 the multiplier is 0.5 + 0.625 = 1.125. Near the
    // origin the division would blow up, so k falls back to 1.
    const f32 k = u > kQorTiny ? Length(q) / u : 1.0f;
    const f32 s = (m.keep + k * m.factor) * m.scale;
    return (m.row[0] * q.x + m.row[1] * q.y + m.row[2] * q.z) * s;
}

#if defined(ZYR_QOR_DEFORM_SIMD)
// Floats of a block's per-particle memo block: four rest positions as stored, then their placed x, y and z and
// their cube factors k in lanes.
constexpr u64 kBlockMemoFloats = 28;

// MapPoint four particles at a time, in its order of operations, over the groups of four of n, with the memo
// blocks (null without); returns the count done. The placed point and its cube factor (a square root and a
// division) depend only on the rest position and the rest-to-block transform, so a group whose rest bits are those
// of its block reads them back. Compiled twice: as the build targets, and in the three-operand encoding where the
// machine runs it (the same operations, so the same bits, without the register copies).
__attribute__((always_inline)) inline u64 MapGroups(const SBlockMap& m, CVector3* positions, const CVector3* rest,
                                                    u64 n, f32* blocks)
{
    const SQorLaneMatrix toBlock = QorLaneMatrix(m.toBlock);
    const __m128 signless = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const __m128 tiny = _mm_set1_ps(kQorTiny);
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 keep = _mm_set1_ps(m.keep);
    const __m128 factor = _mm_set1_ps(m.factor);
    const __m128 scale = _mm_set1_ps(m.scale);
    __m128 row[9];
    for (int r = 0; r < 3; ++r)
    {
        row[3 * r] = _mm_set1_ps(m.row[r].x);
        row[3 * r + 1] = _mm_set1_ps(m.row[r].y);
        row[3 * r + 2] = _mm_set1_ps(m.row[r].z);
    }
    u64 i = 0;
    for (; i + 4 <= n; i += 4)
    {
        // Blocks run parallel to the groups: the group at i = 8 uses block 2, floats 56 to 83. A
        // null memo means that every group is computed.
        f32* block = blocks != nullptr ? blocks + (i / 4) * kBlockMemoFloats : nullptr;
        SQorLanes3 q;
        __m128 k;
        const SQorRestBits bits = QorLoadRestBits(rest + i);
        if (block != nullptr && QorBlockHoldsRest(block, bits))
        {
            q = {_mm_loadu_ps(block + 12), _mm_loadu_ps(block + 16), _mm_loadu_ps(block + 20)};
            k = _mm_loadu_ps(block + 24);
        }
        else
        {
            q = QorPlaceLanes(QorLoadLanes(rest + i), toBlock);
            const __m128 u = _mm_max_ps(_mm_and_ps(q.x, signless),
                                        _mm_max_ps(_mm_and_ps(q.y, signless), _mm_and_ps(q.z, signless)));
            const __m128 length = _mm_sqrt_ps(
                _mm_add_ps(_mm_add_ps(_mm_mul_ps(q.x, q.x), _mm_mul_ps(q.y, q.y)), _mm_mul_ps(q.z, q.z)));
            // The division runs in all four lanes, even where u is 0. The mask then discards those
            // quotients and puts 1 in their place, as the scalar branch does.
            const __m128 cubed = _mm_cmpgt_ps(u, tiny);
            k = _mm_or_ps(_mm_and_ps(cubed, _mm_div_ps(length, u)), _mm_andnot_ps(cubed, one));
            if (block != nullptr)
            {
                QorKeepRestBits(block, bits);
                _mm_storeu_ps(block + 12, q.x);
                _mm_storeu_ps(block + 16, q.y);
                _mm_storeu_ps(block + 20, q.z);
                _mm_storeu_ps(block + 24, k);
            }
        }
        // The blend weights and the scale enter only here, after the kept values, so a memo block
        // stays usable while the warning flicker and the scale change from pass to pass.
        const __m128 s = _mm_mul_ps(_mm_add_ps(keep, _mm_mul_ps(k, factor)), scale);
        __m128 out[3];
        for (int c = 0; c < 3; ++c)
        {
            const __m128 turned =
                _mm_add_ps(_mm_add_ps(_mm_mul_ps(row[c], q.x), _mm_mul_ps(row[3 + c], q.y)), _mm_mul_ps(row[6 + c], q.z));
            out[c] = _mm_mul_ps(turned, s);
        }
        QorStoreLanes(positions + i, {out[0], out[1], out[2]});
    }
    // The count is a multiple of four: for n = 10 it is 8, and the caller must map the last two
    // points itself.
    return i;
}

u64 MapGroupsFour(const SBlockMap& m, CVector3* positions, const CVector3* rest, u64 n, f32* blocks)
{
    return MapGroups(m, positions, rest, n, blocks);
}

// Holds AVX instructions, so it may be called only where the machine supports them; WriteBody
// checks that first.
__attribute__((target("avx"))) u64 MapGroupsVex(const SBlockMap& m, CVector3* positions, const CVector3* rest, u64 n,
                                                f32* blocks)
{
    return MapGroups(m, positions, rest, n, blocks);
}
#endif

class CBlockRule final : public IQorDeformRule
{
public:
    // The map is computed once here, so later changes to the block's scale, shear or shape factor
    // do not reach a rule that already exists.
    explicit CBlockRule(SQorBlockAnim& block) : m_block(block), m_map(BlockMap(block)) {}
    void WriteBody(CPhBody& body, const CVector3* rest, u64 n) override
    {
        CVector3* positions = body.positions.Data();
        u64 i = 0;
#if defined(ZYR_QOR_DEFORM_SIMD)
        // This body's memo blocks, by its place in the pass (null when there is no memory for them).
        f32 empty = 0.0f;
        // All bits set is a NaN, a pattern no finite rest coordinate has, so a block holding it
        // cannot be mistaken for one already filled.
        const u32 emptyBits = 0xFFFFFFFFu;
        std::memcpy(&empty, &emptyBits, sizeof(empty));
        f32* blocks = QorTakeMemoBlocks(m_block.particleMemo, &m_nextBlock, n, kBlockMemoFloats, empty);
        i = QorRunsVexLanes() ? MapGroupsVex(m_map, positions, rest, n, blocks)
                              : MapGroupsFour(m_map, positions, rest, n, blocks);
#endif
        // Finishes the one to three points left over from the groups of four, or all of them in a
        // build without the lane code.
        for (; i < n; ++i)
            positions[i] = MapPoint(m_map, rest[i]);
    }

private:
    SQorBlockAnim& m_block;
    const SBlockMap m_map;
    // The first memo block of the next body of this pass.
    u64 m_nextBlock = 0;
};

f32 Unit(f32 x)
{
    return QorClamp(x, 0.0f, 1.0f);
}

bool Skipped(const SQorEntity* child)
{
    return child == nullptr ||
           (child->flags & (SQorEntity::kFlagBeingReleased | SQorEntity::kFlagDestroying)) != 0;
}

// x^y for the falloff exponents, kept a weight in [0, 1]: a negative exponent from settings would turn 0 into
// infinity.
f32 Power(f32 x, f32 y)
{
    // pow(0, 0) is 1, so a falloff of 0 keeps full weight even at the end of a range.
    return Unit(std::pow(x, y));
}
} // namespace

SQorBlockAnim::SQorBlockAnim(SQorEntity& entity) : environment(entity.environment), entityId(entity.id)
{
    // Reserves for the largest case, one pin for each particle of the root.
    if (const CPhBody* root = PhGetBody(entity.GetRootBodyHandle()))
        pins.Reserve(root->GetParticleCount());
}

void SQorBlockAnim::ComputeFrame(const CPhBody& root, const CVector3& up)
{
    // The side is perpendicular to both up and the motion, which makes forward the part of the
    // velocity at right angles to up. For up (0, 1, 0) and velocity (3, 0, 0), side is (0, 0, -1)
    // and forward (1, 0, 0).
    CVector3 w = Cross(up, root.linearVelocity);
    // The cross product vanishes when the body is at rest or moves along up. The negated
    // comparison also sends a NaN length this way. A zero up stays zero here and ends at the
    // identity basis below.
    if (!(Length(w) >= kQorTiny))
        w = up.x == 0.0f && up.y == 0.0f && up.z == 0.0f ? CVector3{0.0f, 0.0f, 0.0f} : [&]
        {
            // Zero the smallest component, swap the other two and negate the first.
            const f32 ax = std::fabs(up.x), ay = std::fabs(up.y), az = std::fabs(up.z);
            // Dropping the smallest component keeps the result well away from zero length. Ties
            // favour x first: up (0, 1, 0) gives the side (0, 0, 1).
            if (ax <= ay && ax <= az)
                return CVector3{0.0f, -up.z, up.y};
            if (ay <= az)
                return CVector3{-up.z, 0.0f, up.x};
            return CVector3{-up.y, up.x, 0.0f};
        }();
    const f32 length = Length(w);
    if (!(length >= kQorTiny))
        basis = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    else
    {
        const CVector3 side = w * (1.0f / length);
        const CVector3 forward = Cross(side, up);
        basis = {{side.x, side.y, side.z, up.x, up.y, up.z, forward.x, forward.y, forward.z}};
    }
    QuatFromMatrix33(&orientation, basis);
    CMatrix33 r;
    QuatToMatrix33(&r, root.orientation);
    // Entry (i, j) is rest axis i, turned by the root's orientation and projected on block axis j,
    // so one transform takes a rest point straight to block coordinates.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            restToBlock.m[i * 3 + j] =
                r.m[i * 3] * basis.m[j * 3] + r.m[i * 3 + 1] * basis.m[j * 3 + 1] + r.m[i * 3 + 2] * basis.m[j * 3 + 2];
    // The translation must be zero while the reference point is placed, or the one from an earlier
    // start would be counted in. Its negated result then puts that point at the block origin,
    // which scale and shear leave in place.
    restToBlock.m[9] = restToBlock.m[10] = restToBlock.m[11] = 0.0f;
    const CVector3 c = QorPlacePoint(QorBodyReferencePoint(root), restToBlock);
    restToBlock.m[9] = -c.x;
    restToBlock.m[10] = -c.y;
    restToBlock.m[11] = -c.z;
}

void SQorBlockAnim::Start(const CJson& configuration, const char* path, f32 angle)
{
    pins.Clear();
    flags &= ~kContact;
    // Zero strength makes the block inactive before anything can fail, so a start without an
    // entity or root body leaves it idle. Strength becomes 1 only at the very end.
    elapsed = contactTime = strength = 0.0f;
    SQorEntity* entity = environment != nullptr ? environment->FindEntity(entityId) : nullptr;
    const CPhBody* root = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
    if (root == nullptr)
        return;
    uprightCosine = std::cos(angle);
    ComputeFrame(*root, entity->GetUpVector());
    const auto read = [&](const char* key) { return QorDeformSetting(configuration, path, key); };
    duration = read("duration");
    pinLimit = read("pinlimit");
    pinDelay = read("pindelay");
    shearRange[0] = read("shear|range[0]");
    shearRange[1] = read("shear|range[1]");
    shearMagnitude = read("shear|magnitude");
    shearFrequency = read("shear|frequency");
    shearFalloff = read("shear|falloff");
    shearMaxSpeed = read("shear|maxspeed");
    scaleRange[0] = read("scale|range[0]");
    scaleRange[1] = read("scale|range[1]");
    scaleMagnitude = read("scale|magnitude");
    scaleFalloff = read("scale|falloff");
    recoveryScale = read("recovery|scale");
    recoveryTime = read("recovery|time");
    warningRange[0] = read("warning|range[0]");
    warningRange[1] = read("warning|range[1]");
    warningFrequency[0] = read("warning|frequency[0]");
    warningFrequency[1] = read("warning|frequency[1]");
    warningAmplitude[0] = read("warning|amplitude[0]");
    warningAmplitude[1] = read("warning|amplitude[1]");

    attachmentScales.Clear();
    char full[512];
    FormatString512(full, "%s|scale|attachments", path);
    const u64 count = configuration.GetCachedCount(CJson::PathSymbol(full));
    for (u64 i = 0; i < count; ++i)
    {
        const f32 scale = QorDeformSetting(configuration, path, "scale|attachments", static_cast<i64>(i), 1);
        // Entries with a zero scale are not recorded, so they do not count in the average that
        // Update takes over a child's matching attachments.
        if (scale == 0.0f)
            continue;
        FormatString512(full, "%s|scale|attachments[%llu][0]", path, static_cast<unsigned long long>(i));
        const CSymbol64 name = configuration.GetCachedSymbol(CJson::PathSymbol(full), CSymbol64());
        if (attachmentScales.Add(SQorBlockAttachScale{name.Value(), scale}) == nullptr)
            break;
    }
    // The timer waits at its full value while the block is active, and Update counts it down only
    // afterwards.
    recoveryTimer = recoveryTime;
    flags &= ~kContact;
    scaleFactor = appliedScale = 1.0f;
    strength = 1.0f;
}

// Belongs after Start, which sets both values anew. It scales the current duration, so calls
// compound: 2 seconds at strength 0.5 become 1, and a second such call leaves 0.5. A strength of 0
// makes the block idle.
void SQorBlockAnim::SetStrength(f32 x)
{
    strength = Unit(x);
    duration *= strength;
}

// The elapsed time runs on, so the block still ends on schedule. The next qualifying Update
// captures a fresh normal and speed, and the pin delay and the shear wave start over.
void SQorBlockAnim::ResetContact()
{
    pins.Clear();
    flags &= ~kContact;
    contactTime = 0.0f;
}

f32 SQorBlockAnim::GetVisualScale() const
{
    if (IsActive())
        return scaleFactor;
    if (recoveryTime == 0.0f)
        return 1.0f;
    // x is 1 at both ends of the recovery and 0 halfway. With recovery scale 0.9 and time 0.4, the
    // result is 1 at timer 0.4, 0.95 at 0.3, 0.9 at 0.2 and 1 again at 0.
    const f32 x = (std::cos(2.0f * kPi * recoveryTimer / recoveryTime) + 1.0f) * 0.5f;
    return (1.0f - x) * recoveryScale + x;
}

void SQorBlockAnim::Update(f32 dt)
{
    SQorEntity* entity = environment != nullptr ? environment->FindEntity(entityId) : nullptr;
    CPhBody* root = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
    if (root == nullptr)
        return;
    if (!IsActive())
    {
        // Finish does not touch the children, so their offsets are brought back to 0 here, on the
        // updates after the block has ended.
        for (const u64 id : entity->children)
            if (SQorEntity* child = environment->FindEntity(id); !Skipped(child))
                child->blockChildOffset = 0.0f;
        recoveryTimer = recoveryTimer - dt > 0.0f ? recoveryTimer - dt : 0.0f;
        if (recoveryTimer != 0.0f)
            entity->MarkBodiesTouched();
        return;
    }
    entity->MarkBodiesTouched();
    const CVector3 up = QorMatrixRow(basis, 1);
    const CVector3 v = root->linearVelocity;
    // Once pins exist this whole step is skipped, so the contact they were captured under stays
    // fixed until they are cleared.
    if (pins.IsEmpty() && (entity->flags & SQorEntity::kFlagStanding) != 0 &&
        entity->GetUprightness() > uprightCosine)
    {
        if (!HasContact())
        {
            contactNormal = entity->groundNormal;
            flags |= kContact;
            // Only the speed across up is kept, taken at first contact; it sets how strong the
            // shear is for the rest of the block.
            contactSpeed = Length(v - up * Dot(v, up));
        }
        // Contact time advances further down, so it is still 0 on the update that finds contact,
        // and even a pin delay of 0 pins on a later one. The body must also be standing and
        // upright at that moment.
        if (contactTime > pinDelay)
            QorCaptureLowPins(*root, up, pins);
    }
    elapsed += dt;
    if (HasContact())
    {
        contactTime += dt;
        // Only motion away from the ground is removed. With normal (0, 1, 0), velocity (2, 3, 0)
        // becomes (2, 0, 0), while a downward velocity is left alone.
        const f32 c = Dot(v, contactNormal);
        if (c > 0.0f)
            root->AddLinearVelocity(contactNormal * -c, false);
    }

    // Being active implies a duration above the elapsed time, so the divisor is positive. Progress
    // m counts from the start and k from contact; both are clamped, since the step just added may
    // overshoot the end.
    const f32 g = 1.0f / duration;
    const f32 m = Unit(g * elapsed);
    const f32 k = Unit(g * contactTime);
    // Weight 1 at range[0] and 0 at range[1]. With a range of 0.2 to 0.8, k = 0.5 gives -0.3 /
    // -0.6 = 0.5. The scale weight below is built the same way from m.
    const f32 l = Unit((k - shearRange[1]) / (shearRange[0] - shearRange[1]));
    const f32 b = Power(Unit((m - scaleRange[1]) / (scaleRange[0] - scaleRange[1])), scaleFalloff);
    // Blends from 1 toward the scale magnitude: b = 0.5, strength 1 and magnitude 1.4 give 0.7 +
    // 0.5 = 1.2. The root's own scale is multiplied in separately, so GetVisualScale reports the
    // block's part alone.
    scaleFactor = b * strength * scaleMagnitude + (1.0f - b * strength);
    appliedScale = scaleFactor * root->scale;
    // The sine runs on seconds since contact, so there is no shear before contact, while its fade
    // l runs on the fraction of the duration.
    shear = std::sin(2.0f * kPi * shearFrequency * contactTime) * Power(l, shearFalloff) * shearMagnitude * strength *
            Unit(contactSpeed / shearMaxSpeed);
    // The ratios above can divide by zero, for instance with a shear range of no width, and a
    // non-finite shear would spread to every mapped point.
    if (!std::isfinite(shear))
        shear = 0.0f;
    if (m < warningRange[0])
        shapeFactor = 1.0f;
    else if (m >= warningRange[1])
        shapeFactor = 0.0f;
    else
    {
        const f32 B = Unit((m - warningRange[0]) / (warningRange[1] - warningRange[0]));
        const f32 f = (1.0f - B) * warningFrequency[0] + B * warningFrequency[1];
        const f32 a = (1.0f - B) * warningAmplitude[0] + B * warningAmplitude[1];
        // Starts at 1, so the flicker joins the full block without a jump, then swings between 1 -
        // a and 1: with a = 0.6 the lowest value is 0.4. The frequency multiplies a fraction of
        // the duration, so it counts cycles per whole block, not per second.
        shapeFactor = (std::cos(2.0f * kPi * f * (m - warningRange[0])) + 1.0f) * 0.5f * a + (1.0f - a);
    }

    for (const u64 id : entity->children)
    {
        SQorEntity* child = environment->FindEntity(id);
        if (Skipped(child))
            continue;
        f32 sum = 0.0f;
        u64 matches = 0;
        for (SQorBodyIterator it = child->BodiesBegin(); !it.AtEnd(); it.Next())
        {
            const CPhBody* body = it.Body();
            const SPhMeshDesc* mesh = body != nullptr ? body->params.meshDescriptor : nullptr;
            if (mesh == nullptr)
                continue;
            for (u32 a = 0; a < mesh->attachmentPoints.count; ++a)
                for (const SQorBlockAttachScale& record : attachmentScales)
                    if (record.attachment == mesh->attachmentPoints.data[a].identifier)
                    {
                        sum += record.scale;
                        ++matches;
                    }
        }
        // Matching scales of 0.2 and 0.4 average to 0.3; with a child offset of 0.1 and a shape
        // factor of 0.5 the result is 0.2. Without a match the sum is 0 and only the child's own
        // offset counts.
        const f32 offset = matches != 0 ? sum / static_cast<f32>(matches) : sum;
        child->blockChildOffset = (offset + child->blockScaleOffset) * shapeFactor;
    }
}

void SQorBlockAnim::ApplyShape()
{
    SQorEntity* entity = environment != nullptr ? environment->FindEntity(entityId) : nullptr;
    SQorCollapseBounds* bounds = entity != nullptr ? entity->GetCollapseBounds() : nullptr;
    CPhBody* root = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
    if (bounds == nullptr || root == nullptr)
        return;
    // The kept placed points and cube factors hold for one rest-to-block transform: another one empties them.
    if (std::memcmp(memoStamp, restToBlock.m, sizeof(memoStamp)) != 0)
    {
        particleMemo.Clear();
        std::memcpy(memoStamp, restToBlock.m, sizeof(memoStamp));
    }
    // Built after the memo check and before the pins: the rule overwrites particle positions, so
    // pins applied earlier would be lost.
    CBlockRule rule(*this);
    QorApplyToEntityBodies(*bounds, rule, true, entity, root);
    const u64 n = root->GetParticleCount();
    const CVector3 normal = contactNormal;
    for (SQorDeformPin& pin : pins)
    {
        // Pins name particles by index, and the root may now have fewer than when they were
        // captured.
        if (pin.index >= n)
            continue;
        CVector3& p = root->positions[pin.index];
        // A pin dragged to the limit or beyond moves to its particle; otherwise the particle keeps
        // only its offset along the normal. With normal (0, 1, 0), a pin at the origin and p =
        // (0.1, 0.2, 0), the distance is about 0.22: limit 0.5 gives p = (0, 0.2, 0), while limit
        // 0.2 moves the pin to p.
        if (pinLimit <= Length(pin.position - p))
            pin.position = p;
        else
            p = pin.position + normal * Dot(p - pin.position, normal);
    }
}

// Rebuilds the block map on each call, which suits single points; the shape pass shares one map
// and the memo instead.
CVector3 SQorBlockAnim::DeformPoint(const CVector3& rest) const
{
    return MapPoint(BlockMap(*this), rest);
}
} // namespace NZyrEngine
