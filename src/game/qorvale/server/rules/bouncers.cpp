// The ball on a platform, bouncers and compounds striking players (see bouncers.h).
#include "game/qorvale/server/rules/bouncers.h"

#include "game/qorvale/environment/qor_body_update.h"
#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/server/rules/bounces.h"
#include "game/qorvale/server/rules/collision_rules.h"
#include "game/qorvale/server/rules/damage_values.h"
#include "game/qorvale/server/rules/rule_hooks.h"
#include "containers/text.h"
#include "json/json.h"
#include "physics/ph_body.h"
#include "physics/ph_records.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Handles contacts that throw something back: the ball off a platform, entities off bouncers, and
// players off compounds or each other. The first two find a point and a normal and leave the
// motion to BounceEntity; OnBouncer then shares the velocity change between both bodies and
// records a timed exception for the pair. Compounds are passed on to the rule hooks by team.
// ApplyRampageBounce stands apart and works out its velocities itself from the closing speed.
constexpr i32 kBouncerException = 1;

// The order of the two ids does not matter.
bool Excepted(const CQorServer* server, u64 a, u64 b)
{
    for (u64 i = 0; i < server->collisionExceptions.Count(); ++i)
    {
        const SQorCollisionException& e = server->collisionExceptions[i];
        if ((e.firstId == a && e.secondId == b) || (e.firstId == b && e.secondId == a))
            return true;
    }
    return false;
}

// The settings suffix of what touched a bouncer.
const char* TargetClass(const char* category)
{
    if (PathStartsWithComponent(category, "actor|player"))
        return "|player";
    if (PathStartsWithComponent(category, "actor|npc|ball"))
        return "|ball";
    if (PathStartsWithComponent(category, "actor|bomb"))
        return "|bomb";
    if (PathStartsWithComponent(category, "actor|npc|trib|projectile"))
        return "|projectile";
    return "|object";
}
} // namespace

int OnBallPlatform(CQorCollisionRules* rules, SQorCollisionEvent* event)
{
    CountRuleHookCall(EQorRuleHook::BallPlatform);
    // The flag lets one bounce through while it is set. It is raised only after a bounce, so an
    // event skipped for a missing body or contact does not use it up.
    if (rules->ballBounced)
        return 0;
    SQorEntity* ball = event->entityA;
    const CPhContact* contact = PhGetContact(event->record.contact);
    const CPhBody* body = ball != nullptr ? PhGetBody(ball->GetRootBodyHandle()) : nullptr;
    if (contact == nullptr || body == nullptr)
        return 0;
    CVector3 point = contact->point;
    CVector3 normal = QorNormalTowards(*contact, event->record.side, body->centre);
    // A standing ball bounces off its recorded ground rather than off whichever contact this event
    // carries.
    if ((ball->flags & SQorEntity::kFlagStanding) != 0)
    {
        point = ball->groundPoint;
        normal = ball->groundNormal;
    }
    BounceEntity(rules->server, ball, rules->server->objectsConfig, ZYR_SYM("ball"), point, normal);
    rules->ballBounced = true;
    return 0;
}

