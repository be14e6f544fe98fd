// Packing of entity body states on the server, applying them on the client, and the client's stutter recovery.
#include "game/qorvale/environment/qor_body_update.h"

#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/environment/qor_entity_hooks.h"
#include "game/qorvale/environment/qor_environment.h"
#include "numerics/transform.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"
#include "physics/ph_zone.h"

#include <atomic>
#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr f32 kTiny = 1.1920928955078125e-7f; // 2^-23
// Body state flags this code reads and writes: gravity acts on the body; the server reports the body awake.
constexpr u32 kBodyGravity = 0x10;
constexpr u32 kBodyServerAwake = 0x800;
constexpr char kTribCategory[] = "actor|npc|trib";

// Both ends have to agree on this: the packer leaves out orientation and angular velocity for such
// an entity, and the reader then expects 6 pose and motion values instead of 12.
bool IsTrib(const SQorEntity* entity)
{
    return PathStartsWithComponent(entity->category, kTribCategory);
}

// The body a header part names: 63 (or more) the root, else the body-list entry.
CPhBody* ResolvePart(const SQorEntity* entity, u64 part)
{
    if (part >= SQorEntityBodyUpdate::kRootPart)
        return PhGetBody(entity->GetRootBodyHandle());
    return entity->GetBodyByIndex(part);
}

// Rounds to the nearest level from 0 to 3, halves upwards: 1.4 gives 1 and 2.5 gives 3. NaN and
// negative values give 0, larger ones 3.
u64 Level(f32 x)
{
    const f32 rounded = std::floor(x + 0.5f);
    if (!(rounded > 0.0f))
        return 0;
    return rounded >= 3.0f ? 3 : static_cast<u64>(rounded);
}

f32 ContactWeight(const CPhBody* body)
{
    return body->contactSums[0].weight + body->contactSums[1].weight;
}

// Awake as the server sees it: a kinematic body with a radius while it is not static and not asleep.
bool IsAwakeOnServer(const CPhBody* body)
{
    if (body->IsKinematicWithRadius())
        return !body->IsFixed() && !body->IsAsleep();
    return !body->IsAsleep();
}

// Step for the angle of a contact normal around the y axis. s is the normal's horizontal length,
// so the step runs from entry 0 where the normal is vertical to entry 1 where it is horizontal.
// Packer and reader both pass the restored y; with the unrounded one they would arrive at
// different steps.
f32 AzimuthStep(const SQorNetworkQuanta& q, f32 restoredY)
{
    f32 c = 1.0f - restoredY * restoredY;
    c = c < 0.0f ? 0.0f : (c > 1.0f ? 1.0f : c);
    const f32 s = std::sqrt(c);
    return (1.0f - s) * q.contactNormalAzimuth[0] + s * q.contactNormalAzimuth[1];
}

// Points take the whole matrix with its translation; velocities and rotation vectors take only the
// first nine entries, the 3x3 part.
CVector3 Transformed(CVector3 v, const CMatrix34& m, bool point)
{
    if (point)
        v.MulMatrix34(m);
    else
    {
        CMatrix33 r;
        std::memcpy(r.m, m.m, sizeof(r.m));
        v.MulMatrix33(r);
    }
    return v;
}

// Reads the values of a record in order, restored by their steps.
struct SReader
{
    SQorEntityBodyUpdate* record;
    // Advances the cursor without a bound of its own; the caller first compares the record's count
    // with DemandedValues.
    f32 Next(f32 step) { return static_cast<f32>(record->values[record->cursor++]) * step; }
    CVector3 NextVector(f32 step)
    {
        // Read one after another because each call moves the cursor; the order is the one
        // PushVector wrote.
        const f32 x = Next(step);
        const f32 y = Next(step);
        return {x, y, Next(step)};
    }
};

