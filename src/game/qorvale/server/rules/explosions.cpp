// Explosions: the queue, the force field and its message, and blast damage by distance through the damage tables.
//
// A blast's strength on a body falls from 1 at the inner radius to 0 at the outer one, measured from the body's
// particle nearest the blast in the horizontal plane; with the two radii equal every body within them gets 1
// (no division by a zero span).
#include "containers/text.h"
#include "game/qorvale/server/qor_server.h"
#include "physics/field_items.h"
#include "physics/ph_body.h"
#include "physics/ph_field_params.h"
#include "physics/ph_zone.h"

#include <cmath>
#include <cstddef>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr f32 kTinyUp = 2.3841858e-07f; // 2^-22
constexpr u64 kDescriptorBytes = 112;
// Explode copies the first 112 bytes of the parameters straight into its message, so these checks
// hold the layout that the message relies on.
static_assert(offsetof(SPhFieldParams, flags) == 92 && offsetof(SPhFieldParams, extra) == 96 &&
              sizeof(SPhFieldParams) >= kDescriptorBytes);

// Carries one Explode call through the body query. The pointers are borrowed and need to last only
// for that call.
struct SBlastVisitor
{
    CQorServer* server;
    u64 sourceId;
    CVector3 centre;
    f32 inner;
    f32 outer;
    const CJson* database;
    CSymbol64 blastKey;
    CSymbol64 kind;
    u64 foes;
};

// The particle of body farthest along direction (the centre for a body without particles).
CVector3 SupportPoint(const CPhBody* body, const CVector3& direction)
{
    if (body->positions.IsEmpty())
        return body->centre;
    CVector3 best = body->positions[0];
    // Starts from the first particle, and the strict comparison below keeps the earlier one on a
    // tie.
    f32 bestDot = Dot(best, direction);
    for (const CVector3& p : body->positions)
        if (const f32 d = Dot(p, direction); d > bestDot)
        {
            bestDot = d;
            best = p;
        }
    return best;
}

// Runs for each body the box query finds. The box reaches beyond the blast's radius, so the
// distance is tested again here.
void VisitBlast(void* context, CPhBody* body, u16)
{
    SBlastVisitor* blast = static_cast<SBlastVisitor*>(context);
    CQorServer* server = blast->server;
    const CVector3 up = server->GetUp();
    const CVector3 d = body->centre - blast->centre;
    // Zero for a body straight above or below the blast. The distance then comes out as 0.
    const CVector3 h = QorNormalOrZero(d - up * Dot(d, up));
    // The support point against h is the particle nearest the blast along h: a centre 5 away with
    // a particle 1 nearer gives 4. A body that straddles the centre can give a negative distance,
    // which the clamp below turns into full strength.
    const f32 l = Dot(SupportPoint(body, -h) - blast->centre, h);
    if (l > blast->outer)
        return;
    SQorEntity* entity = server->FindEntity(body->ownerWord);
    if (entity == nullptr)
        return;
    // A player's form is hit once, through its root body.
    if (server->FindPlayerSlotOfEntity(entity->id) >= 0 && PhGetBody(entity->GetRootBodyHandle()) != body)
        return;
    // Negative when the outer radius is the larger. With radii 2 and 10, a distance of 4 gives (4
    // - 10) / (2 - 10) = 0.75.
    const f32 span = blast->inner - blast->outer;
    const f32 strength =
        span != 0.0f ? std::fmin(std::fmax((l - blast->outer) / span, 0.0f), 1.0f) : 1.0f;
    const CSymbol64 result = server->ApplyDamageTable(blast->kind, blast->sourceId, *blast->database,
                                                      blast->blastKey, entity, up, h, h, strength, true);
    if (result == ZYR_SYM("foe"))
        ++blast->foes;
}
} // namespace

// Adds a along n to b times the part of the body's velocity across d, then subtracts d times c.
// The caller's n is normalised in place. With velocity (3, 4, 0), d (2, 0, 0), n (0, 0, 1), a 10,
// b 0.5 and c 1, the result is (-2, 2, 10).
void CQorServer::LaunchVelocity(CVector3* out, const CPhBody* body, f32 a, f32 b, f32 c, const CVector3& d,
                                CVector3* n)
{
    *n = QorNormalOrZero(*n);
    const CVector3 v = body->linearVelocity;
    const f32 d2 = Dot(d, d);
    // A d of almost no length has no usable direction, so the velocity is kept whole instead of
    // dividing by nearly zero.
    const CVector3 across = d2 < kQorTinyLength ? v : v - d * (Dot(v, d) / d2);
    *out = *n * a + across * b - d * c;
}

