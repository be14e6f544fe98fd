/*
 * Builds and steps the separate environment the choosers' forms stand in. The constructor prepares
 * the zone and the load fiber; each Update then resumes the load, and entities and physics stand
 * still until it has finished. Spawning goes in a fixed order: entity, model, attachments,
 * parameters, init event. Removal walks the tree of children, so attachments leave with their
 * form. The custom-shape job reads the chooser list from worker threads, so the list must not be
 * replaced while that job runs.
 */
#include "game/qorvale/frontend/chooser_stage.h"

#include "containers/error.h"
#include "game/qorvale/client/attachments.h"
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/environment/qor_scene_link.h"
#include "game/qorvale/frontend/chooser.h"
#include "game/qorvale/frontend/chooser_ring.h"
#include "game/qorvale/frontend/chooser_solver.h"
#include "os/task_kernel.h"
#include "physics/ph_zone.h"
#include "nodes/physics_node.h"
#include "json/json.h"

#include <cstdio>
#include <vector>

namespace NZyrEngine
{
namespace
{
constexpr f32 kStageLoadSlice = 1.0f / 120.0f;
// Resumes of a cancelled load before it is cut off.
constexpr u32 kStageFinishResumes = 100000;
constexpr u64 kStageZoneBit24 = 1ull << 24;
constexpr u64 kStageZoneSet = CPhZone::kZoneFlagWakeAll | kQorZoneSimpleDetail | kStageZoneBit24;
} // namespace

void ApplyStageZoneFlags(CPhZone* zone)
{
    if (zone == nullptr)
        return;
    zone->requestFlags = (zone->requestFlags & ~kQorZoneRequestCleared) | kQorZoneRequestSet;
    // Bits outside the masks keep their values, here and in the request word. Clearing comes
    // before setting, so a bit named in both masks ends up set.
    zone->zoneFlags = (zone->zoneFlags & ~kQorZoneDistanceDetail) | kStageZoneSet;
}

CPhZone* StartStagePhysics(SQorEnvironment* stage, f32 g)
{
    if (CPhysicsNode* node = stage->GetPhysicsNode())
        node->SetEnabled(1);
    CPhZone* zone = stage->GetZone();
    ApplyStageZoneFlags(zone);
    // g is a strength, not a signed component: a positive value pulls down.
    if (zone != nullptr)
        zone->gravity = {0.0f, -g, 0.0f};
    return zone;
}

bool RemoveEntityTree(SQorEnvironment* environment, u64 id)
{
    SQorEntity* entity = environment->FindEntity(id);
    if (entity == nullptr)
        return false;
    // Taken out first: removing a child must not touch the list being walked.
    std::vector<u64> children;
    for (u64 i = 0; i < entity->children.Count(); ++i)
        children.push_back(entity->children[i]);
    entity->children.Clear();
    // Each child is looked up again by its id, so one that is already gone just returns false.
    // From here on only the id is used, not the entity pointer, which the removals could leave
    // stale.
    for (u64 child : children)
        RemoveEntityTree(environment, child);
    // The qualified name bypasses virtual dispatch. A plain RemoveEntity call would reach the
    // chooser stage's override, which calls this function again with the same id and would never
    // end.
    return environment->SQorEnvironment::RemoveEntity(id);
}

std::string ChooserStageName(const CJson* gameData, u64 levelId)
{
    if (gameData == nullptr)
        return "default";
    char path[96];
    std::snprintf(path, sizeof(path), "platforms|#%llu|chooser", static_cast<unsigned long long>(levelId));
    const char* stage = gameData->GetString(path, nullptr);
    // An empty string in the game data counts as no entry.
    return stage != nullptr && stage[0] != '\0' ? stage : "default";
}

std::string ChooserEnvironmentName(const char* stage)
{
    std::string name = std::string("chooser|") + stage;
    // The prefix "chooser|" takes 8 characters, which leaves 23 for the stage. The shortened name
    // also starts the stage's configuration paths, so a longer stage name is looked up in its cut
    // form.
    if (name.size() > 31)
        name.resize(31);
    return name;
}

CVector3 ChooserStageGravity(const CJson* clientConfig, const char* environmentName)
{
    char path[64];
    std::snprintf(path, sizeof(path), "%s|gravity", environmentName);
    // The configuration holds a downward strength: 9.8 becomes (0, -9.8, 0). A name of at most 31
    // characters plus "|gravity" fits the path buffer.
    return {0.0f, -ReadJsonNumber(clientConfig, path), 0.0f};
}

u32 ChooserViewportMask(u64 viewport)
{
    // The mask keeps the shift below 32, past which it would be undefined for a 32-bit value.
    // Viewports 1 and 33 therefore share the mask 2.
    return 1u << (viewport & 31u);
}

CQorChooserEnv::CQorChooserEnv(CQorvale* engine, int ownNode, const char* stage)
    : SQorEnvironment(engine, ownNode, CSymbol64(CSymbol64::HashString("qor_chooser")), ~0u, nullptr),
      m_name(ChooserEnvironmentName(stage))
{
    // The stage's entities play the chooser's configuration events.
    flags |= kQorEnvChooser;
    // The stage's own physics runs while it is shown, under its own gravity.
    (void)StartStagePhysics(this, 0.0f);
    // Replaces the zero gravity passed just above with the configured one. It reads m_name, which
    // the initialiser list has already set.
    SetGravity();
    if (m_fiber.Create() != 0)
        m_fiber.Finish();
}

CQorChooserEnv::~CQorChooserEnv()
{
    if (m_fiber.GetOsFiber() == nullptr)
        return;
    // Set before the resumes: LoadStage tests it around each archive and returns by itself, so its
    // strings are destroyed on the fiber's own stack instead of being dropped with it. The count
    // bounds the wait for a load that does not finish.
    m_fiber.cancel = true;
    for (u32 i = 0; i < kStageFinishResumes && m_fiber.IsContextSaved() && !m_fiber.IsFinished(); ++i)
        m_fiber.ResumeFor(kStageLoadSlice);
    m_fiber.Finish();
}

void CQorChooserEnv::RunCustomShapeJob(const void* record)
{
    SQorEnvironment::RunCustomShapeJob(record);
    // The index is a place in m_choosers, and null places are skipped. Several choosers may be
    // solved at once on different threads, so SolveSlots must keep to its own chooser's state and
    // forms.
    RunChooserSolver(GetTaskScheduler(), static_cast<u32>(m_choosers.size()),
                     [this](u32 i)
                     {
                         if (m_choosers[i] != nullptr)
                             m_choosers[i]->SolveSlots();
                     });
}

void CQorChooserEnv::SetGravity()
{
    if (CPhZone* zone = GetZone())
        zone->gravity = ChooserStageGravity(&clientConfig, m_name.c_str());
}

void CQorChooserEnv::Update(f32 dt)
{
    // Between its slices the load fiber can be halfway through making a level, so nothing is
    // stepped until the whole load is done.
    if (!UpdateLoad())
        return;
    UpdateEntities(dt);
    AdvancePhysics(dt);
    UpdateEntitiesPost(dt);
}

bool CQorChooserEnv::UpdateLoad()
{
    if (m_fiber.GetOsFiber() != nullptr)
    {
        if (!m_fiber.IsFinished())
        {
            m_fiber.ResumeFor(kStageLoadSlice);
            // A load that ends within this slice falls through, so its settings are applied and
            // the stage runs in the same frame.
            if (!m_fiber.IsFinished())
                return false;
        }
        m_fiber.Finish();
        // Waits for the end of the load, when LoadStage has gone through the whole list of
        // archives.
        ApplyLevelSettings();
        m_loaded = true;
    }
    return m_loaded;
}

void CQorChooserEnv::LoadStage()
{
    // The name has at most 31 characters and the suffix 12, so the path stays at 43 or fewer and
    // the cut to 127 does not shorten it.
    const std::string list = (m_name + "|environment").substr(0, 127);
    const u64 count = clientConfig.GetCount(list.c_str());
    for (u64 i = 0; i < count && !m_fiber.cancel; ++i)
    {
        char path[160];
        std::snprintf(path, sizeof(path), "%s[%llu]", list.c_str(), static_cast<unsigned long long>(i));
        const CSymbol64 archive = clientConfig.GetSymbol(path, CSymbol64());
        // The archive is requested in this environment and in every ancestor up to the root.
        for (SQorEnvironment* environment = this; environment != nullptr; environment = environment->parent)
            environment->archives.RequestArchive(archive);
        // Tested again after the requests, so a load cancelled in the meantime makes no level
        // entity for this archive.
        if (m_fiber.cancel)
            break;
        ErrCode error = 0;
        SQorEntity* level = CreateEntity(~0ull, &error);
        if (level == nullptr)
        {
            // A refused entity costs only this archive; the loop goes on with the next one.
            ReportError(error);
            continue;
        }
        level->SetEnvironment(this);
        level->SetActive(true);
        const ErrCode created =
            level->CreateLevel(level->id, archive, "", {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 1.0f});
        // Only levels made without an error are counted, so the count can be lower than the number
        // of archives listed.
        if (created != 0)
            ReportError(created);
        else
            ++m_levels;
    }
}

namespace
{
void ShowOnlyIn(SQorEntity* entity, u32 mask)
{
    // Without a scene link the mask is dropped and the entity's visibility is left alone.
    if (IQorSceneLink* link = GetQorSceneLink())
        link->SetViewportMask(entity, mask);
}

void ApplyEventParms(SQorEntity* form, const CJson& config)
{
    char path[320];
    for (void* it = config.IterateMembers("player_event_parms", nullptr); it != nullptr;
         it = config.IterateMembers("player_event_parms", it))
    {
        const char* key = CJson::GetMemberKey(it);
        const CSymbol64 name(CSymbol64::HashString(key));
        std::snprintf(path, sizeof(path), "player_event_parms|%s", key);
        // The type in the configuration decides the kind of parameter: "red" is stored as the
        // symbol hashed from that text, 2 as the real 2.
        if (config.GetType(path) == kJsonString)
            form->SetScriptSymbolParm(name, CSymbol64(CSymbol64::HashString(config.GetString(path, ""))));
        else
            form->SetScriptParm(name, ReadJsonNumber(&config, path));
    }
}
} // namespace

u64 CQorChooserEnv::SpawnForm(const SQorFormSpawn& spawn)
{
    // Stands in for a null configuration, so the reads below yield their defaults without a test
    // at each one.
    static const CJson kNoConfig;
    const CJson& config = spawn.config != nullptr ? *spawn.config : kNoConfig;
    ErrCode error = kOk;
    SQorEntity* form = CreateEntity(~0ull, &error);
    if (form == nullptr)
    {
        ReportError(error, kLogError);
        return ~0ull;
    }
    // Kept by value because the record can move once attachments are added; after that the form is
    // found again through this id.
    const u64 id = form->id;
    form->ownerSlot = spawn.ownerSlot;
    form->SetEnvironment(this);
    form->SetActive(true);
    form->flags |= SQorEntity::kFlagNetworked;
    form->SetGroundFilter(true);
    form->queryValue = ReadJsonNumber(&config, "nav|query");
    const char* name = config.GetString("form_name", "");
    const CSymbol64 nameSymbol(CSymbol64::HashString(name));
    // All bits set marks a missing scene, which selects the bare record below.
    const CSymbol64 scene = config.GetSymbol("resource|scene", CSymbol64(~0ull));
    if (scene != CSymbol64(~0ull))
        InitEntity(form, id, scene, name, nameSymbol, "form", spawn.position, spawn.rotation, false);
    else
    {
        // No scene: the record alone, without model or bodies.
        form->createdTime = clockMicros;
        form->nameSymbol = nameSymbol;
        form->spawnPosition = spawn.position;
        form->spawnRotation = spawn.rotation;
        std::snprintf(form->name, sizeof(form->name), "%s", name);
        std::snprintf(form->category, sizeof(form->category), "%s", "form");
    }
    (void)ApplyAssetClientScripts(form, scene);
    // Computed once and captured by the attachment callback, so the form and its attachments get
    // the same mask.
    const u32 mask = ChooserViewportMask(spawn.viewport);
    ShowOnlyIn(form, mask);
    if (config.GetType("shape|rigid_collapse") != kJsonNone)
        form->CreateCollapseBounds(config, "shape|rigid_collapse");
    (void)CreateEntityAttachments(this, id, config, spawn.position, spawn.rotation,
                                  [mask](SQorEntity* attachment) { ShowOnlyIn(attachment, mask); });
    // Adding the attachments may have moved the form's record.
    form = FindEntity(id);
    if (form == nullptr)
        return ~0ull;
    // Set before the init event is played, so scripts started by that event already find their
    // parameters.
    ApplyEventParms(form, config);
    ApplyForceFieldInclusion(form);
    form->PlayConfigEvent(this, "events|player|init", spawn.config);
    form->ResetBodyMotion();
    return id;
}

bool CQorChooserEnv::RemoveEntity(u64 id)
{
    // Overriding the base removal means that callers holding only an SQorEnvironment pointer take
    // the attachments along too.
    return RemoveEntityTree(this, id);
}
} // namespace NZyrEngine
