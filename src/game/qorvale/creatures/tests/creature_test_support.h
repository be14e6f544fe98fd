// A test match server for the creatures: player records the test fills in, a recorded hit handler, a ground picker
// that answers a fixed point, entrant names and an optional broadcaster.
#pragma once

#include "game/qorvale/environment/qor_match_link.h"
#include "game/qorvale/environment/tests/qorenv_test_support.h"

#include <string>
#include <vector>

namespace NZyrQorTest
{
class CTestMatchServer : public IQorMatchLink
{
public:
    struct SHit
    {
        u64 attackerId;
        u64 victimId;
        CVector3 radial;
        CVector3 tangent;
        CSymbol64 damagePath;
    };

    i32 GetMatchState() const override { return matchState; }
    bool GetServerPlayer(u64 slot, SQorServerPlayerView* out) const override
    {
        if (slot >= 8 || !present[slot])
            return false;
        *out = players[slot];
        return true;
    }
    void ApplyHit(SQorEnvironment*, CSymbol64, u64 attackerId, const CJson&, CSymbol64 damagePath, SQorEntity* victim,
                  const CVector3&, const CVector3& tangent, const CVector3& radial, f32, u32) override
    {
        hits.push_back({attackerId, victim->id, radial, tangent, damagePath});
    }
    CVector3 PickGroundPoint(const CPhBody*, const char* typeName, f32) override
    {
        groundType = typeName;
        ++groundPicks;
        return groundPoint;
    }
    const char* GetEntrantName(u64) const override { return "entrant"; }
    CBroadcaster* GetBroadcaster() override { return broadcaster; }

    // Puts a player of team in slot with entity id.
    void AddPlayer(u64 slot, u32 team, u64 entityId, u64 extraFlags = 0)
    {
        present[slot] = true;
        players[slot].flags = slot | (u64(team) << SQorServerPlayerView::kTeamShift) | extraFlags;
        players[slot].entityId = entityId;
    }

    i32 matchState = 5;
    bool present[8] = {};
    SQorServerPlayerView players[8];
    std::vector<SHit> hits;
    CVector3 groundPoint = {0.0f, 0.0f, 0.0f};
    std::string groundType;
    u32 groundPicks = 0;
    CBroadcaster* broadcaster = nullptr;
};
} // namespace NZyrQorTest
