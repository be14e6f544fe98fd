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

void OnPlayerDamage(CQorClient* client, const SQorServerMessageView& view)
{
    SQorEntity* player = client->GetPlayerEntity(ReadMessageValue<u32>(view.fixed, 4));
    if (player == nullptr)
        return;
    const char* kind = client->GetSymbolName(CSymbol64(ReadMessageValue<u64>(view.fixed, 8)));
    player->SetParmByName("events|player|combat|damage|parms|damagedealt", ReadMessageValue<f32>(view.fixed, 16));
    player->SetParmByName("events|player|combat|damage|parms|direction|x", ReadMessageValue<f32>(view.fixed, 20));
    player->SetParmByName("events|player|combat|damage|parms|direction|y", ReadMessageValue<f32>(view.fixed, 24));
    player->SetParmByName("events|player|combat|damage|parms|direction|z", ReadMessageValue<f32>(view.fixed, 28));
    char event[192];
    std::snprintf(event, sizeof(event), "%s|%s", "events|player|combat|damage", kind);
    client->PlayEntityEvent(player, event);
}

void OnPlayerCarryEvent(CQorClient* client, const SQorServerMessageView& view)
{
    const u16 word = ReadMessageValue<u16>(view.fixed, 0);
    const u32 kind = word & 0xF;
    SQorEntity* carrier = client->GetPlayerEntity((word >> 4) & 0xF);
    SQorEntity* carried = client->FindEntity(ReadMessageValue<u64>(view.fixed, 14));
    if (carried == nullptr)
    {
        if (kind == 0)
            client->PlayEntityEvent(carrier, "events|player|grabnotallowed");
        else if (kind == 1)
            client->PlayEntityEvent(carrier, "events|player|grabfail");
        return;
    }
    if (carrier == nullptr)
        return;
    // On an existing entity a kind that is neither a grab nor a release (0 among them) is a toss.
    const u32 action = kind == 1 ? 0 : kind == 2 ? 1 : 2;
    static const char* const kCarrier[3] = {"events|player|grabbing", "events|player|lettinggo",
                                            "events|player|tossing"};
    static const char* const kCarriedPlayer[3] = {"events|player|beinggrabbed", "events|player|beingletgo",
                                                  "events|player|beingtossed"};
    static const char* const kCarriedEntity[3] = {"events|entity|grabbed", "events|entity|beingletgo",
                                                  "events|entity|beingtossed"};
    client->PlayEntityEvent(carrier, kCarrier[action]);
    client->PlayEntityEvent(carried, carried->playerSlot < 8 ? kCarriedPlayer[action] : kCarriedEntity[action]);
}

void OnTribFire(CQorClient* client, const SQorServerMessageView& view)
{
    const u32 word = ReadMessageValue<u32>(view.fixed, 0);
    const f32 timeout = ReadMessageValue<f32>(view.fixed, 4);
    // One 32-byte record per fired trib, as many as the tail holds whole.
    const u64 records = view.tailSize / 32;
    client->lastTribFireRecords = records;
    for (u64 i = 0; i < records; ++i)
    {
        SQorEntity* trib = client->FindEntity(ReadMessageValue<u64>(view.tail, 32 * i));
        if (trib == nullptr)
            continue;
        trib->SetParmByName("events|trib|parms|projectile", 1.0f);
        trib->SetParmByName("events|trib|parms|count", static_cast<f32>(word >> 5));
        trib->SetParmByName("events|trib|parms|timeout", timeout);
        client->PlayEntityEvent(trib, "events|trib|fired");
    }
    client->PlayEntityEvent(client->GetPlayerEntity(word & 0xF), "events|player|primaryfire|shoot");
}
} // namespace NZyrEngine
