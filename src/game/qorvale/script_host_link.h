#pragma once

#include "base/types.h"
#include "game/qorvale/game_links.h"

namespace NZyrEngine
{
class CAllocator;
class CJson;
class CSquirrelHost;

// The script options of the user settings ("squirrel|debugger", "squirrel|memchecks", "squirrel|tofrontonlog",
// "squirrel|tofrontonerror", "squirrel|showui"); each false when missing.
struct SQorScriptSettings
{
    bool debugger = false;
    bool memChecks = false;
    bool toFrontOnLog = false;
    bool toFrontOnError = false;
    bool showUi = false;

    // Reads the five options; a null database gives the defaults.
    static SQorScriptSettings Read(const CJson* usersettings);
};

// The host flags word with the game's bits: 15 and 18 to 21 cleared, then memchecks (15), to front on log (18),
// to front on error (19), and the user-interface bit 20 with graphics or 21 without.
u64 ApplyGameScriptHostFlags(u64 flags, const SQorScriptSettings& settings, bool graphics);

// The game's scripting start-up short of its first update: a host over "<sourceDbRoot>|game|squirrel|qorvale|"
// with the debugger switch, the game's flags, the script "init" (file "init", queue 0) loaded and queued, the ten
// native groups in the game's order, the 35 GUI font keys and the constants kversion (1792), kversionid ("R")
// and krecorderformat (0x0F000803). Made from allocator; null when memory runs out.
CSquirrelHost* CreateGameScriptHost(CAllocator* allocator, const char* sourceDbRoot,
                                    const SQorScriptSettings& settings, bool graphics);

// The game's view of its CSquirrelHost. Owns the host, made from allocator; Destroy frees the link through the
// game allocator and the host through its own.
class CQorSquirrelHostLink final : public CQorScriptHostLink
{
public:
    CQorSquirrelHostLink(CAllocator* allocator, CSquirrelHost* host, bool debugger, bool showUi);
    ~CQorSquirrelHostLink() override;
    CQorSquirrelHostLink(const CQorSquirrelHostLink&) = delete;
    CQorSquirrelHostLink& operator=(const CQorSquirrelHostLink&) = delete;

    u32 GetFlags() override;
    CSquirrelScript* GetGlobalScript() override;
    CSquirrelScript* FindScript(const char* name) override;
    CSquirrelScript* FindScriptBySymbol(CSymbol64 symbol, const char* name) override;
    bool GetDebuggerSwitch() override { return m_debugger; }
    // One host update of seconds; *showUi receives the scripts' show-UI flag.
    void Update(f32 seconds, bool* showUi) override;
    bool LoadScript(const char* name, const char* file, u32 queue) override;
    void QueueScript(const char* name) override;
    void UnloadScript(const char* name) override;
    bool HasScript(const char* name) override;
    void SetScriptString(const char* script, const char* path, const char* value) override;
    void ReleaseHold() override;
    void SetFlagBits(u64 bits) override;
    void Destroy() override;

    CSquirrelHost* GetHost() const { return m_host; }

private:
    CAllocator* m_allocator;
    CSquirrelHost* m_host;
    bool m_debugger;
    bool m_showUi;
};
} // namespace NZyrEngine
