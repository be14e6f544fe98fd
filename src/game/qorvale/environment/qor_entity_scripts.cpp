// An entity's script instances and sound emitter: the fan-out of script events and parameters to the entity and its
// attached children, the sound helpers, the combined actions that game code and entity events call, the script
// links with their target resolver, and the making and releasing of instances and emitters.
#include "archive/archive.h"
#include "archive/archive_loader.h"
#include "game/qorvale/environment/qor_archives.h"
#include "game/qorvale/environment/qor_environment.h"
#include "game/qorvale/environment/qor_sound_symbol.h"
#include "game/qorvale/game_links.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/script_ui.h"
#include "memory/object_new.h"
#include "nodes/model_node.h"
#include "nodes/physics_node.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"
#include "script/resource/script_instance.h"
#include "script/squirrel_script.h"

#include <cstdio>

namespace NZyrEngine
{
namespace
{
// Bit 27 is set when a sound is posted, when a config or lab event is played, and when a script
// still has active nodes after its update. Nothing here clears it.
constexpr u64 kFlagSoundActivity = 1ull << 27;

// Either flag alone is enough. The combined actions test this first, so an entity that is half
// built or half torn down neither runs nor replicates them.
bool BeingMadeOrReleased(const SQorEntity* entity)
{
    return (entity->flags & (SQorEntity::kFlagBeingCreated | SQorEntity::kFlagBeingReleased)) != 0;
}

// The type code the script's data tree gives a string.
constexpr i32 kSquirrelStringType = 1;

// Sends event (nothing when empty) to the script instances of entity and of its direct children, with the default
// allocator current.
void SendEventToChildScripts(SQorEntity* entity, CSymbol64 event)
{
    if (event.IsEmpty())
        return;
    // The scope lasts for both the entity's own scripts and its children's, so whatever the
    // instances allocate while handling the event comes from the default allocator.
    const CAllocatorScope allocator(QorDefaultAllocator());
    auto send = [event](SQorEntity* target)
    {
        for (SQorScriptLink* link : target->scripts)
            if (link != nullptr && link->instance != nullptr)
                link->instance->SendEvent(event.Value(), CSymbol64::kEmpty, CSymbol64::kEmpty, 0xFFFF,
                                          CSymbol64::kEmpty, ~0ull);
    };
    send(entity);
    // Children are held as ids, so without an environment there is nothing to resolve them with
    // and only the entity's own scripts get the event. Grandchildren are not reached, unlike with
    // ForEachScript.
    if (entity->environment != nullptr)
        for (const u64 child : entity->children)
            if (SQorEntity* found = entity->environment->FindEntity(child))
                send(found);
}

// Calls fn on every script instance of entity and, depth first, of each child that resolves.
template <class TFn> void ForEachScript(SQorEntity* entity, TFn&& fn)
{
    // The list is walked in place, so fn must not add or remove scripts of the entity it is being
    // run for.
    for (SQorScriptLink* link : entity->scripts)
        if (link != nullptr && link->instance != nullptr)
            fn(link->instance);
    if (entity->environment == nullptr)
        return;
    // An id that no longer resolves is skipped. The recursion has no depth limit or visited set,
    // so the child links must not form a cycle.
    for (const u64 child : entity->children)
        if (SQorEntity* found = entity->environment->FindEntity(child))
            ForEachScript(found, fn);
}

// The emitter of entity, made (named after the entity) when it has none; null when none can be had.
CQorSoundEmitter* EnsureEmitter(SQorEntity* entity)
{
    // An emitter the entity already has is kept, even one whose game object id is -1. The check
    // below then refuses it on each call, and no replacement is made here.
    if (entity->soundEmitter == nullptr)
        entity->CreateSoundEmitter(entity->name);
    CQorSoundEmitter* emitter = entity->soundEmitter;
    return emitter != nullptr && emitter->GetGameObjectId() != -1 ? emitter : nullptr;
}

// Null is hashed as empty text, so callers may pass an optional string straight through.
CSymbol64 SymbolOf(const char* text)
{
    return CSymbol64(CSymbol64::HashString(text != nullptr ? text : ""));
}
} // namespace

void SQorEntity::SendScriptEvent(CSymbol64 event)
{
    if (event.IsEmpty())
        return;
    // Without a client the event goes out unchecked. With one, it is dropped, not queued, until
    // the client has a clock and that clock reports the round prepared. The parameter setters have
    // no such gate, so values can be set before events flow.
    SQorEnvironment* client = environment != nullptr ? environment->GetClient() : nullptr;
    if (client != nullptr && (client->clientClock == nullptr || !client->clientClock->IsRoundPrepared()))
        return;
    const CAllocatorScope allocator(QorDefaultAllocator());
    ForEachScript(this, [event](CScriptInstance* instance)
                  { instance->SendEvent(event.Value(), CSymbol64::kEmpty, CSymbol64::kEmpty, 0xFFFF,
                                        CSymbol64::kEmpty, ~0ull); });
}

// Puts the default allocator in place and leaves the fan-out to SetScriptParmInScope. A caller
// that already has that allocator current can call the inner method directly and save the scope.
void SQorEntity::SetScriptParm(CSymbol64 name, f32 value)
{
    if (name.IsEmpty())
        return;
    const CAllocatorScope allocator(QorDefaultAllocator());
    SetScriptParmInScope(name, value);
}

void SQorEntity::SetScriptParmInScope(CSymbol64 name, f32 value)
{
    // Tested again because this method can be entered without going through SetScriptParm.
    if (!name.IsEmpty())
        ForEachScript(this, [name, value](CScriptInstance* instance) { instance->SetReal(name.Value(), value); });
}

void SQorEntity::SetScriptStringParm(CSymbol64 name, const char* value)
{
    if (name.IsEmpty())
        return;
    // A null value is sent as empty text, so it overwrites the parameter instead of leaving the
    // old value standing.
    const char* text = value != nullptr ? value : "";
    const CAllocatorScope allocator(QorDefaultAllocator());
    ForEachScript(this, [name, text](CScriptInstance* instance) { instance->SetString(name.Value(), text); });
}

// Same split as for real parameters: this one sets the allocator scope, and
// SetScriptSymbolParmInScope does the walk over the entity and its descendants.
void SQorEntity::SetScriptSymbolParm(CSymbol64 name, CSymbol64 value)
{
    if (name.IsEmpty())
        return;
    const CAllocatorScope allocator(QorDefaultAllocator());
    SetScriptSymbolParmInScope(name, value);
}

void SQorEntity::SetScriptSymbolParmInScope(CSymbol64 name, CSymbol64 value)
{
    if (!name.IsEmpty())
        ForEachScript(this, [name, value](CScriptInstance* instance)
                      { instance->SetSymbol(name.Value(), value.Value()); });
}

void SQorEntity::PostSoundEvent(u32 sound)
{
    if (sound == 0)
        return;
    // The emitter is made on the first sound, so an entity that stays silent and has no scripts
    // need not hold one. The activity flag is raised only if an emitter was there to take the
    // event.
    if (CQorSoundEmitter* emitter = EnsureEmitter(this))
    {
        emitter->PostEvent(sound);
        flags |= kFlagSoundActivity;
    }
}

// Parameter id 0 stands for no parameter and is ignored before an emitter would be made. Unlike
// PostSoundEvent, setting a parameter does not raise the activity flag.
void SQorEntity::SetSoundParm(u32 parameter, f32 value)
{
    if (parameter == 0)
        return;
    if (CQorSoundEmitter* emitter = EnsureEmitter(this))
        emitter->SetParameter(parameter, value);
}

void SQorEntity::SetSoundSwitch(u32 group, u32 state)
{
    // Only the group is tested; a state of 0 is still passed on to the emitter.
    if (group == 0)
        return;
    if (CQorSoundEmitter* emitter = EnsureEmitter(this))
        emitter->SetSwitch(group, state);
}

// Runs script event, sound and replication in that order, each skipped on its own when its
// argument is empty or 0. The result says only that the entity was in a state to act: it is true
// even if SendScriptEvent held the event back or no emitter could be had.
bool SQorEntity::SendMessage(CSymbol64 event, u32 sound, CSymbol64 message)
{
    if (BeingMadeOrReleased(this))
        return false;
    SendScriptEvent(event);
    PostSoundEvent(sound);
    if ((flags & kFlagReplicateMessages) != 0 && !message.IsEmpty())
        Replicate(EScriptValue::None, message, 0.0f, CSymbol64(), nullptr);
    return true;
}

void SQorEntity::SendMessageByName(const char* text)
{
    // One text serves three uses: its hash is both the local script event and the replicated
    // message, while the sound id comes from MakeSoundSymbol.
    const CSymbol64 symbol = SymbolOf(text);
    SendMessage(symbol, MakeSoundSymbol(text), symbol);
}

void SQorEntity::SetSymbolParmAndSwitch(CSymbol64 name, CSymbol64 value, u32 group, u32 state, CSymbol64 message,
                                        CSymbol64 messageValue)
{
    if (BeingMadeOrReleased(this))
        return;
    // The local change is made whether or not the entity replicates. The message and its value are
    // separate arguments, so what is replicated may differ from what is set here.
    SetScriptSymbolParm(name, value);
    SetSoundSwitch(group, state);
    if ((flags & kFlagReplicateMessages) != 0 && !message.IsEmpty())
        Replicate(EScriptValue::Symbol, message, 0.0f, messageValue, nullptr);
}

void SQorEntity::SetStringParmAndReplicate(CSymbol64 name, const char* value, CSymbol64 message,
                                           const char* messageText)
{
    if (BeingMadeOrReleased(this))
        return;
    // The local scripts get value, while messageText is what is replicated; the two match only if
    // the caller passes the same text, as SetSymbolParmByName does.
    SetScriptStringParm(name, value);
    if ((flags & kFlagReplicateMessages) != 0 && !message.IsEmpty())
        Replicate(EScriptValue::Text, message, 0.0f, CSymbol64(), messageText);
}

void SQorEntity::SetParmAndSound(CSymbol64 name, f32 value, u32 soundParameter, f32 soundValue, CSymbol64 second,
                                 f32 secondValue)
{
    if (BeingMadeOrReleased(this))
        return;
    // SetParm and SetScriptParm are separate steps: the first is guarded here, while the second
    // checks for an empty name itself.
    if (!name.IsEmpty())
        SetParm(name, value);
    SetScriptParm(name, value);
    SetSoundParm(soundParameter, soundValue);
    // The second pair goes through SetParm and not Replicate, and only on an entity that
    // replicates messages.
    if ((flags & kFlagReplicateMessages) != 0 && !second.IsEmpty())
        SetParm(second, secondValue);
}

void SQorEntity::SetSymbolParmByName(const char* name, const char* value)
{
    const CSymbol64 n = SymbolOf(name);
    const CSymbol64 v = SymbolOf(value);
    // The pair is applied first as a symbol with a sound switch, then as a string under the same
    // name. On a replicating entity this makes two messages, one of kind Symbol and one of kind
    // Text.
    SetSymbolParmAndSwitch(n, v, MakeSoundSymbol(name), MakeSoundSymbol(value), n, v);
    SetStringParmAndReplicate(n, value, n, value);
}

void SQorEntity::SetParmByName(const char* name, f32 value)
{
    const CSymbol64 n = SymbolOf(name);
    // The name is passed as both first and second parameter, so a replicating entity gets SetParm
    // twice with the same value, before and after the script and sound updates.
    SetParmAndSound(n, value, MakeSoundSymbol(name), value, n, value);
}

void SQorEntity::PlayConfigEvent(SQorEnvironment* given, const char* path, const CJson* configuration)
{
    if (given == nullptr || given->AsChooser() == nullptr || path == nullptr)
        return;
    // A configuration given by the caller replaces the environment's own completely; keys missing
    // from it are not looked up in clientConfig.
    const CJson& config = configuration != nullptr ? *configuration : given->clientConfig;
    // Raised before the lookup, so the entity counts as active even when the path names no sound.
    flags |= kFlagSoundActivity;
    char key[1024];
    // A path of "a|b" reads its sound from "a|b|sound" and its script event from "a|b|script".
    // Text beyond 1023 characters is cut, which would name a different key.
    std::snprintf(key, sizeof(key), "%s|sound", path);
    PostSoundEvent(ReadSoundSymbol(config, key));
    std::snprintf(key, sizeof(key), "%s|script", path);
    // This goes past SendScriptEvent, so the client's round check does not hold the event back,
    // and only direct children are reached.
    SendEventToChildScripts(this, config.GetSymbol(key, CSymbol64()));
}

void SQorEntity::PlayLabFormEvent(SQorEnvironment* given, const char* eventName, i64 formIndex)
{
    if (BeingMadeOrReleased(this) || given == nullptr || given->AsLab() == nullptr || eventName == nullptr)
        return;
    CSquirrelScript* lab = ActivateUiScreen("lab", false, false, false);
    if (lab == nullptr)
        return;
    // An index of -1 means no form and passes. Otherwise it must lie inside the array: with three
    // forms, 0 to 2 are accepted, while 3 and -2 end the call before any flag is set.
    if (formIndex != -1 && (formIndex < 0 || static_cast<u64>(formIndex) >= lab->GetSize("forms")))
        return;
    flags |= kFlagSoundActivity;
    char prefix[48] = "";
    // Form 2 with event "x" gives "forms[2]|fc|x|sound". The longest index has 19 digits, which
    // makes 29 characters and the terminator, so 48 bytes are enough.
    if (formIndex >= 0)
        std::snprintf(prefix, sizeof(prefix), "forms[%llu]|fc", static_cast<unsigned long long>(formIndex));
    char key[1024];
    std::snprintf(key, sizeof(key), "%s|%s|sound", prefix, eventName);
    // The type is checked first so that a missing or non-string entry posts nothing instead of
    // being turned into a sound id.
    if (lab->GetType(key) == kSquirrelStringType)
        PostSoundEvent(MakeSoundSymbol(lab->GetString(key, nullptr, false)));
    std::snprintf(key, sizeof(key), "%s|%s|script", prefix, eventName);
    SendEventToChildScripts(this, lab->GetSymbol(key, CSymbol64(), false));
}

// Keeps ownerId of the existing links in step with the parent, since ResolveScriptTarget finds the
// owner by it. AddScript applies the same rule to links made later, so a change to one must be
// made in both.
void SQorEntity::SetAttachParent(u64 parent)
{
    attachParent = parent;
    // A detached entity's scripts run for the entity itself: -1 would leave them without an owner.
    for (SQorScriptLink* link : scripts)
        if (link != nullptr)
            link->ownerId = parent != ~0ull ? parent : id;
}

// Callback that AddScript installs on each instance, with the script link as user. It finds an
// entity by actor, narrows it by attachment, then picks the node that stands for it. Null means
// that no link, environment or entity was found, or that the entity has no scene model to fall
// back on.
CNode3D* SQorEntity::ResolveScriptTarget(void* user, u64 actor, u64 attachment, u64)
{
    const auto* link = static_cast<const SQorScriptLink*>(user);
    if (link == nullptr || link->environment == nullptr)
        return nullptr;
    SQorEnvironment* view = link->environment->GetViewEnvironment();
    // An empty actor means the link's owner, which is the attach parent for an attached entity. A
    // named actor is looked up by name symbol and ignores the owner.
    SQorEntity* entity = actor == CSymbol64::kEmpty ? view->FindEntity(link->ownerId)
                                                    : view->FindEntityByNameSymbol(CSymbol64(actor));
    if (entity == nullptr)
        return nullptr;
    if (attachment != CSymbol64::kEmpty)
    {
        // The three reserved names answer only when their node exists. Otherwise the search goes
        // on, and a child with that name or body tag can still match.
        if (attachment == CSymbol64::Const("PlatformContact").Value() && entity->nodeA != nullptr)
            return entity->nodeA;
        if (attachment == CSymbol64::Const("Looking").Value() && entity->nodeB != nullptr)
            return entity->nodeB;
        if (attachment == CSymbol64::Const("Block").Value() && entity->blockNode != nullptr)
            return static_cast<CNode3D*>(entity->blockNode);
        // The first child that matches by name or by a body's tag wins, so order in the list
        // matters. If none matches, entity stays the actor itself, and the attachment falls back
        // to the actor's own node.
        for (const u64 child : entity->children)
        {
            SQorEntity* found = view->FindEntity(child);
            if (found != nullptr && !BeingMadeOrReleased(found) &&
                (found->nameSymbol.Value() == attachment || found->BodiesHaveTag(CSymbol64(attachment))))
            {
                entity = found;
                break;
            }
        }
    }
    // The emitter's node is preferred over the model, so an entity that has only a sound emitter
    // can still be a target.
    if (entity->soundEmitter != nullptr)
        if (CNode3D* node = entity->soundEmitter->GetNode())
            return node;
    return entity->GetSceneModel();
}

bool SQorEntity::BodiesHaveTag(CSymbol64 tag) const
{
    // One tagged body is enough. Handles that give no body are passed over.
    for (SQorBodyIterator it = BodiesBegin(); !it.AtEnd(); it.Next())
        if (const CPhBody* body = it.Body(); body != nullptr && body->HasTag(tag))
            return true;
    return false;
}

void SQorEntity::RunScripts()
{
    const CAllocatorScope allocator(QorDefaultAllocator());
    CArchiveLoader* loader = GetArchiveLoader();
    for (SQorScriptLink* link : scripts)
    {
        if (link == nullptr || link->instance == nullptr)
            continue;
        CArchiveResource* archive = nullptr;
        // The link keeps the archive's symbol, not a pointer, so the archive is looked up afresh
        // on each run. If that fails, archive stays null and the script runs with a null
        // selection.
        if (loader != nullptr && !link->archive.IsEmpty())
            (void)loader->GetArchive(link->archive, &archive);
        // Built inside the loop so that each script updates under its own archive and the
        // selection ends before the next one.
        const CArchiveSelect select(archive != nullptr ? &archive->archive : nullptr);
        link->instance->Update();
        // Counted after the update, so a script that finished its last node in this run no longer
        // raises the flag.
        if (link->instance->CountActiveNodes() != 0)
            flags |= kFlagSoundActivity;
    }
}

void SQorEntity::ReleaseScripts()
{
    const CAllocatorScope allocator(QorDefaultAllocator());
    for (SQorScriptLink*& link : scripts)
    {
        if (link == nullptr)
            continue;
        if (link->instance != nullptr)
        {
            // Unloading comes before deletion, and its error is released, not reported, so a
            // failing script does not stop the others from being freed.
            ErrCode code = link->instance->DeactivateAndUnload();
            ReleaseError(&code);
            DeleteFromCurrent(link->instance);
        }
        // The link goes after its instance because the instance's resolver holds the link as its
        // user pointer.
        DeleteFromCurrent(link);
        link = nullptr;
    }
    scripts.Clear();
}

bool SQorEntity::AddScript(const char* reference)
{
    // Environments that build no scene objects take no scripts; the caller gets false, as it does
    // for a failed load.
    if (environment == nullptr || !environment->BuildsSceneObjects() || reference == nullptr)
        return false;
    const CAllocatorScope allocator(QorDefaultAllocator());
    // A reference names its asset; the archive is the one the asset lies in (none: the default archive).
    const CSymbol64 asset = SymbolOf(reference);
    const CSymbol64 archiveSymbol = SQorArchives::ArchiveOfAsset(asset);
    CArchiveResource* archive = nullptr;
    if (CArchiveLoader* loader = GetArchiveLoader(); loader != nullptr && !archiveSymbol.IsEmpty())
        (void)loader->GetArchive(archiveSymbol, &archive);
    // Must stand before the load and stay in scope, so that the script's asset is read from the
    // archive it lies in.
    const CArchiveSelect select(archive != nullptr ? &archive->archive : nullptr);

    auto* instance = NewFromCurrent<CScriptInstance>();
    if (instance == nullptr)
        return false;
    // A failed load may have got part of the way, so the instance is still deactivated and
    // unloaded before it is deleted.
    if (ErrCode code = instance->LoadAndActivate(asset); code != kOk)
    {
        ReleaseError(&code);
        ErrCode unload = instance->DeactivateAndUnload();
        ReleaseError(&unload);
        DeleteFromCurrent(instance);
        return false;
    }
    auto* link = NewFromCurrent<SQorScriptLink>();
    // The link is put in the list before its fields are filled. On failure the activated script
    // must be undone as well, since nothing would own it.
    if (link == nullptr || scripts.Add(link) == nullptr)
    {
        DeleteFromCurrent(link);
        ErrCode unload = instance->DeactivateAndUnload();
        ReleaseError(&unload);
        DeleteFromCurrent(instance);
        return false;
    }
    link->environment = environment;
    link->archive = archiveSymbol;
    link->ownerId = attachParent != ~0ull ? attachParent : id;
    link->instance = instance;
    // Set only once the link has its environment and owner, which the resolver reads. Activation
    // has already happened by now, so it ran without this resolver.
    instance->SetResolver(link, &SQorEntity::ResolveScriptTarget);
    // Made up front because ResolveScriptTarget prefers the emitter's node; an emitter that exists
    // is left alone.
    if (soundEmitter == nullptr)
        CreateSoundEmitter(name);

    // Scripts shown in a chooser know it: the chooser's client configuration names the parameter. The lab's and
    // the credits' configuration databases come with those scenes; without one nothing is set.
    const CJson* configuration = environment->AsChooser() != nullptr ? &environment->clientConfig : nullptr;
    if (configuration != nullptr)
    {
        const CSymbol64 parameter = configuration->GetSymbol("chooser|common|script_in_chooser", CSymbol64());
        if (!parameter.IsEmpty())
            instance->SetReal(parameter.Value(), 1.0f);
    }
    return true;
}

void SQorEntity::CreateSoundEmitter(const char* emitterName)
{
    if (soundEmitter != nullptr)
    {
        // The old emitter goes first, so if no new one can be acquired the entity ends up with
        // none and not with the former one.
        soundEmitter->Release();
        soundEmitter = nullptr;
    }
    CQorSoundLink* sound = CQorvale::GetLinks().sound;
    CQorSoundEmitter* emitter = sound != nullptr ? sound->AcquireEmitter() : nullptr;
    if (emitter == nullptr)
        return;
    soundEmitter = emitter;
    emitter->Initialise(emitterName, 0, 1);
    CNode3D* parent = environment != nullptr ? environment->GetPhysicsNode() : nullptr;
    // The environment's physics node is the first choice, the game's root node the second. Without
    // an environment parent stays null and is passed on as such.
    if (parent == nullptr)
        if (CQorvale* game = environment != nullptr ? environment->engine : nullptr)
            parent = game->GetRootNode();
    emitter->SetParent(parent);
    // Without a root body no position is set here; CreateSoundOnly places its emitter itself
    // afterwards.
    if (const CPhBody* root = PhGetBody(GetRootBodyHandle()))
        emitter->SetPosition(root->centre);
    SQorEnvironment* client = environment != nullptr ? environment->GetClient() : nullptr;
    // An entity whose environment has no client borrows the local client, just to learn how many
    // players are on this machine.
    if (client == nullptr)
        client = SQorEnvironment::GetLocalClient();
    if (client != nullptr && client->clientClock != nullptr && client->clientClock->GetLocalPlayerCount() > 1)
        ReportError(emitter->SetActiveListeners(255), kLogError);
}

void SQorEntity::CreateSoundOnly(u64 newId, const char* emitterName, const CVector3& position,
                                 const CVector4& rotation, const CMatrix34& frame, const CVector4& frameRotation)
{
    // Whatever the entity held is released before it takes its new id and spawn placement.
    ReportError(ReleaseAssets(false, false), kLogError);
    id = newId;
    // The spawn values are stored as given, without the frame, and are kept even if no emitter can
    // be made.
    spawnPosition = position;
    spawnRotation = rotation;
    CreateSoundEmitter(emitterName);
    if (soundEmitter == nullptr)
        return;
    // Works on a copy so that only the emitter gets the position moved by frame. This replaces any
    // position CreateSoundEmitter took from a root body.
    CVector3 placed = position;
    placed.MulMatrix34(frame);
    soundEmitter->SetPosition(placed);
    CVector4 turned;
    // The frame's rotation is the left factor; quaternion products do not commute, so swapping the
    // two would turn the emitter differently.
    QuatMultiply(&turned, frameRotation, rotation);
    soundEmitter->SetRotation(turned);
}
} // namespace NZyrEngine
