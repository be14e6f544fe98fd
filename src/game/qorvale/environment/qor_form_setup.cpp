// The environment side of the scripts' form commands that set a form up, give it scripts, parameters and effects,
// attach other entities to it and read back its contact state. A form's children are a tree: an adopted entity
// leaves its earlier parent's list, is listed once, and neither the form nor one of its ancestors can be adopted.
#include "containers/error.h"
#include "game/qorvale/environment/qor_archives.h"
#include "game/qorvale/environment/qor_entity_hooks.h"
#include "game/qorvale/environment/qor_environment.h"
#include "game/qorvale/environment/qor_form_args.h"
#include "memory/allocator_set.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"
#include "script/squirrel_script.h"

#include <cstdio>

namespace NZyrEngine
{
namespace
{
// Body flags an adopted body loses (first word), and the bits it gains in the second and third words.
constexpr u32 kBodySimpleCollision = 0x1000;
constexpr u32 kBodyAdoptCleared = 0x800;
// Only tested as a mask: one of bits 16 to 18 is enough, so stateFlags 0x20000 passes and 0x8000
// does not.
constexpr u32 kBodyCollisionKinds = 0x70000;
constexpr u32 kSecondAdopted = 1u << 28;
constexpr u32 kThirdAdopted = 1u << 23;
constexpr u64 kEntityFormSetUp = 1ull << 0;

// A null text is hashed as the empty string, so a missing key or name can be passed straight in.
CSymbol64 SymbolOf(const char* text)
{
    return CSymbol64(QorActionSymbol(text != nullptr ? text : ""));
}

// A kinematic body with a particle radius forgets its two cached cell ranges.
void ResetCachedCells(CPhBody* body)
{
    if (body->IsKinematicWithRadius())
        body->cellRanges[0] = body->cellRanges[1] = SPhCellRange{};
}

// Removes id from the children list of every entity in environment that lists it (an entity has one parent).
void DropFromParents(SQorEnvironment* environment, const SQorEntity& child)
{
    // An attachParent of ~0 means the entity hangs under nothing, so there is no list to clean.
    if (child.attachParent == ~0ull)
        return;
    // Only the recorded parent's list is searched, so this has to run before attachParent is
    // overwritten. The loop goes from the end so that a removal cannot make it skip an entry, and
    // it carries on after a match to take out duplicates as well.
    if (SQorEntity* parent = environment->FindEntity(child.attachParent))
        for (u64 i = parent->children.Count(); i-- > 0;)
            if (parent->children[i] == child.id)
                parent->children.RemoveAt(i);
}

// True when target is form itself or one of the entities form hangs under.
bool IsSelfOrAncestor(SQorEnvironment* environment, const SQorEntity& form, const SQorEntity& target)
{
    // Climbs from form through attachParent and compares addresses. With C under B under A, asking
    // about form C and target A visits C, B, A and answers true. The cap of 1024 steps ends the
    // walk even if the parent links should form a ring; the answer is then false.
    const SQorEntity* walk = &form;
    for (u32 depth = 0; walk != nullptr && depth < 1024; ++depth)
    {
        if (walk == &target)
            return true;
        walk = walk->attachParent == ~0ull ? nullptr : environment->FindEntity(walk->attachParent);
    }
    return false;
}
} // namespace

// Makes target a child of form and keeps the two sides of the link in step: the parent's children
// list and the child's attachParent. Returns false, with nothing changed, when the link would
// close a ring.
bool SQorEnvironment::ListAsChild(SQorEntity* form, SQorEntity* target)
{
    if (IsSelfOrAncestor(this, *form, *target))
    {
        ErrCode code = ZYR_RAISE(kDataError, "form %llu cannot adopt entity %llu: it is the form or one of its parents",
                                 static_cast<unsigned long long>(form->id), static_cast<unsigned long long>(target->id));
        // The refusal is logged as a warning and its error released here, so the caller learns of
        // it from the false result alone.
        ReportError(code, kLogWarning);
        ReleaseError(&code);
        return false;
    }
    // A target that already hangs under form is left in place, which keeps its position in the
    // children list.
    if (target->attachParent != form->id)
        DropFromParents(this, *target);
    // Adopting the same entity twice must not list it twice, since AddFormScripts walks this list
    // by entry.
    bool listed = false;
    for (u64 i = 0; i < form->children.Count(); ++i)
        listed = listed || form->children[i] == target->id;
    if (!listed)
        form->children.Add(target->id);
    target->SetAttachParent(form->id);
    return true;
}

// Looks up the entity's asset by comparing symbols, because the entity stores only the symbol
// while the configuration paths need the member's text. The client_script value may be one name or
// an array of names; empty names are passed over.
void SQorEnvironment::AddClientScripts(SQorEntity* entity)
{
    if (entity == nullptr)
        return;
    char path[512];
    for (void* it = commonConfig.IterateMembers("assets", nullptr); it != nullptr;
         it = commonConfig.IterateMembers("assets", it))
    {
        const char* member = CJson::GetMemberKey(it);
        if (SymbolOf(member) != entity->assetSymbol)
            continue;
        std::snprintf(path, sizeof(path), "assets|%s|client_script", member);
        // A count of 0 stands for "not an array" and sends the value down the single-name branch.
        // For an asset "rock" with two names, the loop below reads assets|rock|client_script[0]
        // and then [1].
        const u64 count = commonConfig.GetType(path) == kJsonArray ? commonConfig.GetCount(path) : 0;
        if (count == 0 && !SymbolOf(commonConfig.GetString(path, "")).IsEmpty())
            entity->AddScript(commonConfig.GetString(path, ""));
        for (u64 i = 0; i < count; ++i)
        {
            char element[600];
            std::snprintf(element, sizeof(element), "%s[%llu]", path, static_cast<unsigned long long>(i));
            const char* name = commonConfig.GetString(element, "");
            if (!SymbolOf(name).IsEmpty())
                entity->AddScript(name);
        }
    }
}

// Does the lookup of AddClientScripts for a given archive symbol instead of the entity's own
// asset, and reports the outcome: false when no asset matches or a script could not be added, true
// when the asset names no script at all.
bool SQorEnvironment::ApplyAssetClientScripts(SQorEntity* entity, CSymbol64 archive)
{
    if (entity == nullptr)
        return false;
    const char* key = nullptr;
    // The test on key ends the search at the first matching member.
    for (void* it = commonConfig.IterateMembers("assets", nullptr); it != nullptr && key == nullptr;
         it = commonConfig.IterateMembers("assets", it))
        if (SymbolOf(CJson::GetMemberKey(it)) == archive)
            key = CJson::GetMemberKey(it);
    if (key == nullptr)
        return false;
    char path[512];
    std::snprintf(path, sizeof(path), "assets|%s|hide_recursive", key);
    // The default of 1 means that only an explicit false clears the flag; an asset without the
    // entry leaves it as it was, and nothing here sets it again.
    if (commonConfig.GetBool(path, 1) == 0)
        entity->flags &= ~SQorEntity::kFlagChildrenFollow;
    std::snprintf(path, sizeof(path), "assets|%s|client_script", key);
    if (commonConfig.GetType(path) != kJsonArray)
    {
        const char* name = commonConfig.GetString(path, "");
        return SymbolOf(name).IsEmpty() || entity->AddScript(name);
    }
    bool all = true;
    const u64 count = commonConfig.GetCount(path);
    for (u64 i = 0; i < count; ++i)
    {
        char element[600];
        std::snprintf(element, sizeof(element), "%s[%llu]", path, static_cast<unsigned long long>(i));
        const char* name = commonConfig.GetString(element, "");
        // AddScript stands left of the && so that it still runs after an earlier failure; swapped
        // round, one bad name would stop the remaining scripts from being added.
        if (!SymbolOf(name).IsEmpty())
            all = entity->AddScript(name) && all;
    }
    return all;
}

// Builds up the form from the script's "fc" table. Every value read here falls back to 0 when the
// script lacks it, so a sparse table still gives a complete setup.
void SQorEnvironment::SetUpForm(CSquirrelScript* script)
{
    SQorEntity* entity = GetFormEntity(script);
    if (entity == nullptr)
        return;
    const CAllocatorScope allocator(QorDefaultAllocator());
    entity->SetEnvironment(this);
    entity->SetActive(true);
    entity->flags |= kEntityFormSetUp;
    entity->SetGroundFilter(true);
    entity->groundProbeLength = script->GetFloat("$1|fc|nav|query", 0.0f, false);
    InitEntityFromAsset(entity);
    AddClientScripts(entity);
    entity->shapeMatching = script->GetFloat("$1|fc|shape|lod|shapematching", 0.0f, false);

    // The two collapse values are gathered into a small JSON object of their own, under the prefix
    // "form" that CreateCollapseBounds is then given. The first failure skips the remaining steps;
    // its error is released without a report and the bounds are created from whatever was stored.
    CJson collapse;
    ErrCode code = collapse.SetFloat("form|padding", script->GetFloat("$1|fc|shape|rigid_collapse|padding", 0, false));
    if (code == kOk)
        code = collapse.SetFloat("form|extent", script->GetFloat("$1|fc|shape|rigid_collapse|extent", 0, false));
    if (code == kOk)
        code = collapse.BuildCache();
    ReleaseError(&code);
    entity->CreateCollapseBounds(collapse, "form");
    entity->CreateBlockAnim();
    entity->CreateGrowthAnim();
    entity->CreateSquishAnim();

    // Indexed by pair, row and axis; the loops write all twelve values, so none is left
    // uninitialised. For pair 1, row 1, axis 2 the path is $1|fc|shape|eggfield|offset_2nd[1][2],
    // which at 37 characters fits the buffer.
    f32 offsets[2][2][3];
    const char* names[2] = {"offset", "offset_2nd"};
    for (u32 pair = 0; pair < 2; ++pair)
        for (u32 row = 0; row < 2; ++row)
            for (u32 axis = 0; axis < 3; ++axis)
            {
                char path[96];
                std::snprintf(path, sizeof(path), "$1|fc|shape|eggfield|%s[%u][%u]", names[pair], row, axis);
                offsets[pair][row][axis] = script->GetFloat(path, 0.0f, false);
            }
    entity->CreateEggFields(offsets[0], offsets[1]);
    entity->CreateSoundEmitter(nullptr);
    ApplyForceFieldInclusion(entity);
}

void SQorEnvironment::ApplyPlayerEventParms(CSquirrelScript* script, SQorEntity* entity)
{
    if (script == nullptr || entity == nullptr)
        return;
    CJson parms;
    // The copy serves only to list the member names; types and values are still read from the
    // script itself, through a path built from each name.
    script->CopyToJson(&parms, "$1|fc|player_event_parms", "");
    char path[600];
    for (void* it = parms.IterateMembers("", nullptr); it != nullptr; it = parms.IterateMembers("", it))
    {
        const char* key = CJson::GetMemberKey(it);
        std::snprintf(path, sizeof(path), "$1|fc|player_event_parms|%s", key);
        // Strings are stored as symbols; values of other types are read as a float, with 0 as the
        // fallback.
        if (script->GetType(path) == CSquirrelScript::kTypeString)
            entity->SetScriptSymbolParm(SymbolOf(key), script->GetSymbol(path, CSymbol64(), false));
        else
            entity->SetScriptParm(SymbolOf(key), script->GetFloat(path, 0.0f, false));
    }
}

// An entry of the scripts list is either a name, meant for the form, or a pair of script name and
// child name. With "a" and ["b", "hat"], the form gets "a" and its child named "hat" gets "b".
// Children must be listed before this runs, as a pair that finds no child is dropped silently.
void SQorEnvironment::AddFormScripts(CSquirrelScript* script)
{
    SQorEntity* entity = GetFormEntity(script);
    if (entity == nullptr)
        return;
    const CAllocatorScope allocator(QorDefaultAllocator());
    const u64 count = script->GetSize("$1|fc|resource|scripts");
    for (u64 i = 0; i < count; ++i)
    {
        char path[96];
        std::snprintf(path, sizeof(path), "$1|fc|resource|scripts[%llu]", static_cast<unsigned long long>(i));
        const i32 type = script->GetType(path);
        if (type == CSquirrelScript::kTypeString)
        {
            entity->AddScript(script->GetString(path, "", false));
            continue;
        }
        if (type != CSquirrelScript::kTypeArray)
            continue;
        char element[112];
        std::snprintf(element, sizeof(element), "%s[1]", path);
        const CSymbol64 childName = script->GetSymbol(element, CSymbol64(), false);
        // The buffer held the path of the child's name until here; from now on it holds the path
        // of the script name, which the loop below reads.
        std::snprintf(element, sizeof(element), "%s[0]", path);
        for (u64 c = 0; c < entity->children.Count(); ++c)
        {
            SQorEntity* child = FindEntity(entity->children[c]);
            // A listed id may no longer resolve to an entity, and one still being created or
            // already being released must not be given scripts. Such children are skipped, so a
            // later one of the same name can take the script.
            if (child == nullptr ||
                (child->flags & (SQorEntity::kFlagBeingCreated | SQorEntity::kFlagBeingReleased)) != 0 ||
                child->nameSymbol != childName)
                continue;
            child->AddScript(script->GetString(element, "", false));
            // One pair serves one child: the first usable one with that name.
            break;
        }
    }
    // Parameters and the init event come after the loop so that the scripts just added are there
    // to receive them.
    ApplyPlayerEventParms(script, entity);
    entity->PlayLabFormEvent(this, "events|player|init", script->GetInteger("$1|fi", -1, false));
}

// Builds the event path from the direction in $2 and the flag in $3: "left" with true gives
// $1|fc|events|lab|taunt_lab_l_end. False means no form or an unknown direction; true says only
// that the event was handed on.
bool SQorEnvironment::PlayTauntEvent(CSquirrelScript* script)
{
    SQorEntity* entity = GetFormEntity(script);
    if (entity == nullptr)
        return false;
    static constexpr const char* kDirections[4][2] = {{"up", "u"}, {"down", "d"}, {"left", "l"}, {"right", "r"}};
    const CSymbol64 direction = SymbolOf(script->GetString("$2", "", false));
    for (const auto& [word, letter] : kDirections)
    {
        if (direction != SymbolOf(word))
            continue;
        char path[64];
        std::snprintf(path, sizeof(path), "$1|fc|events|lab|taunt_lab_%s%s", letter,
                      script->GetBool("$3", false, false) ? "_end" : "");
        entity->PlayScriptEvent(script, path);
        return true;
    }
    return false;
}

// Gives the form and its face, head and back the same four effect parameters. A missing sub-entity
// is skipped, while a missing form ends the call.
void SQorEnvironment::ApplyFormEffects(CSquirrelScript* script)
{
    SQorEntity* targets[4] = {GetFormEntity(script), nullptr, nullptr, nullptr};
    if (targets[0] == nullptr)
        return;
    targets[1] = GetSubEntity(script, "face");
    targets[2] = GetSubEntity(script, "head");
    targets[3] = GetSubEntity(script, "back");
    const CAllocatorScope allocator(QorDefaultAllocator());
    const CSymbol64 left = script->GetSymbol("$1|db_fx|left", CSymbol64(), false);
    const CSymbol64 right = script->GetSymbol("$1|db_fx|right", CSymbol64(), false);
    const CSymbol64 down = script->GetSymbol("$1|db_fx|down", CSymbol64(), false);
    // Unlike the other three, this value is kept as text and goes out as a string parameter.
    // Values absent from the script are still written, as empty ones, and so replace earlier
    // settings.
    const char* up = script->GetString("$1|db_fx|up", "", false);
    for (SQorEntity* target : targets)
        if (target != nullptr)
        {
            target->SetScriptSymbolParm(SymbolOf("fx_cust_left"), left);
            target->SetScriptSymbolParm(SymbolOf("fx_cust_right"), right);
            target->SetScriptSymbolParm(SymbolOf("fx_cust_down"), down);
            target->SetScriptStringParm(SymbolOf("fx_cust_up"), up);
        }
}

// With attach, the target is hung under the form and its bodies are switched over at once. Without
// it, the target is only prepared, and linking and asset initialisation are left to AttachTumbler.
bool SQorEnvironment::AdoptEntity(CSquirrelScript* script, bool attach)
{
    SQorEntity* form = GetFormEntity(script);
    SQorEntity* target = GetTargetEntity(script);
    if (form == nullptr || target == nullptr)
        return false;
    // Tested before the target is touched, so a refused entity stays as it was. ListAsChild
    // repeats the test, logs the warning and returns the false.
    if (attach && IsSelfOrAncestor(this, *form, *target))
        return ListAsChild(form, target);
    target->SetEnvironment(this);
    if (attach)
    {
        ListAsChild(form, target);
        for (SQorBodyIterator it = target->BodiesBegin(); !it.AtEnd(); it.Next())
        {
            CPhBody* body = it.Body();
            if (body == nullptr)
                continue;
            body->params.stateFlags &= ~kBodySimpleCollision;
            // The reset follows the change of the collision flag, in the same order as in
            // AttachTumbler.
            ResetCachedCells(body);
            body->params.stateFlags &= ~kBodyAdoptCleared;
            body->SetEnabled(false, true);
            body->secondFlags |= kSecondAdopted;
            body->thirdFlags |= kThirdAdopted;
        }
        InitEntityFromAsset(target);
    }
    // An adopted entity gets egg fields with all offsets 0, where SetUpForm reads them from the
    // script.
    const f32 zero[2][3] = {};
    target->CreateEggFields(zero, zero);
    AddClientScripts(target);
    return true;
}

// Second stage for a target prepared by AdoptEntity without attach: renews its scripts, links it
// and ties its bodies to those of the form.
bool SQorEnvironment::AttachTumbler(CSquirrelScript* script)
{
    SQorEntity* form = GetFormEntity(script);
    SQorEntity* target = GetTargetEntity(script);
    if (form == nullptr || target == nullptr)
        return false;
    if (IsSelfOrAncestor(this, *form, *target))
        return ListAsChild(form, target);
    const CAllocatorScope allocator(QorDefaultAllocator());
    target->SetEnvironment(this);
    target->flags |= SQorEntity::kFlagAttachedInWorld;
    // AdoptEntity has already added the client scripts; without this release they would be added a
    // second time on the next line.
    target->ReleaseScripts();
    AddClientScripts(target);
    const u64 count = script->GetSize("$1|fc|resource|scripts");
    for (u64 i = 0; i < count; ++i)
    {
        char path[112];
        std::snprintf(path, sizeof(path), "$1|fc|resource|scripts[%llu]", static_cast<unsigned long long>(i));
        // Plain names belong to the form and are left to AddFormScripts; only pairs can name this
        // target.
        if (script->GetType(path) != CSquirrelScript::kTypeArray)
            continue;
        // Built again from the index, since snprintf must not read from the buffer it writes to.
        std::snprintf(path, sizeof(path), "$1|fc|resource|scripts[%llu][1]", static_cast<unsigned long long>(i));
        if (script->GetSymbol(path, CSymbol64(), false) != target->nameSymbol)
            continue;
        std::snprintf(path, sizeof(path), "$1|fc|resource|scripts[%llu][0]", static_cast<unsigned long long>(i));
        // There is no break, so each pair naming this target adds its script.
        target->AddScript(script->GetString(path, "", false));
    }
    ListAsChild(form, target);
    ApplyPlayerEventParms(script, target);
    SQorEnvironment* view = GetViewEnvironment();
    // All three must hold: a view environment exists, it has the simple collision flag, and the
    // game's hook agrees for this target.
    const bool simple = view != nullptr && (view->flags & kQorEnvSimpleCollisionLod) != 0 &&
                        GetEntityHooks().wantsSimpleCollision(target);
    for (SQorBodyIterator it = target->BodiesBegin(); !it.AtEnd(); it.Next())
    {
        CPhBody* body = it.Body();
        if (body == nullptr || body->IsFixed() || body->IsKinematicWithRadius())
            continue;
        // Old attachments go first, so that the form's bodies are the only hosts added back.
        // Orienting comes last because it needs the hosts in place.
        body->DetachAll();
        for (SQorBodyIterator host = form->BodiesBegin(); !host.AtEnd(); host.Next())
            if (const CPhBody* hostBody = host.Body())
                body->AttachToHost(hostBody->self);
        body->OrientToHost();
        if (simple && (body->params.stateFlags & kBodyCollisionKinds) != 0)
        {
            body->params.stateFlags |= kBodySimpleCollision;
            ResetCachedCells(body);
        }
    }
    InitEntityFromAsset(target);
    return true;
}

// Returns the entity's contactOffset; 0 can also mean that there is no form.
f32 SQorEnvironment::GetFormContactPressure(CSquirrelScript* script)
{
    const SQorEntity* entity = GetFormEntity(script);
    return entity != nullptr ? entity->contactOffset : 0.0f;
}

bool SQorEnvironment::RunFormCommand(CSquirrelScript* script, const char* command)
{
    if (script == nullptr || command == nullptr)
        return false;
    const u64 name = QorActionSymbol(command);
    SQorEntity* entity = GetFormEntity(script);
    // The type of $3 decides for form_setparm and form_mapparm whether it is a number; integers
    // count as reals.
    const i32 valueType = script->GetType("$3");
    const bool realValue = valueType == CSquirrelScript::kTypeReal || valueType == CSquirrelScript::kTypeInteger;
    if (name == QorActionSymbol("form_has_contact"))
        return entity != nullptr && (entity->flags & SQorEntity::kFlagInContact) != 0;
    // Handled before the check for a missing form, because the script's arrays $2 and $3 are then
    // filled with zeros rather than left with old values. Otherwise $2 takes the ground point and
    // $3 the normal, so $3[1] is normal.y.
    if (name == QorActionSymbol("form_contact_plane"))
    {
        const CVector3 zero = {0.0f, 0.0f, 0.0f};
        const CVector3 point = entity != nullptr ? entity->groundPoint : zero;
        const CVector3 normal = entity != nullptr ? entity->groundNormal : zero;
        const f32 values[2][3] = {{point.x, point.y, point.z}, {normal.x, normal.y, normal.z}};
        const char* arrays[2] = {"$2", "$3"};
        for (u32 a = 0; a < 2; ++a)
            for (u32 i = 0; i < 3; ++i)
            {
                char path[16];
                std::snprintf(path, sizeof(path), "%s[%u]", arrays[a], i);
                (void)script->SetFloat(path, values[a][i]);
            }
        return entity != nullptr;
    }
    if (entity == nullptr)
        return false;
    if (name == QorActionSymbol("form_core"))
        SetUpForm(script);
    else if (name == QorActionSymbol("form_scripts"))
        AddFormScripts(script);
    else if (name == QorActionSymbol("form_event"))
        entity->SendScriptEvent(SymbolOf(script->GetString("$2", "", false)));
    else if (name == QorActionSymbol("form_setactive"))
        entity->SetBodiesInWorld(script->GetBool("$2", false, false));
    else if (name == QorActionSymbol("form_setvisible"))
        entity->SetVisible(script->GetBool("$2", false, false));
    else if (name == QorActionSymbol("form_setparm"))
    {
        const CSymbol64 parm = SymbolOf(script->GetString("$2", "", false));
        if (realValue)
            entity->SetScriptParm(parm, script->GetFloat("$3", 0.0f, false));
        else
            entity->SetScriptStringParm(parm, script->GetString("$3", "", false));
    }
    else if (name == QorActionSymbol("form_mapparm"))
    {
        // The event-value fan-out maps reals only; a text value has no range to map into.
        if (realValue)
            entity->PlayEventValue(SymbolOf(script->GetString("$2", "", false)), script->GetFloat("$3", 0.0f, false));
    }
    else if (name == QorActionSymbol("form_previewfx"))
        return PlayTauntEvent(script);
    else if (name == QorActionSymbol("form_fx"))
        ApplyFormEffects(script);
    else if (name == QorActionSymbol("form_floating"))
        return AdoptEntity(script, true);
    else if (name == QorActionSymbol("form_tumbler"))
        return AdoptEntity(script, false);
    else if (name == QorActionSymbol("form_tumblerpost"))
        return AttachTumbler(script);
    else
        return false;
    // True means that the command was known and a form exists, not that it had an effect:
    // form_mapparm with a text value also ends here. Commands with a result of their own have
    // returned it above.
    return true;
}
} // namespace NZyrEngine
