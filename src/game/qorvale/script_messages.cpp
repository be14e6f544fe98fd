// Peers' script messages into the scripts' queue.
#include "game/qorvale/script_messages.h"

#include "broadcast/broadcaster.h"
#include "containers/logging.h"
#include "containers/symbol64.h"
#include "engine/engine.h"
#include "game/qorvale/game_state.h"
#include "script/squirrel_script.h"
#include "tcp_broadcast/tcp_broadcaster.h"

#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr const char* kQueuePath = "global|broadcaster|q_";
// The fixed part of every SSq message: the key symbol.
constexpr u64 kKeyBytes = 8;
// The last frame in which a dropped message was logged.
u64 g_dropFrame = ~0ull;

u64 CurrentFrame()
{
    const CEngine* engine = GetApplication();
    return engine != nullptr ? engine->GetFrameCount() : 0;
}

// The first drop of a frame is logged.
void NoteDropped(u64 message)
{
    const u64 frame = CurrentFrame();
    if (frame != g_dropFrame)
    {
        g_dropFrame = frame;
        LogLevel(kLogWarning,
                 "Script message queue full (%llu messages): message %016llX and any later in this frame dropped",
                 static_cast<unsigned long long>(kScriptMessageQueueCap), static_cast<unsigned long long>(message));
    }
}

void OnScriptMessage(void*, const SBroadcastEnvelope& envelope)
{
    u64 key = 0;
    std::memcpy(&key, envelope.fixed, sizeof(key));
    DeliverScriptMessage(key, envelope.tail, envelope.tailLength, envelope.sender);
}
} // namespace

bool QueueScriptBroadcastMessage(u64 message, const char* json, u64 sender)
{
    CQorScriptHostLink* host = GetQorGameState().links.scriptHost;
    CSquirrelScript* script = host != nullptr ? host->GetGlobalScript() : nullptr;
    if (script == nullptr)
        return false;
    const u64 count = script->GetSize(kQueuePath);
    if (count >= kScriptMessageQueueCap)
    {
        NoteDropped(message);
        return false;
    }
    char entry[64];
    std::snprintf(entry, sizeof(entry), "%s[%llu]", kQueuePath, static_cast<unsigned long long>(count));
    char path[96];
    std::snprintf(path, sizeof(path), "%s|message", entry);
    (void)script->SetInteger(path, static_cast<i64>(message));
    std::snprintf(path, sizeof(path), "%s|sender", entry);
    (void)script->SetInteger(path, static_cast<i64>(sender));
    std::snprintf(path, sizeof(path), "%s|data", entry);
    script->CopyFromJsonText(json != nullptr ? json : "", "", path, false);
    return true;
}

void DeliverScriptMessage(u64 key, const u8* tail, u64 tailLength, u64 sender)
{
    if (tailLength == 0 || tail == nullptr || std::memchr(tail, 0, tailLength) == nullptr)
    {
        LogLevel(kLogWarning, "Script message %016llX from peer %016llX has no terminated text: dropped",
                 static_cast<unsigned long long>(key), static_cast<unsigned long long>(sender));
        return;
    }
    (void)QueueScriptBroadcastMessage(key, reinterpret_cast<const char*>(tail), sender);
}

void ListenForScriptMessages(void* owner, CBroadcaster* broadcaster, CTcpBroadcaster* tcpBroadcaster)
{
    const SBroadcastCallback callback = MakeBroadcastCallback<kKeyBytes>(owner, &OnScriptMessage);
    if (broadcaster != nullptr)
    {
        broadcaster->AddListener(ZYR_SYM("SSqCommand").Value(), 1, callback, 0);
        broadcaster->AddListener(ZYR_SYM("SSqUpdate").Value(), 0, callback, 0);
    }
    if (tcpBroadcaster != nullptr)
        tcpBroadcaster->AddListener(ZYR_SYM("SSqTcp").Value(), callback);
}
} // namespace NZyrEngine
