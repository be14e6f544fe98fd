// The player combat messages a client presents as events: a player's death, a trib's impact and a power's use.
// Slots travel in 4-bit fields; 8 or more names no player.
#include "game/qorvale/client/entity_events.h"
#include "game/qorvale/client/qor_client.h"

#include <cstdio>

namespace NZyrEngine
{
void CQorClient::PlayActivatePowerEvents(u64 slot, CSymbol64 power)
{
    SQorEntity* player = GetPlayerEntity(slot);
    const char* text = GetSymbolName(power);
    if (player == nullptr || text[0] == '\0')
        return;
    char event[192];
    std::snprintf(event, sizeof(event), "%s|%s", "events|player|activate_power", text);
    PlayEntityEvent(player, event);
}

void CQorClient::OnPlayerKilled(u64 victim, u32, u64 killer)
{
    char event[96];
    if (victim < 8)
    {
        activePlayerIds[victim] = ~0ull;
        if (SQorEntity* player = GetPlayerEntity(victim))
        {
            player->Hide();
            if (parent == nullptr)
            {
                player->StopAnimations();
                player->RemoveBodiesFromWorld();
            }
            if (killer < 8)
            {
                std::snprintf(event, sizeof(event), "events|player|notification|killed_by_player_%llu",
                              static_cast<unsigned long long>(killer + 1));
                PlayEntityEvent(player, event);
            }
        }
    }
    if (killer < 8)
        if (SQorEntity* player = GetPlayerEntity(killer))
        {
            std::snprintf(event, sizeof(event), "events|player|notification|killed_player_%llu",
                          static_cast<unsigned long long>(victim + 1));
            PlayEntityEvent(player, event);
        }
}

void OnPlayerDeath(CQorClient* client, const SQorServerMessageView& view)
{
    const u16 word = ReadMessageValue<u16>(view.fixed, 0);
    const u64 killer = word & 0xF;
    const u64 victim = (word >> 4) & 0xF;
    const u32 kind = (word >> 8) & 0xF;
    client->OnPlayerKilled(victim, kind, killer);
    if (killer < 8)
        client->PlayEntityEvent(client->GetPlayerEntity(killer), "events|player|notification|score_kill");
    if (victim < 8)
        client->PlayEntityEvent(client->GetPlayerEntity(victim),
                                kind == 3      ? "events|player|notification|smashed_death"
                                : killer < 8 ? "events|player|notification|falling_death"
                                               : "events|player|notification|suicide");
}

void OnTribImpact(CQorClient* client, const SQorServerMessageView& view)
{
    const u8 kind = view.fixed[0] & 0xF;
    SQorEntity* trib = client->FindEntity(ReadMessageValue<u64>(view.fixed, 13));
    if (trib == nullptr)
        return;
    client->PlayEntityEvent(trib, kind == 0   ? "events|trib|reverted"
                                  : kind == 1 ? "events|trib|hitbreakable"
                                              : "events|trib|hitother");
    if (kind != 0)
        return;
    // A reverted trib is an ordinary trib again.
    trib->SetParmByName("events|trib|parms|projectile", 0.0f);
    if (client->parent == nullptr)
        std::snprintf(trib->category, sizeof(trib->category), "%s", "actor|npc|trib");
}
} // namespace NZyrEngine
