// The client's picture of the match from the server's three mailbox streams: the game state (player records and
// team scores), the simulation (time scales, the moving world frame, gravity) and the timestamp that keeps the
// environment clock in step with the server's.
#include "game/qorvale/client/client_snapshots.h"

#include "game/qorvale/client/client_messages.h"
#include "game/qorvale/client/player_state_bits.h"
#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/config_values.h"
#include "game/qorvale/deformation/qor_growth_anim.h"
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/script_ui_display.h"
#include "os/time_source.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"
#include "script/squirrel_script.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

namespace NZyrEngine
{
namespace
{
// Turns the server's state, simulation and timestamp messages into the client's match state.
// OnGameStateUpdate moves the current block to the previous one, overlays the records and scores
// that arrived, then updates the player entities, the script values and the leading teams from the
// result. OnUpdateSim blends the world frame for display and hands the unblended frame to the
// physics zone. It and OnUpdateTimestamp both pass their stamp to TakeTimestamp, where the first
// one wins until the flag is cleared. The round time and the time left are derived from the
// block's time plus the clock's distance from that stamp.
constexpr CSymbol64 kGameStateKey = ZYR_SYM("gamestate");
// Records are copied from the message straight into SQorPlayerState, so its size and layout are
// part of the message format.
constexpr u64 kPlayerStateBytes = sizeof(SQorPlayerState);
// A clock this far past the round timestamp is stepped toward its target; further, it jumps.
constexpr u64 kResyncWindow = 100000;
// The most one resync moves the clock while it is within the window, in microseconds.
constexpr u32 kResyncStep = 1000;

void TakeTimestamp(CQorClient* client, u32 stamp)
{
    if ((client->clientFlags & CQorClient::kFlagTimestampTaken) != 0)
        return;
    // Must be stored before ResyncClock, which computes its target from it.
    client->roundTimestamp = stamp;
    client->ResyncClock();
    client->clientFlags |= CQorClient::kFlagTimestampTaken;
}

void UpdateWinningTeams(CQorClient* client)
{
    // The totals are summed anew from the slots on each call, so the old ones must go first.
    std::fill(std::begin(client->teamTotals), std::end(client->teamTotals), 0.0f);
    for (u32 slot = 0; slot < 8; ++slot)
    {
        const i32 team = client->slotTeams[slot];
        // A slot counts if the low bit of its round word is set and its team is 0 to 7; the team
        // check also guards the array index below.
        if ((client->roundSlotWords[slot] & 1) == 0 || team < 0 || team > 7)
            continue;
        client->teamTotals[team] += static_cast<f32>(ReadMessageValue<u32>(reinterpret_cast<const u8*>(client->currentState.players[slot].words), 72));
    }
    f32 best = 0.0f;
    for (f32 total : client->teamTotals)
        best = std::max(best, total);
    u32 winning = client->GetWinningTeams();
    u32 newly = 0;
    for (u32 team = 0; team < 8; ++team)
    {
        // Teams within the tolerance of the best total share the lead. If team 0 led and the
        // totals become 5 and 8, with a tolerance below 3, `winning` goes from 1 to 2 and `newly`
        // is 2.
        if (std::fabs(client->teamTotals[team] - best) <= kQorWinningTolerance)
        {
            if ((winning & (1u << team)) == 0)
                newly |= 1u << team;
            winning |= 1u << team;
        }
        else
            winning &= ~(1u << team);
    }
    // Everyone tying for the lead at once is no winner.
    if (newly == 0xFF)
    {
        winning = 0;
        newly = 0;
    }
    // The eight winner bits share clientFlags with other state, so just their field is replaced.
    // The next call reads them back to tell a new lead from a kept one.
    client->clientFlags = (client->clientFlags & ~(0xFFu << CQorClient::kWinningShift)) |
                          (winning << CQorClient::kWinningShift);
    for (u32 slot = 0; slot < 8; ++slot)
    {
        const i32 team = client->slotTeams[slot];
        SQorEntity* entity = client->GetPlayerEntity(slot);
        if ((client->roundSlotWords[slot] & 1) == 0 || team < 0 || team > 7 || entity == nullptr)
            continue;
        // The start event is played on the change alone, while the value below is refreshed for
        // each counted player with an entity on every update.
        if ((newly & (1u << team)) != 0)
            entity->PlayEventByName("events|player|started_winning");
        entity->PlayEventValueByName("events|player|parms|winning", (winning & (1u << team)) != 0 ? 1.0f : 0.0f);
    }
}

CVector3 ReadDirection(const u8* record, u64 offset)
{
    // About 1/255: a stored 255 reads as 1 and -51 as -0.2.
    constexpr f32 kDirectionScale = 0.003921569f;
    return {static_cast<f32>(ReadMessageValue<i32>(record, offset)) * kDirectionScale,
            static_cast<f32>(ReadMessageValue<i32>(record, offset + 4)) * kDirectionScale,
            static_cast<f32>(ReadMessageValue<i32>(record, offset + 8)) * kDirectionScale};
}

// What the slot's new state record gives its player entity, and the controlling local player's answers.
void ApplyPlayerState(CQorClient* client, u32 slot, SQorEntity* entity)
{
    const u8* record = reinterpret_cast<const u8*>(client->currentState.players[slot].words);
    const u64 stateFlags = ReadMessageValue<u64>(record, 0);
    const CJson* config = client->playerConfigs[slot];
    // Bit 24 of the state flags selects the spawn query instead of the navigation one; a slot
    // without config gets 0.
    entity->queryValue =
        config == nullptr
            ? 0.0f
            : ReadJsonNumber(config, (stateFlags & (1ull << 24)) != 0 ? "spawn|query" : "nav|query", 0.0f);

    if (auto* player = static_cast<SQorLocalPlayer*>(client->GetPlayerController(slot)); player != nullptr)
    {
        // The application's global flag is never set: the bit always reads 0.
        player->currentInput.buttons &= ~SQorPlayerInput::kGlobalFlag;
        // The answers are 4-bit fields, jump in bits 36 to 39 and power in bits 40 to 43. Both are
        // handed over before the test below, so that it judges the requests with this record's
        // answers.
        player->AcknowledgeJump(static_cast<u32>(stateFlags >> 36) & 0xF);
        player->AcknowledgePower(static_cast<u32>(stateFlags >> 40) & 0xF);
        // Prediction recovery: while the server has not answered the player's requests the body keeps its
        // prediction; once it has, the body blends back to the server's state over the recovery time.
        if (player->HasUnansweredRequests())
        {
            entity->blendWeight = 0.0f;
            entity->recoveryTime = 0.0f;
            // Clearing the flag lets a new recovery start once the requests are answered; while it
            // is set, the branch below leaves a running recovery alone.
            entity->flags &= ~SQorEntity::kFlagStutterRecovery;
        }
        else if ((entity->flags & SQorEntity::kFlagStutterRecovery) == 0)
            QorStartPredictionRecovery(client, entity);
    }

    // When this environment is also the host, growth is not driven from the received record.
    if ((client->flags & kQorEnvHosting) == 0)
    {
        const i32 level = ReadMessageValue<i32>(record, 76);
        if (const SQorGrowthAnim* growth = entity->GetGrowthAnim(); growth != nullptr)
        {
            // The level is compared with the running animation's seed, so a repeated record does
            // not restart it.
            if (level != growth->seed)
            {
                const char* anim = config != nullptr ? config->GetString("rampage|anim", "") : "";
                std::string path = "growth_animations|";
                // The null check matters: appending a null pointer to a std::string is undefined.
                path += anim != nullptr ? anim : "";
                entity->PlayGrowth(client->commonConfig, path.c_str(), level);
            }
            else if (level == 0)
                entity->FinishGrowth();
        }
    }

    // About 1/63, so a stored 63 reads as 1.
    constexpr f32 kLevelScale = 0.015873017f;
    entity->stateLevels[0] = static_cast<f32>(ReadMessageValue<i32>(record, 36)) * kLevelScale;
    entity->stateLevels[1] = static_cast<f32>(ReadMessageValue<i32>(record, 40)) * kLevelScale;
    (void)QuatFromRotationVector(&entity->stateOrientation, ReadDirection(record, 56));
    entity->stateVector = ReadDirection(record, 44);
    if (const CPhBody* body = PhGetBody(entity->GetRootBodyHandle()); body != nullptr)
    {
        const CVector3 v = body->linearVelocity;
        // The squared speed is compared, so the limit is a speed of about 0.32. Below it the last
        // value stays, which keeps a usable direction for a body that has nearly stopped.
        if (v.x * v.x + v.y * v.y + v.z * v.z > 0.1f)
            entity->lastSignificantVelocity = v;
    }
}

// The match script's values, when the "ingame" script runs.
void WriteScriptValues(CQorClient* client)
{
    CSquirrelScript* script = FindSquirrelScript("ingame");
    if (script == nullptr)
        return;
    (void)script->SetInteger("score[0]", client->scriptScores[0]);
    (void)script->SetInteger("score[1]", client->scriptScores[1]);
    (void)script->SetInteger("timeleft", client->scriptTimeLeft);
}

bool AllFinite(const f32* values, u32 count)
{
    // One infinity or not-a-number is enough to refuse the whole set.
    for (u32 i = 0; i < count; ++i)
        if (!std::isfinite(values[i]))
            return false;
    return true;
}
} // namespace

void OnGameStateUpdate(CQorClient* client, const SQorServerMessageView& view)
{
    // The key is the stream's symbol with two masks XORed in, so XORing the symbol again leaves
    // them: slots in bits 0 to 7, teams in bits 32 to 39.
    const u64 masks = view.key ^ kGameStateKey.Value();
    const u32 slotMask = static_cast<u32>(masks & 0xFF);
    const u32 teamMask = static_cast<u32>((masks >> 32) & 0xFF);
    const u64 needed = std::popcount(slotMask) * kPlayerStateBytes + std::popcount(teamMask) * 4ull;
    // Checked before anything changes, so a short payload leaves the state whole. Slots 0 and 2
    // with teams 0 and 1 need two records and 8 bytes.
    if (view.tailSize < needed)
        return;

    // The count stops at 2, the point where both the previous and the current block come from the
    // server; IsRecordingFrames waits for it.
    const u32 received = (client->clientFlags & CQorClient::kStatesReceivedMask) >> CQorClient::kStatesReceivedShift;
    if (received < 2)
        client->clientFlags = (client->clientFlags & ~CQorClient::kStatesReceivedMask) |
                              ((received + 1) << CQorClient::kStatesReceivedShift);
    // Slots and teams missing from the masks keep their earlier values, because the new data is
    // laid over the current block.
    client->previousState = client->currentState;
    SQorGameStateBlock& block = client->currentState;
    block.time = static_cast<f32>(ReadMessageValue<i32>(view.fixed, 0)) * kQorTickSeconds;
    u64 offset = 0;
    // Records and scores are interleaved by index, not grouped. For slots 0 and 2 with teams 0 and
    // 1 the tail holds record 0, score 0, score 1, record 2.
    for (u32 i = 0; i < 8; ++i)
    {
        if ((slotMask & (1u << i)) != 0)
        {
            std::memcpy(block.players[i].words, view.tail + offset, kPlayerStateBytes);
            offset += kPlayerStateBytes;
        }
        if ((teamMask & (1u << i)) != 0)
        {
            block.teamScores[i] = ReadMessageValue<u32>(view.tail, offset);
            offset += 4;
        }
    }
    // Runs for slots outside the mask too, from the record they kept.
    for (u32 slot = 0; slot < 8; ++slot)
        if (SQorEntity* entity = client->GetPlayerEntity(slot); entity != nullptr)
            ApplyPlayerState(client, slot, entity);
    client->scriptScores[0] = block.teamScores[0];
    client->scriptScores[1] = block.teamScores[1];
    // Needs the new block time, which GetTimeLeft reads through GetRoundTime.
    client->scriptTimeLeft = client->GetTimeLeft();
    WriteScriptValues(client);
    UpdateWinningTeams(client);
}

void OnUpdateTimestamp(CQorClient* client, const SQorServerMessageView& view)
{
    TakeTimestamp(client, ReadMessageValue<u32>(view.fixed, 0));
}

void OnUpdateSim(CQorClient* client, const SQorServerMessageView& view)
{
    const u8* m = view.fixed;
    // Indices 0 to 2 hold the offset, 3 to 6 the quaternion, 7 and 8 the time scales, 9 to 11
    // gravity. The last ends at byte 164, the registered minimum.
    f32 reals[12];
    std::memcpy(reals, m + 92, 7 * 4);       // offset and quaternion
    std::memcpy(reals + 7, m + 144, 2 * 4);  // time scales
    std::memcpy(reals + 9, m + 152, 3 * 4);  // gravity
    // Tested before any state is touched. A not-a-number in worldOffset would survive later
    // updates, as the old value enters the blend even with weight 0.
    if (!AllFinite(reals, 12))
        return;
    TakeTimestamp(client, ReadMessageValue<u32>(m, 0));
    const bool playing = client->phase == CQorClient::kPhasePlaying;
    client->timeScale = playing ? reals[7] : 1.0f;
    CPhZone* zone = client->GetZone();
    // The floor keeps the zone's step scale above zero.
    if (zone != nullptr)
        zone->stepScale = std::max(0.001f, playing ? reals[8] : 1.0f);

    // While the level's disaster moves the world, its stutter step smooths the world frame; otherwise the world
    // takes the server's frame at once.
    f64 d = 1.0;
    SQorEntity* level = client->levelEntity != ~0ull ? client->FindEntity(client->levelEntity) : nullptr;
    // disasterStrength is still the previous message's here; this message's value is stored
    // further down.
    if (level != nullptr && client->disasterStrength != 0.0f)
    {
        // Must run before blendWeight is read as this update's weight.
        level->UpdateStutterRecovery();
        level->motion.motionFlags |= 1u;
        d = level->blendWeight;
    }
    const CVector3 offset = {reals[0], reals[1], reals[2]};
    // With d = 1 the server's offset replaces the old one; with d = 0.25 an old 8 and a new 12
    // give 9.
    client->worldOffset = client->worldOffset * static_cast<f32>(1.0 - d) + offset * static_cast<f32>(d);
    f64 target[4] = {reals[3], reals[4], reals[5], reals[6]};
    f64* q = client->worldRotation;
    f64 dot = q[0] * target[0] + q[1] * target[1] + q[2] * target[2] + q[3] * target[3];
    // Close rotations are blended linearly and normalised again, which avoids dividing by a small
    // sine; the rest take the spherical blend.
    if (dot >= 0.8999999761581421)
    {
        f64 length = 0.0;
        for (u32 i = 0; i < 4; ++i)
        {
            q[i] = q[i] + (target[i] - q[i]) * d;
            length += q[i] * q[i];
        }
        length = std::sqrt(length);
        if (length > 0.0)
            for (u32 i = 0; i < 4; ++i)
                q[i] /= length;
    }
    else
    {
        // A quaternion and its negative are the same rotation, so the target is flipped to turn
        // the shorter way: a dot of -0.95 becomes 0.95.
        if (dot < 0.0)
        {
            for (f64& t : target)
                t = -t;
            dot = -dot;
        }
        // Rounding can push the dot past 1, where acos gives not-a-number.
        const f64 angle = std::acos(std::min(1.0, dot));
        const f64 sine = std::sin(angle);
        // With a sine this small the two rotations practically match, so the current one is kept.
        if (sine >= 0.00000047683716)
        {
            // At d = 1 the weights are 0 and 1 and the target is reached; at d = 0.5 and an angle
            // of 60 degrees both are about 0.577.
            const f64 a = std::sin((1.0 - d) * angle) / sine;
            const f64 b = std::sin(d * angle) / sine;
            for (u32 i = 0; i < 4; ++i)
                q[i] = a * q[i] + b * target[i];
        }
    }

    client->disasterVectors[0] = {ReadMessageValue<f32>(m, 120), ReadMessageValue<f32>(m, 124), ReadMessageValue<f32>(m, 128)};
    client->disasterVectors[1] = {ReadMessageValue<f32>(m, 132), ReadMessageValue<f32>(m, 136), ReadMessageValue<f32>(m, 140)};
    client->disasterStrength = ReadMessageValue<f32>(m, 8);
    // The same four bytes as the strength above, kept as raw bits.
    client->disasterWords[0] = ReadMessageValue<u32>(m, 8);
    client->disasterWords[1] = ReadMessageValue<u32>(m, 4);
    client->disasterWords[2] = ReadMessageValue<u32>(m, 12);
    client->disasterWords[3] = ReadMessageValue<u32>(m, 16);
    // 72 bytes lie between offset 20 and the world offset at 92; a larger matrix would take in the
    // fields after it.
    std::memcpy(client->disasterMatrix, m + 20, sizeof(client->disasterMatrix));

    client->displayTransform.rotation = {static_cast<f32>(q[0]), static_cast<f32>(q[1]), static_cast<f32>(q[2]),
                                         static_cast<f32>(q[3])};
    client->displayTransform.translation = client->worldOffset;
    // Physics gets the server's frame unblended, while displayTransform carries the smoothed one.
    client->exactTransform.rotation = {reals[3], reals[4], reals[5], reals[6]};
    client->exactTransform.translation = offset;
    if (zone != nullptr)
    {
        zone->transform.transform = client->exactTransform;
        zone->zoneFlags |= CPhZone::kZoneFlagMovingZone;
        zone->gravity = {reals[9], reals[10], reals[11]};
    }
}

void CQorClient::ResyncClock()
{
    const u32 half = static_cast<u32>(physicsStepMicros / 2);
    const u32 target = roundTimestamp + half;
    // The sum is widened so that a stamp near the u32 limit does not wrap. A clock at or behind
    // the stamp fails the test and jumps.
    if (roundTimestamp < clockMicros && static_cast<u64>(clockMicros) <= static_cast<u64>(roundTimestamp) + kResyncWindow)
    {
        // With stamp 500000 and half a step of 8333 the target is 508333: a clock at 505000 moves
        // by 1000, one at 508000 by the remaining 333.
        const u32 step = std::min(target - clockMicros, kResyncStep);
        clockMicros += step;
        return;
    }
    clockMicros = target;
    // A jump also records the new clock value together with the local time at which it held.
    clockBase = target;
    clockBaseTime = GetTimeMicroseconds();
}

i64 CQorClient::GetRoundElapsed() const
{
    // The unsigned difference is read as signed, so a clock behind the stamp gives a negative
    // time: 1000 against 3000 is -2000.
    return static_cast<i64>(static_cast<u64>(clockMicros) - static_cast<u64>(roundTimestamp));
}

f32 CQorClient::GetRoundTime() const
{
    const f32 extra = static_cast<f32>(commonConfig.GetInt("round_extra_time", 0));
    // A block time of 30 s and a clock 500000 microseconds past the stamp give 30.5 s, plus the
    // configured extra.
    return currentState.time + static_cast<f32>(static_cast<f64>(GetRoundElapsed()) * 0.000001) + extra;
}

u32 CQorClient::GetTimeLeft() const
{
    f32 length;
    std::memcpy(&length, matchInfo + 20, 4);
    // Rounded up, so 59.5 s left shows 60 and 0 appears when the time is really over. The negated
    // test below also sends not-a-number to 0.
    const f32 left = std::ceil(length - GetRoundTime());
    // The round length comes from the server: a length past the u32 range shows the largest count.
    if (!(left > 0.0f))
        return 0;
    // The range is tested before the cast, because converting a float beyond the u32 range is
    // undefined.
    return left < 4294967296.0f ? static_cast<u32>(left) : 0xFFFFFFFFu;
}
} // namespace NZyrEngine
