#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/symbol64.h"
#include "game/qorvale/environment/qor_archives.h"
#include "game/qorvale/environment/qor_curve_table.h"
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/scene_set_table.h"
#include "json/json.h"
#include "numerics/vector.h"
#include "os/fiber.h"

#include <atomic>
#include <memory>
#include <unordered_map>

namespace NZyrEngine
{
class CArchive;
struct SPhDop18;
class CPhysicsNode;
class CPhZone;
class CQorvale;
struct CPhBody;
class CSquirrelScript;
struct SQorEnvironment;
struct SQorHudContext;

// Environment flag bits.
constexpr u32 kQorEnvViewCountMask = 0x0F;
constexpr u32 kQorEnvServer = 0x10;
constexpr u32 kQorEnvClient = 0x20;
constexpr u32 kQorEnvCommon = 0x40;
constexpr u32 kQorEnvHosting = 0x80;
constexpr u32 kQorEnvChooser = 0x100;
constexpr u32 kQorEnvLab = 0x200;
constexpr u32 kQorEnvCredits = 0x400;
constexpr u32 kQorEnvPlatformMoved = 0x800;
constexpr u32 kQorEnvSimulationActive = 0x1000;
constexpr u32 kQorEnvSimpleCollisionLod = 0x4000;
constexpr u32 kQorEnvStandAlone = 0x8000;
constexpr u32 kQorEnvCreatingPlayer = 0x10000;

// Zone flag bits that environments set and clear.
constexpr u64 kQorZoneStep = 1ull << 0;
constexpr u64 kQorZonePaused = 1ull << 4;
constexpr u64 kQorZoneSimpleDetail = 1ull << 14;
constexpr u64 kQorZoneDistanceDetail = 1ull << 25;
constexpr u64 kQorZoneEnvironment = 1ull << 26;
// Request-flag bits the common environment sets (bit 40) and clears (bit 2).
constexpr u64 kQorZoneRequestCleared = 1ull << 2;
constexpr u64 kQorZoneRequestSet = 1ull << 40;

// The quantisation steps of entity network updates (22 reals).
struct SQorNetworkQuanta
{
    f32 pos[4];
    f32 ori[4];
    f32 vel[4];
    f32 avl[4];
    f32 contactFullMag;
    f32 contactDebrisMag;
    f32 contactPos;
    f32 contactNormalY;
    f32 contactNormalAzimuth[2];
};

// What a client environment learns from its game client: the latest server timestamp and its own clock
// (microseconds), the frame time scaled by the time scale (s) and the stutter-recovery curves.
class IQorClientClock
{
public:
    enum class ECurve : u32
    {
        Strength,
        Delay,
        Time,
    };
    virtual ~IQorClientClock() = default;
    virtual u64 GetServerTimestamp() const = 0;
    virtual u64 GetClock() const = 0;
    virtual f32 GetScaledFrameTime() const = 0;
    // The curve as {x0, y0, x1, y1}.
    virtual void GetCurve(ECurve curve, f32 out[4]) const = 0;
    // The client's round flag: set while a round is prepared (script events are held back while it is clear).
    virtual bool IsRoundPrepared() const { return false; }
    // Set once the client took in an entity body update: network bodies then follow the server's sleep state.
    virtual bool HasBodyUpdates() const { return false; }
    // Smooth time (s) of the tolerance windows of the body smoothing.
    virtual f32 GetQuantizationSpring() const { return 0.0f; }
    // Local players of the client (more than one: a shared screen).
    virtual u32 GetLocalPlayerCount() const { return 1; }
};

// An id list that the entity jobs fill through an atomic counter; sized once a frame for every live entity.
struct SQorIdList
{
    CArray<u64> ids{32};
    std::atomic<u32> count{0};
    // Empties the list with room for n ids; false when the room cannot be had.
    bool Prepare(u32 n);
    void Push(u64 id) { ids[count.fetch_add(1, std::memory_order_relaxed)] = id; }
    u32 Count() const { return count.load(std::memory_order_relaxed); }
};

// What each participant of the entity update reads: the environment, the caller's current archive (each
// entity is updated with it and the default resource table selected), the table, the four result lists (egg
// fields, LOD candidates, scripted, expired), the zone's frame and the frame time.
struct SQorUpdateJob
{
    SQorEnvironment* environment;
    CArchive* archive;
    CQorEntityTable* table;
    SQorIdList* lists;
    const CMatrix34* zoneMatrix;
    const CVector4* zoneRotation;
    f32 seconds;
};

// One request of the entity-load fiber: an entity to create from a level or model asset, or to remove.
struct SQorEntityLoadRequest
{
    // Request flag bits.
    static constexpr u32 kHeadless = 1u << 0;
    static constexpr u32 kLevel = 1u << 1;
    static constexpr u32 kHidden = 1u << 2;
    static constexpr u32 kOutOfWorld = 1u << 3;
    static constexpr u32 kRemoval = 1u << 30;
    static constexpr u32 kCancelled = 1u << 31;

