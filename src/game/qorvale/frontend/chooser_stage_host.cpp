/*
 * Carries out a chooser's requests on its stage: finding, spawning, moving, animating and removing
 * forms. Forms are named by entity id and looked up again on every call, so no entity pointer is
 * kept and a form that has gone makes the request do nothing or return false. Spawns for ring
 * slots and for lineup entries share the viewport and the starting rotation but differ in their
 * owner. Try-outs take an animation's name from the form's configuration and the animation itself
 * from the stage's common configuration.
 */
#include "game/qorvale/frontend/chooser_stage_host.h"

#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/frontend/chooser_stage.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"
#include "json/json.h"

#include <string>

namespace NZyrEngine
{
namespace
{
// The shield try-out's block: the tilt (radians) at which ground contact still counts.
constexpr f32 kShieldAngle = 1.5707964f;
} // namespace

// The stage is borrowed and used without a null test, so it must exist and outlive this object.
CQorChooserStageHost::CQorChooserStageHost(CQorChooserEnv* stage, u64 viewport, i32 ownerSlot)
    : m_stage(stage), m_viewport(viewport), m_ownerSlot(ownerSlot)
{
}

bool CQorChooserStageHost::FindForm(u64 entityId, CVector3* centre, bool* inContact)
{
    const SQorEntity* entity = m_stage->FindEntity(entityId);
    if (entity == nullptr)
        return false;
    // An entity without a root body, such as a bare record, counts as not found; the outputs are
    // written only when true is returned.
    CPhBody* root = PhGetBody(entity->GetRootBodyHandle());
    if (root == nullptr)
        return false;
    // Brings the centre up to date before it is read, since TranslateForm moves the particles
    // without touching it.
    root->UpdateCentre();
    *centre = root->centre;
    *inContact = (entity->flags & SQorEntity::kFlagInContact) != 0;
    return true;
}

void CQorChooserStageHost::PostFormEvent(u64 entityId, const char* event, const CJson* config)
{
    if (SQorEntity* entity = m_stage->FindEntity(entityId))
        entity->PlayConfigEvent(m_stage, event, config);
}

void CQorChooserStageHost::RemoveEntityTree(u64 entityId)
{
    (void)m_stage->RemoveEntity(entityId);
}

u64 CQorChooserStageHost::NextEntityId()
{
    // Reads the stage's counter without advancing it, so asking reserves no id.
    return m_stage->nextEntityId;
}

void CQorChooserStageHost::SpawnLineupForm(SQorChooserSlot* entry)
{
    SQorFormSpawn spawn;
    spawn.config = entry->config;
    spawn.position = entry->position;
    spawn.rotation = m_spawnRotation;
    spawn.viewport = m_viewport;
    // The owner is the player the entry stands for, not this host's own slot as in LoadSlot. The
    // entry's position must be set before the call, and its entityId becomes all ones if the spawn
    // fails.
    spawn.ownerSlot = entry->matchSlot;
    entry->entityId = m_stage->SpawnForm(spawn);
}

bool CQorChooserStageHost::IsFormAnimating(u64 entityId)
{
    const SQorEntity* entity = m_stage->FindEntity(entityId);
    return entity != nullptr && entity->IsDeforming();
}

void CQorChooserStageHost::TranslateForm(u64 entityId, const CVector3& correction, bool)
{
    const SQorEntity* entity = m_stage->FindEntity(entityId);
    if (entity == nullptr)
        return;
    for (SQorBodyIterator it = entity->BodiesBegin(); !it.AtEnd(); it.Next())
        if (CPhBody* body = it.Body())
        {
            // Every particle of every body gets the same offset, so the form shifts without
            // changing shape. Only positions are written here.
            CVector3* positions = body->positions.Data();
            for (u64 i = 0; i < body->positions.iused; ++i)
                positions[i] = positions[i] + correction;
        }
}

void CQorChooserStageHost::TryOut(u64 entityId, EQorTryOut action, const CJson* config, const CVector3& direction,
                                  f32 jumpSpeed)
{
    SQorEntity* form = m_stage->FindEntity(entityId);
    CPhBody* root = form != nullptr ? PhGetBody(form->GetRootBodyHandle()) : nullptr;
    if (root == nullptr || config == nullptr)
        return;
    const CJson& animations = m_stage->commonConfig;
    // Joins a section of the common configuration to the name the form gives: "shield|anim" set to
    // "x" yields "block_animations|x". A missing key leaves the prefix alone.
    const auto path = [config](const char* prefix, const char* key)
    { return std::string(prefix) + config->GetString(key, ""); };
    switch (action)
    {
    case EQorTryOut::kGrab:
        // The animation object is made on first use and reused by later try-outs; the shield's
        // block below works the same way.
        if (form->GetSquishAnim() == nullptr)
            form->CreateSquishAnim();
        form->PlaySquish(animations, path("squish_animations|", "grab|ground_anim").c_str(), 0);
        break;
    case EQorTryOut::kShield:
        if (form->GetBlockAnim() == nullptr)
            form->CreateBlockAnim();
        form->PlayBlock(animations, path("block_animations|", "shield|anim").c_str(), kShieldAngle);
        form->SetBlockStrength(1.0f);
        break;
    case EQorTryOut::kShoot:
        form->PlayRipple(animations, path("ripple_animations|", "fire|anim").c_str(), direction);
        break;
    case EQorTryOut::kJump:
        form->PlayRipple(animations, path("ripple_animations|", "jump|anim").c_str(), direction);
        // Adding the difference replaces the velocity instead of stacking on it: from (2, -1, 0)
        // with jump speed 5, (-2, 6, 0) is added and (0, 5, 0) results. Sideways motion is
        // dropped, and each jump starts at the same speed.
        root->AddLinearVelocity(CVector3{0.0f, jumpSpeed, 0.0f} - root->linearVelocity, false);
        break;
    }
}

void CQorChooserStageHost::EndBlock(u64 entityId)
{
    // The test for an active block lets callers end a block without knowing whether one is
    // running.
    if (SQorEntity* form = m_stage->FindEntity(entityId); form != nullptr && form->IsBlockActive())
        form->FinishBlock();
}

void CQorChooserStageHost::RotateForm(u64 entityId, const CVector4& rotation)
{
    const SQorEntity* form = m_stage->FindEntity(entityId);
    CPhBody* root = form != nullptr ? PhGetBody(form->GetRootBodyHandle()) : nullptr;
    if (root == nullptr)
        return;
    CVector4 target;
    (void)QuatMultiply(&target, rotation, root->placementOrientation);
    // The result is stored and becomes the base of the next turn, so normalising here keeps
    // rounding errors from building up over many frames.
    QuatNormalize(&target);
    root->placementOrientation = target;
    root->MarkTouched();
}

bool CQorChooserStageHost::CanJump(u64 entityId)
{
    const SQorEntity* entity = m_stage->FindEntity(entityId);
    // Asks for the standing flag, which is separate from the contact flag FindForm reports:
    // touching something is not enough to jump.
    return entity != nullptr && (entity->flags & SQorEntity::kFlagStanding) != 0;
}

void CQorChooserStageHost::SendFormScriptEvent(u64 entityId, CSymbol64 event)
{
    if (SQorEntity* entity = m_stage->FindEntity(entityId))
        entity->SendScriptEvent(event);
}

void CQorChooserStageHost::LoadSlot(SQorChooserSlot* slot, u64 loadoutIndex)
{
    slot->config = GetFormConfig(loadoutIndex);
    if (slot->config != nullptr)
    {
        // The form's scene archive, in the stage and its parents; the load fiber waits for it.
        const CSymbol64 scene = slot->config->GetSymbol("resource|scene", CSymbol64(~0ull));
        // The archive is asked for before SpawnForm, which builds the model from this scene. A
        // form without a scene skips the request and becomes a bare record.
        if (scene != CSymbol64(~0ull))
            for (SQorEnvironment* environment = m_stage; environment != nullptr; environment = environment->parent)
                environment->archives.LoadArchive(scene);
    }
    SQorFormSpawn spawn;
    // A null configuration is passed on as it is, and SpawnForm then makes a bare record. The
    // slot's position must already be set, because the form is placed there.
    spawn.config = slot->config;
    spawn.position = slot->position;
    spawn.rotation = m_spawnRotation;
    spawn.viewport = m_viewport;
    spawn.ownerSlot = m_ownerSlot;
    slot->entityId = m_stage->SpawnForm(spawn);
}

void CQorChooserStageHost::PostEnterFront(const SQorChooserSlot& slot)
{
    PostFormEvent(slot.entityId, "events|player|chooser|enter_front", slot.config);
}
} // namespace NZyrEngine
