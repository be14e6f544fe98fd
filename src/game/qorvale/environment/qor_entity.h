#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/symbol64.h"
#include "memory/allocator_set.h"
#include "game/qorvale/environment/qor_paged_table.h"
#include "game/qorvale/environment/qor_scene_link.h"
#include "game/qorvale/environment/qor_script_link.h"
#include "physics/ph_item.h"
#include "physics/physics_resource_instance.h"
#include "numerics/matrix.h"
#include "numerics/vector.h"

#include <limits>

namespace NZyrEngine
{
struct SQorEnvironment;
struct SQorCollapseBounds;
struct SQorRippleAnim;
struct SQorStretchAnim;
struct SQorRandomShape;
struct SQorSquishAnim;
struct SQorBlockAnim;
struct SQorGrowthAnim;
struct SQorBendAnim;
struct CPhBody;
class CLevel;
class CModel;
class CNode3D;
class CPhysicsFeature;
class CArchiveResource;
class CJson;
struct CPhForceField;
class CQorSoundEmitter;
class CScriptInstance;
class CSquirrelScript;
struct SQorEntity;

// The resolution of an entity event for one configuration: the sound event, the script event and the Squirrel
// message, each with the value range that valued events map into [0, 1] (+infinity low end: passed unchanged).
struct SQorEventCacheEntry
{
    u32 sound = 0;
    f32 soundLow = 0.0f;
    f32 soundHigh = 0.0f;
    CSymbol64 script;
    f32 scriptLow = 0.0f;
    f32 scriptHigh = 0.0f;
    CSymbol64 squirrel;
    f32 squirrelLow = 0.0f;
    f32 squirrelHigh = 0.0f;
};

// The bodies and force fields of an entity made without a scene: its own
// physics resource instance (whose body and force-field lists the entity
// walks), then the root body and the secondary body (the root of a model
// joined to the set).
struct SQorBodySet : CPhysicsResourceInstance
{
    SPhItemHandle rootBody = kPhNullHandle;
    SPhItemHandle secondaryBody = kPhNullHandle;
    // The allocator that made the set (current while it was built), which destroys it.
    CAllocator* allocator = GetCurrentAllocator();
};

// The item lists of an entity's physics instance: its model's (or level model's) physics feature instance when
// it has one, else its own body set; null lists when it has none.
struct SQorPhysicsLists
{
    const CArray<SPhItemHandle>* bodies = nullptr;
    const CArray<SPhItemHandle>* forceFields = nullptr;
    const CArray<SPhItemHandle>* skeletons = nullptr;
};

// Mass, centre of mass and the inertia tensor about it (row-major) of all bodies of an entity.
struct SQorMassProperties
{
    f32 mass;
    CVector3 centre;
    f64 inertia[9];
};

// A cursor over an entity's body (or force-field) handles that skips handles
// that no longer resolve; the end is index == count.
struct SQorBodyIterator
{
    const SPhItemHandle* handles = nullptr;
    u64 index = 0;
    u64 count = 0;
    SPhItemHandle skip = kPhNullHandle;

    // True when the cursor is on an entry that differs from the skip handle (kind, index and serial).
    bool IsValid() const;
    // The body of the current entry, null when it does not resolve.
    CPhBody* Body() const;
    // Advances to the next entry that resolves to a body (or to the end).
    void Next();
    // As Next, for force fields.
    void NextForceField();
    bool AtEnd() const { return handles == nullptr || index >= count; }
};

// One received or blended state of a body (23 reals): pose, motion, contact, and the four quantisation steps
// (position, orientation, velocity, angular velocity) that produced it.
struct SQorMotionState
{
    CVector3 position;
    CVector3 orientation;
    CVector3 velocity;
    CVector3 angularVelocity;
    CVector3 contactPosition;
    CVector3 contactNormal;
    f32 contactValue;
    f32 positionStep;
    f32 orientationStep;
    f32 velocityStep;
    f32 angularStep;
};
static_assert(sizeof(SQorMotionState) == 23 * sizeof(f32));

// A client body's smoothing target: the body it drives, the state it shows now, the one the blend starts from and
// the newest one received, the time since that arrived (s) and the drive's own reals.
struct SQorMotionTarget
{
    SPhItemHandle body;
    SQorMotionState current;
    SQorMotionState previous;
    SQorMotionState newest;
    f32 elapsed;
    // Tolerance windows (position, rotation, velocity, angular velocity) and their spring velocities.
    f32 windows[4];
    f32 windowVelocities[4];

