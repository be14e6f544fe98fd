/*
 * Connects the match HUD to the client: the source object reads match, round and player state when
 * the HUD asks, and passes the HUD's sounds and notes on to the sound player and the notification
 * functions. CreateHuds gives each local player a HUD once the config file exists, and PresentHuds
 * then updates and draws them. State is read at the time of each call, so the answers follow the
 * client without a separate refresh.
 */
#include "game/qorvale/client/client_hud.h"

#include "containers/error.h"
#include "game/qorvale/client/player_state_bits.h"
#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/client/sound_player.h"
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/script_ui.h"
#include "os/sys_file.h"
#include "game/qorvale/script_ui_display.h"
#include "game/qorvale/server/offline_match.h"
#include "script/squirrel_script.h"

#include <algorithm>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr f32 kRespawnUnitsPerSecond = 158.73016f;
constexpr f32 kActiveFractionUnits = 333.33334f;

// The player state's 6-bit levels as 0-1 values.
f32 Level(i32 raw)
{
    return std::clamp(static_cast<f32>(raw) / 63.0f, 0.0f, 1.0f);
}

// Copies the full size of the line's text buffer whatever the message's length, so the message
// must span at least that many bytes. The forced zero at the end cuts a text that fills the
// buffer.
SUiNotificationLine NoteLine(const SQorNotePart& part)
{
    SUiNotificationLine line{};
    std::memcpy(line.text, part.message, sizeof(line.text));
    line.text[sizeof(line.text) - 1] = 0;
    line.bold = part.bold != 0 ? 1 : 0;
    line.color = part.color;
    return line;
}

// The note parts as notification lines; a null part stays a null line.
struct SNoteLines
{
    SUiNotificationLine lines[3];
    // These pointers refer to this object's own lines, so a copy of the object would still point
    // into the original.
    const SUiNotificationLine* at[3] = {};
    SNoteLines(const SQorNotePart* p1, const SQorNotePart* p2, const SQorNotePart* p3)
    {
        const SQorNotePart* parts[3] = {p1, p2, p3};
        for (u32 i = 0; i < 3; ++i)
            if (parts[i] != nullptr)
            {
                lines[i] = NoteLine(*parts[i]);
                at[i] = &lines[i];
            }
    }
};
} // namespace

u32 CQorClientHudSource::GetClientPhase() const
{
    return m_client.phase;
}

u64 CQorClientHudSource::GetLocalSlot() const
{
    return m_player.GetSlot();
}

u64 CQorClientHudSource::GetViewIndex() const
{
    // A player without a user entry or with a negative input index has no view, reported as the
    // all-ones value.
    if (m_player.userEntry == nullptr || m_player.userEntry->inputIndex < 0)
        return ~0ull;
    return static_cast<u64>(m_player.userEntry->inputIndex);
}

bool CQorClientHudSource::IsLocalPlayerPresent() const
{
    const u64 slot = m_player.GetSlot();
    return slot < 8 && IsSlotOccupied(slot) && m_client.GetPlayerEntity(slot) != nullptr;
}

bool CQorClientHudSource::HasFixedView() const
{
    return m_player.camera != nullptr && (m_player.camera->flags & SQorCamera::kFixedPose) != 0;
}

SQorHudPlayerReadings CQorClientHudSource::ReadLocalPlayer() const
{
    SQorHudPlayerReadings out;
    const u64 slot = m_player.GetSlot();
    // A slot outside 0-7 has no state record to index, so the readings keep their defaults.
    if (slot >= 8)
        return out;
    const SQorPlayerStateView state(m_client.currentState.players[slot]);
    out.stateFlags = static_cast<u32>(state.Flags());
    out.power = state.Power();
    out.tribs = state.TribCount();
    out.health = Level(state.Health());
    out.charge = Level(state.ChargeLevel());
    out.throwPower = Level(state.ThrowLevel());
    out.score = static_cast<f32>(state.At<u32>(72));
    // The last player-state update: the respawn countdown and the power's active fraction travel as integers of
    // 1/158.73016 s and 1/333.33334, then the power's charges and the charges left.
    const auto word = [&](u64 offset)
    {
        u32 value = 0;
        std::memcpy(&value, m_player.clientState + offset, sizeof(value));
        return value;
    };
    // The signed cast comes before the division so that a count below zero stays a small negative
    // time: 0xFFFFFFFF becomes -1, about -0.0063 s. A raw 1000 gives about 6.3 s, and at offset 8
    // a raw 100 gives about 0.3.
    out.respawnTime = static_cast<f32>(static_cast<i32>(word(0))) / kRespawnUnitsPerSecond;
    out.rechargeFraction = static_cast<f32>(static_cast<i32>(word(8))) / kActiveFractionUnits;
    out.useCount = word(12);
    out.usesLeft = word(16);
    return out;
}

u32 CQorClientHudSource::GetRoundIndex() const
{
    // The index is the low four bits, 0-15, so a byte of 0x23 gives round index 3.
    return m_client.presentationByte & 0x0Fu;
}

u32 CQorClientHudSource::GetRoundCount() const
{
    u32 word = 0;
    std::memcpy(&word, m_client.matchInfo + 16, sizeof(word));
    // The count is the low three bits of the word at offset 16, 0-7: a word of 0x0D gives 5.
    return word & 7u;
}

f32 CQorClientHudSource::GetRoundLength() const
{
    return m_client.roundLength;
}

f32 CQorClientHudSource::GetRemainingTime() const
{
    // A round that runs past its length shows zero, not a negative time: length 180 at time 185
    // gives 0.
    return std::max(0.0f, m_client.roundLength - m_client.GetRoundTime());
}

