// The entity namespace: scripts load levels and models into the game's environments, destroy, test and find their
// entities, read players' powers, and drive the form of an entity through the environment's form operations.
// Environments are named by the scripts' environment selector (ResolveScriptEnvironment); entities by the
// three-element references of script_entity_refs.h. A missing environment or entity gives the neutral result.
// The lab, credits and level-effect natives need services of later batches and stay unbound.
#include "game/qorvale/environment/qor_common.h"
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/environment/qor_environment.h"
#include "game/qorvale/environment/script_entity_refs.h"
#include "game/qorvale/game_state.h"
#include "game/qorvale/natives/world_natives.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/script_native_bodies.h"
#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/environment/qor_body_update.h"
#include "nodes/level_node.h"
#include "physics/dop18.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"
#include "script/squirrel_script.h"
#include "script/squirrel_stack_scope.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

namespace NZyrEngine
{
namespace
{
// The most recently registered environment that is still registered.
SQorEnvironment* LatestEnvironment()
{
    const SQorGameState& state = GetQorGameState();
    for (u64 index = state.nextEnvironmentIndex; index-- > 0;)
        if (SQorEnvironment* environment = CQorvale::FindEnvironment(index))
            return environment;
    return nullptr;
}

// [-1 or request, id, environment index] at path[0..2], each element written on its own.
void WriteReference(CSquirrelScript* script, const char* path, i64 request, i64 id, i64 environment)
{
    const i64 values[3] = {request, id, environment};
    for (u32 i = 0; i < 3; ++i)
    {
        char element[128];
        std::snprintf(element, sizeof(element), "%s[%u]", path, i);
        (void)script->SetInteger(element, values[i]);
    }
}

SQInteger EnvironmentId(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        SQorEnvironment* environment = ResolveScriptEnvironment(s, "$1");
        return s->ReturnInteger(environment != nullptr ? environment->environmentIndex : -1);
    });
}

SQInteger LoadLevel(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        const CSymbol64 asset = s->GetSymbol("$2", CSymbol64(), false);
        SQorEnvironment* environment = ResolveScriptEnvironment(s, "$3");
        if (environment == nullptr)
            return SQInteger(0);
        u64 id = ~0ull;
        const u64 request = environment->RequestLevel(&id, ResolveAssetSymbol(asset));
        WriteReference(s, "$1", static_cast<i64>(request), static_cast<i64>(id), environment->environmentIndex);
        return SQInteger(0);
    });
}

// The real at element index (0-9) of the array at path; def when it is missing or of another kind.
f32 ReadElement(CSquirrelScript* script, const char* path, u32 index, f32 def)
{
    char element[32];
    const u64 length = std::strlen(path);
    if (length + 4 > sizeof(element) || index > 9)
        return def;
    std::memcpy(element, path, length);
    element[length] = '[';
    element[length + 1] = static_cast<char>('0' + index);
    element[length + 2] = ']';
    element[length + 3] = '\0';
    return script->GetFloat(element, def, false);
}

CVector3 ReadVector(CSquirrelScript* script, const char* path)
{
    return {ReadElement(script, path, 0, 0.0f), ReadElement(script, path, 1, 0.0f), ReadElement(script, path, 2, 0.0f)};
}

SQInteger LoadModel(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        SQorEnvironment* environment = ResolveScriptEnvironment(s, "$1[0]");
        if (environment == nullptr)
            return SQInteger(0);
        const CSymbol64 asset = ResolveAssetSymbol(s->GetSymbol("$2", CSymbol64(), false));
        const char* name = s->GetString("$3", "", false);
        const CVector3 position = ReadVector(s, "$4");
        const f32 angle = s->GetFloat("$5", 0.0f, false);
        const CVector3 axis = ReadVector(s, "$6");
        const bool visible = s->GetBool("$7", true, false);
        const bool active = s->GetBool("$8", true, false);
        CVector4 rotation;
        QuatFromRotationVector(&rotation, axis * angle);
        u64 id = ~0ull;
        const u64 request = environment->RequestModel(&id, asset, position, rotation, name, visible, active);
        WriteReference(s, "$1", static_cast<i64>(request), static_cast<i64>(id), environment->environmentIndex);
        return SQInteger(0);
    });
}