    u64 id = ~0ull;
    char name[64] = {};
    CSymbol64 assetSymbol;
    CVector3 position = {0.0f, 0.0f, 0.0f};
    CVector4 rotation = kQuatIdentity;
    u32 requestFlags = 0;
    SQorEnvironment* environment = nullptr;
};

// The fiber that creates and removes entities one request at a time, newest
// first, yielding to the frame between requests. The entity is in the table
// (flag 42 set) while it is built; a request cancelled meanwhile releases it
// again. A stop (Finish) ends the loop only once no request is left, so every
// pending request runs before the environment is reset or destroyed.
class CQorEntityLoadFiber : public CFiber
{
public:
    // Fiber flag bits: stop once the requests are done; unload unused archives after each request.
    static constexpr u32 kStop = 1u << 0;
    static constexpr u32 kUnloadArchives = 1u << 1;

    explicit CQorEntityLoadFiber(SQorEnvironment* owner) : m_owner(owner) {}
    // The run loop (inside the fiber).
    void Run() override;
    // Sets the stop bit, resumes the fiber until its loop has run every request and returned, then deletes the OS
    // fiber; without a running OS fiber the requests are run on the calling thread.
    void Finish() override;
    // Adds (or overwrites) the request of id; its index among all requests ever added.
    u64 AddRequest(SQorEnvironment* environment, u64 id, CSymbol64 assetSymbol, const char* name,
                   const CVector3& position, const CVector4& rotation, u32 requestFlags);
    // A pending creation of *id is cancelled (*id = -1); a pending removal stays (*id = -1); otherwise a removal of
    // *id is queued (*id = its index).
    void RequestRemoval(u64* id, SQorEnvironment* environment);
    // Requests waiting.
    u32 PendingCount() const { return requests.UsedCount(); }
    // Unloads every archive of environment's list that holds no live entity's asset (by the asset table),
    // yielding after each.
    void UnloadUnusedArchives(SQorEnvironment* environment);

    CQorPagedTable<SQorEntityLoadRequest> requests{0, 256};
    u64 requestCount = 0;
    u32 fiberFlags = 0;

private:
    // Handles the newest request; false when none is left.
    bool RunOne();

    SQorEnvironment* m_owner;
};

// The game world of one game mode: entities (in the root's table), the
// physics zone they live in, the configuration databases, the per-frame work
// lists and the physics event subscriptions. Environments nest: a child (the
// local client of a hosting server) shares the root's entity table, zone and
// subscriptions. Construction runs its steps in a fixed order (see the
// constructor); destruction undoes them, and a child never touches what it
// shares with its parent. The environment belongs to the main thread; the
// entity jobs' workers only read it, append to its lists under their spin
// locks and find entities.
struct SQorEnvironment
{
    // Builds the environment for engine (the game; may be null) with its own physics node when ownNode is set
    // (or when no node can be shared), registers it and loads the configuration (a failure is released unreported).
    SQorEnvironment(CQorvale* engine, int ownNode, CSymbol64 name, u32 viewportMask, SQorEnvironment* parent);
    virtual ~SQorEnvironment();
    SQorEnvironment(const SQorEnvironment&) = delete;
    SQorEnvironment& operator=(const SQorEnvironment&) = delete;

    // Virtual slots.
    // 1 when entity id takes part in a live charge collision; the base answers 0.
    virtual int IsInChargeCollision(u64 id);
    // The "CustomShape" job over customShapeIds (called at the "preext" solver stage).
    virtual void RunCustomShapeJob(const void* record);
    // The "SimpleCollision" job over simpleCollisionIds (called at the "precol" solver stage).
    virtual void RunSimpleCollisionJob(const void* record);
    // Team 0..7 of a player slot; the base answers 8.
    virtual int GetPlayerTeam(u64 slot);
    // Removes and destroys entity id from the root table; true when found.
    virtual bool RemoveEntity(u64 id);

