#include "game/qorvale/frontend/screen_scripts.h"

#include "game/qorvale/frontend/screen_values.h"
#include "game/qorvale/game_links.h"
#include "game/qorvale/script_ui.h"
#include "os/path_db.h"
#include "os/sys_file.h"
#include "script/squirrel_host.h"
#include "script/squirrel_script.h"
#include "script/squirrel_stack_scope.h"

#include <jansson.h>

#include <cstdio>
#include <string>
#include <vector>

namespace NZyrEngine
{
const char* const CQorScreenScripts::kNames[kCount] = {
    "press_to_start", "login",     "main_menu",     "eula",  "learn",
    "main_info",      "lobby_find", "lobby_browser", "party", "view_profile",
    "lobby",          "ingame",     "replay_browser", "chooser",
};

namespace
{
bool IsDataType(i32 type)
{
    return type == CSquirrelScript::kTypeString || type == CSquirrelScript::kTypeInteger ||
           type == CSquirrelScript::kTypeReal || type == CSquirrelScript::kTypeBool ||
           type == CSquirrelScript::kTypeArray || type == CSquirrelScript::kTypeTable;
}

// A member name that a path reads back as that one member: no separators, no index or key syntax.
bool IsPlainName(const char* name)
{
    if (name == nullptr || name[0] == '\0' || name[0] == '#' || name[0] == '$')
        return false;
    for (const char* p = name; *p != '\0'; ++p)
        if (*p == '|' || *p == '[' || *p == ']')
            return false;
    return true;
}

json_t* Member(const CJson& json, const char* name)
{
    return json.root != nullptr && json_is_object(json.root) ? json_object_get(json.root, name) : nullptr;
}

// An absent member, a null and an empty list or table read alike on both sides (the script cannot be given an empty
// container, and reads a null list as an empty one).
bool IsNothing(const json_t* value)
{
    return value == nullptr || json_is_null(value) || (json_is_array(value) && json_array_size(value) == 0) ||
           (json_is_object(value) && json_object_size(value) == 0);
}

bool SameValue(const json_t* a, const json_t* b)
{
    if (IsNothing(a) || IsNothing(b))
        return IsNothing(a) && IsNothing(b);
    return json_equal(const_cast<json_t*>(a), const_cast<json_t*>(b)) != 0;
}

void MakeEmpty(CJson& json)
{
    (void)json.ParseText("{}", 2);
}
} // namespace

CQorScreenScripts::CQorScreenScripts() = default;
CQorScreenScripts::~CQorScreenScripts() = default;

u32 CQorScreenScripts::Load(CQorScriptHostLink* host)
{
    if (host == nullptr)
        return 0;
    // A data tree without a screen's file has no such screen (the host would make an empty program of it).
    CSquirrelScript* global = host->GetGlobalScript();
    const char* root = global != nullptr && global->GetHost() != nullptr ? global->GetHost()->GetDataRoot() : nullptr;
    u32 loaded = 0;
    for (const char* name : kNames)
    {
        if (host->HasScript(name))
            continue;
        char file[64];
        std::snprintf(file, sizeof(file), "ui|%s", name);
        if (root != nullptr)
        {
            char path[kPathCapacity];
            std::snprintf(path, sizeof(path), "%s|%s.nut", root, file);
            NormalizePath(path);
            if (!CSysFile::Exists(path))
                continue;
        }
        if (host->LoadScript(name, file, kQueue))
        {
            host->QueueScript(name);
            ++loaded;
        }
    }
    return loaded;
}

void CQorScreenScripts::ReadScriptValues(CSquirrelScript* script, CJson* out)
{
    MakeEmpty(*out);
    if (script == nullptr)
        return;
    // The names first: the copies below make stack scopes of their own.
    std::vector<std::string> names;
    {
        SSquirrelStackScope members(script, "");
        while (members.Next())
        {
            const char* key = members.GetKeyString();
            if (IsPlainName(key) && std::string(key) != "global" && IsDataType(members.GetValueType()))
                names.emplace_back(key);
        }
    }
    for (const std::string& name : names)
        script->CopyToJson(out, name.c_str(), name.c_str());
}

void CQorScreenScripts::Sync(CQorScriptHostLink* host, CQorScreenValues& screens)
{
    if (host == nullptr)
        return;
    if (!m_loaded)
    {
        m_loaded = true;
        (void)Load(host);
    }
    for (u32 i = 0; i < kCount; ++i)
    {
        CSquirrelScript* script = host->FindScript(kNames[i]);
        if (script == nullptr)
        {
            // The script went: so does its screen (one the front end made by itself stays).
            if (m_bound[i])
            {
                screens.Remove(kNames[i]);
                m_bound[i] = false;
                m_synced[i].reset();
            }
            continue;
        }
        if (!m_bound[i])
        {
            // A screen made before its script came keeps its values: they go to the script at this sync.
            m_bound[i] = true;
            m_synced[i] = std::make_unique<CJson>();
            m_script[i] = std::make_unique<CJson>();
            MakeEmpty(*m_synced[i]);
        }
        CJson& values = screens.Make(kNames[i]);
        Pull(script, values, i);
        Push(script, values, i);
    }
    // The screen the front end shows becomes the user interface's ("ui_master" decides whether it switches).
    if (screens.GetActive() != m_activated)
    {
        m_activated = screens.GetActive();
        (void)ActivateUiScreen(m_activated.c_str(), true, false, false);
    }
}

void CQorScreenScripts::Pull(CSquirrelScript* script, CJson& values, u32 index)
{
    CJson& now = *m_script[index];
    ReadScriptValues(script, &now);
    if (values.root == nullptr || !json_is_object(values.root))
        MakeEmpty(values);
    const CJson& synced = *m_synced[index];
    const char* key = nullptr;
    json_t* value = nullptr;
    json_object_foreach(now.root, key, value)
    {
        // Changed by the script; a member the front end changed as well keeps the front end's value.
        const json_t* before = Member(synced, key);
        if (!SameValue(value, before) && SameValue(Member(values, key), before))
            (void)json_object_set_new(values.root, key, json_deep_copy(value));
    }
    // Members the script deleted since the last sync.
    json_object_foreach(synced.root, key, value)
    {
        if (Member(now, key) == nullptr && Member(values, key) != nullptr && SameValue(Member(values, key), value))
            (void)json_object_del(values.root, key);
    }
}

void CQorScreenScripts::Push(CSquirrelScript* script, const CJson& values, u32 index)
{
    const CJson& now = *m_script[index];
    const char* key = nullptr;
    json_t* value = nullptr;
    json_object_foreach(values.root, key, value)
    {
        if (!IsPlainName(key) || std::string(key) == "global" || SameValue(value, Member(now, key)))
            continue;
        // Replaced whole: a shorter list or a value of another type must not keep what the script had.
        (void)script->SetNull(key);
        if (!json_is_null(value))
            script->CopyFromJson(values, key, key);
    }
    // The script now holds what the front end holds; the next pull compares against this.
    CJson& synced = *m_synced[index];
    json_t* copy = json_deep_copy(values.root);
    if (copy == nullptr)
        return;
    json_decref(synced.root);
    synced.root = copy;
}
} // namespace NZyrEngine