SQInteger Destroy(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        DestroyArgEntity(s);
        return SQInteger(0);
    });
}

SQInteger Ready(HSQUIRRELVM vm)
{
    // Scripts test whole references at every call: the three elements are read off the call's stack in one step,
    // the entity looked up and the answer pushed directly. Anything that is not an array of three or more goes
    // the general way, which decides it (and reports what it reports).
    if (CSquirrelScript::FromVm(vm) == nullptr)
        return 0;
    SQInteger ref[3];
    if (sq_getarrayintegers(vm, 2, ref, 3, -1) < 3)
        return WithNativeScript(vm, [](CSquirrelScript* s) { return s->ReturnBool(GetArgEntity(s) != nullptr); });
    sq_pushbool(vm, FindReadyEntityOfElements(ref[2], ref[1]) != nullptr ? SQTrue : SQFalse);
    return 1;
}

// A ready level entity's full-screen effects (or the defaults when it has none loaded) become the global render
// parameters. No result.
SQInteger SetGlobalEffects(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        SQorEntity* entity = GetArgEntity(s);
        if (entity != nullptr && (entity->flags & SQorEntity::kFlagHasLevel) != 0 && entity->level != nullptr)
            entity->level->ApplyRenderParams();
        return SQInteger(0);
    });
}

SQInteger Unloaded(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) { return s->ReturnBool(IsArgEntityUnloaded(s)); });
}

// Ids of the entities of environment whose kind text begins with filter, as a whole component, selected by the
// query "$3": a sphere [x, y, z, radius] through the zone's body grids, else the whole entity table. A symbol query
// selects the physics items tagged with it; the physics items carry no tags, so it selects none.
// The ids come ascending, each once: the candidates (one per matching body) are sorted and made unique before
// each is looked up.
std::vector<u64> CollectEntities(CSquirrelScript* script, SQorEnvironment* environment, const char* filter)
{
    std::vector<u64> ids;
    const auto consider = [&](u64 id) { ids.push_back(id); };
    const auto select = [&] {
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        ids.erase(std::remove_if(ids.begin(), ids.end(),
                                 [&](u64 id) {
                                     const SQorEntity* entity = environment->FindEntity(id);
                                     return entity == nullptr || !PathStartsWithComponent(entity->category, filter);
                                 }),
                  ids.end());
        return std::move(ids);
    };
    const i32 query = script->GetType("$3");
    if (query == CSquirrelScript::kTypeString)
        return ids;
    if (query == CSquirrelScript::kTypeArray)
    {
        CPhZone* zone = environment->GetZone();
        if (zone == nullptr)
            return ids;
        const CVector3 centre = ReadVector(script, "$3");
        const f32 radius = ReadElement(script, "$3", 3, 0.0f);
        const SPhDop18 dop = SPhDop18::FromSphere(centre, radius);
        constexpr u32 kAll =
            CPhZone::kQueryStatic | CPhZone::kQueryDynamic | CPhZone::kQuerySleeping | CPhZone::kQueryKinematic;
        ErrCode walked = zone->QueryBoxCollect(dop, kAll, [&](const SPhGridCellKey&, u16 index, u16 part) {
            if (index >= zone->bodies.GetUsedCount())
                return;
            const CPhBody* body = PhGetBody(zone->bodies.At(index)->self);
            if (body != nullptr && SPhDop18::Overlaps(dop, body->GetBounds(part)))
                consider(body->ownerWord);
        });
        ReleaseError(&walked);
        return select();
    }
    environment->GetRootEntityTable().ForEach([&](u64 id, SQorEntity&) { consider(id); });
    return select();
}