// The event's A is the bouncer and B the thing thrown. Checks come first, so a skipped event
// changes no velocity and adds no exception.
int OnBouncer(CQorCollisionRules* rules, SQorCollisionEvent* event)
{
    CountRuleHookCall(EQorRuleHook::Bouncer);
    CQorServer* server = rules->server;
    SQorEntity* bouncer = event->entityA;
    SQorEntity* other = event->entityB;
    if (bouncer == nullptr || other == nullptr || Excepted(server, bouncer->id, other->id))
        return 0;
    CPhBody* bouncerBody = PhGetBody(bouncer->GetRootBodyHandle());
    CPhBody* otherBody = PhGetBody(other->GetRootBodyHandle());
    const CPhContact* contact = PhGetContact(event->record.contact);
    if (bouncerBody == nullptr || otherBody == nullptr || contact == nullptr)
        return 0;
    // Only contacts of the bouncer's root body count; another body belonging to the same entity
    // does not bounce anything.
    if (!(event->record.side == 0 ? contact->bodyA : contact->bodyB).IsSameItem(bouncerBody->self))
        return 0;
    if (otherBody->IsFixed() || (other->flags & SQorEntity::kFlagCollectable) != 0)
        return 0;
    char key[160];
    FormatString(key, sizeof(key), "assets|%s|object_data", bouncer->assetName);
    const CSymbol64 data =
        server->commonConfig.GetCachedSymbol(CSymbol64(CSymbol64::HashString(key)), CSymbol64());
    // An asset that names no object data has no bounce settings, so the contact is left alone.
    if (data == CSymbol64())
        return 0;
    const CJson& objects = server->objectsConfig;
    CSymbol64 settings = CSymbol64::Extend(data, TargetClass(other->category));
    // A class without its own settings object falls back to the general "|object" settings.
    if (objects.GetCachedType(settings) != kJsonObject)
        settings = CSymbol64::Extend(data, "|object");

    CVector3 normal = event->record.side == 0 ? contact->normal : -contact->normal;
    // The normal must point from the bouncer to the other body, or the bounce would push the two
    // together.
    if (Dot(normal, otherBody->centre - bouncerBody->centre) < 0.0f)
        normal = -normal;
    const CVector3 point = contact->point;
    const CVector3 change = BounceEntity(server, other, objects, settings, point, normal);
    const f32 bouncerShare = objects.GetCachedFloat(CSymbol64::Extend(settings, "|bouncer_pct"), 0.0f);
    const f32 entityShare = objects.GetCachedFloat(CSymbol64::Extend(settings, "|entity_pct"), 0.0f);
    const f32 delay = objects.GetCachedFloat(CSymbol64::Extend(settings, "|delay"), 0.0f);
    const CSymbol64 ripple = objects.GetCachedSymbol(CSymbol64::Extend(settings, "|ripple"), CSymbol64());
    // BounceEntity has given the full change, so this adds the difference: a share of 0.25 adds
    // -0.75 of it, leaving a quarter. A missing share reads as 0 and takes the whole change back.
    if (entityShare != 1.0f)
        otherBody->AddLinearVelocity(change * (entityShare - 1.0f), false);
    if (bouncerShare != 0.0f)
    {
        // The recoil is the opposite change scaled by share and mass: a change of (0, 4, 0), share
        // 0.5 and mass 50 give an impulse of (0, -100, 0). The ripple event goes out only along
        // with a recoil.
        bouncerBody->ApplyImpulseAtPoint(point, change * (-bouncerShare * bouncerBody->params.mass));
        const CVector3 direction = QorNormalOrZero(bouncerBody->centre - point);
        u8 message[28] = {};
        const u64 id = bouncer->id;
        const u64 name = ripple.Value();
        std::memcpy(message, &id, 8);
        std::memcpy(message + 8, &name, 8);
        std::memcpy(message + 16, &direction, 12);
        server->SendEvent(ZYR_SYM("SQorPlayRipple"), message, sizeof(message), nullptr, 0, kQorMatchGroup);
    }
    // While this entry exists, Excepted turns away further contacts of the pair, so one touch does
    // not bounce on every event. A null entry just means no such pause.
    if (SQorCollisionException* entry = server->AddException(kBouncerException))
    {
        entry->firstId = bouncer->id;
        entry->secondId = other->id;
        entry->time = delay;
    }
    return 0;
}

int OnPlayerNpcCompound(CQorCollisionRules* rules, SQorCollisionEvent* event)
{
    CountRuleHookCall(EQorRuleHook::PlayerNpcCompound);
    CQorServer* server = rules->server;
    const SQorEntity* player = event->entityA;
    const SQorEntity* compound = event->entityB;
    if (player == nullptr || compound == nullptr)
        return 0;
    const i64 slot = server->FindPlayerSlotOfEntity(player->id);
    // Only a compound owned by a player slot of another team is a hazard; unowned and friendly
    // ones go to compoundImpact, whose answer is returned.
    if (compound->ownerSlot >= 0 && compound->ownerSlot < 8 &&
        server->GetPlayerTeam(static_cast<u64>(compound->ownerSlot)) !=
            server->GetPlayerTeam(static_cast<u64>(slot)))
    {
        GetRuleHooks().applyHazard(rules, event, 1);
        return 0;
    }
    return GetRuleHooks().compoundImpact(rules, event);
}