    // Links.
    SQorEnvironment* GetRootEnvironment();
    // The environment whose views show this one's entities; never null.
    SQorEnvironment* GetViewEnvironment();
    // The related client environment, or null.
    SQorEnvironment* GetClient();
    SQorEnvironment* AsServer() { return (flags & kQorEnvServer) != 0 ? this : nullptr; }
    SQorEnvironment* AsClient() { return (flags & kQorEnvClient) != 0 ? this : nullptr; }
    SQorEnvironment* AsCommon() { return (flags & kQorEnvCommon) != 0 ? this : nullptr; }
    SQorEnvironment* AsChooser() { return (flags & kQorEnvChooser) != 0 ? this : nullptr; }
    SQorEnvironment* AsLab() { return (flags & kQorEnvLab) != 0 ? this : nullptr; }
    SQorEnvironment* AsCredits() { return (flags & kQorEnvCredits) != 0 ? this : nullptr; }
    // The client environment a chooser shows (set by the chooser), the local client a hosting server answers.
    SQorEnvironment* chooserClient = nullptr;
    static SQorEnvironment* GetLocalClient();
    // Sets the hosting program's local client that a hosting server answers for (null: none).
    static void SetLocalClient(SQorEnvironment* client);

    // Entities.
    CQorEntityTable& GetRootEntityTable();
    // The entity of id in the root table; null when absent, and for a server when it is client-only (bit 44).
    SQorEntity* FindEntity(u64 id);
    // Inserts a new entity under a fresh id (or under the id recorded for key when key is not -1) in the root
    // table; a keyed creation whose entity still lives gets it back. Null with an error raised into *error when
    // the table is full or a fresh id is taken already.
    SQorEntity* CreateEntity(u64 key, ErrCode* error);
    // FindEntity, null also for an entity being created or released.
    SQorEntity* FindLiveEntity(u64 id);
    // The newest entity of the root table whose name symbol is symbol; null for the empty symbol or none.
    SQorEntity* FindEntityByNameSymbol(CSymbol64 symbol);
    // Completes an entity from its asset type: asset name, block scale offset, actor flag, the collision-type flags
    // of its primary body and the gravity-body mask.
    void InitEntityFromAsset(SQorEntity* entity);
    // Activates entity, stamps it with the clock and builds it as id: from asset's level data with level (failures
    // reported), else from its model (an entity already holding asset stays as it is); then the type text (at most
    // 63 characters) and the asset's type settings.
    void InitEntity(SQorEntity* entity, u64 id, CSymbol64 asset, const char* name, CSymbol64 nameSymbol,
                    const char* type, const CVector3& position, const CVector4& rotation, bool level);
    // Toggles the character collision mask in each force field of entity by the field's inclusion bit (the bit
    // of "collisiontypes|Inclusion"): a field whose mask holds the bit loses the character bits, any other gains
    // them; the field's layer mask becomes the inclusion bit.
    void ApplyForceFieldInclusion(SQorEntity* entity);
    // Creates the entity of list entry index ("<list>[index][0]" its asset name, "[1]" its symbol) through the
    // server (server environments) or as a local entity (client environments); the id in *out, -1 otherwise.
    u64* CreateEntityFromList(u64* out, const CJson& database, const char* listPath, u64 index, const void* data,
                              const CVector3& position, const CVector4& rotation, i32 option1, i32 option2,
                              i32 option3, i32 option4);
    // Creates the list entry at a random clear spot of the zone: up to five points (x, height, z) with x, z drawn
    // in [-radius, radius) inside the circle of radius (+infinity height or radius: the configured ones), each
    // tested for a clear sphere of "spawn_clearance"; the id in *out, -1 when no try found a spot.
    u64* SpawnAtRandomSpot(u64* out, const char* listPath, u64 index, const void* data, i32 option1, i32 option2,
                           i32 option3, f32 height, f32 radius);
    // Queues a level (out id: a fresh entity id); the request's index.
    u64 RequestLevel(u64* outId, CSymbol64 assetSymbol);
    // Queues a model at position and rotation, hidden unless visible, out of the world unless inWorld.
    u64 RequestModel(u64* outId, CSymbol64 assetSymbol, const CVector3& position, const CVector4& rotation,
                     const char* name, bool visible, bool inWorld);
    // Loads the archive of asset into this environment's archives and each ancestor's (waiting in the fiber).
    void LoadArchiveForAsset(CSymbol64 asset);
    // True when entities made here get scene objects (levels and models): not while the server creates a
    // player's form (0x10000), not on a server that does not host the local user, and only with graphics.
    bool BuildsSceneObjects() const;
    // Forwards to the load fiber's RequestRemoval.
    void RequestRemoval(u64* id) { entityLoadFiber.RequestRemoval(id, this); }
    // The text registered for symbol in this environment's table, "" for the empty or an unknown symbol.
    const char* GetSymbolName(CSymbol64 symbol);
    // Registers text for symbol (truncated to 127 characters); false when the table is full.
    bool SetSymbolName(CSymbol64 symbol, const char* text);