// Values a record must hold: pose and motion, and for a root record that is read in full the contact data.
u64 DemandedValues(u64 header, bool root, bool trib, bool countersMatch)
{
    if (root && !countersMatch)
        return 0;
    u64 n = trib ? 6 : 12;
    const u64 state = (header >> SQorEntityBodyUpdate::kContactShift) & 3;
    // Only a root's contact values are read, so those of other parts are not demanded. State 1
    // carries none.
    if (root && state != 1)
    {
        n += state == 3 ? 3 : 0;
        n += state >= 2 ? 3 : 0;
        n += (header & SQorEntityBodyUpdate::kMixWord) != 0 ? 1 : 0;
    }
    return n;
}

// A spin lock over a plain word, 0 when free and 1 when held. It is not recursive: code that runs
// while it is held would spin forever if it took the same word again.
class CMotionLock
{
public:
    explicit CMotionLock(u32* word) : m_word(*reinterpret_cast<std::atomic<u32>*>(word))
    {
        u32 expected = 0;
        // A failed exchange stores the value it found in expected. It is set back to 0 each time;
        // left at 1, the next try would match a held lock and take it.
        while (!m_word.compare_exchange_weak(expected, 1, std::memory_order_acquire))
            expected = 0;
    }
    ~CMotionLock() { m_word.store(0, std::memory_order_release); }
    CMotionLock(const CMotionLock&) = delete;
    CMotionLock& operator=(const CMotionLock&) = delete;

private:
    std::atomic<u32>& m_word;
};
// The lock views a u32 field as an atomic; a larger atomic would reach into the fields beside it.
static_assert(sizeof(std::atomic<u32>) == sizeof(u32));

// The target of body, appended (every field zero) when the entity has none; *appended tells which.
SQorMotionTarget* FindOrAddTarget(SQorEntity* entity, const SPhItemHandle& body, bool* appended)
{
    // The result points into the entity's target array, so it is used under the motion lock and
    // before another target is added.
    CArray<SQorMotionTarget>& targets = entity->motion.targets;
    for (u64 i = 0; i < targets.Count(); ++i)
        if (targets[i].body.IsSameItem(body))
        {
            *appended = false;
            return &targets[i];
        }
    SQorMotionTarget fresh{};
    fresh.body = body;
    *appended = true;
    return targets.Add(fresh);
}

// The contact part of a root record (state read from the header, 0 when the values were skipped).
void ApplyRootContact(SQorEntity* entity, SQorMotionTarget* target, SReader* reader, u64 state, bool mixWord,
                      bool debris)
{
    const SQorNetworkQuanta& q = entity->environment->networkQuanta;
    // The flags from before this record are kept, because they decide below whether the previous
    // contact normal and position can still serve.
    const u64 old = entity->flags;
    u64 flags = old & ~(SQorEntity::kFlagStanding | SQorEntity::kFlagStoodBefore | SQorEntity::kFlagFullContact |
                        SQorEntity::kFlagContactPosition);
    if ((old & SQorEntity::kFlagStanding) != 0)
        flags |= SQorEntity::kFlagStoodBefore;
    // The caller leaves out state 1, so a state other than 0 is 2 (position only) or 3 (value,
    // normal and position).
    if (state != 0)
        flags |= SQorEntity::kFlagStanding;
    if (state == 3)
        flags |= SQorEntity::kFlagFullContact;
    if (state >= 2)
        flags |= SQorEntity::kFlagContactPosition;
    entity->flags = flags;

    SQorMotionState& newest = target->newest;
    SQorMotionState& previous = target->previous;
    if (state == 3)
    {
        // Value, normal y and azimuth come in the order they were pushed, the value with the step
        // the packer chose by the same body test.
        newest.contactValue = reader->Next(debris ? q.contactDebrisMag : q.contactFullMag);
        const f32 y = reader->Next(q.contactNormalY);
        // The restored y can exceed 1: with a step of 0.4, y = 1 is stored as 3 and comes back as
        // 1.2. The clamp keeps the root real, and the normalisation below brings the vector back
        // to unit length.
        const f32 s = std::sqrt(std::fmin(std::fmax(1.0f - y * y, 0.0f), 1.0f));
        const f32 a = reader->Next(AzimuthStep(q, y));
        CVector3 n = {std::cos(a) * s, y, std::sin(a) * s};
        const f32 length = Length(n);
        const f32 scale = length > kTiny ? 1.0f / length : 0.0f;
        n = {n.x * scale, n.y * scale, n.z * scale};
        newest.contactNormal = n;
        // The older normal survives only if there was full contact before and the two lie within
        // 90 degrees of each other. Otherwise, or when the dot product is NaN, previous starts
        // from the new normal.
        if ((old & SQorEntity::kFlagFullContact) == 0 || !(Dot(previous.contactNormal, n) >= 0.0f))
            previous.contactNormal = n;
    }
    else
        newest.contactValue = 0.0f;
    // When these two bits of the new flags differ, all three states take the new contact value at
    // once.
    if (((flags >> 10) & 1) != ((flags >> 11) & 1))
        target->current.contactValue = previous.contactValue = newest.contactValue;
    if ((flags & SQorEntity::kFlagContactPosition) != 0)
    {
        newest.contactPosition = reader->NextVector(q.contactPos);
        // Compares the offset from contact point to body before and now. If it has turned by more
        // than 90 degrees, or no contact position was known, the older point is replaced by the
        // new one.
        const CVector3 before = {previous.position.x - previous.contactPosition.x,
                                 previous.position.y - previous.contactPosition.y,
                                 previous.position.z - previous.contactPosition.z};
        const CVector3 now = {newest.position.x - newest.contactPosition.x,
                              newest.position.y - newest.contactPosition.y,
                              newest.position.z - newest.contactPosition.z};
        if ((old & SQorEntity::kFlagContactPosition) == 0 || !(Dot(before, now) >= 0.0f))
            previous.contactPosition = newest.contactPosition;
    }
    // The last value of a record, copied bit for bit and not scaled by a step.
    if (mixWord)
        entity->contactMix = static_cast<u32>(reader->record->values[reader->record->cursor++]);
}
} // namespace

