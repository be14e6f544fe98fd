// Throw requests and their acknowledgements.
#include "game/qorvale/server/players/throw_request.h"

#include "game/qorvale/server/player_record.h"
#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/server/rules/rule_hooks.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u64 kThrowTimeOffset = 112;
constexpr u64 kLobReleased = 1ull << 16;
constexpr u64 kTossReleased = 1ull << 17;
// The grab in progress and the pending grab keep the hands busy.
constexpr u64 kThrowBlockingGrab = (1ull << 20) | (1ull << 24);
} // namespace

void StepThrowRequest(CQorServer& server, SQorPlayerRecord& record)
{
    const u32 slot = record.Slot();
    if (server.FindEntity(record.entityId) == nullptr)
        return;
    const u64 buttons = record.latestInput.Flags();
    const u32 throwTime = record.latestInput.Read<u32>(kThrowTimeOffset);
    const bool answered = record.throwAnswered.any && record.throwAnswered.time == throwTime;
    if (answered || (buttons & (kLobReleased | kTossReleased)) == 0)
        return;
    const bool carrying = record.carriedId != ~0ull;
    const bool blocked = record.actionCooldown > 0.0f || (record.flags & kThrowBlockingGrab) != 0;
    const bool accepted = carrying && !blocked;
    record.throwAnswered.any = true;
    record.throwAnswered.time = throwTime;
    u8 ack[5];
    std::memcpy(ack, &throwTime, 4);
    ack[4] = static_cast<u8>((slot & 0xF) | (accepted ? 0x10 : 0));
    server.SendEvent(ZYR_SYM("SQorThrowAck"), ack, sizeof(ack), nullptr, 0, kQorMatchGroup);
    if (!accepted)
        return;
    record.throwKind = (buttons & kLobReleased) != 0 ? ZYR_SYM("throw|long") : ZYR_SYM("throw|short");
    SQorEntity* thrown = server.FindEntity(record.carriedId);
    GetRuleHooks().uncarry(&server, &record);
    if (thrown != nullptr)
        server.Throw(&record, slot, 0.0f, thrown);
}
} // namespace NZyrEngine
