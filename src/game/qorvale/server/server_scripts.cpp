// The server's three scripts of the game: "disasters" and "penalties" live from the server's construction on,
// "timescaler" from the start of each round's play to its post-round. The server exchanges values with them
// through each script's data table and queues calls of the penalties script; they act back through the server's
// script natives. Each script file is the asset "server|<name>" resolved through the asset table. Without a
// script host, or without the script, every exchange is skipped.
#include "containers/fixed_string.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/script_native_bodies.h"
#include "game/qorvale/script_ui_display.h"
#include "game/qorvale/server/qor_server.h"
#include "os/time_source.h"
#include "script/squirrel_script.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr const char* kTimeScaler = "timescaler";
constexpr const char* kDisasters = "disasters";
constexpr const char* kPenalties = "penalties";
// The run queue of the server's scripts.
constexpr u32 kServerScriptQueue = 1;
// How long a match reset waits for the penalties script to answer the calls it was given (milliseconds), and the
// script step it runs meanwhile (seconds).
constexpr u64 kPenaltyWaitMilliseconds = 1000;
constexpr f32 kPenaltyWaitStep = 1.0f / 60.0f;

// Loads the script of that name from its asset's file and queues its run; nothing when it is loaded already.
void LoadServerScript(const char* name)
{
    CQorScriptHostLink* host = CQorvale::GetSquirrelHost();
    if (host == nullptr)
        return;
    char asset[64];
    FormatString64(asset, "server|%s", name);
    if (host->LoadScript(name, ResolveAssetPath(asset), kServerScriptQueue))
        host->QueueScript(name);
}
} // namespace

void CQorServer::StartServerScripts()
{
    LoadServerScript(kDisasters);
    LoadServerScript(kPenalties);
}

void CQorServer::StopServerScripts()
{
    if (CQorScriptHostLink* host = CQorvale::GetSquirrelHost())
        for (const char* name : {kPenalties, kDisasters})
            host->UnloadScript(name);
}

void CQorServer::StartTimeScaler()
{
    LoadServerScript(kTimeScaler);
}

void CQorServer::UnloadTimeScaler()
{
    if (CQorScriptHostLink* host = CQorvale::GetSquirrelHost())
        host->UnloadScript(kTimeScaler);
}

void CQorServer::UpdateTimeScaler()
{
    CSquirrelScript* script = FindSquirrelScript(kTimeScaler);
    if (script == nullptr)
        return;
    (void)script->SetFloat("time", match.roundTime);
    // A fresh time scaler learns the round once; after that only the time changes.
    if (script->GetFloat("length", 0.0f, false) != 0.0f)
        return;
    (void)script->SetFloat("length", match.roundLength);
    (void)script->SetInteger("roundnumber", static_cast<i64>(match.roundNumber));
    (void)script->SetInteger("roundtotal", static_cast<i64>(match.roundTotal));
    (void)script->SetBool("reset", true);
}

void CQorServer::InjectEarlyOutSlowdown()
{
    CSquirrelScript* script = FindSquirrelScript(kTimeScaler);
    if (script == nullptr)
        return;
    (void)script->SetFloat("inject_tscale", commonConfig.GetCachedFloat(ZYR_SYM("earlyout_timescale"), 0.0f));
    (void)script->SetFloat("inject_smooth", commonConfig.GetCachedFloat(ZYR_SYM("earlyout_slowdown"), 0.0f));
    (void)script->SetBool("inject", true);
}

void CQorServer::ResetDisasters()
{
    CSquirrelScript* script = FindSquirrelScript(kDisasters);
    if (script == nullptr)
        return;
    (void)script->SetInteger("platform", match.platform.Signed());
    (void)script->SetFloat("roundlength", match.roundLength);
    (void)script->SetInteger("roundtotal", static_cast<i64>(match.roundTotal));
    (void)script->SetInteger("executed", 0);
    (void)script->SetBool("schedule_reset", true);
}

void CQorServer::ScheduleDisasters()
{
    if ((match.roundFlags & kRoundFlagDisastersOff) != 0)
        return;
    CSquirrelScript* script = FindSquirrelScript(kDisasters);
    if (script == nullptr)
        return;
    (void)script->SetInteger("roundnumber", static_cast<i64>(match.roundNumber));
    (void)script->SetFloat("time", match.roundTime);
    (void)script->SetFloat("time_", match.roundTime);
    (void)script->SetBool("schedule", true);
}

void CQorServer::SetDisastersTime()
{
    if (CSquirrelScript* script = FindSquirrelScript(kDisasters))
        (void)script->SetFloat("time", match.roundTime);
}

void CQorServer::FinishMatchScripts()
{
    UnloadTimeScaler();
    SetTimeScaling(1.0f, 1.0f);
    CQorScriptHostLink* host = CQorvale::GetSquirrelHost();
    if (host == nullptr)
        return;
    const u64 start = GetTimeMilliseconds();
    while (pendingPenalties != 0 && GetTimeMilliseconds() - start < kPenaltyWaitMilliseconds)
    {
        bool showUi = false;
        host->Update(kPenaltyWaitStep, &showUi);
    }
}

void CQorServer::SendDisasterBegin(CSymbol64 disaster, f32 warning, f32 duration)
{
    u8 payload[16];
    const u64 symbol = disaster.Value();
    std::memcpy(payload, &symbol, 8);
    std::memcpy(payload + 8, &warning, 4);
    std::memcpy(payload + 12, &duration, 4);
    SendEvent(ZYR_SYM("SQorDisasterBegin"), payload, sizeof(payload), nullptr, 0, kQorMatchGroup);
}

bool CQorServer::QueueDisconnectPenalty(u32 slot)
{
    CSquirrelScript* script = FindSquirrelScript(kPenalties);
    if (script == nullptr || !script->BeginCall("process_disconnect", false))
        return false;
    const CQorStatCounter* level = slotProfiles[slot].Find(ZYR_SYM("PenaltyLevel"));
    script->PushInteger(slot);
    script->AddCallArgument();
    script->PushFloat(level != nullptr ? level->GetFloat() : 0.0f);
    script->AddCallArgument();
    if (!script->Queue())
        return false;
    AddPendingPenalty();
    return true;
}
} // namespace NZyrEngine