f32 ApplyRampageBounce(CQorServer* server, const CVector3& velocityA, const CVector3& velocityB, CPhBody* a,
                       CPhBody* b, const CVector3& direction, u32 mode, u32 slotA, u32 slotB)
{
    if (server == nullptr || a == nullptr || b == nullptr)
        return 0.0f;
    const f32 d2 = Dot(direction, direction);
    // p is the velocity of B relative to A along direction. Dividing by the squared length means
    // direction need not be a unit vector; one that is almost zero gives no bounce.
    CVector3 p = d2 < 1.1920929e-7f ? CVector3{0.0f, 0.0f, 0.0f}
                                    : direction * (Dot(velocityB - velocityA, direction) / d2);
    const f32 s = Length(p);
    // A negative product means B is moving away from A, so bodies already separating are left
    // alone.
    if (Dot(a->centre - b->centre, p) < 0.0f || s < 1.1920929e-7f)
        return 0.0f;
    const CJson& common = server->commonConfig;
    const f32 minimum = common.GetCachedFloat(ZYR_SYM("min_bounce_speed"), 0.0f);
    // Lengthens p without turning it: length 2 with a minimum of 5 is scaled by 2.5. The weights
    // below still use the unraised s.
    if (s < minimum)
        p = p * (minimum / s);
    auto range = [&](u32 slot, f32* lo, f32* hi)
    {
        if (slot < 8)
        {
            *lo = server->PlayerParam(slot, "nav|bounce[0]");
            *hi = server->PlayerParam(slot, "nav|bounce[1]");
            return;
        }
        *lo = common.GetCachedFloat(ZYR_SYM("bounce_scale[0]"), 0.0f);
        *hi = common.GetCachedFloat(ZYR_SYM("bounce_scale[1]"), 0.0f);
    };
    auto weight = [](f32 speed, f32 lo, f32 hi)
    {
        // Ramps from 0 at lo to 1 at hi: for a range of 4 to 12, speed 6 gives 0.25. If lo, hi and
        // speed are all equal, 0/0 is NaN and counts as 0.
        const f32 w = (speed - lo) / (hi - lo);
        return std::isnan(w) ? 0.0f : std::clamp(w, 0.0f, 1.0f);
    };
    f32 lo1 = 0.0f;
    f32 hi1 = 0.0f;
    f32 lo2 = 0.0f;
    f32 hi2 = 0.0f;
    range(slotA, &lo1, &hi1);
    range(slotB, &lo2, &hi2);
    // Two players, or any mode from 2 up, are weighted by their closing speed; otherwise each body
    // is weighted by its own speed.
    const bool shared = (slotA < 8 && slotB < 8) || mode >= 2;
    const f32 w1 = weight(shared ? s : Length(velocityA), lo1, hi1);
    const f32 w2 = weight(shared ? s : Length(velocityB), lo2, hi2);
    const CVector3 c1 = a->linearVelocity;
    const CVector3 c2 = b->linearVelocity;
    // The weight blends from the body's present velocity to the bounced one, so weight 0 changes
    // nothing.
    if (mode == 0) // body b stops closing on body a
        b->AddLinearVelocity(((c2 * (1.0f - w2) + (velocityB - p) * w2)) - c2, false);
    else if (mode == 1) // the mirror of mode 0: body a stops closing on body b
        a->AddLinearVelocity(((c1 * (1.0f - w1) + (velocityA + p) * w1)) - c1, false);
    else
    {
        // Shares the exchange by mass. For masses 1 and 3, k is 0.5, so at full weight A gains 1.5
        // p and B loses 0.5 p: equal momentum, and the closing velocity is reversed if p was not
        // raised.
        const f32 k = 2.0f / (a->params.mass + b->params.mass);
        a->AddLinearVelocity((c1 * (1.0f - w1) + (velocityA + p * (b->params.mass * k)) * w1) - c1, false);
        b->AddLinearVelocity((c2 * (1.0f - w2) + (velocityB - p * (a->params.mass * k)) * w2) - c2, false);
    }
    // Returns the bounce speed after any raise to the minimum; 0 is the answer when no bounce took
    // place.
    return Length(p);
}
} // namespace NZyrEngine