// Rounds to the nearest whole number of steps, halves upwards: 1.26 with step 0.5 is 2.52 steps
// and gives 3, while -2.5 steps give -2. A zero step gives 0 instead of a division by zero.
i32 QuantiseValue(f32 value, f32 step)
{
    if (step == 0.0f)
        return 0;
    const f64 q = std::floor(static_cast<f64>(value / step) + 0.5);
    // Converting NaN or an out-of-range number to i32 is undefined, so both are caught here and
    // give INT32_MIN.
    if (!(q >= -2147483648.0 && q <= 2147483647.0))
        return INT32_MIN;
    return static_cast<i32>(q);
}

void SQorEntityBodyUpdate::PushValue(f32 value, f32 step)
{
    // Once the record holds kMaxValues, further values are dropped and count stays at the limit.
    if (count < kMaxValues)
        values[count++] = QuantiseValue(value, step);
}

void SQorEntityBodyUpdate::PushVector(const CVector3& v, f32 step)
{
    PushValue(v.x, step);
    PushValue(v.y, step);
    PushValue(v.z, step);
}

bool SQorEntityBodyUpdate::SetTail(const void* bytes, u64 size)
{
    // Refused sizes leave the record untouched. A size of zero is accepted, even with a null
    // pointer, and gives an empty tail.
    if (size > kMaxTailBytes || size % sizeof(i32) != 0 || (size != 0 && bytes == nullptr))
        return false;
    const u8* p = static_cast<const u8*>(bytes);
    count = size / sizeof(i32);
    // Assembled byte by byte as little-endian, so neither the host's byte order nor the alignment
    // of the buffer matters.
    for (u64 i = 0; i < count; ++i, p += 4)
        values[i] = static_cast<i32>(static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 |
                                     static_cast<u32>(p[2]) << 16 | static_cast<u32>(p[3]) << 24);
    cursor = 0;
    return true;
}

// The prefix has to end where a component of the path ends: "Actor|NPC|Trib|x" matches
// "actor|npc|trib", but "actor|npc|tribal" does not. Only ASCII letters are folded.
bool PathStartsWithComponent(const char* path, const char* prefix)
{
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    u64 i = 0;
    for (; prefix[i] != '\0'; ++i)
        // Case is folded only where the bytes differ (the end of path differs from every prefix byte).
        if (path[i] != prefix[i] && lower(path[i]) != lower(prefix[i]))
            return false;
    return path[i] == '\0' || path[i] == '|';
}