// Sets element index of the array on top of the stack to value (index at most its size: appended there); false
// when the element holds a value that is neither null nor an integer (a path write would refuse it too).
bool SetArrayInteger(HSQUIRRELVM vm, SQInteger index, i64 value)
{
    if (index == sq_getsize(vm, -1))
    {
        sq_pushinteger(vm, value);
        return SQ_SUCCEEDED(sq_arrayappend(vm, -2));
    }
    sq_pushinteger(vm, index);
    if (SQ_FAILED(sq_get(vm, -2)))
        return false;
    const SQObjectType type = sq_gettype(vm, -1);
    sq_pop(vm, 1);
    if (type != OT_NULL && type != OT_INTEGER)
        return false;
    sq_pushinteger(vm, index);
    sq_pushinteger(vm, value);
    return SQ_SUCCEEDED(sq_set(vm, -3));
}

// Writes the references [-1, id, environment] as elements 0, 1, ... of the array argument 1, as the path writes
// "$1[i][0]".."$1[i][2]" would: a missing element becomes a new reference, an array element gets its first three
// values, and an element of another kind (the selector in element 0) keeps its value, its writes refused with a
// message. Without an array argument the path writes themselves are made.
void WriteReferences(CSquirrelScript* script, const std::vector<u64>& ids, i64 environment)
{
    HSQUIRRELVM vm = script->GetVm();
    constexpr SQInteger kArgument = 2; // argument 1's stack slot
    if (sq_gettype(vm, kArgument) != OT_ARRAY)
    {
        u64 i = 0;
        for (u64 id : ids)
        {
            char path[48];
            std::snprintf(path, sizeof(path), "$1[%" PRIu64 "]", i++);
            WriteReference(script, path, -1, static_cast<i64>(id), environment);
        }
        return;
    }
    SSquirrelAllocatorScope allocator;
    const SQInteger top = sq_gettop(vm);
    // Only the appends below change the array's size; room for them is made at once.
    SQInteger size = sq_getsize(vm, kArgument);
    const SQInteger count = static_cast<SQInteger>(ids.size());
    if (count > size)
        (void)sq_arrayreserve(vm, kArgument, count);
    SQInteger i = 0;
    for (u64 id : ids)
    {
        const i64 values[3] = {-1, static_cast<i64>(id), environment};
        if (i == size)
        {
            // Made at its size with its values and appended in one step.
            if (SQ_SUCCEEDED(sq_arrayappendintegerarray(vm, kArgument, values, 3)))
                ++size;
        }
        else
        {
            sq_pushinteger(vm, i);
            (void)sq_get(vm, kArgument);
            bool written = sq_gettype(vm, -1) == OT_ARRAY;
            for (SQInteger k = 0; written && k < 3; ++k)
                written = SetArrayInteger(vm, k, values[k]);
            sq_settop(vm, top);
            if (!written)
                script->ReportError("entity.find_all: result %lld not written: element of another kind",
                                    static_cast<long long>(i));
        }
        ++i;
    }
    sq_settop(vm, top);
}

SQInteger FindAll(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        SQorEnvironment* environment = ResolveScriptEnvironment(s, "$1[0]");
        if (environment == nullptr)
            return SQInteger(0);
        const char* filter = s->GetString("$2", "", false);
        WriteReferences(s, CollectEntities(s, environment, filter), environment->environmentIndex);
        return SQInteger(0);
    });
}

SQInteger FindPlatform(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        CQorCommon* common = AsCommonEnvironment(ResolveScriptEnvironment(s, "$1[0]"));
        const SQorEntity* platform = common != nullptr ? common->FindEntity(common->platformEntityId) : nullptr;
        if (platform == nullptr)
            return s->ReturnBool(false);
        WriteReference(s, "$1", -1, static_cast<i64>(platform->id), common->environmentIndex);
        return s->ReturnBool(true);
    });
}

SQInteger FindPlayerEntity(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        CQorCommon* common = AsCommonEnvironment(ResolveScriptEnvironment(s, "$1[0]"));
        const i64 slot = s->GetInteger("$2", 0, false);
        if (common == nullptr)
            return s->ReturnBool(false);
        const SQorEntity* player = slot >= 0 && slot < 8 ? common->GetPlayerEntity(static_cast<u64>(slot)) : nullptr;
        WriteReference(s, "$1", -1, player != nullptr ? static_cast<i64>(player->id) : -1, common->environmentIndex);
        return s->ReturnBool(player != nullptr);
    });
}