    // Physics.
    // The physics node in use: the own or shared one.
    CPhysicsNode* GetPhysicsNode() const { return physicsNode; }
    // The zone of the physics node in use, null when none resolves.
    CPhZone* GetZone() const;
    // Steps this environment's zone by seconds (only the root does; a child returns at once).
    void AdvancePhysics(f32 seconds);
    // Sets the simulation-active flag and the zone's paused bit to its inverse.
    void SetSimulationActive(bool active);
    // The default physics node that environments without their own share (null: each makes its own).
    static CPhysicsNode* GetDefaultPhysicsNode();
    static void SetDefaultPhysicsNode(CPhysicsNode* node);

    // Configuration.
    // Loads the six databases and the settings copied from them; the first failure's code.
    ErrCode LoadConfig();
    // LoadConfig with its failure released unreported, then the event cache emptied.
    void ReloadConfig();
    // With the canvas's dynamic instance manager: a slot (this environment's name, the asset at
    // "instanced|<key>[0]", room for "instanced|<key>[1]" instances) for each member of the common configuration's
    // "instanced" object, drawn in the environment's viewports; each made slot's pair {key symbol, asset} goes into
    // instanceSlots, sorted by key. A slot that cannot be made is reported and skipped (nothing of it stays
    // registered).
    void CreateInstancedAssets();
    // Removes every slot of instanceSlots from the manager (each failure reported) and empties the table.
    void ReleaseInstancedAssets();
    // Restarts the entity-load fiber, reloads the configuration (failure released) and empties the event cache and
    // the body wake heap.
    void ResetForReload();
    // Between matches: ResetForReload, then every entity, symbol name and per-match record goes and the
    // configuration names are registered again.
    virtual void Reset();
    // Recomputes gravityDir from the zone's gravity.
    void UpdateGravityDirection();
    // Fills the symbol-name table from the configuration.
    void RegisterConfigNames();
    // The real at "<weapon>|<key>" of the weapons database, 0 when none.
    f32 GetWeaponParam(const char* weapon, const char* key);
    // Reads the 22 quantisation steps under prefix.
    static void ReadNetworkQuanta(SQorNetworkQuanta* quanta, const CJson& config, CSymbol64 prefix);

    // Per-frame entity work.
    void UpdateEntities(f32 seconds);
    // Hands the render parameters of every level of levelIds whose entity exists and has its level node, in that
    // order, to the renderer (ApplyLevelSettings of the entity; a level node without loaded effects resets them).
    void ApplyLevelSettings();
    // The scene-set table of the entity of id, when that entity exists and a table was attached to it; a table
    // whose entity is gone is dropped.
    CQorSceneSetTable* FindSceneSets(u64 id);
    // The update of the entity in one node slot of the table (nothing for a free slot): its frame update and
    // the lists it joins.
    static void UpdateEntitySlot(const SQorUpdateJob& job, u32 slot);
    // The post-update job, then the smart-tag refresh (with the HUD context, which keeps seconds as its frame time).
    void UpdateEntitiesPost(f32 seconds);
    // The post-update job of UpdateEntitiesPost over the live entities.
    void RunSceneGlobPass(f32 seconds);
    // The mid-step stage of the physics step: sphere collisions and attachment placement.
    void RunPhysMidSync();
    // Sets marks[i] to 1 for every body (zone pool index i below count) the solver-stage jobs may read or write:
    // the bodies of the CustomShape and SimpleCollision entities and of their attach parents.
    void MarkStageBodies(u8* marks, u32 count);
    // Sets the fidelity targets of the LOD candidates.
    void ApplyLodWindow(const u64* ids, u32 count, f32 seconds);
    void AddCustomShapeId(u64 id);
    void AddAttachmentId(u64 id);
    void AddSceneGlobId(u64 id);
    void AddSimpleCollisionId(u64 id, bool sphere);
    // Queues body for waking; bodies with smaller keys wake first, at most two a frame.
    bool QueueBodyWake(const SPhItemHandle& body, u64 key);