// In "a|bc|d" the name "bc" is found and "b" is not. A name that contains '|' itself can match
// several components in a row.
bool PathHasComponent(const char* path, const char* name)
{
    if (path == nullptr || name == nullptr || *name == '\0')
        return false;
    // Each component starts the path or follows a '|'; it matches when it starts with name and ends with it.
    for (const char* at = path;; ++at)
    {
        if (at == path || at[-1] == '|')
            if (PathStartsWithComponent(at, name))
                return true;
        if (*at == '\0')
            return false;
    }
}

// curve holds two points as x0, y0, x1, y1, and x outside them gives the nearer end: {10, 0, 20,
// 1} maps 15 to 0.5 and 30 to 1. With x0 equal to x1 the curve becomes a step.
f32 RemapClamped(f32 x, const f32 curve[4])
{
    f32 t = (x - curve[0]) / (curve[2] - curve[0]);
    t = t > 0.0f ? (t < 1.0f ? t : 1.0f) : 0.0f; // a NaN ratio gives 0
    return (1.0f - t) * curve[1] + t * curve[3];
}

// Writes position and velocity, then orientation and angular velocity unless the entity is a trib,
// then the contact values and last the mix word. The reader relies on exactly this order, as
// values carry no tags. False means that count is 0 and nothing is to be applied.
bool PackEntityBodyUpdate(SQorEntityBodyUpdate* out, SQorEntity* entity, bool wantMixWord, f32 detail, f32 split,
                          u64 part)
{
    using R = SQorEntityBodyUpdate;
    out->header = 0;
    out->count = 0;
    out->cursor = 0;
    if (entity == nullptr)
        return false;
    part = part < R::kRootPart ? part : R::kRootPart;
    // Stored before the checks, so after a refusal the record still names the part and the entity.
    out->header = part << R::kPartShift | (entity->id & R::kIdMask);
    CPhBody* body = ResolvePart(entity, part);
    if (entity->environment == nullptr || entity->environment->AsServer() == nullptr || body == nullptr ||
        body->IsFixed())
        return false;
    const bool root = body->self.IsSameItem(entity->GetRootBodyHandle());
    const SQorNetworkQuanta& q = entity->environment->networkQuanta;
    u64 header = out->header;
    if ((body->params.stateFlags & kBodyGravity) != 0)
        header |= R::kGravity;
    const bool awake = IsAwakeOnServer(body);
    if (awake)
        header |= R::kAwake;
    const u64 flags = entity->flags;
    if (root)
    {
        // The same two bits and 3-bit counter mean one thing for a collectable and another for the
        // rest. The header does not say which; the receiver goes by the flag of its own entity.
        if ((flags & SQorEntity::kFlagCollectable) != 0)
        {
            header |= (flags & SQorEntity::kFlagVacuumed) != 0 ? R::kPinnedOrVacuumed : 0;
            header |= (flags & SQorEntity::kFlagMagnetised) != 0 ? R::kSpawnedOrMagnetised : 0;
            header |= ((flags >> SQorEntity::kAttractorShift) & 7) << R::kCounterShift;
        }
        else
        {
            header |= GetEntityHooks().isBlockPinned(entity) ? R::kPinnedOrVacuumed : 0;
            header |= (flags & SQorEntity::kFlagSpawned) != 0 ? R::kSpawnedOrMagnetised : 0;
            header |= ((flags >> SQorEntity::kTeleportShift) & 7) << R::kCounterShift;
        }
    }

    CMatrix34 m;
    // Body states are held in the zone's frame and sent in world space; a body without a zone is
    // sent as it is.
    const CPhZone* zone = body->GetZone();
    if (zone != nullptr)
        Matrix34FromTransformRTS(&m, zone->transform.transform);
    else
        m = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};

    // Shares a budget of up to 7 between two levels of at most 3. The velocity level is worked out
    // twice so that it picks up what position could not use: detail 0.6 and split 0 give 4.2,
    // velocity starts at 0, position is capped at 3, and velocity then becomes 1.
    const f32 b = 7.0f * (detail > 0.0f ? (detail < 1.0f ? detail : 1.0f) : 0.0f);
    u64 lv = Level(b * split);
    const u64 lp = Level(b - static_cast<f32>(lv));
    lv = Level(b - static_cast<f32>(lp));
    header |= lp << R::kPositionLevelShift | lv << R::kVelocityLevelShift;

    out->PushVector(Transformed(body->centre, m, true), q.pos[lp]);
    out->PushVector(Transformed(body->linearVelocity, m, false), q.vel[lv]);
    if (!IsTrib(entity))
    {
        // Orientation shares the position level and angular velocity the velocity level, so the
        // header needs only two level fields.
        out->PushVector(Transformed(QuatToRotationVector(body->orientation), m, false), q.ori[lp]);
        out->PushVector(Transformed(body->GetAngularVelocity(), m, false), q.avl[lv]);
    }

    // State 1 stands for a body at rest and carries no contact values. An awake body sends 0
    // without contact, 2 with a contact position and 3 with value and normal as well.
    u64 state = 1;
    f32 weight = 0.0f;
    if (awake)
    {
        if (root)
            state = (flags & SQorEntity::kFlagFullContact) != 0     ? 3
                    : (flags & SQorEntity::kFlagContactPosition) != 0 ? 2
                                                                      : 0;
        else
        {
            // Other parts have no contact flags on the entity, so their state comes from the
            // weight in the body's own contact sums.
            weight = ContactWeight(body);
            state = weight > kTiny ? 3 : 0;
        }
    }
    header |= state << R::kContactShift;
    if (state >= 2)
    {
        const f32 value = root ? entity->contactOffset : weight;
        const CVector3 point = root ? entity->groundPoint : body->GetMeanContactPoint();
        const CVector3 normal = root ? entity->groundNormal : body->GetMeanContactNormal();
        if (state == 3)
        {
            out->PushValue(value, body->IsKinematicWithRadius() ? q.contactDebrisMag : q.contactFullMag);
            out->PushValue(normal.y, q.contactNormalY);
            // Restores y from the integer just pushed, as the receiver will, so that both derive
            // the same azimuth step.
            const f32 restoredY = static_cast<f32>(out->values[out->count - 1]) * q.contactNormalY;
            out->PushValue(std::atan2(normal.z, normal.x), AzimuthStep(q, restoredY));
        }
        out->PushVector(point, q.contactPos);
        if (wantMixWord)
        {
            header |= R::kMixWord;
            out->values[out->count++] = static_cast<i32>(entity->contactMix);
        }
    }
    out->header = header;
    return true;
}

