// The match's configuration from the lobby when the host starts it: the level and game type, the round values,
// one player per occupied lobby slot, and the peers admitted to the match.
//
// The game's data table gives the rows, tribs and powers of the game type and each slot's alliance; without it
// every slot's alliance is 0, tribs and powers are off and the round rows are 0.
#include "broadcast/broadcast_wire.h"
#include "broadcast/broadcaster.h"
#include "containers/fixed_string.h"
#include "game/qorvale/server/offline_match.h"
#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/server/server_hooks.h"

#include <cstring>

namespace NZyrEngine
{
// Rebuilds the match from the lobby in a fixed order: flags and rounds, then the old players out
// and the new ones in, and at the end the peers' membership. Without a lobby no slot is filled;
// without a broadcaster it stops before the peers.
void CQorServer::ConfigureMatch()
{
    const CSymbol64 platform = lobby != nullptr ? lobby->ReadSettingSymbol("platform", CSymbol64()) : CSymbol64();
    const CSymbol64 gameType = lobby != nullptr ? lobby->ReadSettingSymbol("gametype", CSymbol64()) : CSymbol64();
    SQorServerHooks& hooks = GetServerHooks();
    char path[128];
    const unsigned long long type = gameType.Value();
    FormatString128(path, "gametypes|#%llu|roundcountidx", type);
    const i64 countRow = hooks.gameDataInt(this, path, 0);
    FormatString128(path, "gametypes|#%llu|roundlengthidx", type);
    const i64 lengthRow = hooks.gameDataInt(this, path, 0);
    FormatString128(path, "gametypes|#%llu|tribs", type);
    const bool tribs = hooks.gameDataInt(this, path, 0) != 0;
    FormatString128(path, "gametypes|#%llu|powers", type);
    const bool powers = hooks.gameDataInt(this, path, 0) != 0;
    // The low three bits are rebuilt and the others kept. Bits 0 and 1 mean "off": a game type
    // with tribs but no powers gives 2. The offline settings can only switch a thing off, not
    // grant what the game type lacks.
    match.roundFlags = (match.roundFlags & ~7ull) | (tribs && !IsOfflineNoTribs() ? 0 : 1) |
                       (powers && !IsOfflineNoPowers() ? 0 : 2) |
                       (IsOffline() && IsOfflineDisastersOff() ? kRoundFlagDisastersOff : 0);
    flags |= kQorEnvSimulationActive;
    // A negative row becomes 0 before the cast, since -1 as a u64 would be an enormous row index.
    ConfigureRounds(platform, gameType, static_cast<u64>(countRow < 0 ? 0 : countRow),
                    static_cast<u64>(lengthRow < 0 ? 0 : lengthRow));
    ResetDisasters();
    ReleasePlayers();
    // InitPlayerSlot reads match.gameType, not the local variable, so that field must be in place
    // before this loop.
    for (u32 slot = 0; slot < 8; ++slot)
        if (lobby != nullptr && lobby->IsSlotOccupied(slot))
            InitPlayerSlot(slot);
    occupiedLobbySlots = lobby != nullptr ? lobby->CountOccupiedSlots() : 0;

    if (broadcaster == nullptr)
        return;
    const u8 accepted = 0;
    for (u64 peer = broadcaster->NextPeer(kPeerIdInvalid); peer != kPeerIdInvalid; peer = broadcaster->NextPeer(peer))
    {
        // A reference into the broadcaster, so the changes below take effect on the peer itself.
        u32& groups = broadcaster->GetPeerGroups(peer);
        // Membership is decided anew for each peer: one without this bit loses the match group, so
        // an admission from an earlier match does not carry over.
        if ((groups & 4) == 0)
        {
            groups &= ~kQorPeerGroupMatch;
            continue;
        }
        groups |= kQorPeerGroupMatch;
        SendEvent(ZYR_SYM("SQorServerJoinAccepted"), &accepted, sizeof(accepted), nullptr, 0, peer);
        if (LoginServiceKnown() && tcpBroadcaster != nullptr)
            for (const CSymbol64 refresh : {ZYR_SYM("SNSPlayerProgressionRefresh"), ZYR_SYM("SNSPlayerRewardsRefresh")})
                tcpBroadcaster->SendToNamedPeer(ZYR_SYM("login").Value(), refresh.Value(), &accepted, sizeof(accepted));
    }
}

// Fills one slot from its lobby entrant: player record, slot word, identity, loadout and
// statistics. Does nothing without a lobby or past slot 7.
void CQorServer::InitPlayerSlot(u32 slot)
{
    if (slot >= 8 || lobby == nullptr)
        return;
    char path[128];
    FormatString128(path, "gametypes|#%llu|slotalliances[%u]", static_cast<unsigned long long>(match.gameType.Value()),
                    slot);
    // Three bits are kept, so a row of -1 reads as alliance 7.
    const u32 alliance = static_cast<u32>(GetServerHooks().gameDataInt(this, path, 0)) & 7;
    const bool bot = lobby->GetEntrantBool(slot, "bot", false);
    const bool guest = lobby->GetEntrantBool(slot, "guest", false);
    // An existing record is deleted and its pointer cleared before AddPlayer, which covers a call
    // for a single slot that is still in use.
    if (players[slot] != nullptr)
    {
        DeleteFromCurrent(players[slot]);
        players[slot] = nullptr;
    }
    AddPlayer(slot, alliance, lobby->GetEntrantPeer(slot), bot);
    SQorLobbySlot& word = match.lobbySlots[slot];
    word = SQorLobbySlot();
    // Bit 0 is a bot, bit 1 a bot or guest, and the alliance starts at bit 2. A guest of alliance
    // 3 gives 2 | 12 = 14. BeginPreRound keeps a player without an online id because of bit 1.
    word.words[0] = (bot ? 1u : 0u) | (bot || guest ? 2u : 0u) | (static_cast<u64>(alliance & 0xF) << 2);
    slotIds[slot] = lobby->GetEntrantId(slot);
    word.words[1] = slotIds[slot].provider;
    word.words[2] = slotIds[slot].account;
    const char* name = lobby->GetEntrantName(slot, true);
    // strncpy adds no NUL when the name fills the space, so the last byte has to be 0 already from
    // the fresh SQorLobbySlot above.
    std::strncpy(word.alternateName, name != nullptr ? name : "", sizeof(word.alternateName) - 1);
    SQorLoadout& loadout = match.loadouts[slot];
    loadout = SQorLoadout();
    match.playerStates[slot].Reset();
    if (bot)
    {
        // At most 2,047 characters of the bot's form and the NUL, whatever the lobby holds.
        const char* form = lobby->GetEntrantString(slot, "bot_lform", "");
        std::strncpy(loadout.text, form != nullptr ? form : "", sizeof(loadout.text) - 1);
        i64 botClass = lobby->GetEntrantInt(slot, "bot_class", 0);
        if (botClass == -1)
            botClass = 255;
        // The class sits in the same eight bits from bit 1 that OnPreRoundClient writes for a
        // human: class 3 gives 6, and -1 becomes 255. The assignment leaves both rank fields at 0.
        loadout.packed = (static_cast<u64>(botClass) & 0xFF) << 1;
        GetServerHooks().setUpBotController(this, slot);
    }
    slotStats[slot].ResetValues();
}
} // namespace NZyrEngine
