// The post-match waves: the server reports which players are activated, have landed or were kicked and where the
// current wave stands; the client shows the newly activated players, plays their notifications, announces each
// new wave and its landing on the level, and keeps the state (also without graphics) for the name tags.
#include "game/qorvale/client/entity_events.h"
#include "game/qorvale/client/post_match_pages.h"
#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/client/round_handlers.h"
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/script_ui_display.h"
#include "script/squirrel_script.h"
#include "json/json.h"

#include <cstring>

namespace NZyrEngine
{
// Applies the server's post-match message and turns the client's ranking into scoreboard entries.
// In the post-match phase, each message is compared with the stored copy to find the slots and
// waves that changed, and those changes drive the events on players and level. The new bytes then
// replace the stored copy, which is the base of the next comparison and also supplies the wave
// index for the scoreboard. The scoreboard itself is filled from rankings, teams, statistics and
// player configurations as they stand at the call.
u64 WriteClientScoreboard(const CQorClient& client, IQorScriptValues& scoreboard)
{
    SQorRankedSlot ranked[8];
    u64 count = 0;
    for (u32 i = 0; i < client.rankingCount && i < 8; ++i)
    {
        const u64 slot = client.rankings[i];
        // Empty ranking places hold all ones and drop out here. The count moves only for a kept
        // slot, so rankings of 3, empty, 5 fill ranked[0] and ranked[1] without a gap.
        if (slot >= 8)
            continue;
        SQorRankedSlot& entry = ranked[count++];
        entry.slot = slot;
        entry.team = client.slotTeams[slot];
        entry.teamRank = GetStatInteger(client.matchStats[slot], ZYR_SYM("TeamRank"));
        entry.score = GetStatInteger(client.matchStats[slot], ZYR_SYM("PlayScore"));
        entry.name = client.GetSlotName(slot);
        if (const CJson* config = client.playerConfigs[slot])
        {
            entry.formIcon[0] = static_cast<i32>(config->GetInt("form_icon_md[0]", 0));
            entry.formIcon[1] = static_cast<i32>(config->GetInt("form_icon_md[1]", 0));
        }
    }
    return WriteScoreboardGroups(scoreboard, ranked, count, client.postMatchWave[11] & 0x0Fu);
}

void UpdateScoreboardLists(CQorClient* client)
{
    CSquirrelScript* screen = FindSquirrelScript("scoreboard");
    if (screen == nullptr || screen->GetBool("setup", false, false))
        return;
    CQorScriptValues scoreboard(screen);
    (void)WriteClientScoreboard(*client, scoreboard);
}

void OnPostMatchServer(CQorClient* client, const SQorServerMessageView& view)
{
    if (client->phase != CQorClient::kPhasePostMatch)
        return;
    // The stored word must be read before the copy at the end overwrites it, or old and new would
    // always be equal.
    const u32 oldWord = ReadMessageValue<u32>(client->postMatchWave, 8);
    const u32 newWord = ReadMessageValue<u32>(view.fixed, 8);
    if (client->ShowsGraphics())
    {
        if (CSquirrelScript* scoreboard = FindSquirrelScript("scoreboard"))
            (void)scoreboard->SetInteger("current_wave", QorCurrentWave(newWord));
        const SQorWaveChanges changes = QorWaveChanges(oldWord, newWord);
        u64 waveCount = 0;
        for (u64 slot = 0; slot < 8; ++slot)
        {
            const u32 bit = 1u << slot;
            if (((changes.activated | changes.landed | changes.kicked) & bit) == 0)
                continue;
            if (SQorEntity* entity = client->GetPlayerEntity(slot))
            {
                if ((changes.activated & bit) != 0)
                {
                    // A player who was out is hidden with its bodies out of the world, so both are
                    // undone before the activation event plays.
                    entity->Show();
                    entity->AddBodiesToWorld();
                    entity->StopAnimations();
                    client->PlayEntityEvent(entity, "events|player|notification|post_match|activated");
                }
                if ((changes.landed & bit) != 0)
                    client->PlayEntityEvent(entity, "events|player|notification|post_match|landed");
                if ((changes.kicked & bit) != 0)
                    client->PlayEntityEvent(entity, "events|player|notification|post_match|kicked");
            }
            // This sits outside the entity test, so a changed slot counts even when its entity is
            // not found: changed bits 0x06 with a new wave give 2.
            if (changes.newWave)
                ++waveCount;
        }
        SQorEntity* level = client->FindEntity(client->levelEntity);
        if (level != nullptr && changes.newWave && waveCount > 0)
        {
            // Bits 24 to 27 hold the wave index, counted from 0; a word of 0x02000000 gives index
            // 2 and a wave rank of 3.
            const u32 index = (newWord >> 24) & 0x0Fu;
            const f32 centre[3] = {ReadMessageValue<f32>(view.fixed, 12), ReadMessageValue<f32>(view.fixed, 16),
                                   ReadMessageValue<f32>(view.fixed, 20)};
            level->SetParmByName("events|platform|parms|post_match|wave_rank", static_cast<f32>(index + 1));
            level->SetParmByName("events|platform|parms|post_match|wave_player_count", static_cast<f32>(waveCount));
            level->SetParmByName("events|platform|parms|post_match|wave_center|x", centre[0]);
            level->SetParmByName("events|platform|parms|post_match|wave_center|y", centre[1]);
            level->SetParmByName("events|platform|parms|post_match|wave_center|z", centre[2]);
            level->SetParmByName("events|platform|parms|post_match|wave_radius", ReadMessageValue<f32>(view.fixed, 24));
            client->PlayEntityEvent(level, "events|platform|post_match|new_wave");
        }
        if (level != nullptr && changes.waveLanded)
            client->PlayEntityEvent(level, "events|platform|post_match|wave_land");
    }
    // Takes all 28 bytes: the change word at 8, the centre at 12 to 23 and the radius at 24.
    std::memcpy(client->postMatchWave, view.fixed, sizeof(client->postMatchWave));
}
} // namespace NZyrEngine
