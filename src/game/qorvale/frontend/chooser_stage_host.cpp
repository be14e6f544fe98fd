#include "game/qorvale/frontend/chooser_stage_host.h"

#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/frontend/chooser_stage.h"
#include "json/json.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"

namespace NZyrEngine
{
CQorChooserStageHost::CQorChooserStageHost(CQorChooserEnv* stage, u64 viewport, i32 ownerSlot)
    : m_stage(stage), m_viewport(viewport), m_ownerSlot(ownerSlot)
{
}

bool CQorChooserStageHost::FindForm(u64 entityId, CVector3* centre, bool* inContact)
{
    const SQorEntity* entity = m_stage->FindEntity(entityId);
    if (entity == nullptr)
        return false;
    CPhBody* root = PhGetBody(entity->GetRootBodyHandle());
    if (root == nullptr)
        return false;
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
    return m_stage->nextEntityId;
}

void CQorChooserStageHost::SpawnLineupForm(SQorChooserSlot* entry)
{
    SQorFormSpawn spawn;
    spawn.config = entry->config;
    spawn.position = entry->position;
    spawn.rotation = m_spawnRotation;
    spawn.viewport = m_viewport;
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
            CVector3* positions = body->positions.Data();
            for (u64 i = 0; i < body->positions.iused; ++i)
                positions[i] = positions[i] + correction;
        }
}

bool CQorChooserStageHost::CanJump(u64 entityId)
{
    const SQorEntity* entity = m_stage->FindEntity(entityId);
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
        if (scene != CSymbol64(~0ull))
            for (SQorEnvironment* environment = m_stage; environment != nullptr; environment = environment->parent)
                environment->archives.LoadArchive(scene);
    }
    SQorFormSpawn spawn;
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