    // One smoothing step of dt seconds for entity: pulls the body toward the blended received state and sets its
    // velocity; the body's centre, or +infinity (record unchanged) when the body is gone.
    CVector3 Drive(SQorEntity* entity, f32 dt);
};

// The per-body smoothing state of a client entity.
struct SQorEntityMotion
{
    u32 motionLock = 0;
    u32 motionFlags = 0;
    f32 sizeScale = 1.0f;
    f32 sizeScaleVelocity = 0.0f;
    f32 massScale = 1.0f;
    f32 massScaleVelocity = 0.0f;
    CArray<SQorMotionTarget> targets{32};
};

// The record of one game object, stored by value in the root environment's
// entity table under its id. Other records refer to an entity only by id.
struct SQorEntity
{
    // Flag bits of flags.
    static constexpr u64 kFlagNetworked = 1ull << 0;
    static constexpr u64 kFlagActive = 1ull << 1;
    static constexpr u64 kFlagSpawned = 1ull << 2;
    static constexpr u64 kFlagDestroying = 1ull << 3;
    static constexpr u64 kFlagHasLevel = 1ull << 4;
    static constexpr u64 kFlagHasModel = 1ull << 5;
    static constexpr u64 kFlagGroundFilter = 1ull << 6;
    static constexpr u64 kFlagGravityOff = 1ull << 16;
    // The contact trail lays decals.
    static constexpr u64 kFlagShockwave = 1ull << 7;
    static constexpr u64 kFlagPlayerForm = 1ull << 8;
    static constexpr u64 kFlagFullClientCollision = 1ull << 15;
    static constexpr u64 kFlagActor = 1ull << 18;
    static constexpr u64 kFlagInContact = 1ull << 9;
    static constexpr u64 kFlagStanding = 1ull << 10;
    static constexpr u64 kFlagStoodBefore = 1ull << 11;
    static constexpr u64 kFlagContactPosition = 1ull << 12;
    static constexpr u64 kFlagFullContact = 1ull << 14;
    static constexpr u64 kFlagCollectable = 1ull << 21;
    static constexpr u64 kFlagVacuumed = 1ull << 22;
    static constexpr u64 kFlagMagnetised = 1ull << 23;
    static constexpr u32 kAttractorShift = 24;
    static constexpr u32 kTeleportShift = 31;
    static constexpr u64 kFlagTeleported = 1ull << 29;
    static constexpr u64 kFlagCondemned = 1ull << 30;
    static constexpr u64 kFlagSceneGlob = 1ull << 34;
    static constexpr u64 kFlagChildrenFollow = 1ull << 35;
    static constexpr u64 kFlagStutterRecovery = 1ull << 36;
    static constexpr u64 kFlagDestroyed37 = 1ull << 37;
    static constexpr u64 kFlagAttachedInWorld = 1ull << 38;
    // The match HUD's smart tags pass the entity over; scripts set it through QorScriptNodeSetSmartTagHidden.
    static constexpr u64 kFlagSmartTagHidden = 1ull << 39;
    // The tether pulls in three dimensions (else only horizontally); the look-at also pitches.
    static constexpr u64 kFlagTether3d = 1ull << 40;
    static constexpr u64 kFlagLookPitch = 1ull << 41;
    static constexpr u64 kFlagBeingCreated = 1ull << 42;
    static constexpr u64 kFlagBeingReleased = 1ull << 43;
    static constexpr u64 kFlagClientOnly = 1ull << 44;
    static constexpr u64 kFlagReplicateMessages = 1ull << 45;
    static constexpr u64 kDefaultFlags = kFlagActive | kFlagChildrenFollow | kFlagStutterRecovery;
    static constexpr f32 kInfinity = std::numeric_limits<f32>::infinity();

    // A fresh record: id -1, default flags, identity rotations, no objects.
    SQorEntity();
    // Components, callback, scripts, emitter and assets released in their order; id -1 afterwards.
    ~SQorEntity();
    SQorEntity(const SQorEntity&) = delete;
    SQorEntity& operator=(const SQorEntity&) = delete;

    // The root body's handle: the body set's root, else the main body of the scene object's physics feature, else
    // the null handle.
    SPhItemHandle GetRootBodyHandle() const;
    // False when the entity has neither a body set nor a scene object, so that GetRootBodyHandle gives the null
    // handle; read inline, for walks over many entities.
    bool MayHaveRootBody() const
    {
        return bodySet != nullptr || ((flags & kFlagHasModel) != 0 && model != nullptr) ||
               ((flags & kFlagHasLevel) != 0 && level != nullptr);
    }
    // The first entry of the body list that resolves; an empty iterator without a body set.
    SQorBodyIterator BodiesBegin() const;
    SQorBodyIterator ForceFieldsBegin() const;
    // The body set's root when it resolves to a live body, else the main body of the scene object's physics
    // feature, else the null handle.
    SPhItemHandle GetPrimaryBodyHandle() const;
    // The body of body-list entry index, null when out of range or when it does not resolve.
    CPhBody* GetBodyByIndex(u64 index) const;
    // Mass properties of every body; centre (when given) replaces the centre of mass the tensor is taken about.
    SQorMassProperties ComputeMassProperties(const CVector3* centre) const;
    // After a teleport: resets the sweep of every non-static body and of the attached children's bodies, with the
    // root body's centre as reference when it resolves.
    void ResetBodyMotion();
    // Stops every non-static body (particle, linear and angular velocities zero).
    void StopBodyMotion();
    // Flag 1 = active; a body set is added to the physics world or removed from it.
    void SetActive(bool active);
    // Shows or hides the entity, then the children that follow it (flag 35; none being created or released).
    void SetVisible(bool visible);
    void Show() { SetVisible(true); }
    void Hide() { SetVisible(false); }
    // Adds the entity's bodies to the physics world or removes them, then those of the children that follow it;
    // adding an attached entity without flag 38 does nothing at all.
    void SetBodiesInWorld(bool add);
    void AddBodiesToWorld() { SetBodiesInWorld(true); }
    void RemoveBodiesFromWorld() { SetBodiesInWorld(false); }
    // Flag 6 = on; when on, the root body collides as "collisiontypes|Inclusion" against Inclusion and Ground.
    void SetGroundFilter(bool on);
    // True for a plain physics entity (no level) whose root body is neither fixed nor kinematic with a radius: the
    // entities whose shape strength creation sets.
    bool QualifiesForShapeStrength() const;
    // Stores the outermost environment of environment's parent chain.
    void SetEnvironment(SQorEnvironment* given);
    // Flag 16 = !mark; the gravity flag of the bodies in gravityBodyMask = mark; a primary body other than the
    // root takes the root's gravity flag.
    void SetBodiesMarked(bool mark);
    // Writes ownerId into the owner word of every body.
    void SetBodiesOwnerId(u64 ownerId);
    // Stores value under symbol in parms.
    void SetParm(CSymbol64 symbol, f32 value);
    // Releases what the entity holds (body set unless keepBodySet, scripts, names). With collectErrors the first
    // unload error is returned to the caller (who owns it), else every one is reported and kOk returned. Harmless
    // when repeated.
    ErrCode ReleaseAssets(bool collectErrors, bool keepBodySet);
    // Creation from assets. Each releases what the entity held first (so an entity can be made again in place),
    // takes newId as its id and runs with the default allocator current. An environment that builds scene objects
    // makes level and model nodes whose physics features own the bodies; any other makes the entity's own body
    // set from the physics asset. A failure leaves the entity released with name and category "$$ERROR$$"
    // (except CreateLevel, which returns it).