    // Body-level helpers.
    // Exceptions of kind mode between body and the bodies of other compounds that overlap its bounds (a fixed
    // clustered body: all its clusters); the pairs added.
    u32 ExceptOverlappingBodies(const CPhBody* body, u16 mode);
    // c := (c M + sum of rider centres x masses) / (M + sum of rider masses).
    void GetRiderCentre(CVector3* centre, f32* mass);
    // Angular acceleration of the tilting platform and the inverse of its normalised inertia.
    void GetTiltResponse(CVector3* angular, f64* inverseInertia, const f64* orientation, f32 a, f32 b);
    // True when the body carries the bit of collision type name ("collisiontypes|<name>", default 31).
    bool HasCollisionType(const CPhBody* body, const char* name);
    // True when no simulated colliding body of the zone's grids that dop reaches (static with bit 0 of listA,
    // dynamic and sleeping with bit 0 of listB, kinematic with bit 0 of listC) passes the two filter words and
    // overlaps the sphere; false for a query the grid refuses (bounds not finite or spanning too many cells).
    bool IsRegionClear(const SPhDop18& dop, const CVector3& centre, f32 radius, u32 category, u32 mask, u32 listA,
                       u32 listB, u32 listC);
    bool IsOnWalkableSlope(u64 slot);
    CVector3 GetJumpNormal(u64 slot, const CVector3& steering);
    CVector3 ComposeMoveDirection(SQorEntity* entity, CVector3* forward, CVector3* side, f32 sideWeight,
                                  f32 forwardWeight);
    void BlendLaunchDirection(CVector3* out, f32 horizontalWeight, f32 upWeight, f32 givenWeight,
                              CVector3* direction, CVector3* given);
    // Up: the negated gravity direction.
    CVector3 GetUp() const { return {-gravityDir.x, -gravityDir.y, -gravityDir.z}; }

    // The archives this environment loaded; declared first, so that it goes last and unloads them after every
    // entity is gone.
    SQorArchives archives;
    CQorvale* engine;
    i64 environmentIndex = -1;
    CQorEntityLoadFiber entityLoadFiber;
    CQorEntityTable entities{0, 256};
    CQorSymbolNameTable symbolNames{0, 256};
    u32 clockMicros = 0;
    CVector3 gravityDir = {0.0f, -1.0f, 0.0f};
    CPhysicsNode* physicsNode = nullptr;
    CJson commonConfig;
    CJson clientConfig;
    CJson powersConfig;
    CJson objectsConfig;
    CJson weaponsConfig;
    CJson classesConfig;
    SQorNetworkQuanta networkQuanta = {};
    // The game client's timing of a client environment (not owned; null: no stutter recovery).
    IQorClientClock* clientClock = nullptr;
    SQorCurveTable curves;
    std::atomic<u32> customShapeLock{0};
    CArray<u64> customShapeIds{32};
    // The CustomShape job's recent cost of one entity on the calling thread, in nanoseconds (0: not yet timed); it
    // decides how many threads the job is worth.
    u64 customShapeEntityNs = 0;
    std::atomic<u32> attachmentLock{0};
    CArray<u64> attachmentIds{32};
    std::atomic<u32> collisionLock{0};
    CArray<u64> simpleCollisionIds{32};
    CArray<u64> sphereCollisionIds{32};
    std::atomic<u32> sceneGlobLock{0};
    CArray<u64> sceneGlobIds{32};
    i64 customShapeSubscription = -1;
    i64 simpleCollisionSubscription = -1;
    i64 externalSolverSubscription = -1;
    std::atomic<u32> eventLock{0};
    CQorPagedTable<SQorEventCacheEntry> eventCache{0, 256};
    CArray<SQorEntity*> lodHeap{32};
    f32 lodPlayer = 1.0f;
    f32 lodFront = 1.0f;
    f32 lodSide = 1.0f;
    f32 lodBack = 1.0f;
    f32 contactBlendSpeed[2] = {};
    f32 contactMinSpeed = 0.0f;
    f32 contactLookahead = 0.0f;
    f32 contactFadeout = 0.0f;
    f32 contactUpBlend = 0.0f;
    f32 contactAttachRadMul = 0.0f;
    f32 contactAttachDist = 0.0f;
    CQorPagedTable<u64> entityIdByKey{0, 256};
    CArray<u64> levelIds{32};
    // The scene-set tables of the level entities that have one, by entity id (see FindSceneSets).
    std::unordered_map<u64, std::unique_ptr<CQorSceneSetTable>> sceneSetTables;
    f32 sceneSetting = 0.0f;
    u32 characterCollisionMask = 0;
    CVector3 viewPosition[8] = {};
    CVector3 viewDirection[8] = {};
    u32 flags = kQorEnvSimulationActive;
    u32 viewportMask;
    u64 nextEntityId = 0;
    CArray<u64> instanceSlots{32};
    CSymbol64 name;
    struct SBodyWake
    {
        SPhItemHandle body;
        u64 key;
    };
    CArray<SBodyWake> bodyWakeQueue{32};
    // The entity update's result lists, kept between frames so that their storage is reused.
    SQorIdList updateLists[4];
    // The smart-tag context, made by the first smart-tag command that writes it (qor_smart_tags.cpp).
    SQorHudContext* hudContext = nullptr;
    SQorEnvironment* parent;
    // Set when this environment made its own physics node (which it destroys).
    bool ownsPhysicsNode = false;
    // The tilting platform's state (kept by the platform motion).
    f32 platformMass = 0.0f;
    CVector3 platformPivot = {0.0f, 0.0f, 0.0f};
    f64 platformInertia[9] = {};