SQInteger PlayerPower(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        const i64 slot = s->GetInteger("$1", -1, false);
        CQorCommon* common = AsCommonEnvironment(ResolveScriptEnvironment(s, "$2"));
        u64 power = CSymbol64().Value();
        if (common != nullptr && slot >= 0 && slot < 8)
            std::memcpy(&power, reinterpret_cast<const u8*>(common->GetPlayerState(static_cast<u64>(slot))->words) + 8,
                        sizeof(power));
        return s->ReturnInteger(static_cast<i64>(power));
    });
}

SQInteger ConfigureSmartTags(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        SQorEnvironment* environment = LatestEnvironment();
        return s->ReturnBool(environment != nullptr && environment->ConfigureSmartTags(s));
    });
}

// ---- Forms ----

// The environment of the form "$1": registered under "$1[2]" for a reference, "$1|en[2]" for a form table.
SQorEnvironment* FormEnvironment(CSquirrelScript* script)
{
    const char* path = script->GetType("$1") == CSquirrelScript::kTypeArray ? "$1[2]" : "$1|en[2]";
    const i64 index = script->GetInteger(path, -1, false);
    return index >= 0 ? CQorvale::FindEnvironment(static_cast<u64>(index)) : nullptr;
}

template <bool (SQorEnvironment::*TCommand)(CSquirrelScript*)> SQInteger FormBool(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        SQorEnvironment* environment = FormEnvironment(s);
        return s->ReturnBool(environment != nullptr && (environment->*TCommand)(s));
    });
}

// A simple command by name; TAnswer: the native returns the command's answer.
template <const char* TName, bool TAnswer> SQInteger FormCommand(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        SQorEnvironment* environment = FormEnvironment(s);
        const bool answer = environment != nullptr && environment->RunFormCommand(s, TName);
        return TAnswer ? s->ReturnBool(answer) : SQInteger(0);
    });
}

SQInteger FormContactPressure(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        SQorEnvironment* environment = FormEnvironment(s);
        return s->ReturnFloat(environment != nullptr ? environment->GetFormContactPressure(s) : 0.0f);
    });
}

SQInteger FormBroadcastEvents(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        SQorEnvironment* environment = FormEnvironment(s);
        SQorEntity* entity = environment != nullptr ? environment->GetFormEntity(s) : nullptr;
        const bool on = s->GetBool("$2", false, false);
        if (entity != nullptr)
            entity->flags = on ? (entity->flags | SQorEntity::kFlagReplicateMessages)
                               : (entity->flags & ~SQorEntity::kFlagReplicateMessages);
        return SQInteger(0);
    });
}

SQInteger FormFrame(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        SQorEnvironment* environment = FormEnvironment(s);
        SQorEntity* entity = environment != nullptr ? environment->GetFormEntity(s) : nullptr;
        CPhBody* body = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
        if (body == nullptr)
            return s->ReturnBool(false);
        const CVector3 t = body->GetOrigin();
        const CVector3 r = QuatToRotationVector(body->orientation);
        const f32 values[6] = {t.x, t.y, t.z, r.x, r.y, r.z};
        static const char* const kPaths[6] = {"$2|t[0]", "$2|t[1]", "$2|t[2]", "$2|r[0]", "$2|r[1]", "$2|r[2]"};
        for (u32 i = 0; i < 6; ++i)
            (void)s->SetFloat(kPaths[i], values[i]);
        (void)s->SetFloat("$2|s", body->scale);
        return s->ReturnBool(true);
    });
}

SQInteger FormNavFrame(HSQUIRRELVM vm)
{
    return WithNativeScript(vm, [](CSquirrelScript* s) {
        SQorEnvironment* environment = FormEnvironment(s);
        SQorEntity* entity = environment != nullptr ? environment->GetFormEntity(s) : nullptr;
        if (entity == nullptr)
            return s->ReturnBool(false);
        const CMatrix33 m = entity->GetOrientationMatrix();
        for (u32 row = 0; row < 3; ++row)
            for (u32 column = 0; column < 3; ++column)
            {
                char path[24];
                std::snprintf(path, sizeof(path), "$2[%u][%u]", row, column);
                (void)s->SetFloat(path, m.m[3 * row + column]);
            }
        return s->ReturnBool(true);
    });
}