    // A level from archive in a fiber, yielding between steps; 0 or the first failure of the archive request,
    // its completion or a level load step (the half-built level stays for the next ReleaseAssets). Headless: the
    // level is made at the origin with the identity rotation and the result is 0.
    ErrCode CreateLevel(u64 newId, CSymbol64 archive, const char* levelName, const CVector3& position,
                        const CVector4& rotation);
    // CreateLevel without yields, for message handlers: the archive is loaded at once and failures are reported.
    void CreateLevelNow(u64 newId, CSymbol64 archive, const char* levelName, const CVector3& position,
                        const CVector4& rotation);
    // The level's body set made from archive's physics asset of the same symbol (flag 42 meanwhile); the
    // entity keeps a reference to the archive. A failed request or completion ends the wait at once.
    void CreateLevelHeadless(u64 newId, CSymbol64 archive, const char* levelName, const CVector3& position,
                             const CVector4& rotation);
    // A model of asset named nameSymbol (flag 42 meanwhile); with keepBodySet a body set made before survives and
    // joins the model's physics. Failures are reported, not returned.
    void CreateModel(u64 newId, CSymbol64 asset, const char* assetName, CSymbol64 nameSymbol,
                     const CVector3& position, const CVector4& rotation, bool keepBodySet);
    // CreateModel with the name as asset name and its symbol (not recorded) as name symbol.
    void CreateModelByName(u64 newId, CSymbol64 asset, const char* name, const CVector3& position,
                           const CVector4& rotation, bool keepBodySet);
    // The model's body set made from asset's physics asset, stopped at position and rotation.
    void CreateModelHeadless(u64 newId, CSymbol64 asset, const char* name, const CVector3& position,
                             const CVector4& rotation);
    // The physics node and model node of CreateModel, the model loaded from asset; the load's result.
    ErrCode CreateModelNode(CSymbol64 asset, const CVector3& position, const CVector4& rotation);
    // Unloads (reported) and destroys the model and its physics node; model null afterwards.
    void DestroyModelNode();
    // The body set's root: the first body marked root candidate (0x8000000), else the first marked fallback
    // (0x10000000); the secondary body the same. Static bodies are prepared first.
    void SelectBodySetRoot();
    // Moves every body so that the entity's frame goes to position and rotation. Mode bits: 1 in a client or
    // server excepts each body from the compounds it then overlaps; 2 on a server counts a teleport (flag bits
    // 31-33, flag 29); 4 wakes each body.
    void Teleport(const CVector3& position, const CVector4& rotation, u32 mode);
    // The surface feature of the root body nearest point: a compound member's nearest particle, else the nearer
    // hit of two casts against the root body alone (toward its centre and away from it); {-1, none} without a
    // root body or a hit.
    SPhFeatureRef FindSurfaceFeature(const CVector3& point) const;
    // The lists of the entity's physics instance (see SQorPhysicsLists).
    SQorPhysicsLists GetPhysicsLists() const;
    // The scene object: the model (flag 5), else the level's model (flag 4); null when none.
    CModel* GetSceneModel() const;
    // The physics feature of the scene object, null when none.
    CPhysicsFeature* GetPhysicsFeature() const;

    // Script-side messages. A message's value kind: a real, a symbol, a text or none.
    enum class EScriptValue : u32
    {
        Real = 0,
        Symbol = 1,
        Text = 2,
        None = 3,
    };
    // Hands message (with its value of kind) to the match's script-side message queue as if a peer had sent it:
    // a client or server environment queues it in its deferred-event queue (under the queue's spin lock, so
    // entity jobs may call it), any other environment writes the script queue at once. Nothing without flag 45
    // or for the empty message.
    void Replicate(EScriptValue kind, CSymbol64 message, f32 real, CSymbol64 symbol, const char* text);
    // Appends the message as a new last entry of the script queue "global|broadcaster|q_" (sender self, the
    // entity's id and environment, the value, the player slot of a form); nothing without flag 45, for the empty
    // message, or without a script host.
    void PostScriptQueueMessage(CSymbol64 message, EScriptValue kind, f32 real, CSymbol64 symbol, const char* text);