// Takes over a record on the client and returns the body it was applied to. Each null return comes
// before the entity, its body or its targets are changed; only the record's cursor has been reset
// by then.
CPhBody* ApplyEntityBodyUpdate(SQorEntityBodyUpdate* record, SQorEnvironment* environment)
{
    using R = SQorEntityBodyUpdate;
    record->cursor = 0;
    if (environment == nullptr || environment->GetClient() == nullptr)
        return nullptr;
    SQorEntity* entity = environment->FindEntity(record->header & R::kIdMask);
    if (entity == nullptr)
        return nullptr;
    const u64 header = record->header;
    CPhBody* body = ResolvePart(entity, (header >> R::kPartShift) & 63);
    if (body == nullptr || body->IsFixed() || record->count > R::kMaxValues)
        return nullptr;
    const bool root = body->self.IsSameItem(entity->GetRootBodyHandle());
    const bool trib = IsTrib(entity);
    const bool collectable = (entity->flags & SQorEntity::kFlagCollectable) != 0;
    const u64 counter = (header >> R::kCounterShift) & 7;

    // Held until the function returns, so UpdateStutterRecovery and the releaseBlockPin hook run
    // under it and must not take the same lock.
    CMotionLock lock(&entity->motion.motionLock);
    // A root that is no collectable takes pose and contact values only while the record's teleport
    // counter equals its own. For other parts and for collectables the counter does not hold
    // anything back.
    const bool countersMatch = !root || collectable || counter == ((entity->flags >> SQorEntity::kTeleportShift) & 7);
    // Checked before a target is looked up, so a record that is too short does not leave a new
    // target filled with zeros.
    if (record->count < DemandedValues(header, root, trib, countersMatch))
        return nullptr;

    bool appended = false;
    SQorMotionTarget* target = FindOrAddTarget(entity, body->self, &appended);
    if (!appended)
    {
        // The new stretch starts from the current state rather than from the last one received,
        // which avoids a jump when a record arrives early.
        target->elapsed = 0.0f;
        target->previous = target->current;
    }
    SQorEnvironment* client = environment->GetClient();
    if (client->clientClock != nullptr)
    {
        // Scaled in f64 first; narrowing the raw timestamp to f32 would lose far more of its low
        // digits.
        const f32 now = static_cast<f32>(static_cast<f64>(client->clientClock->GetServerTimestamp()) * 1e-6);
        // A server time that steps backwards gives an interval of 0 instead of a negative one.
        entity->updateInterval = std::fmax(0.0f, now - entity->lastUpdateTime);
        entity->lastUpdateTime = now;
    }
    // This call needs updateInterval from just above and returns early once bit 0 of motionFlags
    // is set. It therefore has to come before the next line, which sets that bit.
    entity->UpdateStutterRecovery();
    entity->motion.motionFlags |= 1u;
    if ((entity->flags & SQorEntity::kFlagStutterRecovery) == 0)
        entity->blendWeight = 0.0f;

    const bool awake = (header & R::kAwake) != 0;
    // A body with no history, or one that was not awake at its last record, jumps to the received
    // state. Bit 1 of motionFlags is read here before the next line overwrites it.
    const bool snap = appended || (awake && (entity->motion.motionFlags & 2u) == 0);
    entity->motion.motionFlags = awake ? (entity->motion.motionFlags | 2u) : (entity->motion.motionFlags & ~2u);

    u32& bodyFlags = body->params.stateFlags;
    bodyFlags = awake ? (bodyFlags | kBodyServerAwake) : (bodyFlags & ~kBodyServerAwake);
    bodyFlags = (header & R::kGravity) != 0 ? (bodyFlags | kBodyGravity) : (bodyFlags & ~kBodyGravity);
    if (awake)
        body->MarkTouched();
    else
        body->StopAndMarkAtRest();

    u64 state = (header >> R::kContactShift) & 3;
    bool readValues = true;
    if (root)
    {
        u64& flags = entity->flags;
        if (collectable)
        {
            flags &= ~(SQorEntity::kFlagVacuumed | SQorEntity::kFlagMagnetised | 7ull << SQorEntity::kAttractorShift);
            flags |= (header & R::kPinnedOrVacuumed) != 0 ? SQorEntity::kFlagVacuumed : 0;
            flags |= (header & R::kSpawnedOrMagnetised) != 0 ? SQorEntity::kFlagMagnetised : 0;
            flags |= counter << SQorEntity::kAttractorShift;
        }
        else
        {
            // Only the release is carried over: a set bit does not pin anything on this side.
            if ((header & R::kPinnedOrVacuumed) == 0)
                GetEntityHooks().releaseBlockPin(entity);
            if (countersMatch)
                flags = (header & R::kSpawnedOrMagnetised) != 0 ? (flags | SQorEntity::kFlagSpawned)
                                                                 : (flags & ~SQorEntity::kFlagSpawned);
            else
            {
                // State 0 still passes through ApplyRootContact, which clears the contact flags
                // and the contact value without reading, while the newest pose stays as it was.
                state = 0;
                readValues = false;
            }
        }
    }

    const SQorNetworkQuanta& q = entity->environment->networkQuanta;
    SReader reader{record};
    SQorMotionState& newest = target->newest;
    if (readValues)
    {
        const u64 lp = (header >> R::kPositionLevelShift) & 3;
        const u64 lv = (header >> R::kVelocityLevelShift) & 3;
        newest.position = reader.NextVector(q.pos[lp]);
        // Levels may change from record to record, so each value is stored with the step it was
        // restored by.
        newest.positionStep = q.pos[lp];
        newest.velocity = reader.NextVector(q.vel[lv]);
        newest.velocityStep = q.vel[lv];
        if (trib)
        {
            newest.orientation = newest.angularVelocity = {0.0f, 0.0f, 0.0f};
            newest.orientationStep = newest.angularStep = 0.0f;
        }
        else
        {
            newest.orientation = reader.NextVector(q.ori[lp]);
            newest.orientationStep = q.ori[lp];
            newest.angularVelocity = reader.NextVector(q.avl[lv]);
            newest.angularStep = q.avl[lv];
        }
    }
    // A body at rest (state 1) keeps its contact flags and data from earlier records.
    if (root && state != 1)
        ApplyRootContact(entity, target, &reader, state, readValues && (header & R::kMixWord) != 0,
                         body->IsKinematicWithRadius());

    if (snap)
    {
        // Done after the values and contacts are in newest, and it overrides the zero blend weight
        // set above. The infinite stamp makes the next UpdateStutterRecovery begin afresh instead
        // of measuring a gap from old data.
        entity->stutterStamp = SQorEntity::kInfinity;
        entity->updateInterval = 0.0f;
        entity->blendWeight = 1.0f;
        target->current = newest;
        target->previous = newest;
    }
    return body;
}