constexpr char kCore[] = "form_core";
constexpr char kScripts[] = "form_scripts";
constexpr char kTumblerPost[] = "form_tumblerpost";
constexpr char kFloating[] = "form_floating";
constexpr char kTumbler[] = "form_tumbler";
constexpr char kEffects[] = "form_fx";
constexpr char kPreviewEffects[] = "form_previewfx";
constexpr char kEvent[] = "form_event";
constexpr char kSetParm[] = "form_setparm";
constexpr char kMapParm[] = "form_mapparm";
constexpr char kSetActive[] = "form_setactive";
constexpr char kSetVisible[] = "form_setvisible";
constexpr char kHasContact[] = "form_has_contact";
constexpr char kContactPlane[] = "form_contact_plane";

struct SEntityNative
{
    const char* name;
    SQFUNCTION function;
};

constexpr SEntityNative kEntityNatives[] = {
    {"environment_id", &EnvironmentId},
    {"load_level", &LoadLevel},
    {"load_model", &LoadModel},
    {"destroy", &Destroy},
    {"ready", &Ready},
    {"setglobaleffects", &SetGlobalEffects},
    {"unloaded", &Unloaded},
    {"form_core", &FormCommand<kCore, false>},
    {"form_floating", &FormCommand<kFloating, false>},
    {"form_tumbler", &FormCommand<kTumbler, false>},
    {"form_tumblerpost", &FormCommand<kTumblerPost, false>},
    {"form_scripts", &FormCommand<kScripts, false>},
    {"form_fx", &FormCommand<kEffects, false>},
    {"form_previewfx", &FormCommand<kPreviewEffects, false>},
    {"form_event", &FormCommand<kEvent, false>},
    {"form_setparm", &FormCommand<kSetParm, false>},
    {"form_mapparm", &FormCommand<kMapParm, false>},
    {"form_setactive", &FormCommand<kSetActive, false>},
    {"form_setvisible", &FormCommand<kSetVisible, false>},
    {"form_has_contact", &FormCommand<kHasContact, true>},
    {"form_contact_pressure", &FormContactPressure},
    {"form_frame", &FormFrame},
    {"form_nav_frame", &FormNavFrame},
    {"form_contact_plane", &FormCommand<kContactPlane, true>},
    {"form_modify_physics", &FormBool<&SQorEnvironment::FormModifyPhysics>},
    {"form_nav_action", &FormBool<&SQorEnvironment::FormNavAction>},
    {"form_anim", &FormBool<&SQorEnvironment::FormAnim>},
    {"form_smart_tags", &FormBool<&SQorEnvironment::FormSmartTags>},
    {"form_broadcast_events", &FormBroadcastEvents},
    {"configure_smart_tags", &ConfigureSmartTags},
    {"find_platform", &FindPlatform},
    {"find_player", &FindPlayerEntity},
    {"find_all", &FindAll},
    {"player_power", &PlayerPower},
};
} // namespace

SQorEnvironment* ResolveScriptEnvironment(CSquirrelScript* script, const char* path)
{
    switch (script->GetType(path))
    {
    case CSquirrelScript::kTypeNone:
        return LatestEnvironment();
    case CSquirrelScript::kTypeInteger:
    {
        const i64 index = script->GetInteger(path, -1, false);
        return index >= 0 ? CQorvale::FindEnvironment(static_cast<u64>(index)) : nullptr;
    }
    case CSquirrelScript::kTypeString:
    {
        const CSymbol64 name = script->GetSymbol(path, CSymbol64(), false);
        if (name == ZYR_SYM("server"))
            return GetHostedServer();
        if (name == ZYR_SYM("client"))
            return static_cast<SQorEnvironment*>(CQorvale::GetClientEnvironment());
        return nullptr;
    }
    default:
        return nullptr;
    }
}

SQFUNCTION FindEntityNativeBody(const char* name)
{
    for (const SEntityNative& native : kEntityNatives)
        if (std::strcmp(native.name, name) == 0)
            return native.function;
    return FindStageNativeBody(name);
}
} // namespace NZyrEngine