    // Script events and parameters, to the entity's script instances in link order and then, depth first, to
    // every child that resolves (children being created or released included); nothing for the empty symbol. A
    // client holds script events back while its round flag is clear.
    void SendScriptEvent(CSymbol64 event);
    void SetScriptParm(CSymbol64 name, f32 value);
    void SetScriptStringParm(CSymbol64 name, const char* value);
    void SetScriptSymbolParm(CSymbol64 name, CSymbol64 value);
    // The two parameter writes above for a caller that holds the game's default allocator (QorDefaultAllocator)
    // current, as a walk over many entities does once for the whole walk; nothing for the empty symbol.
    void SetScriptParmInScope(CSymbol64 name, f32 value);
    void SetScriptSymbolParmInScope(CSymbol64 name, CSymbol64 value);
    // Sound on the entity's emitter (made, named after the entity, when missing); nothing for id 0 or while the
    // emitter has no object in the sound engine. Posting sets flag 27.
    void PostSoundEvent(u32 sound);
    void SetSoundParm(u32 parameter, f32 value);
    void SetSoundSwitch(u32 group, u32 state);
    // Script event, sound and (with flag 45) the replicated message; nothing at all while the entity is being
    // created or released (false then).
    bool SendMessage(CSymbol64 event, u32 sound, CSymbol64 message);
    // SendMessage with the text's symbol as event and message and its sound symbol as sound.
    void SendMessageByName(const char* text);
    // Symbol parameter, sound switch and (flag 45) the replicated symbol message.
    void SetSymbolParmAndSwitch(CSymbol64 name, CSymbol64 value, u32 group, u32 state, CSymbol64 message,
                                CSymbol64 messageValue);
    // Text parameter and (flag 45) the replicated text message.
    void SetStringParmAndReplicate(CSymbol64 name, const char* value, CSymbol64 message, const char* messageText);
    // Stores value in the parm map, sets the script parameter and the sound parameter; with flag 45 also stores
    // secondValue under second.
    void SetParmAndSound(CSymbol64 name, f32 value, u32 soundParameter, f32 soundValue, CSymbol64 second,
                         f32 secondValue);
    void SetSymbolParmByName(const char* name, const char* value);
    void SetParmByName(const char* name, f32 value);
    // In a chooser environment only: the sound at "<path>|sound" and the script event at "<path>|script" of the
    // configuration (null: the environment's client configuration), the event to the entity's and its direct
    // children's scripts. Sets flag 27.
    void PlayConfigEvent(SQorEnvironment* given, const char* path, const CJson* configuration);
    // In the lab only, with its "lab" screen script: the sound at "<form>|<eventName>|sound" and the script event at
    // "<form>|<eventName>|script" of that script (form: "forms[i]|fc", or empty for index -1; an index past the
    // script's "forms" plays nothing), the event to the entity's and its direct children's scripts. Sets flag 27.
    void PlayLabFormEvent(SQorEnvironment* given, const char* eventName, i64 formIndex);
    // attachParent = parent (-1: none); every script link then runs for the parent, or for the entity itself
    // when it is detached.
    void SetAttachParent(u64 parent);
    // The resolver of the entity's script instances (user: the script link): the entity (the link's owner for
    // the empty actor symbol, else the newest entity of that name), narrowed by attachment ("PlatformContact",
    // "Looking", "Block", or an attached child of that name or with a body of that tag), as its scene node; null
    // when none.
    static CNode3D* ResolveScriptTarget(void* link, u64 actor, u64 attachment, u64 extra);
    // Whether a body of the entity lists tag among its tags.
    bool BodiesHaveTag(CSymbol64 tag) const;
    // Updates every script instance once in link order; sets flag 27 when one is left with an active node.
    void RunScripts();
    // Deactivates, unloads and deletes every script instance and its link.
    void ReleaseScripts();
    // Adds the script instance of reference (asset name) when the environment builds scene objects; the first
    // script also makes the emitter. False (nothing kept) when refused or when the script fails to load.
    bool AddScript(const char* reference);
    // Replaces the emitter with a new one named name (null: unnamed), parented to the environment's physics node
    // and placed on the root body; heard by every listener when the client shows several local players.
    void CreateSoundEmitter(const char* emitterName);
    // Releases the entity and makes it a bare emitter at position and rotation given in a frame (matrix rows:
    // axes, translation; and its rotation).
    void CreateSoundOnly(u64 newId, const char* emitterName, const CVector3& position, const CVector4& rotation,
                         const CMatrix34& frame, const CVector4& frameRotation);

    // Entity events named by configuration path: the sound, script event and Squirrel message under the path,
    // resolved once per event and configuration (and player slot) through the environment's event cache.
    bool PlayEventByName(const char* path);
    bool PlayEventBySymbol(CSymbol64 event);
    bool PlayEvent(const CJson* configuration, CSymbol64 event);
    // Valued events: each target gets value mapped by its range (element 1 low, element 2 high).
    void PlayEventValueByName(const char* path, f32 value);
    void PlayEventValue(CSymbol64 event, f32 value);
    void PlayEventValueCore(const CJson* configuration, CSymbol64 event, f32 value);
    // The same read from a Squirrel script's data tree; nothing for a null script.
    void PlayScriptEvent(CSquirrelScript* script, const char* eventName);
    void PlayScriptString(CSquirrelScript* script, const char* eventName, const char* text);
    void PlayScriptValue(CSquirrelScript* script, const char* eventName, f32 value);

