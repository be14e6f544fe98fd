/*
 * Implements a set of script nodes and a scene-set helper, then registers the nodes together with
 * script expressions. Each node type is a group of static functions over a raw byte block:
 * Construct writes defaults, Start, Update and Stop read pins at fixed offsets, and any state of
 * the node sits in the same block past kRuntimeOffset. The effects go out through three shared
 * pointers, which the setters near the end install, or through the sound player. A pin's offset
 * appears in the pin table and again in the functions that use it, so a layout change must touch
 * both.
 */
#include "game/qorvale/script_nodes.h"

#include "audio/sound_player.h"
#include "containers/sound_symbol.h"
#include "containers/symbol64.h"
#include "game/qorvale/script_expressions.h"
#include "game/qorvale/sound_link.h"
#include "script/script_node.h"
#include "script/script_pins.h"
#include "script/script_registry.h"

#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <limits>

namespace NZyrEngine
{
namespace
{
using enum EScriptPinType;
using enum EScriptPinStruct;

// These three pointers start null and are borrowed: nothing here frees what they point to. Code
// that uses one tests it first, so a node that runs before the matching setter call does nothing
// through it.
SQorFullScreenSettings* g_fullScreen = nullptr;
IQorScriptEntityView* g_entityView = nullptr;
IQorScriptWorldView* g_worldView = nullptr;

constexpr u64 kEmptySymbol = CSymbol64::kEmpty;

// Clears exactly four bytes. The same bit pattern reads back as 0 for an i32, a u32 or an f32, so
// it serves flags, masks, saved floats and reserved words alike.
void WriteZero(u8* data, i32 offset)
{
    WriteScriptField<u32>(data, offset, 0);
}

// The ten entity-filter pins at the head of SendEvent, SetHidden and SetParm.
void ConstructEntityFilter(u8* data)
{
    WriteScriptField<const char*>(data, 0, nullptr);
    WriteScriptField(data, 8, kEmptySymbol);
    WriteScriptField(data, 16, kEmptySymbol);
    for (i32 offset : {24, 28, 32, 36})
        WriteScriptField<i32>(data, offset, 0);
    WriteScriptField(data, 40, 0.0f);
    // With minspeed 0 and maxspeed infinity the default speed range has no upper limit; a 0 here
    // would instead describe an empty or zero-width range.
    WriteScriptField(data, 44, std::numeric_limits<f32>::infinity());
    WriteScriptField(data, 48, kEmptySymbol);
}

// These pins fill bytes 0 to 55, so a node that uses them places its own pins from 56 on. The
// offsets must agree with ConstructEntityFilter, which writes the defaults, and ReadTargets, which
// reads them back.
#define QOR_ENTITY_FILTER_PINS                                                                                         \
    ScriptPin("type", 0, String), ScriptPin("name", 8, Symbol), ScriptPin("asset", 16, Symbol),                        \
        ScriptPin("player", 24, Integer), ScriptPin("alliance", 28, Integer), ScriptPin("damageplayer", 32, Integer),  \
        ScriptPin("damagealliance", 36, Integer), ScriptPin("minspeed", 40, Real), ScriptPin("maxspeed", 44, Real),    \
        ScriptPin("region", 48, Symbol)

// The owner record and context of a node's run-time part; null when the node runs outside a script instance.
const SScriptContext* NodeContext(const u8* runtime)
{
    // The argument is the start of the run-time part, data + kRuntimeOffset, not the start of the
    // node's block. A null result is passed on by most callers, so the view's methods have to
    // accept a null context.
    const SScriptNodeState* owner = GetScriptNodeOwner(runtime);
    return owner != nullptr ? owner->context : nullptr;
}

// The quaternion (x, y, z, w) of a rotation of degrees about one axis (0 x, 1 y, 2 z).
void AxisRotation(u32 axis, f32 degrees, f32 (&out)[4])
{
    // Converts degrees to radians and halves the angle, as a unit quaternion needs. For 90 degrees
    // about axis 1, half is about 0.785, giving (0, 0.707, 0, 0.707); 0 degrees gives the identity
    // (0, 0, 0, 1).
    const f32 half = degrees * 0.017453292f * 0.5f;
    out[0] = out[1] = out[2] = 0.0f;
    out[axis] = std::sin(half);
    out[3] = std::cos(half);
}

// a x b (Hamilton product, x, y, z, w).
void QuaternionProduct(const f32 (&a)[4], const f32 (&b)[4], f32 (&out)[4])
{
    // The result is built in a local array first, so out may be the same array as a or b without
    // overwriting components that later terms still read.
    const f32 r[4] = {a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1],
                      a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
                      a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3],
                      a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
    for (u32 i = 0; i < 4; ++i)
        out[i] = r[i];
}

// ShowMesh makes a mesh entity attached to its actor at Start, keeps it placed while "health" is above 0 and
// removes it at Stop. Run state: 72 the actor's id, 80 the mesh's id (-1 none), 88 the start pose's quaternion.
struct SShowMeshNode
{
    // The pins end at byte 64, where the run-time part begins. Its first eight bytes are not
    // written by this node; its own state starts at 72, and GetScriptNodeOwner is given this
    // address to find the owner.
    static constexpr i32 kRuntimeOffset = 64;
    static void Construct(u8* data)
    {
        for (i32 offset : {0, 8, 16})
            WriteScriptField(data, offset, kEmptySymbol);
        WriteScriptField<i32>(data, 24, 0);
        WriteScriptField<i32>(data, 28, 0);
        // Health defaults to 1, so Update keeps returning true until the pin is given a value of 0
        // or less.
        WriteScriptField(data, 32, 1.0f);
        for (i32 offset = 36; offset < 60; offset += 4)
            WriteScriptField(data, offset, 0.0f);
        WriteScriptField(data, 60, 1.0f);
        // -1 is the "no entity" id for both fields. It has to be in place before the first Start,
        // because Update and Stop decide by it whether there is a mesh to handle.
        WriteScriptField<i64>(data, 72, -1);
        WriteScriptField<i64>(data, 80, -1);
        const f32 identity[4] = {0.0f, 0.0f, 0.0f, 1.0f};
        for (i32 i = 0; i < 4; ++i)
            WriteScriptField(data, 88 + 4 * i, identity[i]);
    }
    // Translation, the rotations about x, y and z in that order (degrees), and the scale (at least 0.01).
    static SQorMeshPlacement Placement(const u8* data)
    {
        // Rebuilt from the pins at Start and again on each Update, so pin values that change while
        // the node runs move, turn or resize the mesh.
        SQorMeshPlacement placement;
        for (i32 i = 0; i < 3; ++i)
            placement.translation[i] = ReadScriptField<f32>(data, 36 + 4 * i);
        f32 x[4], y[4], z[4], xy[4];
        AxisRotation(0, ReadScriptField<f32>(data, 48), x);
        AxisRotation(1, ReadScriptField<f32>(data, 52), y);
        AxisRotation(2, ReadScriptField<f32>(data, 56), z);
        // Quaternion products do not commute: the result is x * y * z, and swapping the factors
        // gives another orientation as soon as two of the angles are non-zero.
        QuaternionProduct(x, y, xy);
        QuaternionProduct(xy, z, placement.rotation);
        const f32 scale = ReadScriptField<f32>(data, 60);
        // Zero, negative and NaN scales fail the comparison as well and become 0.01: 0.005 and -2
        // both give 0.01, while 0.5 stays 0.5.
        placement.scale = scale > 0.01f ? scale : 0.01f;
        return placement;
    }
    static void Start(u8* data, u64)
    {
        // Ids from an earlier run are dropped before the early return, so without a world view
        // Update completes at once and Stop has nothing to remove.
        WriteScriptField<i64>(data, 72, -1);
        WriteScriptField<i64>(data, 80, -1);
        if (g_worldView == nullptr)
            return;
        SQorMeshRequest request;
        request.asset = ReadScriptField<u64>(data, 0);
        request.lookupName = ReadScriptField<u64>(data, 8);
        request.actor = ReadScriptField<u64>(data, 16);
        request.leaveBehind = ReadScriptField<i32>(data, 24) != 0;
        request.hideRecursive = ReadScriptField<i32>(data, 28) != 0;
        request.placement = Placement(data);
        // CreateMesh reports the actor through this pointer and returns the mesh id. Starting from
        // -1 keeps "no actor" in the state if the call leaves the variable untouched.
        i64 actor = -1;
        const i64 mesh = g_worldView->CreateMesh(NodeContext(data + kRuntimeOffset), request, &actor);
        WriteScriptField<i64>(data, 72, actor);
        WriteScriptField<i64>(data, 80, mesh);
    }
    // Nothing was made: the update reports completion.
    static bool Update(u8* data)
    {
        const i64 mesh = ReadScriptField<i64>(data, 80);
        if (mesh == -1 || g_worldView == nullptr)
            return false;
        // The mesh is placed before health is tested, so the update that finds health at 0 still
        // applies the latest placement. The leavebehind pin is read again here and in Stop, so a
        // change after Start reaches those calls.
        g_worldView->PlaceMesh(NodeContext(data + kRuntimeOffset), ReadScriptField<i64>(data, 72), mesh,
                               Placement(data), ReadScriptField<i32>(data, 24) != 0);
        return ReadScriptField<f32>(data, 32) > 0.0f;
    }
    static void Stop(u8* data)
    {
        const i64 mesh = ReadScriptField<i64>(data, 80);
        if (mesh != -1 && g_worldView != nullptr)
            g_worldView->RemoveMesh(NodeContext(data + kRuntimeOffset), ReadScriptField<i64>(data, 72), mesh,
                                    ReadScriptField<i32>(data, 24) != 0);
        // Forgetting the id makes a second Stop harmless to the world view, since RemoveMesh is
        // skipped for -1. The id is dropped even when there was no world view to call.
        WriteScriptField<i64>(data, 80, -1);
    }
};

// Turns a string pin into the numeric id that the sound calls take. The callers treat 0 as "no
// sound named" for the event, the parameter and the switch group.
u32 SoundIdAt(const u8* data, i32 offset)
{
    return MakeSoundSymbol(ReadScriptField<const char*>(data, offset));
}

struct SPlaySoundNode
{
    static constexpr i32 kRuntimeOffset = 24;
    static void Construct(u8* data)
    {
        WriteScriptField(data, 0, kEmptySymbol);
        WriteScriptField<const char*>(data, 8, nullptr);
        WriteScriptField<i32>(data, 16, 0);
        WriteZero(data, 20);
    }
    // A 2-D play posts on the engine's player without a position; otherwise the actor's emitter plays it.
    static void Start(u8* data, u64)
    {
        // The id is checked before the play mode, so a node without a sound event does nothing in
        // either mode.
        const u32 sound = SoundIdAt(data, 8);
        if (sound == 0)
            return;
        if (ReadScriptField<i32>(data, 16) != 0)
        {
            // If there is no player, the 2-D sound is dropped; it does not fall back to the
            // actor's emitter, because the return below ends this branch either way.
            if (CSoundPlayer* player = GetSoundPlayer())
                (void)player->PostGlobalEvent(sound, 0);
            return;
        }
        if (g_entityView != nullptr)
            g_entityView->PostActorSound(NodeContext(data + kRuntimeOffset), ReadScriptField<u64>(data, 0), sound);
    }
};

struct SSetSoundParmNode
{
    static constexpr i32 kRuntimeOffset = 24;
    static void Construct(u8* data)
    {
        WriteScriptField(data, 0, kEmptySymbol);
        WriteScriptField<const char*>(data, 8, nullptr);
        WriteScriptField(data, 16, 0.0f);
        WriteZero(data, 20);
    }
    static void Start(u8* data, u64)
    {
        // Both the parameter id and the entity view are needed. The value goes through unclamped,
        // and as the node has no Update it is sent once per Start.
        const u32 parameter = SoundIdAt(data, 8);
        if (parameter != 0 && g_entityView != nullptr)
            g_entityView->SetActorSoundParm(NodeContext(data + kRuntimeOffset), ReadScriptField<u64>(data, 0),
                                            parameter, ReadScriptField<f32>(data, 16));
    }
};

struct SSetSoundSwitchNode
{
    static constexpr i32 kRuntimeOffset = 24;
    static void Construct(u8* data)
    {
        WriteScriptField(data, 0, kEmptySymbol);
        WriteScriptField<const char*>(data, 8, nullptr);
        WriteScriptField<const char*>(data, 16, nullptr);
    }
    static void Start(u8* data, u64)
    {
        // Only the group id is tested for 0. The switch value is converted in the call and handed
        // on whatever it is, so a missing value still reaches the entity view as the id SoundIdAt
        // produced.
        const u32 group = SoundIdAt(data, 8);
        if (group != 0 && g_entityView != nullptr)
            g_entityView->SetActorSoundSwitch(NodeContext(data + kRuntimeOffset), ReadScriptField<u64>(data, 0),
                                              group, SoundIdAt(data, 16));
    }
};

struct SSetMaterialParmNode
{
    static constexpr i32 kRuntimeOffset = 32;
    static void Construct(u8* data)
    {
        for (i32 offset : {0, 8, 16})
            WriteScriptField(data, offset, kEmptySymbol);
        WriteScriptField(data, 24, 0.0f);
        WriteScriptField(data, 28, 1.0f);
    }
    // Runs while "life" is above 2^-23; without the actor's scene objects the update reports completion.
    static bool Update(u8* data)
    {
        // The value is written again on each Update rather than once, so changes to the value pin
        // take effect while the node runs. A null world view short-circuits to false, which ends
        // the node just as a failed SetMaterialParm does.
        const bool set = g_worldView != nullptr &&
                         g_worldView->SetMaterialParm(NodeContext(data + kRuntimeOffset), ReadScriptField<u64>(data, 0),
                                                      ReadScriptField<u64>(data, 8), ReadScriptField<u64>(data, 16),
                                                      ReadScriptField<f32>(data, 24));
        // Life is tested after the value is set, so a node with life 0 still writes the parameter
        // in its one update. The default of 1 keeps the node running until the pin drops.
        return set && ReadScriptField<f32>(data, 28) > 1.1920929e-7f;
    }
};

// The filter pins, "self" and the attachment of a target node.
SQorNodeTargets ReadTargets(const u8* data, i32 selfOffset, i32 attachmentOffset)
{
    SQorNodeTargets targets;
    targets.type = ReadScriptField<const char*>(data, 0);
    targets.name = ReadScriptField<u64>(data, 8);
    targets.asset = ReadScriptField<u64>(data, 16);
    targets.player = ReadScriptField<i32>(data, 24);
    targets.alliance = ReadScriptField<i32>(data, 28);
    targets.damagePlayer = ReadScriptField<i32>(data, 32);
    targets.damageAlliance = ReadScriptField<i32>(data, 36);
    targets.minSpeed = ReadScriptField<f32>(data, 40);
    targets.maxSpeed = ReadScriptField<f32>(data, 44);
    targets.region = ReadScriptField<u64>(data, 48);
    // The shared filter has fixed offsets, but these two pins sit elsewhere in each node: self and
    // attachment are at 84 and 56 in SetParm, 56 and 64 in SendEvent, 68 and 56 in SetHidden.
    // Swapping the two arguments would compile and read the wrong fields.
    targets.self = ReadScriptField<i32>(data, selfOffset) != 0;
    targets.attachment = ReadScriptField<u64>(data, attachmentOffset);
    return targets;
}

// Common last step of SetParm, SendEvent and SetHidden. Finding the entities is left to the world
// view; here the action is silently dropped when no view is installed.
void ApplyToTargets(const u8* runtime, const SQorNodeTargets& targets, const SQorTargetAction& action)
{
    if (g_worldView != nullptr)
        g_worldView->ApplyToTargets(NodeContext(runtime), targets, action);
}

struct SSetParmNode
{
    static constexpr i32 kRuntimeOffset = 88;
    static void Construct(u8* data)
    {
        ConstructEntityFilter(data);
        for (i32 offset : {56, 64, 72})
            WriteScriptField(data, offset, kEmptySymbol);
        WriteScriptField(data, 80, 0.0f);
        WriteScriptField<i32>(data, 84, 0);
    }
    // A symbol value, when given, is written instead of the real one.
    static void Start(u8* data, u64)
    {
        SQorTargetAction action;
        // The action carries both candidate values and kind tells which one counts. With symvalue
        // empty and value 2.5 the kind is kSetParm; with any non-empty symvalue it is
        // kSetSymbolParm and the 2.5 is not the value written.
        action.parm = ReadScriptField<u64>(data, 64);
        action.symbol = ReadScriptField<u64>(data, 72);
        action.value = ReadScriptField<f32>(data, 80);
        action.kind = action.symbol != kEmptySymbol ? SQorTargetAction::kSetSymbolParm : SQorTargetAction::kSetParm;
        ApplyToTargets(data + kRuntimeOffset, ReadTargets(data, 84, 56), action);
    }
};

struct SSendEventNode
{
    static constexpr i32 kRuntimeOffset = 80;
    static void Construct(u8* data)
    {
        ConstructEntityFilter(data);
        // "self" has no default of its own: 0 sends to the filtered entities unless the graph asks otherwise.
        WriteScriptField<i32>(data, 56, 0);
        WriteZero(data, 60);
        WriteScriptField(data, 64, kEmptySymbol);
        WriteScriptField(data, 72, kEmptySymbol);
    }
    static void Start(u8* data, u64)
    {
        SQorTargetAction action;
        action.kind = SQorTargetAction::kSendEvent;
        // The event name travels in the same symbol field that SetParm uses for a symbol value;
        // kind is what tells the two uses apart.
        action.symbol = ReadScriptField<u64>(data, 72);
        ApplyToTargets(data + kRuntimeOffset, ReadTargets(data, 56, 64), action);
    }
};

struct SSetHiddenNode
{
    static constexpr i32 kRuntimeOffset = 72;
    static void Construct(u8* data)
    {
        ConstructEntityFilter(data);
        WriteScriptField(data, 56, kEmptySymbol);
        // Hidden defaults to 1, so the node hides its targets unless the pin is set to 0, which
        // shows them.
        WriteScriptField<i32>(data, 64, 1);
        WriteScriptField<i32>(data, 68, 0);
    }
    static void Start(u8* data, u64)
    {
        SQorTargetAction action;
        action.kind = SQorTargetAction::kSetHidden;
        action.hidden = ReadScriptField<i32>(data, 64) != 0;
        ApplyToTargets(data + kRuntimeOffset, ReadTargets(data, 68, 56), action);
    }
};

// EnableSceneSet. Run state: 40 the set's index (-1 none), 44 this node holds the set's lock, 48 the name is a
// group, 52 the viewports where the set was visible at Start (behaviour 2), 56 the viewport mask in use.
struct SEnableSceneSetNode
{
    static constexpr i32 kRuntimeOffset = 32;
    static void Construct(u8* data)
    {
        WriteScriptField(data, 0, kEmptySymbol);
        WriteScriptField(data, 8, kEmptySymbol);
        for (i32 offset : {16, 20, 24})
            WriteScriptField<i32>(data, offset, 0);
        // As a u32 mask, -1 has its 32 bits set, so by default the node acts on each viewport the
        // table has, up to 32.
        WriteScriptField<i32>(data, 28, -1);
        WriteScriptField<i32>(data, 40, -1);
        for (i32 offset : {44, 48, 52})
            WriteZero(data, offset);
        WriteScriptField<i32>(data, 56, -1);
        WriteZero(data, 60);
    }
    // Looked up on each use rather than kept in the node's state, so a table that has gone away
    // between Start, Update and Stop shows up as null instead of a stale pointer.
    static IQorSceneSetTable* Table(const u8* data)
    {
        return g_worldView != nullptr
                   ? g_worldView->FindSceneSets(NodeContext(data + kRuntimeOffset), ReadScriptField<u64>(data, 0))
                   : nullptr;
    }
    // Applies (enable, exclusive, mask) to the node's set or group; nothing for a name that named neither.
    static void Apply(const u8* data, IQorSceneSetTable& table, bool enable, bool exclusive, u32 mask)
    {
        // Relies on the state Start left: field 48 selects the group path, otherwise field 40 must
        // hold a set index. Both are unset when the name matched nothing, and then the table is
        // not touched.
        const i32 set = ReadScriptField<i32>(data, 40);
        const bool holdsLock = ReadScriptField<i32>(data, 44) != 0;
        if (ReadScriptField<i32>(data, 48) != 0)
        {
            SQorSceneSetMask group;
            // The group's mask is not kept in the node; it is looked up by name on each call, and
            // a group that is no longer found is skipped.
            if (table.FindGroup(ReadScriptField<u64>(data, 8), &group))
                ApplySceneSet(table, -1, &group, enable, exclusive, mask, holdsLock);
        }
        else if (set >= 0)
            ApplySceneSet(table, set, nullptr, enable, exclusive, mask, holdsLock);
    }
    static void Start(u8* data, u64)
    {
        // A node can be started again, so the state of the previous run is cleared before anything
        // can return early. Otherwise Update or Stop could act on an old set index or on a lock
        // flag from last time.
        WriteScriptField<i32>(data, 40, -1);
        WriteZero(data, 44);
        WriteZero(data, 48);
        WriteZero(data, 52);
        // The mask is copied from its pin once, so Update and Stop work on the same viewports even
        // if the pin changes in between.
        WriteScriptField(data, 56, ReadScriptField<i32>(data, 28));
        IQorSceneSetTable* table = Table(data);
        if (table == nullptr)
            return;
        const u64 name = ReadScriptField<u64>(data, 8);
        // A set takes precedence over a group of the same name. Groups return below without taking
        // a lock or saving visibility, so fields 44 and 52 stay 0 for them.
        const i32 set = table->FindSet(name);
        if (set < 0)
        {
            SQorSceneSetMask group;
            WriteScriptField<i32>(data, 48, table->FindGroup(name, &group) ? 1 : 0);
            return;
        }
        WriteScriptField<i32>(data, 40, set);
        // Visibility has to be saved here, before the first Update changes it. A set visible in
        // viewports 0 and 2 gives saved = 0b101.
        if (ReadScriptField<i32>(data, 16) == 2)
        {
            u32 saved = 0;
            // The limit of 32 matches the width of saved; shifting 1u by 32 or more is undefined.
            for (u32 v = 0; v < table->GetViewportCount() && v < 32; ++v)
                saved |= table->Visible(v).Test(static_cast<u32>(set)) ? 1u << v : 0u;
            WriteScriptField(data, 52, saved);
        }
        // The first node to start on a set takes its lock. A later node leaves field 44 at 0, so
        // its changes to the set are refused while the lock is held, and it must not release the
        // lock in Stop.
        if (!table->Locks().Test(static_cast<u32>(set)))
        {
            table->Locks().Set(static_cast<u32>(set));
            WriteScriptField<i32>(data, 44, 1);
        }
    }
    // Applies once; with a deadline the executor calls again each update until it passes.
    static bool Update(u8* data)
    {
        // A mask of 0 selects no viewport, so the table lookup is skipped. Enable and exclusive
        // are read from the pins on each call, unlike the mask.
        const u32 mask = ReadScriptField<u32>(data, 56);
        IQorSceneSetTable* table = mask != 0 ? Table(data) : nullptr;
        if (table != nullptr)
            Apply(data, *table, ReadScriptField<i32>(data, 20) != 0, ReadScriptField<i32>(data, 24) != 0, mask);
        return false;
    }
    static void Stop(u8* data)
    {
        IQorSceneSetTable* table = Table(data);
        const i32 set = ReadScriptField<i32>(data, 40);
        if (table != nullptr)
        {
            const bool enable = ReadScriptField<i32>(data, 20) != 0;
            const u32 mask = ReadScriptField<u32>(data, 56);
            const u32 saved = ReadScriptField<u32>(data, 52);
            const i32 behaviour = ReadScriptField<i32>(data, 16);
            // Behaviour 1 applies the opposite of enable over the whole mask. Behaviour 2 undoes
            // just what was different at Start: with enable set, mask 0b11 and saved 0b01, the set
            // is turned off in viewport 1 alone; with enable clear, it is turned back on where it
            // was visible. Other values leave the result standing. Exclusive is false in these
            // calls, so the rest of the set's group is not changed back.
            if (behaviour == 1)
                Apply(data, *table, !enable, false, mask);
            else if (behaviour == 2 && enable)
                Apply(data, *table, false, false, mask & ~saved);
            else if (behaviour == 2 && saved != 0)
                Apply(data, *table, true, false, saved);
            // The lock is released after the changes above and just by the node that took it, so
            // stopping a node that found the set locked does not free it for others.
            if (set >= 0 && ReadScriptField<i32>(data, 44) != 0)
                table->Locks().Clear(static_cast<u32>(set));
        }
        // Must come last: Apply and the release both read this flag. Once cleared, a repeated Stop
        // cannot release a lock that another node has taken since.
        WriteZero(data, 44);
    }
};

struct SRumbleNode
{
    static constexpr i32 kRuntimeOffset = 16;
    static void Construct(u8* data)
    {
        WriteScriptField(data, 0, "");
        WriteScriptField(data, 8, 0.0f);
        WriteScriptField(data, 12, 1.0f);
    }
    static void Start(u8* data, u64)
    {
        // The node has no Update or Stop, so the rumble is handed over whole and its length is
        // left to the world view. Intensity defaults to 0 and the duration multiplier to 1.
        if (g_worldView != nullptr)
            g_worldView->PlayRumble(NodeContext(data + kRuntimeOffset), ReadScriptField<const char*>(data, 0),
                                    ReadScriptField<f32>(data, 8), ReadScriptField<f32>(data, 12));
    }
};

struct SRumbleDirectNode
{
    static constexpr i32 kRuntimeOffset = 12;
    static void Construct(u8* data)
    {
        WriteScriptField(data, 0, 0.0f);
        WriteScriptField(data, 4, 0.0f);
        WriteScriptField(data, 8, 1.0f);
    }
    static bool Update(u8* data)
    {
        // The motor levels are sent on each update, so changes to the pins follow through while
        // health is above 0. They are also sent in the update that ends the node.
        if (g_worldView != nullptr)
            g_worldView->SetRumbleMotors(NodeContext(data + kRuntimeOffset), ReadScriptField<f32>(data, 0),
                                         ReadScriptField<f32>(data, 4));
        return ReadScriptField<f32>(data, 8) > 0.0f;
    }
};

struct SCameraShakeNode
{
    static constexpr i32 kRuntimeOffset = 24;
    static void Construct(u8* data)
    {
        WriteScriptField(data, 0, "");
        // The time, amplitude and frequency multipliers default to 1, the neutral factor, so the
        // named shake plays unscaled unless a pin says otherwise.
        for (i32 offset : {8, 12, 16})
            WriteScriptField(data, offset, 1.0f);
        WriteZero(data, 20);
    }
    static void Start(u8* data, u64)
    {
        if (g_worldView != nullptr)
            g_worldView->PlayCameraShake(NodeContext(data + kRuntimeOffset), ReadScriptField<const char*>(data, 0),
                                         ReadScriptField<f32>(data, 8), ReadScriptField<f32>(data, 12),
                                         ReadScriptField<f32>(data, 16));
    }
};

// Bit 0 of "hidden" becomes the owning entity's smart-tag-hidden flag.
struct SSetSmartTagHiddenNode
{
    static constexpr i32 kRuntimeOffset = 4;
    static void Construct(u8* data) { WriteScriptField<i32>(data, 0, 0); }
    static void Start(u8* data, u64)
    {
        // Unlike the nodes that pass a possibly null context on, this one needs a real one,
        // because the flag belongs to the entity that owns the script. Masking with 1 means a pin
        // value of 2 clears the flag and 3 sets it.
        const SScriptNodeState* owner = GetScriptNodeOwner(data + kRuntimeOffset);
        if (g_entityView != nullptr && owner != nullptr && owner->context != nullptr)
            g_entityView->SetOwnerSmartTagHidden(owner->context, (ReadScriptField<i32>(data, 0) & 1) != 0);
    }
};

// A full-screen node: count setting values, each blended from the value saved at start toward a target pin by a
// factor pin; restore writes the saved values back at the end.
struct SBlendValue
{
    // Byte offset of the value in SQorFullScreenSettings.
    u64 setting;
    // These three are byte offsets in the node's block. The target and factor are pins, and
    // several values may share one factor; savedOffset lies in the run-time part and must be
    // distinct for each value, or one saved setting would overwrite another.
    i32 targetOffset;
    i32 factorOffset;
    i32 savedOffset;
};

// One body serves the full-screen effects, and the table given as TValues says which settings each
// one drives. TRuntimeBytes counts the whole run-time part, including its first eight bytes, so it
// must reach past the last savedOffset.
template <const auto& TValues, i32 TRestoreOffset, i32 TRuntimeOffset, i32 TRuntimeBytes> struct SFullScreenNode
{
    static constexpr i32 kRuntimeOffset = TRuntimeOffset;
    static f32* Setting(const SBlendValue& value)
    {
        // The offset is in bytes, hence the step through u8*. There is no null test here; each
        // caller checks g_fullScreen first.
        return reinterpret_cast<f32*>(reinterpret_cast<u8*>(g_fullScreen) + value.setting);
    }
    static void Construct(u8* data)
    {
        // The pins have no defaults; the reserved word after "restore" and the run-time part start cleared.
        WriteZero(data, TRestoreOffset + 4);
        // Starts at 8 to leave the first eight bytes of the run-time part alone. For bloom, with
        // offset 16 and 16 bytes, this clears 24 and 28, and 24 is where its saved value goes.
        for (i32 offset = 8; offset < TRuntimeBytes; offset += 4)
            WriteZero(data, TRuntimeOffset + offset);
    }
    static void Start(u8* data, u64)
    {
        if (g_fullScreen == nullptr)
            return;
        // Takes whatever the setting holds at this moment. If another node is already blending the
        // same setting, the blended value is what gets saved, and later restored.
        for (const SBlendValue& value : TValues)
            WriteScriptField(data, value.savedOffset, *Setting(value));
    }
    static bool Update(u8* data)
    {
        if (g_fullScreen == nullptr)
            return false;
        for (const SBlendValue& value : TValues)
        {
            // The blend starts from the saved value, not the current one, so repeated updates with
            // the same pins give the same result instead of creeping toward the target. With saved
            // 0.2, target 1.0 and factor 0.25 it gives 0.15 + 0.25 = 0.4. The factor is not
            // clamped: 2 would give 1.8. Start must have run with the settings installed, as that
            // is what fills the saved value.
            const f32 saved = ReadScriptField<f32>(data, value.savedOffset);
            const f32 factor = ReadScriptField<f32>(data, value.factorOffset);
            *Setting(value) = saved * (1.0f - factor) + ReadScriptField<f32>(data, value.targetOffset) * factor;
        }
        return false;
    }
    static void Stop(u8* data)
    {
        // Restore is read now, not at Start, so the pin's value at the end decides. With 0 the
        // last blended value stays in the settings.
        if (g_fullScreen == nullptr || ReadScriptField<i32>(data, TRestoreOffset) == 0)
            return;
        for (const SBlendValue& value : TValues)
            *Setting(value) = ReadScriptField<f32>(data, value.savedOffset);
    }
};

using S = SQorFullScreenSettings;
// Columns are the setting, its target pin, its factor pin and its saved slot. Target and factor
// must match the effect's pin table, and the saved slot must lie at least eight bytes into the
// run-time part: here 16 + 8 = 24.
constexpr SBlendValue kBloomValues[] = {{offsetof(S, bloom), 0, 4, 24}};
constexpr SBlendValue kExposureValues[] = {{offsetof(S, exposure), 0, 4, 24}};
// The three components of the shift share factor pin 20 and so move together, while strength and
// radius have factors of their own at 24 and 28. The components are reached by adding 4 bytes
// each, which takes them to be consecutive floats.
constexpr SBlendValue kChromAberValues[] = {{offsetof(S, chromaticShift), 0, 20, 48},
                                            {offsetof(S, chromaticShift) + 4, 4, 20, 52},
                                            {offsetof(S, chromaticShift) + 8, 8, 20, 56},
                                            {offsetof(S, chromaticStrengthOffset), 12, 24, 60},
                                            {offsetof(S, chromaticRadiusScale), 16, 28, 64}};
// Red, green and blue share factor 16 and saturation uses 20, so colour and saturation can be
// blended at different rates.
constexpr SBlendValue kTintValues[] = {{offsetof(S, tint), 0, 16, 40},
                                       {offsetof(S, tint) + 4, 4, 16, 44},
                                       {offsetof(S, tint) + 8, 8, 16, 48},
                                       {offsetof(S, saturation), 12, 20, 52}};
constexpr SBlendValue kVignetteValues[] = {{offsetof(S, vignetteCurve), 0, 8, 32},
                                           {offsetof(S, vignetteExposureOffset), 4, 12, 36}};

using SBloomNode = SFullScreenNode<kBloomValues, 8, 16, 16>;
using SExposureNode = SFullScreenNode<kExposureValues, 8, 16, 16>;
using SVignetteNode = SFullScreenNode<kVignetteValues, 16, 24, 16>;
using STintNode = SFullScreenNode<kTintValues, 24, 32, 24>;
// The shift's three components also default to 0.
struct SChromAberNode : SFullScreenNode<kChromAberValues, 32, 40, 32>
{
    // Hides the base's static Construct instead of overriding it, so the node entry has to name
    // this derived type to get the defaults. Start, Update, Stop and kRuntimeOffset are inherited
    // unchanged.
    static void Construct(u8* data)
    {
        SFullScreenNode::Construct(data);
        for (i32 offset : {0, 4, 8})
            WriteScriptField(data, offset, 0.0f);
    }
};
struct STintNodeWithDefaults : STintNode
{
    static void Construct(u8* data)
    {
        STintNode::Construct(data);
        // The three colour targets start at 0. The base writes none of the pins, so these are the
        // defaults this type adds; saturation, both factors and restore stay unwritten.
        for (i32 offset : {0, 4, 8})
            WriteScriptField(data, offset, 0.0f);
    }
};

// Each table tells the script system where a pin's value lies in the block, so an offset must
// equal the one used by the node's functions. Symbol and String pins take eight bytes, Integer and
// Real four: the symbol at 16 ends at 24, where leavebehind begins.
constexpr SScriptPinDesc kShowMeshPins[] = {
    ScriptPin("name", 0, Symbol),          ScriptPin("lookupname", 8, Symbol),      ScriptPin("actor", 16, Symbol),
    ScriptPin("leavebehind", 24, Integer), ScriptPin("hiderecursive", 28, Integer), ScriptPin("health", 32, Real),
    ScriptPin("translatex", 36, Real),     ScriptPin("translatey", 40, Real),       ScriptPin("translatez", 44, Real),
    ScriptPin("rotatex", 48, Real),        ScriptPin("rotatey", 52, Real),          ScriptPin("rotatez", 56, Real),
    ScriptPin("scale", 60, Real)};
constexpr SScriptPinDesc kPlaySoundPins[] = {ScriptPin("actor", 0, Symbol), ScriptPin("soundevent", 8, String),
                                             ScriptPin("play2d", 16, Integer)};
constexpr SScriptPinDesc kSetSoundParmPins[] = {ScriptPin("actor", 0, Symbol), ScriptPin("soundparm", 8, String),
                                                ScriptPin("value", 16, Real)};
constexpr SScriptPinDesc kSetSoundSwitchPins[] = {ScriptPin("actor", 0, Symbol), ScriptPin("soundswitch", 8, String),
                                                  ScriptPin("value", 16, String)};
constexpr SScriptPinDesc kSetMaterialParmPins[] = {ScriptPin("actor", 0, Symbol), ScriptPin("matname", 8, Symbol),
                                                   ScriptPin("matparm", 16, Symbol), ScriptPin("value", 24, Real),
                                                   ScriptPin("life", 28, Real)};
// The order of entries need not follow the order in memory of other target nodes: self is the last
// pin here at 84, yet comes right after the filter in SendEvent. ReadTargets is told the offset
// for that reason.
constexpr SScriptPinDesc kSetParmPins[] = {QOR_ENTITY_FILTER_PINS,        ScriptPin("attachment", 56, Symbol),
                                           ScriptPin("parm", 64, Symbol), ScriptPin("symvalue", 72, Symbol),
                                           ScriptPin("value", 80, Real),  ScriptPin("self", 84, Integer)};
constexpr SScriptPinDesc kSendEventPins[] = {QOR_ENTITY_FILTER_PINS, ScriptPin("self", 56, Integer),
                                             ScriptPin("attachment", 64, Symbol), ScriptPin("event", 72, Symbol)};
constexpr SScriptPinDesc kSetHiddenPins[] = {QOR_ENTITY_FILTER_PINS, ScriptPin("attachment", 56, Symbol),
                                             ScriptPin("hidden", 64, Integer), ScriptPin("self", 68, Integer)};
constexpr SScriptPinDesc kEnableSceneSetPins[] = {
    ScriptPin("actor", 0, Symbol),    ScriptPin("name", 8, Symbol),        ScriptPin("behavior", 16, Integer),
    ScriptPin("enable", 20, Integer), ScriptPin("exclusive", 24, Integer), ScriptPin("viewportmask", 28, Integer)};
constexpr SScriptPinDesc kRumblePins[] = {ScriptPin("name", 0, String), ScriptPin("intensity", 8, Real),
                                          ScriptPin("durationmul", 12, Real)};
constexpr SScriptPinDesc kRumbleDirectPins[] = {ScriptPin("heavymotor", 0, Real), ScriptPin("lightmotor", 4, Real),
                                                ScriptPin("health", 8, Real)};
constexpr SScriptPinDesc kCameraShakePins[] = {ScriptPin("name", 0, String), ScriptPin("timemul", 8, Real),
                                               ScriptPin("amplmul", 12, Real), ScriptPin("freqmul", 16, Real)};
constexpr SScriptPinDesc kSmartTagPins[] = {ScriptPin("hidden", 0, Integer)};
constexpr SScriptPinDesc kBloomPins[] = {ScriptPin("bloom", 0, Real), ScriptPin("bloomlerp", 4, Real),
                                         ScriptPin("restore", 8, Integer)};
// The vector pin covers bytes 0 to 11 as one value, while the blend table and Construct treat the
// same bytes as three separate floats at 0, 4 and 8.
constexpr SScriptPinDesc kChromAberPins[] = {
    ScriptStructPin("rgbshift", 0, Vector3), ScriptPin("strengthoffset", 12, Real), ScriptPin("radiusscale", 16, Real),
    ScriptPin("rgblerp", 20, Real),          ScriptPin("strengthlerp", 24, Real),   ScriptPin("radiuslerp", 28, Real),
    ScriptPin("restore", 32, Integer)};
constexpr SScriptPinDesc kExposurePins[] = {ScriptPin("exposure", 0, Real), ScriptPin("exposurelerp", 4, Real),
                                            ScriptPin("restore", 8, Integer)};
constexpr SScriptPinDesc kTintPins[] = {ScriptPin("tintr", 0, Real),      ScriptPin("tintg", 4, Real),
                                        ScriptPin("tintb", 8, Real),      ScriptPin("saturation", 12, Real),
                                        ScriptPin("tintlerp", 16, Real),  ScriptPin("saturationlerp", 20, Real),
                                        ScriptPin("restore", 24, Integer)};
constexpr SScriptPinDesc kVignettePins[] = {ScriptPin("curve", 0, Real), ScriptPin("exposureoffset", 4, Real),
                                            ScriptPin("curvelerp", 8, Real), ScriptPin("exposurelerp", 12, Real),
                                            ScriptPin("restore", 16, Integer)};

// Ties a node type to its pin table and provides the Execute and Inspect functions for the given
// name, whose addresses the kQorScriptNodes table takes. A new node needs a line here and an entry
// there under the same name.
ZYR_SCRIPT_NODE_ENTRIES(QorScriptNodeShowMesh, SShowMeshNode, kShowMeshPins)
ZYR_SCRIPT_NODE_ENTRIES(QorScriptNodePlaySound, SPlaySoundNode, kPlaySoundPins)
ZYR_SCRIPT_NODE_ENTRIES(QorScriptNodeSetSoundParm, SSetSoundParmNode, kSetSoundParmPins)
ZYR_SCRIPT_NODE_ENTRIES(QorScriptNodeSetSoundSwitch, SSetSoundSwitchNode, kSetSoundSwitchPins)
ZYR_SCRIPT_NODE_ENTRIES(QorScriptNodeSetMaterialParm, SSetMaterialParmNode, kSetMaterialParmPins)
ZYR_SCRIPT_NODE_ENTRIES(QorScriptNodeSetParm, SSetParmNode, kSetParmPins)
ZYR_SCRIPT_NODE_ENTRIES(QorScriptNodeSendEvent, SSendEventNode, kSendEventPins)
ZYR_SCRIPT_NODE_ENTRIES(QorScriptNodeSetHidden, SSetHiddenNode, kSetHiddenPins)
ZYR_SCRIPT_NODE_ENTRIES(QorScriptNodeEnableSceneSet, SEnableSceneSetNode, kEnableSceneSetPins)
ZYR_SCRIPT_NODE_ENTRIES(QorScriptNodeRumble, SRumbleNode, kRumblePins)
ZYR_SCRIPT_NODE_ENTRIES(QorScriptNodeRumbleDirect, SRumbleDirectNode, kRumbleDirectPins)
ZYR_SCRIPT_NODE_ENTRIES(QorScriptNodeCameraShake, SCameraShakeNode, kCameraShakePins)
ZYR_SCRIPT_NODE_ENTRIES(QorScriptNodeSetSmartTagHidden, SSetSmartTagHiddenNode, kSmartTagPins)
ZYR_SCRIPT_NODE_ENTRIES(QorScriptNodeSetFullScreenBloom, SBloomNode, kBloomPins)
ZYR_SCRIPT_NODE_ENTRIES(QorScriptNodeSetFullScreenChromAber, SChromAberNode, kChromAberPins)
ZYR_SCRIPT_NODE_ENTRIES(QorScriptNodeSetFullScreenExposure, SExposureNode, kExposurePins)
ZYR_SCRIPT_NODE_ENTRIES(QorScriptNodeSetFullScreenTint, STintNodeWithDefaults, kTintPins)
ZYR_SCRIPT_NODE_ENTRIES(QorScriptNodeSetFullScreenVignette, SVignetteNode, kVignettePins)

struct SQorExpressionEntry
{
    // Holds the plain text; RegisterQorScriptNodes hashes it, so changing the spelling changes the
    // symbol under which the expression is found.
    const char* name;
    ScriptExpressionFn function;
};

constexpr SQorExpressionEntry kTextExpressions[] = {
    {"RealToString", &RealToStringExpression},
    {"IntToString", &IntToStringExpression},
    {"SecondsToTime", &SecondsToTimeExpression},
};
constexpr SQorExpressionEntry kMaskExpressions[] = {
    {"QorAllianceViewportsExpression", &QorAllianceViewportsExpression},
    {"QorEntityViewportIDExpression", &QorEntityViewportIDExpression},
    {"QorEntityAllianceViewportsExpression", &QorEntityAllianceViewportsExpression},
    {"QorLocalPlayerViewportsExpression", &QorLocalPlayerViewportsExpression},
};

// Builds the text and both function names from one token, so the registered name cannot drift from
// the functions. Renaming a node therefore also changes the symbol it is registered under.
#define QOR_NODE_ENTRY(name)                                                                                           \
    {                                                                                                                  \
#name, &Execute##name, &Inspect##name                                                                          \
    }
} // namespace

