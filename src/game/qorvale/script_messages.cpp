/*
 * Packs script values into messages of a key and JSON text, sends them over UDP or TCP, and
 * appends those that arrive to a script array. Outgoing, MakeScriptMessageText makes the text, and
 * SendScriptBroadcast or SendScriptTcp puts the key before it and counts the closing NUL in the
 * tail. Incoming, Attach registers callbacks that hand each payload to Append, which finishes its
 * checks on the payload before it writes to the script tree. Refused, dropped and appended
 * messages have separate counters.
 */
#include "game/qorvale/script_messages.h"

#include "broadcast/broadcast_callback.h"
#include "broadcast/broadcaster.h"
#include "containers/logging.h"
#include "engine/engine.h"
#include "json/json.h"
#include "script/squirrel_host.h"
#include "script/squirrel_script.h"
#include "tcp_broadcast/tcp_broadcaster.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// A listener callback handing the whole payload of message to the listener.
SBroadcastCallback MessageCallback(CQorScriptMessageListener* listener, CSymbol64 message)
{
    SBroadcastCallback callback;
    callback.owner = listener;
    callback.handler[0] = static_cast<uintptr_t>(message.Value());
    // The lambda captures nothing, so the listener travels in owner and the message symbol in
    // handler[0]; one adapter thus serves all three message types.
    callback.adapter = [](void* owner, const uintptr_t* handler, const void* payload, u64 length, u64, u64 sender) {
        static_cast<CQorScriptMessageListener*>(owner)->Append(CSymbol64(handler[0]), sender,
                                                               static_cast<const u8*>(payload), length);
    };
    return callback;
}

// The 8-byte key in little-endian order.
void StoreKey(u8 (&fixed)[kScriptMessageFixedBytes], CSymbol64 key)
{
    const u64 value = key.Value();
    // Shifts fix the byte order on the wire whatever the host's own: key 0x0102 is stored as 02 01
    // and six zero bytes.
    for (u64 i = 0; i < kScriptMessageFixedBytes; ++i)
        fixed[i] = static_cast<u8>(value >> (8 * i));
}

u64 LoadKey(const u8* fixed)
{
    u64 value = 0;
    for (u64 i = 0; i < kScriptMessageFixedBytes; ++i)
        value |= static_cast<u64>(fixed[i]) << (8 * i);
    return value;
}
} // namespace

void MakeScriptMessageText(CSquirrelScript* script, const char* path, CString* out)
{
    // Set first so that each early return leaves a valid object, which Append accepts as a root.
    out->Assign("{}");
    if (script == nullptr)
        return;
    const i32 type = script->GetType(path);
    if (type != CSquirrelScript::kTypeArray && type != CSquirrelScript::kTypeTable)
        return;
    CJson json;
    script->CopyToJson(&json, path, "");
    ErrCode error = json.Dump(out, 1, 1, 0);
    if (error != kOk)
        out->Assign("{}");
    ReleaseError(&error);
}

void SendScriptBroadcast(CBroadcaster* broadcaster, u64 target, CSymbol64 key, const CString& text, bool keyed)
{
    if (broadcaster == nullptr)
        return;
    u8 fixed[kScriptMessageFixedBytes];
    StoreKey(fixed, key);
    const CSymbol64 message = keyed ? kSqUpdateMessage : kSqCommandMessage;
    // The reliable channel is the one of key -1; the mailbox keeps the newest value per key symbol.
    const u64 channelKey = keyed ? key.Value() : ~0ull;
    // The + 1 sends the NUL: for the text {} the tail is 3 bytes and Append receives 11. Without
    // it Append would refuse the message.
    broadcaster->Send(message.Value(), 0, fixed, sizeof(fixed), text.CStr(), text.GetLength() + 1, target,
                      channelKey, 1.0f, 0);
}

void SendScriptTcp(CTcpBroadcaster* broadcaster, u64 peer, CSymbol64 key, const CString& text)
{
    if (broadcaster == nullptr || !broadcaster->IsCreated())
        return;
    u8 fixed[kScriptMessageFixedBytes];
    StoreKey(fixed, key);
    broadcaster->Send(STcpPeerId(peer), kSqTcpMessage.Value(), fixed, sizeof(fixed), text.CStr(),
                      text.GetLength() + 1);
}

void CQorScriptMessageListener::Attach(CBroadcaster* udp, CTcpBroadcaster* tcp)
{
    // Detaching first keeps a second Attach from leaving listeners on the old broadcasters or
    // registering twice on the same one.
    Detach();
    m_udp = udp;
    m_tcp = tcp;
    if (m_udp != nullptr)
    {
        (void)m_udp->AddListener(kSqCommandMessage.Value(), 1, MessageCallback(this, kSqCommandMessage), 0);
        (void)m_udp->AddListener(kSqUpdateMessage.Value(), 0, MessageCallback(this, kSqUpdateMessage), 0);
    }
    if (m_tcp != nullptr && m_tcp->IsCreated())
        (void)m_tcp->AddListener(kSqTcpMessage.Value(), MessageCallback(this, kSqTcpMessage));
}

