// The environment side of the scripts' form commands: resolving the form and its target references, the
// deformation animations a script plays on a form, and the moves and motion constraints it gives the form's root
// body. Each command reads the arguments of the current native call ("$1", "$2", ...) from the calling script.
#include "containers/symbol64.h"
#include "game/qorvale/environment/qor_common.h"
#include "game/qorvale/environment/qor_environment.h"
#include "game/qorvale/environment/qor_form_args.h"
#include "game/qorvale/qorvale.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"
#include "script/squirrel_script.h"

#include <cmath>
#include <cstdio>

namespace NZyrEngine
{
namespace
{
// Body state bit 25: the body takes no queued rigid moves; third flags word bit 18: a rigid move is pending.
constexpr u32 kStateNoRigidMove = 1u << 25;
constexpr u32 kThirdRigidMovePending = 1u << 18;

// The entity that the reference at path names in environment; null for a short reference, a missing entity or
// one being created or released.
SQorEntity* ResolveReference(CSquirrelScript* script, const char* path, SQorEnvironment* environment)
{
    // A reference's environment lookup may give null, so ResolveAnywhere can pass its result
    // straight in and the null ends here.
    if (environment == nullptr)
        return nullptr;
    // The longest path built in these helpers is GetSubEntity's, at most 127 characters, which
    // leaves room for the appended index.
    char element[192];
    std::snprintf(element, sizeof(element), "%s[1]", path);
    // A missing id reads as -1, which the cast turns into ~0, the same value attachParent uses for
    // having no parent.
    SQorEntity* entity = environment->FindEntity(static_cast<u64>(script->GetInteger(element, -1, false)));
    if (entity == nullptr || (entity->flags & (SQorEntity::kFlagBeingCreated | SQorEntity::kFlagBeingReleased)) != 0)
        return nullptr;
    return entity;
}

// The registered environment that the reference at path names by its element [2]; null for a short reference.
SQorEnvironment* ReferencedEnvironment(CSquirrelScript* script, const char* path)
{
    // Element [2] exists only when the array holds at least three entries.
    if (script->GetSize(path) <= 2)
        return nullptr;
    char element[192];
    std::snprintf(element, sizeof(element), "%s[2]", path);
    const i64 index = script->GetInteger(element, -1, false);
    // The sign is tested before the cast, because -1 as a u64 would otherwise become a huge index.
    return index < 0 ? nullptr : CQorvale::FindEnvironment(static_cast<u64>(index));
}

// Resolves a reference in whichever registered environment it names, not just the calling one.
// With [1] = 7 and [2] = 2 it looks for entity 7 in environment 2.
SQorEntity* ResolveAnywhere(CSquirrelScript* script, const char* path)
{
    return ResolveReference(script, path, ReferencedEnvironment(script, path));
}

// Missing components read as 0, so a call that leaves all three out yields the zero vector;
// callers that need a direction pass it through QorUnitOr.
CVector3 ArgVector(CSquirrelScript* script, const char* x, const char* y, const char* z)
{
    return {script->GetFloat(x, 0.0f, false), script->GetFloat(y, 0.0f, false), script->GetFloat(z, 0.0f, false)};
}

// Accepts a null entity, so callers can chain it onto a lookup and test only the body.
CPhBody* RootBody(const SQorEntity* entity)
{
    return entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
}
} // namespace

// The form is "$1" itself when that is an array, otherwise its "en" member. Unlike GetTargetEntity
// and GetSubEntity, this accepts only references into this environment: the index in element [2]
// must equal environmentIndex, and an environment without an index (negative) resolves nothing.
SQorEntity* SQorEnvironment::GetFormEntity(CSquirrelScript* script)
{
    if (script == nullptr)
        return nullptr;
    const char* path = script->GetType("$1") == CSquirrelScript::kTypeArray ? "$1" : "$1|en";
    if (script->GetSize(path) <= 2)
        return nullptr;
    // The longer of the two possible strings, "$1|en[2]", is 8 characters plus the terminator.
    char element[16];
    std::snprintf(element, sizeof(element), "%s[2]", path);
    if (environmentIndex < 0 || script->GetInteger(element, -1, false) != environmentIndex)
        return nullptr;
    return ResolveReference(script, path, this);
}

// The target may live in another environment than the form, so callers must not assume that both
// belong to this one.
SQorEntity* SQorEnvironment::GetTargetEntity(CSquirrelScript* script)
{
    return script != nullptr ? ResolveAnywhere(script, "$2") : nullptr;
}

SQorEntity* SQorEnvironment::GetSubEntity(CSquirrelScript* script, const char* name)
{
    if (script == nullptr || name == nullptr)
        return nullptr;
    // The prefix takes 6 characters, so a name of more than 121 is cut and then looks up a
    // different path.
    char path[128];
    std::snprintf(path, sizeof(path), "$1|tu|%s", name);
    return ResolveAnywhere(script, path);
}

// Returns false when the form does not resolve or the action is unknown; true means only that the
// action was recognised, since the results of the play calls are not examined.
bool SQorEnvironment::FormAnim(CSquirrelScript* script)
{
    SQorEntity* entity = GetFormEntity(script);
    if (entity == nullptr)
        return false;
    const u64 action = script->GetSymbol("$2", CSymbol64(), false).Value();
    const char* name = script->GetString("$3", "", false);
    // Direction arguments that are left out fall back to +y; (0, 0, 5) becomes (0, 0, 1).
    const CVector3 direction = QorUnitOr(ArgVector(script, "$4", "$5", "$6"), {0.0f, 1.0f, 0.0f});
    char path[192];
    if (action == QorActionSymbol("ripple"))
    {
        std::snprintf(path, sizeof(path), "ripple_animations|%s", name);
        entity->PlayRipple(commonConfig, path, direction);
    }
    else if (action == QorActionSymbol("bend"))
    {
        std::snprintf(path, sizeof(path), "bend_animations|%s", name);
        // Ripple passes the direction as an argument, whereas here it is stored on the entity and
        // stays there after the call.
        entity->forward = direction;
        entity->PlayBend(commonConfig, path, 0);
    }
    else if (action == QorActionSymbol("squish") || action == QorActionSymbol("block"))
    {
        std::snprintf(path, sizeof(path), "squish_animations|%s", name);
        entity->PlaySquish(commonConfig, path, 0);
    }
    else if (action == QorActionSymbol("halt"))
        entity->StopAnimations();
    else
        return false;
    return true;
}

// Moves the body's reference point (centre plus drive offset) by a fraction of the way to target,
// split by mtmpreserved: that share goes into the drive offset, the rest into a pending rigid
// move. With centre.x 1, offset 1, target 6, fraction 0.5 and a share of 0.25, the reference is 2
// and delta is 2; the offset becomes 2 + 0.5 - 1 = 1.5 and the pending move 1.5.
void SQorEnvironment::MoveFormBody(CSquirrelScript* script, CPhBody* body, const CVector3& target, f32 fraction)
{
    if (body == nullptr)
        return;
    const CVector3 reference = body->centre + body->driveOffset;
    const CVector3 delta = (target - reference) * fraction;
    const f32 kept = script->GetFloat("$1|fp|mtmpreserved", 0.0f, false);
    body->Wake(true, false);
    // The offset is stored relative to the centre, hence the subtraction.
    body->driveOffset = reference + delta * kept - body->centre;
    // Such bodies still get the drive offset share above; only the rigid share is dropped.
    if (body->IsFixed() || (body->params.stateFlags & kStateNoRigidMove) != 0)
        return;
    body->thirdFlags |= kThirdRigidMovePending;
    // The pending move is a displacement with the identity rotation, not an absolute pose. It is
    // assigned rather than added, so a later call replaces one still pending.
    body->pendingOrientation = {0.0f, 0.0f, 0.0f, 1.0f};
    body->pendingPosition = delta * (1.0f - kept);
}

bool SQorEnvironment::FormNavAction(CSquirrelScript* script)
{
    SQorEntity* entity = GetFormEntity(script);
    CPhBody* body = RootBody(entity);
    if (body == nullptr)
        return false;
    const u64 action = script->GetSymbol("$2", CSymbol64(), false).Value();
    const CVector3 v = ArgVector(script, "$3", "$4", "$5");
    const f32 scale = script->GetFloat("$6", 1.0f, false);
    // The plane is x and z: the second argument supplies z, and "$5" is the fraction here instead
    // of a coordinate. Arguments 3, 4, 0.5 aim at (3, centre.y, 4) and go half of the way.
    if (action == QorActionSymbol("move_2d"))
        MoveFormBody(script, body, {v.x, body->centre.y, v.y}, script->GetFloat("$5", 1.0f, false));
    else if (action == QorActionSymbol("move_3d"))
        MoveFormBody(script, body, v, scale);
    else if (action == QorActionSymbol("add_velocity"))
        body->AddAngularVelocity(v * scale);
    else if (action == QorActionSymbol("set_velocity"))
        body->AddLinearVelocity(v * scale, false);
    else if (action == QorActionSymbol("add_spin"))
        body->AddLinearVelocity((v - body->linearVelocity) * scale, false);
    else if (action == QorActionSymbol("set_spin"))
        body->AddAngularVelocity((v - body->GetAngularVelocity()) * scale);
    else
        return false;
    return true;
}

bool SQorEnvironment::FormModifyPhysics(CSquirrelScript* script)
{
    SQorEntity* entity = GetFormEntity(script);
    if (entity == nullptr)
        return false;
    const u64 action = script->GetSymbol("$2", CSymbol64(), false).Value();
    // Both first and v start at "$3"; each action uses the reading that fits it.
    const f32 first = script->GetFloat("$3", 0.0f, false);
    const CVector3 v = ArgVector(script, "$3", "$4", "$5");
    if (action == QorActionSymbol("gravity"))
        entity->SetBodiesMarked(script->GetBool("$3", false, false));
    else if (action == QorActionSymbol("friction"))
    {
        if (CPhBody* body = RootBody(entity))
        {
            // Scaling starts from the values in params, not the current ones, so repeated calls do
            // not compound: with 0.5 in params, a factor of 2 gives 1.0 every time.
            body->staticFriction = first * body->params.staticFriction;
            body->dynamicFriction = first * body->params.dynamicFriction;
            body->innerFriction = first * body->params.dynamicFriction;
        }
    }
    else if (action == QorActionSymbol("momentum"))
        (void)script->SetFloat("$1|fp|mtmpreserved", first);
    else if (action == QorActionSymbol("posct_k"))
        entity->tetherStrength = first;
    else if (action == QorActionSymbol("posct_rad2d") || action == QorActionSymbol("posct_targ2d"))
    {
        entity->tetherSlack = first;
        entity->flags &= ~SQorEntity::kFlagTether3d;
    }
    else if (action == QorActionSymbol("posct_rad3d") || action == QorActionSymbol("posct_targ3d"))
    {
        entity->tetherSlack = first;
        entity->flags |= SQorEntity::kFlagTether3d;
    }
    else if (action == QorActionSymbol("lookct_k"))
        entity->lookStrength = first;
    else if (action == QorActionSymbol("lookct_targ2d"))
    {
        // The two arguments are x and z, so (3, 4) is stored as (3, 0, 4).
        entity->lookTarget = {v.x, 0.0f, v.y};
        entity->flags |= SQorEntity::kFlagLookPitch;
    }
    else if (action == QorActionSymbol("lookct_targ3d"))
    {
        entity->lookTarget = v;
        entity->flags &= ~SQorEntity::kFlagLookPitch;
    }
    else if (action == QorActionSymbol("planect_k"))
        entity->planeStrength = first;
    else if (action == QorActionSymbol("planect_pos"))
        entity->planePoint = v;
    else if (action == QorActionSymbol("planect_nrm"))
        entity->planeNormal = QorUnitOr(v, {0.0f, 1.0f, 0.0f});
    else if (action == QorActionSymbol("planect_dist"))
    {
        entity->planeMin = first;
        // Without "$4" the maximum equals the minimum, which pins the range to a single distance.
        entity->planeMax = script->GetFloat("$4", first, false);
    }
    else
        return false;
    return true;
}

// Pushes the player's root body against d, by a "hard" impulse at the centre and a "soft" one at a
// surface feature, then plays a ripple. Nothing happens unless the configuration has a recoil
// object under prefix. d is not normalised, so its length scales both impulses.
void SQorEnvironment::PlayHitRecoil(const CJson& configuration, const char* prefix, u64 slot, const CVector3& d)
{
    // On the hosting machine the server environment applies the recoil.
    if ((flags & kQorEnvClient) != 0 && (flags & kQorEnvHosting) != 0)
        return;
    char recoil[256];
    std::snprintf(recoil, sizeof(recoil), "%s|recoil", prefix != nullptr ? prefix : "");
    if (configuration.GetType(recoil) != kJsonObject)
        return;
    CQorCommon* common = static_cast<CQorCommon*>(AsCommon());
    SQorEntity* entity = common != nullptr ? common->GetPlayerEntity(slot) : nullptr;
    CPhBody* body = RootBody(entity);
    if (body == nullptr)
        return;
    char path[300];
    std::snprintf(path, sizeof(path), "%s|hard", recoil);
    const f32 hard = configuration.GetFloat(path, 0.0f);
    std::snprintf(path, sizeof(path), "%s|soft", recoil);
    const f32 soft = configuration.GetFloat(path, 0.0f);
    // Multiplying by mass makes the velocity change independent of it: mass 80 and hard 0.5 with a
    // unit d give an impulse of 40, a change of 0.5.
    const f32 mass = body->params.mass;
    // The centre is refreshed first because both the impulse point and the surface lookup are
    // taken from it.
    body->UpdateCentre();
    (void)body->ApplyImpulseAtPoint(body->centre, d * (-mass * hard));
    const SPhFeatureRef feature = entity->FindSurfaceFeature(body->centre + d);
    (void)body->ApplyImpulseAtFeature(feature, d * (-mass * soft));
    // Runs after both impulses, so that one update covers the two.
    body->UpdateLinearVelocity();
    std::snprintf(path, sizeof(path), "%s|anim", recoil);
    char ripple[300];
    std::snprintf(ripple, sizeof(ripple), "ripple_animations|%s", configuration.GetString(path, ""));
    // The animation's name comes from the given configuration, but its definition is looked up in
    // commonConfig, as in FormAnim.
    entity->PlayRipple(commonConfig, ripple, d * -1.0f);
}
} // namespace NZyrEngine
