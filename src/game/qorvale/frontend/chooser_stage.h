// The chooser stage's environment: a small scene of its own ("chooser|<stage>") on which the choosers stand their
// forms, with its own gravity. A form is spawned from its configuration with its attachments, each shown only in
// its chooser's viewport; removing a form removes its attachments with it, depth first.
#pragma once

#include "base/types.h"
#include "game/qorvale/environment/qor_environment.h"
#include "os/fiber.h"

#include <string>
#include <vector>

namespace NZyrEngine
{
class CJson;
class CPhZone;
class CQorChooser;

// Removes the entity id and, first and depth first, every attachment listed as its child; false when no entity
// has that id.
bool RemoveEntityTree(SQorEnvironment* environment, u64 id);
// The stage of a platform: the string at "platforms|#<level id>|chooser" of the game data, "default" without
// game data or that entry.
std::string ChooserStageName(const CJson* gameData, u64 levelId);
// The environment's name for a stage, "chooser|<stage>" kept to 31 characters.
std::string ChooserEnvironmentName(const char* stage);
// The stage's gravity vector: (0, -g, 0) with g the real at "<name>|gravity" of the client configuration (0).
CVector3 ChooserStageGravity(const CJson* clientConfig, const char* environmentName);
// The viewport mask of a chooser's viewport: 1 << (viewport & 31).
u32 ChooserViewportMask(u64 viewport);
// Makes zone step as a front-end stage's (the chooser's, the lab's, the credits'): its request word loses bit 2 and
// gains bit 40, its zone word loses the distance detail (bit 25) and gains wake-all, the simple detail and bit 24.
// Nothing for null.
void ApplyStageZoneFlags(CPhZone* zone);
// Enables a front-end stage's physics node and gives its zone the stage flags (ApplyStageZoneFlags) and the gravity
// (0, -g, 0); the zone of the stage, null without one.
CPhZone* StartStagePhysics(SQorEnvironment* stage, f32 g);

// Where and for whom a form is spawned.
struct SQorFormSpawn
{
    const CJson* config = nullptr; // the form's configuration (null: a bare form record)
    CVector3 position = {0.0f, 0.0f, 0.0f};
    CVector4 rotation = {0.0f, 0.0f, 0.0f, 1.0f};
    u64 viewport = 0;   // the chooser's viewport
    i32 ownerSlot = -1; // the chooser's match slot
};

// The stage's environment: its levels ("<name>|environment" of the client configuration, one archive each) load
// on a fiber 1/120 s per frame; its entity removal takes attachments along.
class CQorChooserEnv : public SQorEnvironment
{
public:
    // engine may be null (no physics node then); stage names the stage's settings. The load starts with the
    // first Update.
    CQorChooserEnv(CQorvale* engine, int ownNode, const char* stage);
    // Cancels a running load between its archives.
    ~CQorChooserEnv() override;
    // Removes the entity and its attachments; false when it was not found.
    bool RemoveEntity(u64 id) override;
    // The base custom-shape job, then the "ChooserSolver" job: each local player's chooser keeps its forms near
    // their places, one chooser per task.
    void RunCustomShapeJob(const void* record) override;
    // Spawns a form on the stage: an entity owned by the chooser's match slot, networked, active, with the ground
    // filter and the navigation query "nav|query", made from the model of "resource|scene" named "form_name" (a
    // bare record without a scene), its collapse bounds from "shape|rigid_collapse"; its attachments (see
    // CreateEntityAttachments) as its children; the player event parameters ("player_event_parms": a string as a
    // symbol, else a real); the form and every attachment shown only in the chooser's viewport (through the scene
    // link); then "events|player|init" with the configuration. The form's id, -1 when the entity table refuses.
    u64 SpawnForm(const SQorFormSpawn& spawn);
    // The local players' choosers (not owned; nulls allowed), in local player order.
    void SetChoosers(const std::vector<CQorChooser*>& choosers) { m_choosers = choosers; }
    // The frame's loading: resumes the load, and once it has finished applies the level settings. True once the
    // stage is loaded (its choosers, entities and physics may then run).
    bool UpdateLoad();
    // The stage's frame of dt seconds: the loading, then (once loaded) its entities, its physics and their post
    // update. The choosers are stepped by their owner.
    void Update(f32 dt);
    // Gives the stage's zone the gravity of its settings (ChooserStageGravity); nothing without a zone.
    void SetGravity();
    const std::string& GetName() const { return m_name; }
    // Levels made so far.
    u64 GetLevelCount() const { return m_levels; }

private:
    class CLoadFiber final : public CFiber
    {
    public:
        explicit CLoadFiber(CQorChooserEnv* owner) : m_owner(owner) {}
        void Run() override { m_owner->LoadStage(); }
        volatile bool cancel = false;

    private:
        CQorChooserEnv* m_owner;
    };

    void LoadStage();

    std::string m_name;
    std::vector<CQorChooser*> m_choosers;
    CLoadFiber m_fiber{this};
    u64 m_levels = 0;
    bool m_loaded = false;
};
} // namespace NZyrEngine