bool CQorClientHudSource::IsFormBall() const
{
    CSymbol64 type;
    (void)m_client.GetGameType(&type);
    return type == ZYR_SYM("form_ball");
}

bool CQorClientHudSource::IsOfflineNoRounds() const
{
    // The namespace qualifier is needed: the bare name would find this method again and recurse
    // without end.
    return NZyrEngine::IsOfflineNoRounds();
}

bool CQorClientHudSource::IsSlotOccupied(u64 slot) const
{
    // Bit 0 of the slot's word marks it occupied. The range check comes first, so an index past
    // the table reads as unoccupied.
    return slot < 8 && (m_client.roundSlotWords[slot] & 1u) != 0;
}

i32 CQorClientHudSource::GetSlotTeam(u64 slot) const
{
    // An out-of-range slot answers team -1.
    return slot < 8 ? m_client.slotTeams[slot] : -1;
}

const char* CQorClientHudSource::GetSlotName(u64 slot) const
{
    return m_client.GetSlotName(slot);
}

u32 CQorClientHudSource::GetSlotClass(u64 slot) const
{
    return static_cast<u32>(m_client.GetPlayerClass(slot));
}

f32 CQorClientHudSource::GetTeamScore(u32 team) const
{
    return team < 8 ? m_client.teamTotals[team] : 0.0f;
}

const CJson& CQorClientHudSource::GetClientConfig() const
{
    return m_client.clientConfig;
}

const CJson& CQorClientHudSource::GetCommonConfig() const
{
    return m_client.commonConfig;
}

const CJson& CQorClientHudSource::GetPowers() const
{
    return m_client.powersConfig;
}

const char* CQorClientHudSource::GetGameText(const char* id) const
{
    // Texts are looked up by the hash of their id. The qualifier reaches the free function, which
    // this method's name hides.
    return NZyrEngine::GetGameText(CSymbol64::HashString(id));
}

u32 CQorClientHudSource::GetGameColor(const char* id) const
{
    return NZyrEngine::GetGameColor(CSymbol64::HashString(id));
}

const char* CQorClientHudSource::GetTextData(const char* path) const
{
    CSquirrelScript* texts = FindSquirrelScript("text_data");
    // Null means the script was not found, so callers must be ready for it.
    return texts != nullptr ? texts->GetString(path, "", false) : nullptr;
}

void CQorClientHudSource::PlaySound(u32 sound)
{
    // Without a sound player the request is dropped.
    if (IQorSoundPlayer* player = GetQorSoundPlayer())
        player->PostSound(sound);
}

void CQorClientHudSource::PlaySoundEvent(const char* name)
{
    m_client.PlayEventSound(name);
}

void CQorClientHudSource::PostFeedNote(const SQorNotePart* p1, const SQorNotePart* p2, const SQorNotePart* p3,
                                       u64 view)
{
    // The converted lines live in this local, so the pointers handed on are valid only until this
    // method returns.
    const SNoteLines notes(p1, p2, p3);
    (void)QueueLowerNotification(notes.at[0], notes.at[1], notes.at[2], view, 0.0f);
}

void CQorClientHudSource::PostCentralNote(const SQorNotePart* p1, const SQorNotePart* p2, const SQorNotePart* p3,
                                          u64 view, bool scaleEffect)
{
    const SNoteLines notes(p1, p2, p3);
    (void)ShowCentralNotification(notes.at[0], notes.at[1], notes.at[2], view, 0.0f, scaleEffect);
}

bool CQorClientHudSource::FillTagView(SQorTagView& view, u64 (&slotEntities)[8]) const
{
    // Without a canvas the size stays 0 by 0 and is still passed on to FillView.
    f32 size[2] = {0.0f, 0.0f};
    if (m_canvas != nullptr)
        m_canvas->GetViewportSize(size);
    return m_tagWorld.FillView(view, slotEntities, size[0], size[1]);
}

// The hud member is built from references to source and nullCanvas, so both must stay declared
// before it in the struct. The source gets the canvas pointer as given, null included, while the
// HUD gets the null canvas in its place.
SQorPlayerHud::SQorPlayerHud(CQorClient& client, SQorLocalPlayer& player, IQorHudCanvas* canvas,
                             const char* configPath)
    : source(client, player, canvas), hud(source, canvas != nullptr ? *canvas : nullCanvas, client.broadcaster, configPath)
{
}

void CQorClient::CreateHuds()
{
    char path[512];
    MakeGameJsonPath(path, "hud_config.json");
    if (!CSysFile::Exists(path))
    {
        // The warning is raised once per client, but the file is checked on each call, so a later
        // call can still create the HUDs when the file has appeared.
        if (!hudConfigMissingLogged)
        {
            ErrCode code = RaiseError(__FILE__, __LINE__, kDataError, "no match HUD: %s is missing", path);
            (void)ReportError(code, kLogWarning);
            ReleaseError(&code);
            hudConfigMissingLogged = true;
        }
        return;
    }
    // Players that already have a HUD keep it, so calling this again fills in only the missing
    // ones.
    for (SQorLocalPlayer* player : localPlayers)
        if (player->hud == nullptr)
            player->hud = std::make_unique<SQorPlayerHud>(*this, *player, hudCanvas, path);
}

void CQorClient::PresentHuds()
{
    for (SQorLocalPlayer* player : localPlayers)
        if (SQorPlayerHud* hud = player->hud.get())
        {
            // The update runs before the draw so that the picture shows this frame's state. It
            // uses the scaled frame time, so the HUD's timers follow the client's time scale.
            hud->hud.Update(scaledFrameTime);
            hud->hud.Draw();
            ++hud->frames;
        }
}
} // namespace NZyrEngine