// The size is fixed by kQorScriptNodeCount: extra entries fail to compile, but too few leave null
// entries at the end that the registration loop would still visit. Change the count together with
// the list.
const SQorScriptNodeEntry kQorScriptNodes[kQorScriptNodeCount] = {
    QOR_NODE_ENTRY(QorScriptNodeShowMesh),
    QOR_NODE_ENTRY(QorScriptNodePlaySound),
    QOR_NODE_ENTRY(QorScriptNodeSetSoundParm),
    QOR_NODE_ENTRY(QorScriptNodeSetSoundSwitch),
    QOR_NODE_ENTRY(QorScriptNodeSetMaterialParm),
    QOR_NODE_ENTRY(QorScriptNodeSetParm),
    QOR_NODE_ENTRY(QorScriptNodeSendEvent),
    QOR_NODE_ENTRY(QorScriptNodeSetHidden),
    QOR_NODE_ENTRY(QorScriptNodeEnableSceneSet),
    QOR_NODE_ENTRY(QorScriptNodeRumble),
    QOR_NODE_ENTRY(QorScriptNodeRumbleDirect),
    QOR_NODE_ENTRY(QorScriptNodeCameraShake),
    QOR_NODE_ENTRY(QorScriptNodeSetSmartTagHidden),
    QOR_NODE_ENTRY(QorScriptNodeSetFullScreenBloom),
    QOR_NODE_ENTRY(QorScriptNodeSetFullScreenChromAber),
    QOR_NODE_ENTRY(QorScriptNodeSetFullScreenExposure),
    QOR_NODE_ENTRY(QorScriptNodeSetFullScreenTint),
    QOR_NODE_ENTRY(QorScriptNodeSetFullScreenVignette),
};