    // The frame update (dt in seconds; the zone's world matrix and rotation): stutter recovery, countdowns,
    // deformation, pruned children, scene objects and emitter placed on the root body, and on a client the
    // smoothing of network-driven bodies with the size and mass springs.
    void FrameUpdate(f32 dt, const CMatrix34& zoneMatrix, const CVector4& zoneRotation);
    // The smoothing loop and the springs of a client; false (nothing done) outside a client.
    bool DriveMotion(CPhBody* root, f32 dt);
    // The growth and ripple steps and the rest-shape refresh of the deformable bodies.
    void UpdateDeformableShapes(f32 dt);
    // One body's rest shape: the descriptor's rest shape (deformed: with the animation offsets).
    void RefreshRestShape(CPhBody* body, bool deformed);
    // True while a deformation component runs (none without the components).
    bool IsDeforming() const;
    // The collapse bounds (slot 1 of the deformation components), null when none.
    SQorCollapseBounds* GetCollapseBounds() const { return static_cast<SQorCollapseBounds*>(deformation[0]); }
    // Replaces the collapse bounds with new ones read from configuration under path ("<path>|extent", "|padding").
    void CreateCollapseBounds(const CJson& configuration, const char* path);
    // True while the ripple component has live ripples (none without it).
    bool HasRunningRipples() const;
    // The ripple component (slot 9), null until the first PlayRipple.
    SQorRippleAnim* GetRippleAnim() const { return static_cast<SQorRippleAnim*>(deformation[8]); }
    // Starts a ripple along axis from configuration under path, making the component on first use.
    void PlayRipple(const CJson& configuration, const char* path, const CVector3& axis);
    // The stretch animation (slot 2), null when none.
    SQorStretchAnim* GetStretchAnim() const { return static_cast<SQorStretchAnim*>(deformation[1]); }
    // Replaces the stretch animation with an idle one.
    void CreateStretchAnim();
    // Stops every animation, then stretches the entity toward tracked's reference centre + offset with the
    // settings under path (making the stretch component when missing).
    void PlayStretch(const CJson& configuration, const char* path, const SPhItemHandle& tracked,
                     const CVector3& offset);
    // The shield block (slot 3), null when none.
    SQorBlockAnim* GetBlockAnim() const { return static_cast<SQorBlockAnim*>(deformation[2]); }
    // Replaces the block with an idle one.
    void CreateBlockAnim();
    // Ends the stretch, then starts a block from configuration under path (angle: radians of tilt at which ground
    // contact still counts); nothing without the component.
    void PlayBlock(const CJson& configuration, const char* path, f32 angle);
    // The block's strength := x in [0, 1], its duration scaled by it.
    void SetBlockStrength(f32 x);
    void FinishBlock();
    // The block has strength and time left (false without it).
    bool IsBlockActive() const;
    // The block has captured ground contact (false without it).
    bool IsBlockPinned() const;
    // Drops the block's pins and contact (the bodies were teleported or reset).
    void ResetBlockContact();
    // The block's visual scale, 1 without it.
    f32 GetBlockVisualScale() const;
    // The rampage growth (slot 4), null when none.
    SQorGrowthAnim* GetGrowthAnim() const { return static_cast<SQorGrowthAnim*>(deformation[3]); }
    // Replaces the growth with a zeroed one.
    void CreateGrowthAnim();
    // Starts the growth from configuration under path with the pops of seed; nothing without the component.
    void PlayGrowth(const CJson& configuration, const char* path, i32 seed);
    void FinishGrowth();
    void SetGrowthRestScale(f32 x);
    // The growth runs (false without it); its overall scale (1 without it); its total (+infinity without it).
    bool IsGrowthActive() const;
    f32 GetGrowthScale() const;
    f32 GetGrowthDuration() const;
    // The throw bend (slot 7), null when none.
    SQorBendAnim* GetBendAnim() const { return static_cast<SQorBendAnim*>(deformation[6]); }
    // Replaces the bend with an idle one.
    void CreateBendAnim();
    // Starts the bend from configuration under path with the caller's serial; nothing without the component.
    void PlayBend(const CJson& configuration, const char* path, i32 serial);
    void FinishBend();
    // The bend runs (false without it); the serial of its last start (0 without it).
    bool IsBendActive() const;
    i32 GetBendSerial() const;
    // The first squish (slot 6: landing, grab and slam) and the second (slot 7: powers), null when none.
    SQorSquishAnim* GetSquishAnim() const { return static_cast<SQorSquishAnim*>(deformation[4]); }
    SQorSquishAnim* GetSecondSquishAnim() const { return static_cast<SQorSquishAnim*>(deformation[5]); }
    // Replace the first or the second squish with an idle one.
    void CreateSquishAnim();
    void CreateSecondSquishAnim();
    // Start the first or the second squish from configuration under path with the caller's serial (nothing
    // without the component).
    void PlaySquish(const CJson& configuration, const char* path, i32 serial);
    void PlaySecondSquish(const CJson& configuration, const char* path, i32 serial);
    // Ends the first squish.
    void FinishSquish();
    // The first or the second squish has keyframes and time left.
    bool IsSquishActive() const;
    bool IsSecondSquishActive() const;
    // The serial of the first squish's last start (0 without it).
    i32 GetSquishSerial() const;
    // Drops the first squish's pins (the bodies were reset).
    void ClearSquishPins();
    // A player form's components, in their order: collapse bounds from "shape|rigid_collapse" of configuration (the
    // player's class configuration), rigid collapse, block, growth, both squishes, bend, and the random shape from
    // "shape|lumpy".
    void CreateDeformationComponents(const CJson& configuration);
    // The client's player form: CreateDeformationComponents, then the egg fields from "shape|eggfield", the shape
    // weights from "shape|lod" and the decal trail of platform (the match's platform symbol).
    void CreateClientFormComponents(const CJson& configuration, CSymbol64 platform);
    // shapeMatching and shapeMatching2 from "<path>|shapematching" and "<path>|shapematching2" of configuration
    // (0 when missing or not finite).
    void ReadShapeMatching(const CJson& configuration, const char* path);
    // Sets the root body's pin value (its stretch limit in reference radii, maxExtent) to value, saving the old one
    // at the first of nested overrides; the root body, or null (nothing done) without one.
    CPhBody* OverridePin(f32 value);
    // Undoes one override; the last one puts the saved value back. Nothing without overrides or a root body.
    void RestorePin();
    // The squishes' names for the two: raise the stretch limit to x, and undo one raise.
    void RaiseStretchLimit(f32 x);
    void RestoreStretchLimit();
    // The random lumpy shape (slot 8), null when none.
    SQorRandomShape* GetRandomShape() const { return static_cast<SQorRandomShape*>(deformation[7]); }
    // Replaces the random shape with one built from configuration under path.
    void CreateRandomShape(const CJson& configuration, const char* path);
    // The random shape's level := x clamped to [0, 1]; nothing without it.
    void SetRandomShapeLevel(f32 x);
    // The random shape has its field and a level above 0.001 [false without it]; and its level is exactly 1.
    bool IsRandomShapeOn() const;
    bool IsRandomShapeFull() const;
    // Keeps the bodies that may use simplified collision on the right side of the contact plane (or, attached and
    // standing on the parent, within the parent's contact sphere), moving by the fraction x of the correction, with
    // the bodies' friction; sets the standing flag from the contact.
    void ApplySimpleCollision(f32 fraction);
    // Where this attached entity sits on parent: attachPosition from the parent's extent toward it, smoothed so
    // that a growing extent is taken at once and a shrinking one follows a rate-10 spring over dt seconds.
    void PlaceAttachment(const SQorEntity& parent, f32 dt);
    // The attached pose: R = parentRotation x attachRotation (handed back through parentRotation); the root body
    // (scaled to attachScale, its mass with the cube) placed with rotation R so that its frame sits at
    // attachPosition - R (attachScale localCentre - attachPivot); the model node and the emitter follow through the
    // zone frame (matrix and rotation). Nothing without a root body.
    void SetAttachedPose(CVector4* parentRotation, const CMatrix34& frame, const CVector4& frameRotation);
    // Replaces the egg fields with one per body of the "EggField" collision type: the root body's widened by
    // rootOffsets, the others' by otherOffsets ([0] the negative half-axes x, y, z; [1] the positive).
    void CreateEggFields(const f32 rootOffsets[2][3], const f32 otherOffsets[2][3]);
    // CreateEggFields with "<path>|offset[i][j]" and "<path>|offset_2nd[i][j]" of configuration.
    void CreateEggFieldsFromConfig(const CJson& configuration, const char* path);
    // Refreshes every egg field's frame fit (once per frame).
    void FitEggFrames();
    // While fidelity is above 0: prepares every egg field's step, then pushes the particles of every body whose
    // collision filter meets the egg body's out of each egg.
    void ApplyEggFields();
    // The custom-shape job's animation steps (the running stretch's and the random shape's passes).
    void PrepareCustomShape();
    // Finishes every deformation animation and destroys the ripple component.
    void StopAnimations();
    // Seconds since the last ripple started, +infinity without the ripple component.
    f32 GetRippleTime() const;
    // The custom-shape job's steps for this entity after the animation steps: collapse bounds, then the shaping
    // forces.
    void ApplyCustomShape();
    // The scripted shaping forces: tether toward tetherAnchor, turn toward lookTarget, keep the root centre within
    // [planeMin, planeMax] of the plane and particles above it (each a fraction of the correction per step).
    void ApplyShapingForces();
    // Destroys every deformation component.
    void ReleaseDeformation();
    // Moves fidelity toward target by at most dt / "lod|updatetime" (a negative dt: at once) and applies it to
    // the entity and its children.
    void SetFidelityTarget(f32 target, f32 dt);
    // Collapses the soft bodies toward rigid motion by 1 - fidelity; skeletons off at fidelity 0 unless a body
    // is exempt ("collisiontypes|RigidExempt").
    void ApplyFidelity(f32 value);
    // lodPriority from the viewers ("lod|front", "lod|side", "lod|back", "lod|player"); false, with the fidelity
    // set to 0 at once, for an entity that is left out of the window (no root body, 0x2000, deforming).
    bool ComputeLodPriority();
    // The predicates that sort the entity into the frame's job lists.
    bool IsLodCandidate() const;
    bool NeedsCustomShape() const;
    bool HasShapingForces() const;
    bool WantsSimpleCollision() const;
    // Whether body may use simplified collision on a client.
    bool CanSimplifyBody(const CPhBody* body) const;
    // Hands the scene object's world transform to the entity's dynamic instance, when it has both.
    void UpdateSceneInstanceTransform();
    // The skeleton handles of the entity's physics instance (null list: none).
    const CArray<SPhItemHandle>* GetSkeletonHandles() const;