    // Form commands of scripts: the calling script's "$1" names the form, "$2" the action (qor_form_commands.cpp).
    // The form's entity: the reference "$1" (an array) or "$1|en", [1] the entity id, [2] this environment's index;
    // null for a reference of two or fewer elements, another environment, or an entity being created or released.
    SQorEntity* GetFormEntity(CSquirrelScript* script);
    // The entity of the reference "$2", looked up in whichever registered environment its [2] names.
    SQorEntity* GetTargetEntity(CSquirrelScript* script);
    // The entity of the reference "$1|tu|<name>", looked up like GetTargetEntity.
    SQorEntity* GetSubEntity(CSquirrelScript* script, const char* name);
    // "form_anim": "ripple", "bend", "squish" (or "block") with entry "$3" and direction ("$4", "$5", "$6"), or
    // "halt"; false for an unknown action or no form entity.
    bool FormAnim(CSquirrelScript* script);
    // Impulses and ripple of the player of slot hit along d (not normalised), from the object "<prefix>|recoil" of
    // configuration: -d x mass x "|hard" at the centre, -d x mass x "|soft" at the surface toward d, the ripple
    // "|anim" along -d. Nothing without the object or the player's root body, nor in the hosting client.
    void PlayHitRecoil(const CJson& configuration, const char* prefix, u64 slot, const CVector3& d);
    // "form_nav_action": moves or pushes the form's root body; false for an unknown action.
    bool FormNavAction(CSquirrelScript* script);
    // "form_modify_physics": sets the form's motion constraints; false for an unknown action.
    bool FormModifyPhysics(CSquirrelScript* script);
    // Moves body toward target by fraction: the share "$1|fp|mtmpreserved" through its drive offset, the rest as a
    // queued rigid move (none for a fixed body or one with state bit 25).
    void MoveFormBody(CSquirrelScript* script, CPhBody* body, const CVector3& target, f32 fraction);