// Both stored pointers are used here, and the destructor calls this, so an attached broadcaster
// must live until Detach has run.
void CQorScriptMessageListener::Detach()
{
    if (m_udp != nullptr)
        m_udp->RemoveListenersOf(this);
    if (m_tcp != nullptr && m_tcp->IsCreated())
        m_tcp->RemoveListenersOf(this);
    m_udp = nullptr;
    m_tcp = nullptr;
}

// Counts a refusal and returns false, so that Append can refuse in one statement. Without a global
// script or its host the refusal is counted but not reported.
bool CQorScriptMessageListener::Refuse(CSymbol64 message, u64 sender, const char* why)
{
    ++m_refused;
    if (m_global != nullptr && m_global->GetHost() != nullptr)
        (void)m_global->GetHost()->ReportMessageV(CSquirrelScript::kLevelDataError, "broadcaster",
                                                  "%s from peer %" PRIu64 " refused: %s",
                                                  message == kSqTcpMessage      ? "SSqTcp"
                                                  : message == kSqUpdateMessage ? "SSqUpdate"
                                                                                : "SSqCommand",
                                                  sender, why);
    return false;
}

bool CQorScriptMessageListener::Append(CSymbol64 message, u64 sender, const u8* payload, u64 length)
{
    if (payload == nullptr || length < kScriptMessageFixedBytes)
        return Refuse(message, sender, "shorter than its key");
    const char* text = reinterpret_cast<const char*>(payload + kScriptMessageFixedBytes);
    // Cannot wrap, because shorter payloads were refused above. The zero check that follows makes
    // text[textBytes - 1] a valid read.
    const u64 textBytes = length - kScriptMessageFixedBytes;
    if (textBytes == 0)
        return Refuse(message, sender, "no text");
    if (textBytes > kScriptMessageMaxText)
        return Refuse(message, sender, "text too long");
    if (text[textBytes - 1] != '\0')
        return Refuse(message, sender, "text without its NUL");
    if (std::memchr(text, '\0', textBytes - 1) != nullptr)
        return Refuse(message, sender, "NUL inside the text");
    if (m_global == nullptr)
        return Refuse(message, sender, "no script to receive it");

    CJson json;
    ErrCode error = json.ParseText(text, textBytes - 1);
    const bool parsed = error == kOk;
    ReleaseError(&error);
    if (!parsed)
        return Refuse(message, sender, "not JSON text");
    const i32 rootType = json.GetType("");
    if (rootType != kJsonObject && rootType != kJsonArray)
        return Refuse(message, sender, "not an object or array");

    const i32 queueType = m_global->GetType(kScriptMessageQueuePath);
    if (queueType != CSquirrelScript::kTypeNone && queueType != CSquirrelScript::kTypeArray)
        return Refuse(message, sender, "the queue is not an array");
    // A missing queue counts as empty, so its first message goes to [0]; with 5 waiting, the next
    // goes to [5].
    const u64 index = queueType == CSquirrelScript::kTypeNone ? 0 : m_global->GetSize(kScriptMessageQueuePath);
    if (index >= kScriptMessageQueueCap)
    {
        // A full queue is a drop, not a refusal: m_refused stays as it is.
        ++m_dropped;
        const CEngine* engine = GetApplication();
        const u64 frame = engine != nullptr ? engine->GetFrameCount() : 0;
        // m_dropLogFrame starts at ~0, so a first drop in frame 0 is still logged. Without an
        // engine the frame stays 0 and later drops are silent.
        if (frame != m_dropLogFrame)
        {
            m_dropLogFrame = frame;
            LogLevel(kLogWarning, "Script message queue full (%" PRIu64 " messages): later messages this frame dropped",
                     kScriptMessageQueueCap);
        }
        return false;
    }
    char path[160];
    std::snprintf(path, sizeof(path), "%s[%" PRIu64 "]", kScriptMessageQueuePath, index);
    char member[192];
    std::snprintf(member, sizeof(member), "%s|message", path);
    // The key is written first: if this fails, Append stops before it writes sender and data.
    if (!m_global->SetSymbol(member, CSymbol64(LoadKey(payload))))
        return Refuse(message, sender, "the queue cannot grow");
    std::snprintf(member, sizeof(member), "%s|sender", path);
    (void)m_global->SetInteger(member, static_cast<i64>(sender));
    std::snprintf(member, sizeof(member), "%s|data", path);
    m_global->CopyFromJson(json, "", member);
    ++m_appended;
    return true;
}
} // namespace NZyrEngine
