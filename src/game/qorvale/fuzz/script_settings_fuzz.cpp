// Fuzz target for the settings the scripts edit. The input is up to three JSON texts separated by NUL bytes:
// the user controls, the controls screen's binding table and the display-option pages (members copied into both
// pages). The table is read and written through the binding operations, the pages are read into settings, written
// back and compared. Afterwards every array under the controls' "input" (the member of exactly that name) is
// compacted: no null element is left.
#include "containers/testing/fuzz_error_db.h"
#include "containers/symbol64.h"
#include "game/qorvale/game_links.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/script_bindings.h"
#include "game/qorvale/script_ui_display.h"
#include "json/json.h"
#include "script/squirrel_heap.h"
#include "script/squirrel_host.h"
#include "script/squirrel_script.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

using namespace NZyrEngine;

namespace
{
// The game's script host link over a bare host.
class CFuzzHostLink : public CQorScriptHostLink
{
public:
    explicit CFuzzHostLink(CSquirrelHost* host) : m_host(host) {}
    u32 GetFlags() override { return 0; }
    CSquirrelScript* FindScript(const char* name) override
    {
        return m_host->FindScript(CSymbol64(CSymbol64::HashString(name)), false);
    }
    bool GetDebuggerSwitch() override { return false; }
    void Update(f32, bool* showUi) override { *showUi = false; }
    bool LoadScript(const char*, const char*, u32) override { return false; }
    void QueueScript(const char*) override {}
    void UnloadScript(const char*) override {}
    bool HasScript(const char*) override { return false; }
    void SetScriptString(const char*, const char*, const char*) override {}
    void ReleaseHold() override {}
    void Destroy() override {}

private:
    CSquirrelHost* m_host;
};

CSquirrelHost* Host()
{
    static CSquirrelHost* host = [] {
        InitSquirrelFastHeap(5, 11, kSquirrelHeapBlockCounts);
        auto* made = new CSquirrelHost("", 0);
        CQorvale::GetLinks().scriptHost = new CFuzzHostLink(made);
        return made;
    }();
    return host;
}

// A fresh, run script of that name holding the members of the JSON text under prefix ("" for its root).
CSquirrelScript* FreshScript(const char* name, const std::string& text, const char* prefix)
{
    CSquirrelHost* host = Host();
    host->UnloadScript(name);
    FuzzCheck(host->LoadScriptFromBuffer(name, "", 0, 1));
    const CSymbol64 symbol(CSymbol64::HashString(name));
    host->RunScriptNow(symbol);
    CSquirrelScript* script = host->FindScript(symbol, false);
    FuzzCheck(script != nullptr);
    CJson json;
    if (static_cast<int>(json.ParseText(text.data(), text.size())) != 0)
        return script;
    for (void* member = json.IterateMembers("", nullptr); member != nullptr; member = json.IterateMembers("", member))
    {
        const char* key = CJson::GetMemberKey(member);
        char target[600];
        std::snprintf(target, sizeof(target), "%s%s%s", prefix, prefix[0] != '\0' ? "|" : "", key);
        script->CopyFromJson(json, key, target);
    }
    return script;
}

void CheckCompacted(const CJson& controls)
{
    for (void* map = controls.IterateMembers("input", nullptr); map != nullptr;
         map = controls.IterateMembers("input", map))
    {
        char mapPath[600];
        std::snprintf(mapPath, sizeof(mapPath), "input|%s", CJson::GetMemberKey(map));
        for (void* device = controls.IterateMembers(mapPath, nullptr); device != nullptr;
             device = controls.IterateMembers(mapPath, device))
        {
            char devicePath[1200];
            std::snprintf(devicePath, sizeof(devicePath), "%s|%s", mapPath, CJson::GetMemberKey(device));
            for (u64 i = 0; i < controls.GetCount(devicePath); ++i)
            {
                char element[1300];
                std::snprintf(element, sizeof(element), "%s[%llu]", devicePath, static_cast<unsigned long long>(i));
                FuzzCheck(!controls.IsNull(element));
            }
        }
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzThreadErrorDb();
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string parts[3];
    size_t start = 0;
    for (u32 i = 0; i < 3 && start <= input.size(); ++i)
    {
        const size_t end = i < 2 ? input.find('\0', start) : std::string::npos;
        parts[i] = input.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? input.size() + 1 : end + 1;
    }

    CJson controls;
    const bool parsed = static_cast<int>(controls.ParseText(parts[0].data(), parts[0].size())) == 0;
    CSquirrelScript* table = FreshScript("controls", parts[1], "t");
    if (parsed)
    {
        table->SetInteger("t|probe", 0); // the table exists even when the text had no members
        ReadBindingsToScript(&controls, table, "t");
        WriteBindingsFromScript(&controls, table, "t");
        // The compaction walked the tree under "input" as written; the cache the write left behind folds the case
        // of keys, so it would also answer for an "Input" member nothing addressed. The check walks the tree too.
        controls.DropCache();
        CheckCompacted(controls);
        ReadBindingsToScript(&controls, table, "t");
        controls.DropCache();
    }

    FreshScript("options_display", parts[2], "");
    FreshScript("options_display_user", parts[2], "");
    SQorVideoSettings settings;
    ReadDisplayOptions(&settings);
    ReadUserDisplayOptions(&settings.user);
    (void)DisplayOptionsChanged();
    (void)UserDisplayOptionsChanged();
    FillResolutionChoices();
    WriteDisplayOptions();
    // What was just written reads back as the game's own settings.
    FuzzCheck(!UserDisplayOptionsChanged());
    return 0;
}