// Install the settings before full-screen nodes start, because Start saves the values to blend
// from. The object stays the caller's and must outlive its use here; null turns these nodes off,
// including the restore in Stop.
void SetQorFullScreenSettings(SQorFullScreenSettings* settings)
{
    g_fullScreen = settings;
}

// Used by the sound nodes that act on an actor and by the smart-tag node. The view is not owned,
// and passing null makes those nodes skip their work; 2-D sounds do not depend on it.
void SetQorScriptEntityView(IQorScriptEntityView* view)
{
    g_entityView = view;
}

// Used by the mesh, material, target, scene-set, rumble and camera nodes. If it is set to null
// while such nodes run, their Stop can no longer reach the world: a mesh is not removed and a
// scene-set lock is not released.
void SetQorScriptWorldView(IQorScriptWorldView* view)
{
    g_worldView = view;
}

// Changes visibility in the table directly, for one set (set >= 0, group null) or a whole group
// (set -1 with its mask). Locks are read but never altered here; the scene-set node takes and
// releases them and reports through holdsLock whether it owns one.
void ApplySceneSet(IQorSceneSetTable& table, i32 set, const SQorSceneSetMask* group, bool enable, bool exclusive,
                   u32 viewportMask, bool holdsLock)
{
    SQorSceneSetMask& locks = table.Locks();
    // A node without the lock changes nothing of a locked set, and leaves the locked sets of a group alone.
    if (set >= 0 && !holdsLock && locks.Test(static_cast<u32>(set)))
        return;
    // A copy is used because locked sets may be removed from it below, and the caller's group must
    // stay as it was.
    SQorSceneSetMask groupMask;
    // The comma expression copies a given group and yields true. For a single set the group is
    // looked up just for an exclusive change; if the set belongs to none, the change falls back to
    // the set alone.
    const bool hasGroup = group != nullptr ? (groupMask = *group, true)
                                           : (set >= 0 && exclusive && table.GetGroupOfSet(static_cast<u32>(set), &groupMask));
    // With group 0b0111 and locks 0b0010 the mask becomes 0b0101, so the locked set keeps its
    // state. A caller that holds its lock skips this, and its exclusive change then reaches the
    // other locked sets of the group too.
    if (hasGroup && !holdsLock)
        for (u32 w = 0; w < 4; ++w)
            groupMask.words[w] &= ~locks.words[w];
    // The mask has one bit per viewport, so a viewport from 32 on cannot be addressed; the limit
    // also keeps the shift below the width of u32.
    for (u32 v = 0; v < table.GetViewportCount() && v < 32; ++v)
    {
        if (((viewportMask >> v) & 1) == 0)
            continue;
        SQorSceneSetMask& visible = table.Visible(v);
        // A set's exclusive change first turns the rest of its group the other way; a group changes as a whole.
        const bool groupOn = set >= 0 ? !enable : enable;
        // Example with group {1, 2, 3}: enabling set 2 exclusively clears all three and then sets
        // 2, leaving {2}; disabling it exclusively shows all three and then clears 2, leaving {1,
        // 3}. Bits outside the group mask are kept.
        if (hasGroup && (set < 0 || exclusive))
            for (u32 w = 0; w < 4; ++w)
                visible.words[w] = groupOn ? (visible.words[w] | groupMask.words[w])
                                           : (visible.words[w] & ~groupMask.words[w]);
        // Has to follow the group step, because the group's mask can contain the set itself and
        // would otherwise undo the change just made.
        if (set >= 0)
        {
            if (enable)
                visible.Set(static_cast<u32>(set));
            else
                visible.Clear(static_cast<u32>(set));
        }
    }
}

// Enters the expressions and nodes into the script registry under the hashes of their names.
// Returns false if at least one registration failed; those that succeeded are not rolled back.
bool RegisterQorScriptNodes()
{
    bool ok = true;
    const auto symbol = [](const char* name) { return NSymbolDetail::HashConst(name, CSymbol64::kEmpty); };
    // The call stands before "&& ok" in these loops on purpose: with the operands swapped, the
    // first failure would short-circuit and the remaining entries would never be registered.
    for (const SQorExpressionEntry& entry : kTextExpressions)
        ok = RegisterScriptExpression(symbol(entry.name), entry.function) && ok;
    for (const SQorScriptNodeEntry& entry : kQorScriptNodes)
        ok = RegisterScriptNode(symbol(entry.name), entry.executor, entry.inspector) && ok;
    for (const SQorExpressionEntry& entry : kMaskExpressions)
        ok = RegisterScriptExpression(symbol(entry.name), entry.function) && ok;
    return ok;
}
} // namespace NZyrEngine