    // The post-physics update: contact summary, ground probe, up vector, contact fade and trail, then the scene
    // node, "PlatformContact" and "Looking" nodes.
    void PostPhysicsUpdate(f32 dt, const CMatrix34& zoneMatrix, const CVector4& zoneRotation);
    void UpdateContactSummary(f32 dt, const CMatrix34& zoneMatrix, const CVector4& zoneRotation);
    void ProbeGround(const CPhBody* root);
    void ShareContactWithChildren();
    // Signed distance along gravity from the root centre to the stored ground plane; +infinity without a root
    // body or with a plane parallel to gravity.
    f32 DistanceToGroundPlane() const;
    // Casts from the root centre by offset through the zone with the two filter words; false without a hit.
    bool SweepFromRootBody(const CVector3& offset, CVector3* point, CVector3* normal, u32 category, u32 mask) const;
    // Lays the decals of the contact trail between the last stamp and the current contact.
    void LayContactTrail(const CPhBody* root, const CVector3& velocity);
    // Makes the contact trail's decals (from the default allocator) with the look of platform; a load error is
    // released, leaving decals that lay nothing.
    void EnableDecals(CSymbol64 platform);
    // The trail flag := on; turning it on makes the trail's decals with platform's look when there are none.
    void SetShockwave(bool on, CSymbol64 platform);
    // The collision effect parameters of the client (position and rotation angles in degrees).
    void SetCollisionFxParms(const CVector3& position, const CVector3& normal);

