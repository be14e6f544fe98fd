/*
 * Builds the game's script host from the user settings and puts a link object in front of it.
 * CreateGameScriptHost sets flags and message sink, queues "init", then registers natives and
 * constants. CQorSquirrelHostLink takes over such a host, forwards calls to it and deletes it at
 * the end. Its methods accept a null host and then answer 0, null or false, or do nothing, while
 * Update still reports its UI setting.
 */
#include "game/qorvale/script_host_link.h"

#include "containers/logging.h"
#include "containers/symbol64.h"
#include "game/qorvale/game_state.h"
#include "game/qorvale/script_natives.h"
#include "json/json.h"
#include "memory/object_new.h"
#include "script/squirrel_host.h"
#include "script/squirrel_script.h"

#include <cstdio>

namespace NZyrEngine
{
namespace
{
// A null name is hashed like an empty text, so the link's callers may pass null.
CSymbol64 SymbolOf(const char* name)
{
    return CSymbol64(CSymbol64::HashString(name != nullptr ? name : ""));
}

// The flags that the game decides. ApplyGameScriptHostFlags clears exactly these before setting
// them anew, so a flag added there must be added here too, or it would stay on once set.
constexpr u64 kGameFlagMask = CSquirrelHost::kFlagMemoryChecks | CSquirrelHost::kFlagToFrontOnLog |
                              CSquirrelHost::kFlagToFrontOnError | CSquirrelHost::kFlagUserInterface |
                              CSquirrelHost::kFlagNoUserInterface;

// The scripts' messages reach the program's log: prints at the information level, leaks as warnings, compile,
// run-time and data errors as errors.
void LogScriptMessage(void*, i32 level, const char* header, const char* text)
{
    // Any level other than print and leak counts as an error, so an unknown level is not lost
    // among the information lines.
    const u32 logLevel = level == CSquirrelScript::kLevelPrint  ? kLogInfo
                               : level == CSquirrelScript::kLevelLeak ? kLogWarning
                                                                      : kLogError;
    // The script's text is passed as an argument, never as the format, so a percent sign in it
    // prints as it is.
    LogLevel(logLevel, "script %s: %s", header, text);
}
} // namespace

SQorScriptSettings SQorScriptSettings::Read(const CJson* usersettings)
{
    SQorScriptSettings settings;
    if (usersettings == nullptr)
        return settings;
    // The second argument is the default, so a missing key leaves its setting off.
    settings.debugger = usersettings->GetBool("squirrel|debugger", 0) != 0;
    settings.memChecks = usersettings->GetBool("squirrel|memchecks", 0) != 0;
    settings.toFrontOnLog = usersettings->GetBool("squirrel|tofrontonlog", 0) != 0;
    settings.toFrontOnError = usersettings->GetBool("squirrel|tofrontonerror", 0) != 0;
    settings.showUi = usersettings->GetBool("squirrel|showui", 0) != 0;
    return settings;
}

// Bits outside the mask pass through unchanged. With only memChecks set and no graphics, the
// game's part becomes kFlagMemoryChecks and kFlagNoUserInterface; debugger and showUi have no flag
// here.
u64 ApplyGameScriptHostFlags(u64 flags, const SQorScriptSettings& settings, bool graphics)
{
    flags &= ~kGameFlagMask;
    if (settings.memChecks)
        flags |= CSquirrelHost::kFlagMemoryChecks;
    if (settings.toFrontOnLog)
        flags |= CSquirrelHost::kFlagToFrontOnLog;
    if (settings.toFrontOnError)
        flags |= CSquirrelHost::kFlagToFrontOnError;
    // Exactly one of the two is set. As both were cleared above, a second call with the other
    // graphics value switches cleanly between them.
    flags |= graphics ? CSquirrelHost::kFlagUserInterface : CSquirrelHost::kFlagNoUserInterface;
    return flags;
}

CSquirrelHost* CreateGameScriptHost(CAllocator* allocator, const char* sourceDbRoot,
                                    const SQorScriptSettings& settings, bool graphics)
{
    char root[1024];
    // The root "db" gives "db|game|squirrel|qorvale|"; the trailing separator belongs to the path.
    // A longer result than 1023 characters is cut.
    std::snprintf(root, sizeof(root), "%s|game|squirrel|qorvale|", sourceDbRoot != nullptr ? sourceDbRoot : "");
    CSquirrelHost* host = NewWith<CSquirrelHost>(allocator, root, settings.debugger ? 1 : 0);
    if (host == nullptr)
        return nullptr;
    // Flags and sink are in place before the first script is loaded, so that messages about "init"
    // already reach the log.
    host->SetFlags(ApplyGameScriptHostFlags(host->GetFlags(), settings, graphics));
    host->SetMessageSink(&LogScriptMessage, nullptr);
    // A missing "init" is logged by the host and not queued; start-up goes on.
    (void)host->LoadAndQueueScript("init", "init", 0);
    RegisterAllNatives(host);
    RegisterGuiFontSymbols(host);
    // Without a global script the constants are skipped and the host is still returned.
    if (CSquirrelScript* global = host->GetGlobalScript())
    {
        (void)global->SetConstInteger("kversion", 1792);
        (void)global->SetConstString("kversionid", "R");
        (void)global->SetConstInteger("krecorderformat", 0x0F000803);
    }
    return host;
}

// The link becomes the owner of host, which must come from this same allocator because the
// destructor gives it back there.
CQorSquirrelHostLink::CQorSquirrelHostLink(CAllocator* allocator, CSquirrelHost* host, bool debugger, bool showUi)
    : m_allocator(allocator), m_host(host), m_debugger(debugger), m_showUi(showUi)
{
}

CQorSquirrelHostLink::~CQorSquirrelHostLink()
{
    DeleteWith(m_allocator, m_host);
}

u32 CQorSquirrelHostLink::GetFlags()
{
    // The host keeps 64 bits of flags; those above bit 31 are cut off here although SetFlagBits
    // can set them.
    return m_host != nullptr ? static_cast<u32>(m_host->GetFlags()) : 0;
}

CSquirrelScript* CQorSquirrelHostLink::GetGlobalScript()
{
    return m_host != nullptr ? m_host->GetGlobalScript() : nullptr;
}

CSquirrelScript* CQorSquirrelHostLink::FindScript(const char* name)
{
    // The lookups that return a script pass false, while HasScript and SetScriptString pass true,
    // so a name that HasScript confirms need not be found here.
    return m_host != nullptr ? m_host->FindScript(SymbolOf(name), false) : nullptr;
}

CSquirrelScript* CQorSquirrelHostLink::FindScriptBySymbol(CSymbol64 symbol, const char* name)
{
    (void)name;
    // Only the symbol decides; it has to be hashed the way SymbolOf does it to find the same
    // script as FindScript.
    return m_host != nullptr ? m_host->FindScript(symbol, false) : nullptr;
}

void CQorSquirrelHostLink::Update(f32 seconds, bool* showUi)
{
    if (m_host != nullptr)
        m_host->Update(seconds);
    // Written on every call, even without a host, and always with the value given at construction.
    if (showUi != nullptr)
        *showUi = m_showUi;
}

bool CQorSquirrelHostLink::LoadScript(const char* name, const char* file, u32 queue)
{
    return m_host != nullptr && m_host->LoadScript(name, file, static_cast<i32>(queue));
}

void CQorSquirrelHostLink::QueueScript(const char* name)
{
    // The result is dropped, so a caller does not learn here whether the script was queued.
    if (m_host != nullptr)
        (void)m_host->QueueScript(SymbolOf(name));
}

void CQorSquirrelHostLink::UnloadScript(const char* name)
{
    if (m_host != nullptr)
        m_host->UnloadScript(name);
}

bool CQorSquirrelHostLink::HasScript(const char* name)
{
    return m_host != nullptr && m_host->FindScript(SymbolOf(name), true) != nullptr;
}

void CQorSquirrelHostLink::SetScriptString(const char* script, const char* path, const char* value)
{
    if (m_host == nullptr)
        return;
    // When the script is not found the value is dropped without a message.
    if (CSquirrelScript* target = m_host->FindScript(SymbolOf(script), true))
        (void)target->SetString(path, value);
}

void CQorSquirrelHostLink::ReleaseHold()
{
    if (m_host != nullptr)
        m_host->Flush();
}

void CQorSquirrelHostLink::SetFlagBits(u64 bits)
{
    // Bits are only added, never cleared, so adding one of the two user-interface bits leaves the
    // other as it was.
    if (m_host != nullptr)
        m_host->SetFlags(m_host->GetFlags() | bits);
}

void CQorSquirrelHostLink::Destroy()
{
    CQorSquirrelHostLink* self = this;
    // The object ends itself here, so neither the link nor a script pointer obtained through it
    // may be used afterwards.
    DeleteGameObject(self);
}
} // namespace NZyrEngine
