// The compounds' pending list: respawns once their delay has run out and their space is free, and the choice of
// contents for new and returning compounds.
#include "containers/fixed_string.h"
#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/server/rules/compounds.h"
#include "json/json.h"
#include "numerics/random.h"
#include "physics/dop18.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
// Brings broken compounds back and fills compounds with contents, driven by StepPending once per
// step. An entry whose time has run out leads through its record index to the entity; a compound
// without health must first pass Respawn, and then SelectContents draws its contents. Respawn
// changes nothing until the space is found free, so a refusal simply leaves the entry queued for
// another try. A newly registered compound still has its health and goes straight to the choice of
// contents.
bool CQorCompounds::Respawn(SQorEntity* entity, SQorCompoundRecord* record)
{
    SPhDop18 bounds;
    u32 categories = 0;
    u32 groups = 0;
    for (SQorBodyIterator it = entity->BodiesBegin(); !it.AtEnd(); it.Next())
    {
        const CPhBody* body = it.Body();
        if (body == nullptr)
            continue;
        SPhDop18 dop = body->bounds;
        // For a fixed, clustered body the bounds are taken from its clusters instead of the stored
        // ones.
        if (body->IsFixed() && body->IsClustered())
            body->GetClusterDop(&dop, 0xFFFFFFFFu);
        bounds = SPhDop18::Merge(bounds, dop);
        categories |= body->collisionCategory;
        groups |= body->collisionGroup;
    }
    bool hasExtent = true;
    // An inverted axis means the bodies gave no usable extent; the space test is then skipped and
    // the compound returns at once.
    for (u32 axis = 0; axis < SPhDop18::kAxes; ++axis)
        hasExtent = hasExtent && bounds.max[axis] >= bounds.min[axis];
    CVector3 centre = {0.0f, 0.0f, 0.0f};
    f32 bottom = 0.0f;
    if (hasExtent)
    {
        centre = {0.5f * (bounds.min[0] + bounds.max[0]), 0.5f * (bounds.min[1] + bounds.max[1]),
                  0.5f * (bounds.min[2] + bounds.max[2])};
        const CVector3 diagonal = {bounds.max[0] - bounds.min[0], bounds.max[1] - bounds.min[1],
                                   bounds.max[2] - bounds.min[2]};
        bottom = bounds.min[1];
        // The radius is half the box's diagonal, so the sphere encloses the box: sides 2, 2 and 1
        // give a diagonal of 3 and a radius of 1.5.
        if (!m_server->IsRegionClear(bounds, centre, 0.5f * Length(diagonal), categories, groups, 0, 1, 0))
            return false;
    }
    record->health = record->maxHealth;
    entity->Show();
    for (SQorBodyIterator it = entity->BodiesBegin(); !it.AtEnd(); it.Next())
        if (CPhBody* body = it.Body())
            body->SetEnabled(true, true);
    const u64 id = entity->id;
    m_server->SendEvent(ZYR_SYM("SQorShowEntity"), &id, sizeof(id), nullptr, 0, kQorMatchGroup);

    CPhZone* zone = m_server->GetZone();
    if (zone != nullptr && record->burstTime > 1.1920929e-7f)
    {
        // Both spheres sit at the foot of the bounds, under the compound's middle, and differ only
        // in radius.
        SPhFieldParams params;
        params.sphereA = {centre.x, bottom, centre.z, record->burstRadius[0]};
        params.sphereB = {centre.x, bottom, centre.z, record->burstRadius[1]};
        params.strength = record->burstPower;
        params.decay = 1.0f;
        params.timeScale = record->burstTime;
        params.flags = 8;
        zone->AddBlast(params, kPhNullHandle);
    }
    return true;
}

// A string names the contents outright and sends no event; an object maps names to weights for a
// random draw. Anything else, or an empty object, leaves the contents as they were.
void CQorCompounds::SelectContents(SQorEntity* entity, SQorCompoundRecord* record)
{
    const CJson& config = m_server->commonConfig;
    char path[512];
    FormatString512(path, "assets|%s|compound|player_power", entity->assetName);
    const i32 kind = config.GetType(path);
    if (kind == kJsonString)
    {
        record->contents = CSymbol64(CSymbol64::HashString(config.GetString(path, "")));
        return;
    }
    const u64 members = kind == kJsonObject ? config.GetCount(path) : 0;
    if (members == 0)
        return;
    // Weights are reals (anything else weighs 0); the members keep the object's own order.
    auto weightOf = [&](const char* member)
    {
        char key[512];
        FormatString512(key, "%s|%s", path, member);
        return config.GetFloat(key, 0.0f);
    };
    f32 total = 0.0f;
    for (void* it = config.IterateMembers(path, nullptr); it != nullptr; it = config.IterateMembers(path, it))
        total += weightOf(CJson::GetMemberKey(it));
    f32 r = RandomInRange({0.0f, total});
    const char* chosen = nullptr;
    for (void* it = config.IterateMembers(path, nullptr); it != nullptr; it = config.IterateMembers(path, it))
    {
        chosen = CJson::GetMemberKey(it);
        r -= weightOf(chosen);
        // With weights 1 and 3 the total is 4: a draw of 2.5 falls to 1.5 after the first member
        // and to -1.5 after the second, which is chosen. The strict test passes over a member of
        // weight 0, and if rounding keeps r from going negative the last member stands.
        if (r < 0.0f)
            break;
    }
    record->contents = m_server->RegisterString(chosen);
    u8 message[16] = {};
    const u64 id = entity->id;
    const u64 contents = record->contents.Value();
    std::memcpy(message, &id, 8);
    std::memcpy(message + 8, &contents, 8);
    m_server->SendEvent(ZYR_SYM("SQorSelectMeshSet"), message, sizeof(message), nullptr, 0, kQorMatchGroup);
}

void CQorCompounds::StepPending(f32 dt)
{
    u64 i = 0;
    while (i < pending.Count())
    {
        SQorCompoundPending& entry = pending[i];
        entry.timeLeft -= dt;
        if (entry.timeLeft > 0.0f)
        {
            ++i;
            continue;
        }
        SQorCompoundRecord* record = entry.index < records.Count() ? &records[entry.index] : nullptr;
        // A freed record carries the id ~0; its entry finds no entity and is dropped below.
        SQorEntity* entity = record != nullptr && record->entityId != ~0ull ? m_server->FindEntity(record->entityId)
                                                                              : nullptr;
        if (entity != nullptr && (entity->flags & SQorEntity::kFlagClientOnly) == 0)
        {
            // The time left stays at or below 0, so a blocked compound is tried again on each step
            // until its space is clear.
            if (record->health <= 0.0f && !Respawn(entity, record))
            {
                ++i;
                continue;
            }
            SelectContents(entity, record);
        }
        // The last entry takes this place and is handled next, in this same step.
        pending[i] = pending[pending.Count() - 1];
        pending.RemoveAt(pending.Count() - 1);
    }
}
} // namespace NZyrEngine