// Only queues the blast; it goes off in DetonateQueuedExplosions. A set flag suppresses it.
void CQorServer::DetonateBomb(SQorEntity* bomb, bool flag)
{
    if (flag || bomb == nullptr || bomb->environment == nullptr)
        return;
    const CPhBody* body = PhGetBody(bomb->GetRootBodyHandle());
    if (body == nullptr)
        return;
    // The kind is the component after "actor|bomb|" of the category; a bomb of another category has none (its
    // name is display text, not a kind).
    constexpr const char* kPrefix = "actor|bomb|";
    const u64 prefixLength = std::strlen(kPrefix);
    const CSymbol64 kind = std::strncmp(bomb->category, kPrefix, prefixLength) == 0
                               ? CSymbol64(CSymbol64::HashString(bomb->category + prefixLength))
                               : CSymbol64();
    const SQorPlayerRecord* owner = bomb->ownerSlot >= 0 ? GetPlayer(static_cast<u64>(bomb->ownerSlot)) : nullptr;
    // The kind serves as the key into the powers configuration as well. Without an owner the
    // source id is ~0, so nobody is credited.
    QueueExplosion(owner != nullptr ? owner->entityId : ~0ull, &powersConfig, kind, body->centre, kind, 1.0f);
}

void CQorServer::DetonateBombOnRemoval(SQorEntity* bomb, u64 flag, u64)
{
    SQorEnvironment* environment = bomb != nullptr ? bomb->environment : nullptr;
    // The cast is valid only for a server environment, which the test before it establishes.
    if (environment != nullptr && environment->AsServer() != nullptr)
        static_cast<CQorServer*>(environment)->DetonateBomb(bomb, flag != 0);
}

void CQorServer::HealPlayer(SQorPlayerRecord* record, f32 amount)
{
    if (record == nullptr || (record->flags & (SQorPlayerRecord::kCondemned | SQorPlayerRecord::kOutOfPlay)) != 0)
        return;
    // Healing lowers the damage total and stops at 0: 30 damage healed by 50 leaves 0.
    record->damageTotal = std::fmax(record->damageTotal - amount, 0.0f);
}

void CQorServer::QueueExplosion(u64 sourceId, const CJson* database, CSymbol64 key, const CVector3& centre,
                                CSymbol64 kind, f32 scale)
{
    SQorPendingExplosion request;
    // Only the pointer is kept, so the database must live until the queue is worked off.
    request.database = database;
    request.key = key;
    request.sourceId = sourceId;
    request.centre = centre;
    request.scale = scale;
    request.kind = kind;
    pendingExplosions.Add(request);
}

void CQorServer::DetonateQueuedExplosions()
{
    // Requests made while detonating (a blast may end a drop-in) still go off in this phase, after the others.
    for (u64 i = 0; i < pendingExplosions.Count(); ++i)
    {
        // Copied, because Explode may add requests and the growing array could move its elements
        // under a reference.
        const SQorPendingExplosion request = pendingExplosions[i];
        Explode(request.sourceId, request.database, request.key, request.centre, request.kind, request.scale);
    }
    pendingExplosions.Clear();
}

