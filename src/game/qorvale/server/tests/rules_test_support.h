// The fixture of the match rules' tests: a playing server whose player configurations, weapons and entities the
// tests write, a peer of the match that records the rules' messages, and entities made of unit cubes.
#pragma once

#include "game/qorvale/server/rules/rule_hooks.h"
#include "game/qorvale/server/tests/server_test_support.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace NZyrQorTest
{
// The messages of the rules a watcher records besides the server's own.
inline const std::vector<const char*>& RuleMessageNames()
{
    static const std::vector<const char*> names = {"SQorPlayerDamage", "SQorEntityFXEvent", "SQorExplosion",
                                                   "SQorGoalEvent",    "SQorPlayerHit",     "SQorPerfectEvent",
                                                   "SQorPlayRipple"};
    return names;
}

class CRulesTest : public CServerTest
{
protected:
    // The weapons file the explosions and shots read.
    virtual const char* Weapons() const { return "{}"; }
    // The powers file (the committed one when null).
    virtual const char* Powers() const { return nullptr; }
    virtual std::string CommonExtra() const { return ""; }
    // An offline match goes on without human players.
    virtual bool Offline() const { return false; }

    void SetUp() override
    {
        CServerTest::SetUp();
        ResetRuleHooks();
        WriteJson(m_json, "weapons_definition.json", Weapons());
        if (Powers() != nullptr)
            WriteJson(m_json, "powers.json", Powers());
        std::string config = kTestCommonConfig;
        config.insert(1, CommonExtra());
        WriteJson(m_json, "common_config.json", config);
        MakeServer(Offline());
        u64 id = 0;
        watcher = AddPeer("watcher", 0, &id);
        for (const char* name : RuleMessageNames())
            watcher->Listen(name);
        watcherId = id;
        server->matchState = kMatchStatePlaying;
    }
    void TearDown() override
    {
        ResetRuleHooks();
        CServerTest::TearDown();
    }

    // Seats a player in slot of alliance with its form configuration (JSON text) and a cube form at at.
    SQorPlayerRecord* Seat(u32 slot, u32 alliance, const char* config, const CVector3& at = {0, 0, 0},
                           u64 peer = ~0ull)
    {
        SQorPlayerRecord* record = server->AddPlayer(slot, alliance, peer, peer == ~0ull);
        if (peer == ~0ull)
            server->match.lobbySlots[slot].words[0] = 3; // a bot
        CJson* json = NewFromCurrent<CJson>();
        EXPECT_EQ(json->ParseText(config, std::strlen(config)), kOk);
        EXPECT_EQ(json->BuildCache(), kOk);
        server->playerConfigs[slot] = json;
        server->playerConfigMask = static_cast<u8>(server->playerConfigMask | (1u << slot));
        SQorEntity* form = Make("actor|player", at);
        record->entityId = form->id;
        return record;
    }
    // An entity of category with a cube body at at, its body owned by it.
    SQorEntity* Make(const char* category, const CVector3& at)
    {
        SQorEntity* entity = AddBodyEntity(server, m_cubes.Make(server->GetZone(), at, true));
        std::strncpy(entity->category, category, sizeof(entity->category) - 1);
        entity->SetBodiesOwnerId(entity->id);
        return entity;
    }
    CPhBody* Body(const SQorEntity* entity) { return PhGetBody(entity->GetRootBodyHandle()); }
    // The messages of name the watcher received so far.
    std::vector<CTestPeer::SMessage> Received(const char* name)
    {
        PumpFor(4);
        return watcher->Of(name);
    }
    i64 Stat(u32 slot, const char* name) { return server->GetStatInt(slot, CSymbol64(CSymbol64::HashString(name))); }
    static CSymbol64 Sym(const char* text) { return CSymbol64(CSymbol64::HashString(text)); }

    CTestPeer* watcher = nullptr;
    u64 watcherId = ~0ull;
    CCubeMaker m_cubes;
};
} // namespace NZyrQorTest