    // The client's blend-weight step after a network update of this entity (see qor_body_update.h).
    void UpdateStutterRecovery();
    // Position of handle in the body list (kind, index and serial compared), -1 when absent.
    i64 FindBodyIndex(const SPhItemHandle& handle) const;
    // Rows side, up, side x up from upVector and forward; the identity when they are parallel or zero.
    CMatrix33 GetOrientationMatrix() const;
    // upVector normalised; the environment's negated gravity when it is (near) zero.
    CVector3 GetUpVector() const;
    // Cosine between GetUpVector and the environment's up.
    f32 GetUprightness() const;
    // The real stored under symbol, else def.
    f32 GetParm(CSymbol64 symbol, f32 def) const;
    // Seconds since creation on the environment clock (the difference taken as u32).
    f32 GetAge() const;
    // True when the root and the secondary body both resolve and differ.
    bool HasTwoBodies() const;
    bool HasEggFields() const { return !eggFields.IsEmpty(); }
    bool EggFieldsActive() const { return !eggFields.IsEmpty() && fidelity > 0.0f; }
    // The configuration entity events read: a player's form uses its slot's built player configuration (none
    // while it is not built), every other entity the environment's client configuration.
    const CJson* GetEventConfig() const;
    // Sets bit 24 (touched) of every body of the entity and of its direct children found in its environment.
    void MarkBodiesTouched();

