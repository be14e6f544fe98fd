// The ball game's touches: every touch that matters is kept in a four-entry history (newest first, one entry per
// player), a defending touch while the ball heads for the toucher's own goal starts a defense and, when it is a
// grab, counts a save; every touch goes to the clients as SQorBallInteract, except a repeated shot of the same
// player within 0.2 s of its previous one.
#include "containers/fixed_string.h"
#include "game/qorvale/server/qor_server.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"

#include <cstring>
#include <limits>

namespace NZyrEngine
{
namespace
{
// Handles one touch of the ball from validation to bookkeeping. BallInteract packs the touch into
// an entry, uses ProjectBallToGoal to decide whether it defends the toucher's own goal, sends the
// client event and then updates the history. The order matters: the search for the attacker and
// the repeated-shot test both read the history as it stood before this touch. Timeouts and the
// look-ahead time come from the settings of the current game type.
constexpr const char* kTouchNames[8] = {"invalid", "carry", "grab", "thrown", "attack", "bump", "shoot", "hitwiththrown"};
constexpr f32 kRepeatedShotWindow = 0.2f;

bool IsGoalRegion(void*, const CPhRegionEvent* region)
{
    return QorGoalIndexOfSymbol(region->name) >= 0;
}

// Looks at the stored type first so that a whole number such as 3 is accepted as well as 3.5; a
// missing key or another type gives def.
f32 GameTypeNumber(CQorServer* server, const char* key, f32 def)
{
    char path[512];
    FormatString512(path, "game_type|%016llx|%s", static_cast<unsigned long long>(server->match.gameType.Value()), key);
    const i32 type = server->commonConfig.GetType(path);
    if (type == kJsonInteger)
        return static_cast<f32>(server->commonConfig.GetInt(path, 0));
    return type == kJsonReal ? server->commonConfig.GetFloat(path, def) : def;
}
} // namespace

// Maps "goal1" to 0 up to "goal8" to 7. BallInteract compares this index directly with a team
// number, so "goal1" is the goal of team 0.
i32 QorGoalIndexOfSymbol(CSymbol64 name)
{
    static const CSymbol64 kGoals[8] = {ZYR_SYM("goal1"), ZYR_SYM("goal2"), ZYR_SYM("goal3"), ZYR_SYM("goal4"),
                                        ZYR_SYM("goal5"), ZYR_SYM("goal6"), ZYR_SYM("goal7"), ZYR_SYM("goal8")};
    for (i32 i = 0; i < 8; ++i)
        if (kGoals[i] == name)
            return i;
    return -1;
}

// Tests the straight segment the ball's centre would cover in lookAhead seconds at the given
// velocity, which need not be the body's own: 10 units/s for 0.5 s tests 5 units. The answer is -1
// without a ball, body, zone or goal hit.
i32 CQorServer::ProjectBallToGoal(f32 lookAhead, const CVector3& velocity)
{
    const SQorEntity* ball = ballId != ~0ull ? FindEntity(ballId) : nullptr;
    const CPhBody* body = ball != nullptr ? PhGetBody(ball->GetRootBodyHandle()) : nullptr;
    CPhZone* zone = body != nullptr ? body->Zone() : nullptr;
    if (zone == nullptr)
        return -1;
    f32 t = 0.0f;
    const CPhRegionEvent* hit = zone->RayCastRegions(body->centre, body->centre + velocity * lookAhead, &t, &IsGoalRegion);
    return hit != nullptr ? QorGoalIndexOfSymbol(hit->name) : -1;
}

void CQorServer::BallInteract(u32 slot, u32 kind, const CVector3& vector, f32 value)
{
    const SQorEntity* ball = ballId != ~0ull ? FindEntity(ballId) : nullptr;
    const SQorPlayerRecord* player = GetPlayer(slot);
    if (ball == nullptr || PhGetBody(ball->GetRootBodyHandle()) == nullptr || slot > 7 || kind > 7)
        return;
    const u32 team = player != nullptr ? player->Alliance() : 8;
    SQorBallSlot entry;
    // Kind, team and slot take one hex digit each: a shot (6) by slot 3 of team 1 is 0x613. A
    // toucher without a player record gets team 8.
    entry.word = ((kind << 8) & 0xFFF) | ((team << 4) & 0xFF) | (slot & 0xF);
    char key[512];
    FormatString512(key, "ownership|%s|timeout", kTouchNames[kind]);
    // A kind without a configured timeout gets infinity, so its ownership has no finite limit.
    const f32 timeLeft = GameTypeNumber(this, key, std::numeric_limits<f32>::infinity());
    std::memcpy(entry.bytes, &vector, 12);
    std::memcpy(entry.bytes + 12, &timeLeft, 4);

    if (team == ballThreatenedTeam &&
        ProjectBallToGoal(GameTypeNumber(this, "defense|time_to_goal", 0.0f), vector) == static_cast<i32>(team))
    {
        ballPlayers[0] = static_cast<i32>(slot);
        ballTimer = GameTypeNumber(this, "defense|timeout", 0.0f);
        // Newest first, so the first match is the latest toucher of another team; the slot test
        // passes over entries that name no player slot.
        for (const SQorBallSlot& touch : ballSlots)
            if (((touch.word >> 4) & 0xF) != team && (touch.word & 0xF) < 8)
            {
                ballPlayers[1] = static_cast<i32>(touch.word & 0xF);
                break;
            }
        if (kind == 2)
        {
            AwardScoreEvent(slot, "gamemodes|form_ball|blockgoal", 1.0f);
            AddStatCount(slot, "FormballSaves", 1);
            CheckTrophyStat(slot, ZYR_SYM("formball_saves"), ZYR_SYM("FormballSaves"), false);
            if (ballPlayers[1] >= 0 && ballPlayers[1] < 8)
            {
                // The attacker has to be credited before the pair is cleared below. A grab settles
                // the defense at once, so no timer is left running.
                const u32 attacker = static_cast<u32>(ballPlayers[1]);
                AddStatCount(attacker, "FormballAttempts", 1);
                AwardScoreEvent(attacker, "gamemodes|form_ball|shotattempt", 1.0f);
            }
            ballPlayers[0] = ballPlayers[1] = -1;
            ballTimer = 0.0f;
        }
    }

    const SQorBallSlot& newest = ballSlots[0];
    f32 newestTime;
    std::memcpy(&newestTime, newest.bytes + 12, 4);
    // Both times start from the same timeout, so their difference is the age of the earlier shot.
    // With two infinite times the difference is NaN, the comparison fails and the shot is sent.
    const bool repeatedShot = (newest.word & 0xF) == slot && ((newest.word >> 8) & 0xF) == kind && kind == 6 &&
                              timeLeft - newestTime <= kRepeatedShotWindow;
    if (!repeatedShot)
    {
        u8 message[24];
        std::memcpy(message, &entry.word, 4);
        std::memcpy(message + 4, entry.bytes, 16);
        std::memcpy(message + 20, &value, 4);
        SendEvent(ZYR_SYM("SQorBallInteract"), message, sizeof(message), nullptr, 0, kQorMatchGroup);
    }

    // Insert at the front; the shift stops at (and drops) this player's older entry.
    SQorBallSlot carried = entry;
    // A repeated shot also gets here and renews its entry. With players A, B, C, D stored, a touch
    // by C gives C, A, B, D; one by a fifth player E gives E, A, B, C.
    for (SQorBallSlot& place : ballSlots)
    {
        const SQorBallSlot older = place;
        place = carried;
        if ((older.word & 0xF) == slot)
            break;
        carried = older;
    }
}
} // namespace NZyrEngine
