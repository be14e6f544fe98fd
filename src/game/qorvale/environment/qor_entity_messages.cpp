// An entity's replicated script messages: queued in the match's deferred-event queue, or written into the scripts'
// message queue "global|broadcaster|q_" as a peer's message would be.
#include "game/qorvale/environment/qor_common.h"
#include "game/qorvale/qorvale.h"
#include "script/squirrel_script.h"

#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// The transport's peer id of the broadcaster itself.
constexpr i64 kSelfPeer = -4;
// Entry names of the queue are cut to this many characters.
constexpr u64 kEntryNameLength = 31;

// The deferred record's argument block.
struct SScriptMessageArguments
{
    u64 entity;
    u64 message;
    u32 kind;
    f32 real;
    u64 symbol;
};
// 8 + 8 + 4 + 4 + 8 bytes. Replicate copies the block into a 32-byte array, so another member
// would need that array enlarged too.
static_assert(sizeof(SScriptMessageArguments) == 32);

// "<entry>|<member>" into path.
void MemberPath(char (&path)[96], const char* entry, const char* member)
{
    std::snprintf(path, sizeof(path), "%s|%s", entry, member);
}
} // namespace

// In a common environment the message is packed into a deferred event, which
// DeliverEntityScriptMessage later unpacks and posts. Elsewhere it is posted directly, with the
// same result in the script queue.
void SQorEntity::Replicate(EScriptValue kind, CSymbol64 message, f32 real, CSymbol64 symbol, const char* text)
{
    if ((flags & kFlagReplicateMessages) == 0 || message.IsEmpty())
        return;
    if (environment == nullptr || environment->AsCommon() == nullptr)
    {
        PostScriptQueueMessage(message, kind, real, symbol, text);
        return;
    }
    // The symbol travels only for the Symbol kind; for the others the field holds the empty value,
    // whatever the caller passed.
    SScriptMessageArguments block = {id, message.Value(), static_cast<u32>(kind), real,
                                     kind == EScriptValue::Symbol ? symbol.Value() : CSymbol64::kEmpty};
    u8 arguments[32];
    std::memcpy(arguments, &block, sizeof(arguments));
    // The terminator is counted, because delivery looks for it: "abc" gives 4 and an empty text 1,
    // while a null text or another kind gives 0 and sends no payload.
    const u64 length = kind == EScriptValue::Text && text != nullptr ? std::strlen(text) + 1 : 0;
    auto* common = static_cast<CQorCommon*>(environment);
    SQorDeferredEventQueue* queue = common->GetDeferredEventQueue();
    // Held until the function returns, so it covers the whole append.
    CQorSpinLock lock(queue->lock);
    (void)CQorCommon::AppendDeferredEvent(queue, environment, {&CQorCommon::DeliverEntityScriptMessage, 0},
                                          arguments, text, length);
}

// Writes one new element of the script queue, member by member. Flag and message are checked again
// because delivery calls this directly, and the flag may have changed since the message was
// queued.
void SQorEntity::PostScriptQueueMessage(CSymbol64 message, EScriptValue kind, f32 real, CSymbol64 symbol,
                                        const char* text)
{
    if ((flags & kFlagReplicateMessages) == 0 || message.IsEmpty())
        return;
    CQorScriptHostLink* host = CQorvale::GetSquirrelHost();
    CSquirrelScript* script = host != nullptr ? host->GetGlobalScript() : nullptr;
    if (script == nullptr)
        return;
    // The current size serves as the new index, which appends: with three entries queued this
    // names q_[3]. The fixed part takes 23 characters, leaving eight for the digits of the index.
    char entry[kEntryNameLength + 1];
    std::snprintf(entry, sizeof(entry), "global|broadcaster|q_[%llu]",
                  static_cast<unsigned long long>(script->GetSize("global|broadcaster|q_")));
    char path[96];
    MemberPath(path, entry, "message");
    (void)script->SetInteger(path, static_cast<i64>(message.Value()));
    MemberPath(path, entry, "sender");
    (void)script->SetInteger(path, kSelfPeer);
    MemberPath(path, entry, "data|en[0]");
    (void)script->SetInteger(path, -1);
    MemberPath(path, entry, "data|en[1]");
    (void)script->SetInteger(path, static_cast<i64>(id));
    MemberPath(path, entry, "data|en[2]");
    (void)script->SetInteger(path, environment != nullptr ? environment->environmentIndex : -1);
    // This one member takes its script type from kind. None writes an explicit null, so the member
    // exists for that kind too.
    MemberPath(path, entry, "data|value");
    switch (kind)
    {
    case EScriptValue::Real:
        (void)script->SetFloat(path, real);
        break;
    case EScriptValue::Symbol:
        (void)script->SetInteger(path, static_cast<i64>(symbol.Value()));
        break;
    case EScriptValue::Text:
        (void)script->SetString(path, text != nullptr ? text : "");
        break;
    case EScriptValue::None:
        (void)script->SetNull(path);
        break;
    }
    // Only slots 0 to 7 are players; for other entities the member is left out altogether.
    if (playerSlot < 8)
    {
        MemberPath(path, entry, "data|pid");
        (void)script->SetInteger(path, static_cast<i64>(playerSlot));
    }
}

// The receiving end of Replicate; target is the environment that was passed along with the event.
// The entity is looked up by id because it may have been removed since the event was queued, in
// which case the message is dropped.
void CQorCommon::DeliverEntityScriptMessage(void* target, const u8* arguments, const u8* payload, u64 length)
{
    SScriptMessageArguments block;
    // Copied out, since a byte array need not be aligned for the 64-bit members.
    std::memcpy(&block, arguments, sizeof(block));
    SQorEntity* entity = static_cast<SQorEnvironment*>(target)->FindEntity(block.entity);
    // The kind is checked while still a plain number, before it is cast to the enum.
    if (entity == nullptr || block.kind > static_cast<u32>(SQorEntity::EScriptValue::None))
        return;
    // The text is NUL-terminated inside the payload; a payload without the terminator carries no text.
    const char* text = "";
    if (length > 0 && std::memchr(payload, 0, length) != nullptr)
        text = reinterpret_cast<const char*>(payload);
    entity->PostScriptQueueMessage(CSymbol64(block.message), static_cast<SQorEntity::EScriptValue>(block.kind),
                                   block.real, CSymbol64(block.symbol), text);
}
} // namespace NZyrEngine