// Adds the force field, sends the explosion message, then applies damage body by body. Returns how
// many damage results were "foe". Without a zone the message still goes out, but there is no field
// and no damage.
u64 CQorServer::Explode(u64 sourceId, const CJson* database, CSymbol64 key, const CVector3& centre, CSymbol64 kind,
                        f32 scale)
{
    CPhZone* zone = GetZone();
    if (zone == nullptr)
        zone = GetRootEnvironment()->GetZone();
    if (database == nullptr)
        return 0;
    const CJson& db = *database;
    // Damage values are looked up under the blast key, force field settings one level deeper under
    // physics_force.
    const CSymbol64 blastKey = CSymbol64::Extend(key, "|blast");
    const CSymbol64 force = CSymbol64::Extend(blastKey, "|physics_force");
    auto setting = [&](const char* name) { return QorReadNumber(db, CSymbol64::Extend(force, name), 0.0f); };

    SPhFieldParams params;
    params.decay = 2.0f;
    params.timeScale = 0.034f;
    params.linearRange[0] = 0.05f;
    params.linearRange[1] = 1.5f;
    params.linearSpread = 1.2f;
    params.flags = 14;
    f32 inner = 0.0f;
    f32 outer = 0.0f;
    const CSymbol64 radius = CSymbol64::Extend(force, "|radius");
    // A pair gives the inner and outer radius. A single number is the outer one with inner 0, so a
    // radius of 6 gives strength 0.5 at distance 3.
    if (db.GetCachedType(radius) == kJsonArray)
    {
        inner = QorReadNumber(db, CSymbol64::Extend(radius, "[0]"), 0.1f);
        outer = QorReadNumber(db, CSymbol64::Extend(radius, "[1]"), 1.0f);
    }
    else
        outer = QorReadNumber(db, radius, 0.0f);
    params.sphereA = {centre.x, centre.y, centre.z, inner};
    params.sphereB = {centre.x, centre.y, centre.z, outer};
    // The scale changes the force field alone; the damage below depends on distance and the table.
    params.strength = setting("|strength") * scale;
    params.decay = setting("|decay");
    params.timeScale = setting("|duration");
    params.spread = setting("|perturb") * kQorDegrees;
    const CVector3 up = GetUp();
    const f32 upLength = std::sqrt(Dot(up, up));
    // An up vector of almost no length is used as it is, which avoids dividing by nearly zero.
    params.linear = upLength > kTinyUp ? up * (1.0f / upLength) : up;
    params.linearRange[0] = params.linearRange[1] = setting("|linstrength");
    params.linearSpread = setting("|linperturb") * kQorDegrees;
    const i64 bombField = commonConfig.GetCachedInt(ZYR_SYM("collisiontypes|BombField"), 0);
    // The range test keeps the shift within 32 bits. Type 5 gives 0x20, and a type outside 0 to 31
    // gives no category.
    params.category = bombField >= 0 && bombField < 32 ? 1u << bombField : 0u;
    params.flags |= 0x20;

    SQorEntity* source = FindEntity(sourceId);
    const SPhItemHandle owner = source != nullptr ? source->GetRootBodyHandle() : kPhNullHandle;
    if (zone != nullptr)
        zone->AddBlast(params, owner);

    // Source id in bytes 0 to 7, kind in 8 to 15, field parameters from 16: 128 bytes in all. The
    // parameters must be complete before this copy.
    u8 message[16 + kDescriptorBytes];
    const u64 kindValue = kind.Value();
    std::memcpy(message, &sourceId, 8);
    std::memcpy(message + 8, &kindValue, 8);
    std::memcpy(message + 16, &params, kDescriptorBytes);
    SendEvent(ZYR_SYM("SQorExplosion"), message, sizeof(message), nullptr, 0, kQorMatchGroup);

    SBlastVisitor visitor = {this, sourceId, centre, inner, outer, database, blastKey, kind, 0};
    if (zone != nullptr)
        QorVisitBodiesInBox(zone, SPhDop18::FromSphere(centre, outer), kQorQueryAll, 0, 0, &bodyQuery, &VisitBlast,
                            &visitor);
    return visitor.foes;
}

void CQorServer::RemoveBall(bool goal)
{
    // An id of ~0 stands for no ball, so there is nothing to remove; the ball's state is reset
    // either way.
    if (ballId != ~0ull)
        RemoveEntity(ballId);
    ballEndZone = -1;
    ballPlayers[0] = ballPlayers[1] = -1;
    ballTimer = 0.0f;
    char path[128];
    // The game type appears in the path as its 64-bit value in 16 lowercase hex digits with
    // leading zeros, so 0x1a2b becomes 0000000000001a2b.
    FormatString(path, sizeof(path), "game_type|%016llx|respawn|%s",
                 static_cast<unsigned long long>(match.gameType.Value()), goal ? "goal" : "removed");
    // Without an entry for this game type and reason the delay is infinite.
    ballRespawnDelay = commonConfig.GetFloat(path, SQorEntity::kInfinity);
}
} // namespace NZyrEngine