    // Form set-up (qor_form_setup.cpp), each on the form "$1": ground probe, asset, client scripts, shape matching,
    // collapse bounds, block, growth and squish, egg fields from "$1|fc|shape|eggfield|...", emitter, force fields.
    void SetUpForm(CSquirrelScript* script);
    // The "client_script" names of every "assets" member of the entity's asset, added as its scripts.
    void AddClientScripts(SQorEntity* entity);
    // The client scripts of the first "assets" member named by archive: "|hide_recursive" false clears the entity's
    // recursive hiding (flag 35), then each "|client_script" name (one, or an array) is added. True when every
    // script was added or there was none; false when one failed or archive names no member (nothing changed).
    bool ApplyAssetClientScripts(SQorEntity* entity, CSymbol64 archive);
    // The scripts of "$1|fc|resource|scripts" (a name, or [name, child name] for the first child of that name),
    // then the player event parameters and the form's lab init event "events|player|init" for the form index "$1|fi".
    void AddFormScripts(CSquirrelScript* script);
    // The lab's taunt preview: the event "$1|fc|events|lab|taunt_lab_<u|d|l|r>" (with "_end" when "$3" is true)
    // for the direction "$2" ("up", "down", "left", "right"); false (nothing played) for any other direction.
    bool PlayTauntEvent(CSquirrelScript* script);
    // Each member of "$1|fc|player_event_parms" as a script parameter of entity (a string as a symbol).
    void ApplyPlayerEventParms(CSquirrelScript* script, SQorEntity* entity);
    // The effect parameters "fx_cust_left|right|down" (symbols) and "fx_cust_up" (text) from "$1|db_fx" on the form
    // and its sub-entities "face", "head" and "back".
    void ApplyFormEffects(CSquirrelScript* script);
    // Takes the entity "$2" into this environment; with attach as a child of the form with its bodies disabled.
    // False when either entity is missing or the target is the form or one of its parents (reported).
    bool AdoptEntity(CSquirrelScript* script, bool attach);
    // Makes the entity "$2" a tumbler of the form: fresh scripts, a child, its loose bodies attached to the form's.
    bool AttachTumbler(CSquirrelScript* script);
    // Lists target as form's only-once child (leaving an earlier parent's list) and sets its attach parent; false
    // (reported, nothing changed) when target is form or one of its parents.
    bool ListAsChild(SQorEntity* form, SQorEntity* target);
    // The simple "form_..." commands by name: "form_event", "form_setactive", "form_setvisible", "form_setparm",
    // "form_mapparm", "form_has_contact", "form_contact_plane" (ground point and normal into the arrays "$2" and
    // "$3"), and the set-up, script, effect and adoption commands above; the command's answer to the script (false
    // for an unknown name or without the form's entity).
    bool RunFormCommand(CSquirrelScript* script, const char* command);
    // "form_contact_pressure": the form entity's contact offset, 0 without it.
    f32 GetFormContactPressure(CSquirrelScript* script);

    // Smart tags (qor_smart_tags.cpp). Makes the HUD context when there is none.
    void EnsureHudContext();
    // Tags entity with name (31 characters shown), colour (ARGB; -1 all bytes 255), level (at most 255) in the
    // slot numbered slot (-1 or above 7: any); the slot number, -1 for an entity of id -1.
    i64 BindSmartTag(const SQorEntity* entity, const char* name, i64 colour, i64 level, i64 slot);
    // The tag camera looks along v (the identity frame when v is zero or along up).
    void SetSmartTagLook(const CVector3& v);
    // Hands the tag camera, the tagged slots and the root's entities to the view and draws it.
    void RefreshSmartTagView();
    // "form_smart_tags": "bind", "clear", "clear_all" for the form "$1"; false for an unknown action.
    bool FormSmartTags(CSquirrelScript* script);
    // "configure_smart_tags": "style" ("$3" "normal" or "big"), "cam_pos", "cam_look" (x, y, z in "$2".."$4");
    // false for an unknown action.
    bool ConfigureSmartTags(CSquirrelScript* script);

protected:
    // Subscribes the three solver stages of the zone in use (root without a parent only).
    void SubscribeSolverStages();
    void UnsubscribeSolverStages();
};

// Spin lock of the environment's lists: compare-exchange 0 -> 1, released by storing 0.
class CQorSpinLock
{
public:
    explicit CQorSpinLock(std::atomic<u32>& word);
    ~CQorSpinLock() { m_word.store(0, std::memory_order_release); }
    CQorSpinLock(const CQorSpinLock&) = delete;
    CQorSpinLock& operator=(const CQorSpinLock&) = delete;

private:
    std::atomic<u32>& m_word;
};

// prefix extended by the decimal digits of n, most significant first.
CSymbol64 AppendDecimalToSymbol(CSymbol64 prefix, u64 n);
// True when the sphere (centre, radius) overlaps the 18-DOP (9 minima, then 9 maxima) on every axis.
bool SphereOverlapsDop(const f32* dop, const CVector3& centre, f32 radius);
// Resets a body's two cached cell ranges to the empty range (the grids recompute them).
void ResetCachedCellRanges(CPhBody* body);
// The row-vector rotation matrix of a unit quaternion (x, y, z, w) in double precision.
void QuatToMatrix33d(const f64* q, f64* out);
} // namespace NZyrEngine