// Measures how much the difference between local and server clock has changed since the last call.
// A large change lowers blendWeight and extends recoveryTime as the curves say, and then the
// weight climbs back to 1 over that time.
void SQorEntity::UpdateStutterRecovery()
{
    SQorEnvironment* client = environment != nullptr ? environment->GetClient() : nullptr;
    if (client == nullptr || client->clientClock == nullptr || (client->flags & kQorEnvHosting) != 0 ||
        (motion.motionFlags & 1u) != 0 || (flags & kFlagNetworked) == 0)
        return;
    const IQorClientClock& clock = *client->clientClock;
    // The unsigned difference is read as signed, so a server clock that is ahead gives a small
    // negative number and not a huge positive one.
    const f32 t = static_cast<f32>(
        static_cast<f64>(static_cast<i64>(clock.GetClock() - clock.GetServerTimestamp())) * 0.001);
    const f32 a = clock.GetScaledFrameTime();
    // An infinite or NaN stamp means there is no earlier sample: the gap becomes 0 and the weight
    // starts from 1.
    if (!(stutterStamp < kInfinity))
    {
        stutterStamp = t;
        blendWeight = 1.0f;
    }
    const f32 gap = std::fabs(t - stutterStamp);
    stutterStamp = t;
    f32 strength[4];
    f32 delay[4];
    f32 time[4];
    clock.GetCurve(IQorClientClock::ECurve::Strength, strength);
    clock.GetCurve(IQorClientClock::ECurve::Delay, delay);
    clock.GetCurve(IQorClientClock::ECurve::Time, time);
    // The lower of the two curves wins, so a poor update interval or a large gap alone is enough
    // to reduce the weight.
    f32 w = std::fmin(RemapClamped(updateInterval, delay), RemapClamped(gap, strength));
    w = w > 0.0f ? (w < 1.0f ? w : 1.0f) : 0.0f;
    // The weight can only fall here and the recovery time only grow, so a milder hiccup does not
    // cut short a recovery under way.
    blendWeight = std::fmin(blendWeight, w);
    recoveryTime = std::fmax(recoveryTime, RemapClamped(gap, time));
    if ((flags & kFlagStutterRecovery) == 0 || blendWeight == 1.0f)
        return;
    const f32 r = recoveryTime;
    if (r >= kTiny)
    {
        // Closes the share a / r of what is missing to 1, which makes the climb linear: from 0.2
        // with r = 1 and a = 0.25 the weight goes 0.4, 0.6, 0.8, 1 as r shrinks by 0.25 a call,
        // provided the curves do not lower it again. A frame longer than r is clamped to 1.
        const f32 v = (1.0f - a / r) * blendWeight + a / r;
        blendWeight = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
    }
    else
        blendWeight = 1.0f;
    recoveryTime = std::fmax(r - a, 0.0f);
}
} // namespace NZyrEngine