    // What the frame and post-physics passes read of every entity each frame comes first, together, so that a
    // pass touches a few adjacent cache lines of the record: what both read, then the frame update's, then the
    // post-physics update's.
    SQorEnvironment* environment = nullptr;
    u64 id = ~0ull;
    u64 flags = kDefaultFlags;
    SQorBodySet* bodySet = nullptr;
    CModel* model = nullptr;
    CLevel* level = nullptr;
    u64 attachParent = ~0ull;
    CArray<u64> children{32};
    // The frame update's part.
    f32 removeCountdown = kInfinity;
    f32 flagTimer = 0.0f;
    f32 fidelity = 1.0f;
    f32 tetherStrength = 0.0f;
    f32 lookStrength = 0.0f;
    f32 planeStrength = 0.0f;
    u64 playerSlot = ~0ull;
    CArray<SQorScriptLink*> scripts{32};
    CArray<void*> eggFields{32};
    CQorSoundEmitter* soundEmitter = nullptr;
    // Deformation components (owned; none are made by this library).
    void* deformation[9] = {};
    // The post-physics update's part.
    // The contact trail's decals (owned; null without).
    struct SQorDecals* shockwave = nullptr;
    CNode3D* nodeA = nullptr;
    CNode3D* nodeB = nullptr;
    CVector3 prevRootCentre = {0.0f, 0.0f, 0.0f};
    CVector3 rootCentre = {0.0f, 0.0f, 0.0f};
    CVector3 groundNormal = {0.0f, 1.0f, 0.0f};
    CVector3 groundPoint = {0.0f, 0.0f, 0.0f};
    CVector3 upVector = {0.0f, 1.0f, 0.0f};
    CVector3 upVelocity = {0.0f, 0.0f, 0.0f};
    f32 contactOffset = 0.0f;
    f32 contactBlend = 0.0f;
    u32 contactMix = 0;
    CVector3 probePoint = {0.0f, 0.0f, 0.0f};
    CVector3 probeNormal = {0.0f, 0.0f, 0.0f};
    f32 groundProbeLength = 0.0f;
    CSymbol64 groundSurface;
    CVector3 forward = {0.0f, 0.0f, 0.0f};
    // The rest, read on demand.
    CVector3 spawnPosition = {0.0f, 0.0f, 0.0f};
    CVector4 spawnRotation = kQuatIdentity;
    CQorPagedTable<f32> parms{0, 256};
    f32 blockScaleOffset = 0.0f;
    // The outward offset the parent's block gives this attached entity.
    f32 blockChildOffset = 0.0f;
    f32 stutterStamp = kInfinity;
    f32 updateInterval = 0.0f;
    f32 lastUpdateTime = 0.0f;
    f32 blendWeight = 1.0f;
    f32 recoveryTime = 0.0f;
    i32 ownerSlot = -1;
    f32 ownerReleaseSpeed = 0.0f;
    f32 shapeMatching = 1.0f;
    f32 shapeMatching2 = 1.0f;
    f32 lodPriority = 0.0f;
    // The target the LOD window gave the fidelity last (kept by the fidelity step).
    f32 fidelityTarget = 1.0f;
    CVector3 tetherAnchor = {0.0f, 0.0f, 0.0f};
    f32 tetherSlack = 0.0f;
    CVector3 lookTarget = {0.0f, 0.0f, 0.0f};
    CVector3 planePoint = {0.0f, 0.0f, 0.0f};
    CVector3 planeNormal = {0.0f, 1.0f, 0.0f};
    f32 planeMin = 0.0f;
    f32 planeMax = 0.0f;
    // The root body's centre, copied while the body runs on its alternate parameters (body flag 0x2000000).
    CVector3 rootCentreCopies[2] = {};
    u32 gravityBodyMask = 0;
    void* blockNode = nullptr;
    CSymbol64 assetSymbol;
    CSymbol64 nameSymbol;
    CSymbol64 typeSymbol;
    char assetName[64] = {};
    char name[64] = {};
    char category[64] = {};
    CVector4 rotation = kQuatIdentity;
    u32 createdTime = 0;
    u32 playerStamps[8];
    CArray<u64> materialOverrides{4};
    void (*onDestroy)(SQorEntity* entity, u64, u64) = nullptr;
    SQorEntityMotion motion;
    f32 clientValues[3] = {};
    // What a client's game-state update gives a player entity: the navigation (or spawn) query value, the shape
    // scale and pressure levels, the up axis, the facing as a unit quaternion and the last root velocity whose
    // squared length passed 0.1.
    f32 queryValue = 0.0f;
    // The shape-matching strength creation gives a qualifying entity ("lod|shapestrength").
    f32 shapeStrength = 1.0f;
    f32 stateLevels[2] = {};
    CVector3 stateVector = {0.0f, 0.0f, 0.0f};
    CVector4 stateOrientation = kQuatIdentity;
    CVector3 lastSignificantVelocity = {0.0f, 0.0f, 0.0f};
    f32 attachExtent = 0.0f;
    f32 attachExtentVelocity = 0.0f;
    CVector3 localCentre = {0.0f, 0.0f, 0.0f};
    CVector3 attachPosition = {0.0f, 0.0f, 0.0f};
    CVector4 attachRotation = kQuatIdentity;
    CVector3 attachPivot = {0.0f, 0.0f, 0.0f};
    f32 attachScale = 1.0f;
    // The root body's pin value (its stretch limit, the body's maxExtent) saved by the first of nested overrides
    // (+infinity: none saved), and the overrides still to be undone.
    f32 savedPin = kInfinity;
    u64 pinRestoreCountdown = 0;
    SQorSceneInstance sceneInstance;
    u64 globEntry = ~0ull;
    // The archive a level holds a reference of (its creation loaded it), null when none.
    CArchiveResource* resourceOwner = nullptr;
    u64 clientWords[8] = {};
    // The trib pool's fields of a trib: the index of its projectile record (-1: none), its pool tag (0 plain,
    // slot + 1 a reward trib kept for that player, -1 a burst projectile whose removal is not counted), a reward
    // trib's pick-up delay (s), the pool that owns it (null: none) and the vacuum's attraction smoothing state.
    i64 tribRecord = -1;
    i64 tribTag = 0;
    f32 rewardDelay = 0.0f;
    void* tribPool = nullptr;
    CVector3 attractionState = {0.0f, 0.0f, 0.0f};
    // The creature pool's fields of a creature: its kind (1 glob, 2 prey, 0 none), the pool that owns it and its
    // behaviour controller (an SQorCreature_, owned by the pool).
    i64 creatureKind = 0;
    void* creaturePool = nullptr;
    void* creatureController = nullptr;
    // The compound table's fields of a breakable compound: its record index (-1 none) and the table.
    i64 compoundIndex = -1;
    void* compoundTable = nullptr;
};

// The entity table of an environment and its symbol-name table.
using CQorEntityTable = CQorPagedTable<SQorEntity>;
struct SQorSymbolName
{
    char text[128];
};
using CQorSymbolNameTable = CQorPagedTable<SQorSymbolName>;
} // namespace NZyrEngine
