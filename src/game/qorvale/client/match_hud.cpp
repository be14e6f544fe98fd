/*
 * Keeps the HUD state of the local player and draws it into the player's viewport. Broadcast
 * messages arrive at small handlers that unpack a fixed payload and call the matching On method,
 * which resets state, starts timers or queues messages. Draw then puts that state on the canvas
 * together with readings polled from the source. Update belongs before Draw in a frame, since it
 * stores the frame time the tags use and ages the message queues and reticle timers. Layouts,
 * sequences and timings come from a JSON database that LoadConfig replaces as a whole.
 */
#include "game/qorvale/client/match_hud.h"

#include "broadcast/broadcast_callback.h"
#include "broadcast/broadcaster.h"
#include "game/qorvale/environment/qor_sound_symbol.h"
#include "game/qorvale/qorvale.h"
#include "json/json.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace NZyrEngine
{
namespace
{
constexpr u32 kPhasePlaying = 5;

// Copies the bytes out instead of casting the pointer, so the offset need not be aligned for T.
// The caller must keep offset + sizeof(T) within the message's fixed part.
template <typename T> T Read(const SBroadcastEnvelope& envelope, u64 offset)
{
    T value;
    std::memcpy(&value, static_cast<const u8*>(envelope.fixed) + offset, sizeof(T));
    return value;
}

// The cast is valid because RegisterListeners passes an SQorHud's own this pointer as the owner.
SQorHud& Owner(void* owner)
{
    return *static_cast<SQorHud*>(owner);
}

void HandlePreRound(void* owner, const SBroadcastEnvelope&)
{
    Owner(owner).OnPreRound();
}
void HandlePlayRound(void* owner, const SBroadcastEnvelope&)
{
    Owner(owner).OnPlayRound();
}
void HandlePostRound(void* owner, const SBroadcastEnvelope&)
{
    Owner(owner).OnPostRound();
}
void HandlePostMatch(void* owner, const SBroadcastEnvelope&)
{
    Owner(owner).OnPostMatch();
}
void HandlePowerEquipped(void* owner, const SBroadcastEnvelope& e)
{
    Owner(owner).OnPowerEquipped(Read<u64>(e, 0), CSymbol64(Read<u64>(e, 8)));
}
void HandlePlayerDeath(void* owner, const SBroadcastEnvelope& e)
{
    Owner(owner).OnPlayerDeath(Read<u16>(e, 0));
}
// The event symbol lies at bytes 0-7, the points at 8-11 and the slot and flag bits in byte 16;
// bytes 12-15 are not read.
void HandleScoreEvent(void* owner, const SBroadcastEnvelope& e)
{
    Owner(owner).OnScoreEvent(CSymbol64(Read<u64>(e, 0)), Read<i32>(e, 8), Read<u8>(e, 16));
}
void HandlePlayerDamage(void* owner, const SBroadcastEnvelope& e)
{
    Owner(owner).OnPlayerDamage(Read<u32>(e, 0), CSymbol64(Read<u64>(e, 8)));
}

// An RGBA word (red in the low byte) from a colour's bytes.
u32 ColourWord(SQorRgba8 c)
{
    // Each byte is widened to u32 before its shift, so an alpha of 255 does not shift into the
    // sign bit of an int. For example 51, 51, 51, 255 gives 0xFF333333.
    return static_cast<u32>(c.r) | (static_cast<u32>(c.g) << 8) | (static_cast<u32>(c.b) << 16) |
           (static_cast<u32>(c.a) << 24);
}
// Name formats of the widget windows, in the order of SQorHud::EWindow.
const char* const kWindowFormats[SQorHud::kWindowCount] = {
    "hit_reticle_%llu",    "killstreak_%llu",     "personal_messages_%llu", "player_reticle_%llu",
    "power_readout_%llu",  "round_anim_end_%llu", "round_anim_start_%llu",  "round_info_%llu",
    "round_timer_%llu",    "score_messages_%llu", "score_readout_%llu",     "score_track_%llu",
    "status_readout_%llu", "struggle_%llu",       "timer_warnings_%llu",
};
} // namespace

void SQorNotePart::Set(const char* text, u32 isBold, u32 colour)
{
    // A null text is stored as an empty string, so a missing name still makes a valid part.
    HudFormat(message, "%s", text != nullptr ? text : "");
    bold = isBold;
    color = colour;
}

// Writes n with commas between groups of three digits, each append going on from the length the
// last one returned. Groups after the first are padded to three digits: 1005 becomes "1,005" and
// 1234567 becomes "1,234,567". The leading group is not split above a billion, so 1234567890
// becomes "1234,567,890".
void FormatGroupedNumber(char (&out)[64], u64 n)
{
    u64 length = 0;
    if (n < 1000)
        length = HudAppendUnsigned(out, sizeof(out), length, n);
    else if (n < 1000000)
    {
        length = HudAppendUnsigned(out, sizeof(out), length, n / 1000);
        length = HudAppendText(out, sizeof(out), length, ",");
        length = HudAppendUnsigned(out, sizeof(out), length, n % 1000, 3);
    }
    else
    {
        length = HudAppendUnsigned(out, sizeof(out), length, n / 1000000);
        length = HudAppendText(out, sizeof(out), length, ",");
        length = HudAppendUnsigned(out, sizeof(out), length, (n % 1000000) / 1000, 3);
        length = HudAppendText(out, sizeof(out), length, ",");
        length = HudAppendUnsigned(out, sizeof(out), length, n % 1000, 3);
    }
}

// Walks the object under root depth first and records the path of each value that is not itself an
// object, without the root. A leaf at "scoreevents|mortality|player_kill" is thus stored under the
// hash of "mortality|player_kill", the form in which OnScoreEvent looks events up. A null prefix
// marks the outermost call.
void CollectScoreEvents(const CJson& json, const char* root, const char* prefix, CQorScoreEventTable& table)
{
    char path[128];
    if (prefix == nullptr)
        HudFormat(path, "%s", root);
    else
        HudFormat(path, "%s|%s", root, prefix);
    if (json.GetType(path) != kJsonObject)
    {
        // A root that is missing or no object has no path to record, so the table stays as it was.
        if (prefix == nullptr)
            return;
        SQorScoreEventPath* entry = table.FindOrAdd(CSymbol64::HashString(prefix));
        if (entry != nullptr)
            HudFormat(entry->text, "%s", prefix);
        return;
    }
    for (void* it = json.IterateMembers(path, nullptr); it != nullptr; it = json.IterateMembers(path, it))
    {
        char child[128];
        if (prefix == nullptr)
            HudFormat(child, "%s", CJson::GetMemberKey(it));
        else
            HudFormat(child, "%s|%s", prefix, CJson::GetMemberKey(it));
        // The recursion passes the path without the root, since each level puts the root in front
        // again for its own lookup.
        CollectScoreEvents(json, root, child, table);
    }
}

SQorHud::SQorHud(IQorHudSource& source, IQorHudCanvas& canvas, CBroadcaster* broadcaster)
    : SQorHud(source, canvas, broadcaster, nullptr)
{
}

SQorHud::SQorHud(IQorHudSource& sourceIn, IQorHudCanvas& canvasIn, CBroadcaster* broadcasterIn, const char* configPath)
    : source(sourceIn), canvas(canvasIn), broadcaster(broadcasterIn), config(std::make_unique<CJson>()),
      scoreEvents(SSymbolHashTableSettings{0, 256})
{
    RegisterListeners();
    char path[512];
    LoadConfig(configPath != nullptr ? configPath : MakeGameJsonPath(path, "hud_config.json"));
}

SQorHud::~SQorHud()
{
    // The broadcaster's callbacks hold this object's address, so they must go before the object
    // does.
    if (broadcaster != nullptr)
        broadcaster->RemoveListenersOf(this);
}

void SQorHud::RegisterListeners()
{
    if (broadcaster == nullptr)
        return;
    // The size given to each callback below must cover what its handler reads: the last read of
    // HandleScoreEvent ends at byte 17, that of HandlePlayerDeath at byte 2.
    const auto add = [&](const char* message, const SBroadcastCallback& callback)
    { broadcaster->AddListener(CSymbol64::HashString(message), 1, callback, 0); };
    add("SQorPreRound", MakeBroadcastCallback<4>(this, &HandlePreRound));
    add("SQorPlayRound", MakeBroadcastCallback<8>(this, &HandlePlayRound));
    add("SQorPostRound", MakeBroadcastCallback<4>(this, &HandlePostRound));
    add("SQorPostMatch", MakeBroadcastCallback<0>(this, &HandlePostMatch));
    add("SQorPowerEquipped", MakeBroadcastCallback<16>(this, &HandlePowerEquipped));
    add("SQorPlayerDeath", MakeBroadcastCallback<2>(this, &HandlePlayerDeath));
    add("SQorScoreEvent", MakeBroadcastCallback<17>(this, &HandleScoreEvent));
    add("SQorPlayerDamage", MakeBroadcastCallback<32>(this, &HandlePlayerDamage));
}

void SQorHud::LoadConfig(const char* path)
{
    // A fresh database: the cached mode is read-only.
    config = std::make_unique<CJson>();
    ErrCode code = config->LoadFile(path, 1);
    // A failed load is released and not passed on; the reads below then run against whatever the
    // database holds, with their defaults for missing keys.
    ReleaseError(&code);
    ErrCode cached = config->BuildCache();
    ReleaseError(&cached);
    killstreak.Load(*config, "killstreak|seq", &canvas);
    // Starts out finished, the state OnPostRound also puts it in, so no streak is under way after
    // a load.
    killstreak.flags |= SQorHudSequence::kFinished;
    scoreMessages.Load(*config, "score_messages|queue");
    personalMessages.Load(*config, "personal_messages|queue");
    // CollectScoreEvents only adds entries, so the table is emptied first; otherwise a reload
    // would keep events that are gone. The events come from the common configuration, not from the
    // HUD's file.
    scoreEvents.Clear();
    CollectScoreEvents(source.GetCommonConfig(), "scoreevents", nullptr, scoreEvents);
    teamScoreReadout.Load(*config, "team_and_score_readout|sequence", &canvas);
    statusReadout.Load(*config, "status_readout|sequence", &canvas);
    roundInfo.Load(*config, "round_info|sequence", &canvas);
    reticle.Load(*config, "reticle", &canvas);
    struggle.Load(*config, "struggle", &canvas);
    roundStart.Load(*config, "round_anim|start|sequence", &canvas);
    roundEnd.Load(*config, "round_anim|end|sequence", &canvas);
    roundEndAt = config->GetFloat("round_anim|end|at_remaining", std::numeric_limits<f32>::infinity());
}

f32 SQorHud::ConfigFloat(CSymbol64 pathSymbol, f32 def) const
{
    // Reads through the cache, so it depends on the BuildCache call in LoadConfig.
    return config->GetCachedFloat(pathSymbol, def);
}

// Formats all the window names together when the view index changes and otherwise returns the
// stored ones. The pointer leads into this object's own buffers, whose text is overwritten at the
// next change of view.
const char* SQorHud::Window(EWindow window)
{
    const u64 view = source.GetViewIndex();
    if (view != m_windowView)
    {
        for (u32 i = 0; i < kWindowCount; ++i)
            HudFormat(m_windowNames[i], kWindowFormats[i], static_cast<unsigned long long>(view));
        m_windowView = view;
    }
    return m_windowNames[window];
}

void SQorHud::Update(f32 dt)
{
    frameTime = dt;
    scoreMessages.Update(frameTime);
    personalMessages.Update(frameTime);
    // This timer runs on below zero while the hit timer stops there: with 0.01 s left, a frame of
    // 0.016 s leaves -0.006 here but 0 in hitReticleTimer.
    fireReticleTimer -= frameTime;
    hitReticleTimer = std::max(0.0f, hitReticleTimer - frameTime);
}

void SQorHud::OnShotFired()
{
    fireReticleTimer = ConfigFloat(ZYR_SYM("firereticle_len"), 0.0f);
}

void SQorHud::Draw()
{
    // Leaves before the viewport is pushed, so that each push keeps its matching pop.
    if (source.GetClientPhase() != kPhasePlaying)
        return;
    const bool present = source.IsLocalPlayerPresent();
    const SQorHudPlayerReadings readings = source.ReadLocalPlayer();
    canvas.PushViewport(source.GetViewIndex());
    // The player's own widgets need a present player and a view that is not fixed; the widgets
    // further down are drawn without either.
    if (present && !source.HasFixedView())
    {
        const bool carried = (readings.stateFlags & SQorHudPlayerReadings::kCarried) != 0;
        // Spawning hides the status, power and reticle widgets but not the struggle, which depends
        // on the carried flag alone. While the player is carried, the struggle takes the place of
        // the reticles.
        if ((readings.stateFlags & SQorHudPlayerReadings::kSpawning) == 0)
        {
            DrawStatusReadout(readings.health, readings.tribs);
            DrawPowerReadout(readings.power, readings.rechargeFraction, readings.usesLeft, readings.useCount);
            if (!carried)
                DrawReticles(readings);
        }
        if (carried)
            DrawStruggle();
    }
    FeedSmartTags();
    if (!source.IsFormBall())
    {
        DrawScoreTrack();
        // Offline play without rounds keeps the score track and loses the round's info and timer.
        if (!source.IsOfflineNoRounds())
        {
            DrawRoundInfo();
            DrawRoundTimer();
        }
    }
    DrawTeamScoreReadout(readings.score);
    DrawTimerWarnings();
    DrawScoreMessages();
    DrawPersonalMessages();
    DrawKillstreak(readings.killstreak);
    DrawRoundAnimations();
    DrawRespawnFade(readings.respawnTime);
    canvas.PopViewport();
}

// Clears what a previous round may have left. Each shown value is zeroed with its velocity, since
// a leftover velocity would carry on moving the number away from zero.
void SQorHud::OnPreRound()
{
    lastKillstreak = 0;
    timerWarning = kNoWarning;
    fireReticleTimer = hitReticleTimer = 0.0f;
    respawnFadeState = 0;
    respawnFadeTimer = 0.0f;
    killstreakScore = 0;
    killstreakScoreShown = killstreakScoreVelocity = 0.0f;
    healthShown = healthShownVelocity = 0.0f;
    scoreShown = scoreShownVelocity = 0.0f;
}

void SQorHud::OnPlayRound()
{
    respawnFadeState = 3;
    // The start time comes from the client's configuration, not the HUD's, and is 0 when the key
    // is missing.
    respawnFadeTimer = source.GetClientConfig().GetFloat("respawn_fade|begin", 0.0f);
    std::fill(std::begin(trackPosition), std::end(trackPosition), 0.0f);
    std::fill(std::begin(trackVelocity), std::end(trackVelocity), 0.0f);
    const u32 round = source.GetRoundIndex();
    constexpr CSymbol64 kNames[3] = {ZYR_SYM("round1"), ZYR_SYM("round2"), ZYR_SYM("round3")};
    // The round index counts from 0, so index 1 enables "round2" and disables the other two. An
    // index of 3 or more disables all three.
    for (u32 i = 0; i < 3; ++i)
        if (SQorHudLayer* layer = roundStart.Layer(kNames[i]))
            layer->flags =
                round == i ? layer->flags & ~SQorHudLayer::kDisabled : layer->flags | SQorHudLayer::kDisabled;
    roundStart.Restart();
    roundEnd.Restart();
    // Cleared so that the countdown can start afresh in this round.
    flags &= ~kCountdownStarted;
}

void SQorHud::OnPostRound()
{
    smartTags.Clear();
    killstreak.flags |= SQorHudSequence::kFinished;
    killstreakScore = 0;
    killstreakScoreShown = killstreakScoreVelocity = 0.0f;
    scoreShown = scoreShownVelocity = 0.0f;
}

void SQorHud::OnPostMatch()
{
    respawnFadeState = 0;
    respawnFadeTimer = 0.0f;
}

void SQorHud::OnPlayerDamage(u32 dealer, CSymbol64 kind)
{
    // Just the local player's own hits of kind "shot" light the hit reticle; Update then counts
    // the timer down.
    if (dealer == source.GetLocalSlot() && kind == ZYR_SYM("shot"))
        hitReticleTimer = ConfigFloat(ZYR_SYM("hitreticle_len"), 0.0f);
}

void SQorHud::OnPowerEquipped(u64 slot, CSymbol64 power)
{
    if (slot != source.GetLocalSlot() || power.IsEmpty())
        return;
    powerReadyClock = 0.0f;
    // Without a free sequence the method ends here, and the central note is skipped too.
    SQorHudSequence* m = personalMessages.Add(*config, "personal_messages|new_power_sequence", &canvas);
    if (m == nullptr)
        return;
    if (SQorHudLayer* icon = m->Layer(ZYR_SYM("icon")))
        GetPowerCell(power, "event_icon", icon->from);
    char name[64] = {};
    // The name is emptied on failure, so whatever the lookup may have written is not shown.
    if (!GetPowerDisplayName(power, false, name))
        name[0] = '\0';
    if (SQorHudLayer* layer = m->Layer(ZYR_SYM("powername")))
        layer->SetText(name);
    SQorNotePart first;
    first.Set(name, 1, source.GetGameColor("note_power"));
    SQorNotePart second;
    second.Set(source.GetGameText("equipped"), 0, source.GetGameColor("note"));
    source.PostCentralNote(&first, &second, nullptr, source.GetViewIndex(), false);
}

// The low four bits of the last byte are the scoring slot, and bits 4 and 5 mark a first of the
// round and a first of the player. For example 0x12 is slot 2 with a round first.
void SQorHud::OnScoreEvent(CSymbol64 event, i32 points, u8 bits)
{
    if ((bits & 0x0Fu) != source.GetLocalSlot())
        return;
    // Added before the table lookup, so a kill counts toward the streak score even if no message
    // is configured for it.
    if (event == ZYR_SYM("mortality|player_kill"))
        killstreakScore += static_cast<u32>(points);
    const SQorScoreEventPath* entry = scoreEvents.Find(event);
    if (entry == nullptr)
        return;
    char base[512];
    HudFormat(base, "score_messages|events|%s", entry->text);
    char variant[512];
    // Leaves the tried path in variant, so after the first success variant names the object that
    // AddScoreMessage reads.
    const auto pick = [&](const char* suffix)
    {
        HudFormat(variant, "%s|%s", base, suffix);
        return config->GetType(variant) == kJsonObject;
    };
    // The rarest variant wins, and a variant missing from the configuration falls through to the
    // next. With both bits set and no "round_first" object, "player_first" is tried, then
    // "standard"; if that is missing too, there is neither sound nor message.
    if (!((bits & 0x10u) != 0 && pick("round_first")) && !((bits & 0x20u) != 0 && pick("player_first")) &&
        !pick("standard"))
        return;
    char soundPath[512];
    // The sound is read beside the variants, not inside one, so all variants of an event share it;
    // 0 means none.
    HudFormat(soundPath, "%s|sound", base);
    const u32 sound = ReadSoundSymbol(*config, soundPath);
    if (sound != 0)
        source.PlaySound(sound);
    AddScoreMessage(variant, points);
}

// Fills a new queued sequence from the object at path. Each layer is looked up by name and skipped
// when the sequence lacks it, so a layout may leave layers out.
void SQorHud::AddScoreMessage(const char* path, i32 points)
{
    SQorHudSequence* m = scoreMessages.Add(*config, "score_messages|sequence", &canvas);
    if (m == nullptr)
        return;
    char key[512];
    if (SQorHudLayer* animation = m->Layer(ZYR_SYM("animation")))
    {
        HudFormat(key, "%s|sheet", path);
        const char* sheet = config->GetString(key, "");
        animation->sheet = sheet[0] != '\0' ? canvas.GetSpriteSheet(sheet) : SQorSpriteSheet{};
        HudFormat(key, "%s|from[0]", path);
        animation->from[0] = static_cast<i32>(config->GetInt(key, 0));
        HudFormat(key, "%s|from[1]", path);
        animation->from[1] = static_cast<i32>(config->GetInt(key, 0));
        // Negative counts are raised to 0 before the cast, as -1 would otherwise become 4294967295
        // frames.
        HudFormat(key, "%s|frames", path);
        animation->frames = static_cast<u32>(std::max<i64>(config->GetInt(key, 0), 0));
    }
    if (SQorHudLayer* background = m->Layer(ZYR_SYM("background")))
    {
        HudFormat(key, "%s|tint", path);
        background->tint = ReadJsonColour(*config, key, SQorRgba8{51, 51, 51, 255});
    }
    if (SQorHudLayer* message = m->Layer(ZYR_SYM("message")))
    {
        HudFormat(key, "%s|message", path);
        const char* text = source.GetTextData(key);
        message->SetText(text == nullptr ? "<ERROR>" : text);
        // Works on the layer's own copy, leaving the source's text untouched. Just a-z are
        // changed, so the bytes of multi-byte UTF-8 characters stay intact.
        for (char* c = message->text; *c != '\0'; ++c)
            if (*c >= 'a' && *c <= 'z')
                *c = static_cast<char>(*c - 'a' + 'A');
    }
    if (SQorHudLayer* score = m->Layer(ZYR_SYM("score")))
    {
        char text[32];
        HudFormat(text, "+%lld", static_cast<long long>(points));
        score->SetText(text);
    }
}

// The word packs the killer in bits 0-3, the victim in bits 4-7 and the kind in bits 8-11: 0x0132
// is killer 2, victim 3, kind 1. Slots from 8 up are no players. Deaths between others go to the
// feed, while those involving the local player go to the central note.
void SQorHud::OnPlayerDeath(u16 word)
{
    const u64 killer = word & 0x0Fu;
    const u64 victim = (word >> 4) & 0x0Fu;
    const u32 kind = (word >> 8) & 0x0Fu;
    const u64 local = source.GetLocalSlot();
    if (victim >= 8)
        return;
    const auto player = [&](SQorNotePart& part, u64 slot)
    { part.Set(source.GetSlotName(slot), 1, ColourWord(source.GetTeamColour(source.GetSlotTeam(slot)))); };
    const auto note = [&](SQorNotePart& part, const char* id)
    { part.Set(source.GetGameText(id), 0, source.GetGameColor("note")); };
    SQorNotePart first;
    SQorNotePart second;
    SQorNotePart third;
    if (victim != local && killer != local)
    {
        player(third, victim);
        if (killer < 8)
        {
            player(first, killer);
            note(second, "eliminated");
            source.PostFeedNote(&first, &second, &third, source.GetViewIndex());
        }
        else
        {
            // With no killing player the victim leads the sentence, so third is passed as the
            // first part.
            note(second, "has_died");
            source.PostFeedNote(&third, &second, nullptr, source.GetViewIndex());
        }
        return;
    }
    if (victim == local)
    {
        // The local player's death ends the streak score, even when no note follows below.
        killstreakScore = 0;
        killstreakScoreShown = killstreakScoreVelocity = 0.0f;
    }
    if (kind == 0 || killer >= 8)
        return;
    if (killer == local)
    {
        player(first, victim);
        note(second, "eliminated");
    }
    else
    {
        note(first, "eliminated by");
        player(second, killer);
    }
    source.PostCentralNote(&first, &second, nullptr, source.GetViewIndex(), true);
}

void SQorHud::FeedSmartTags()
{
    u64 slotEntities[8];
    // All bits set stands for no entity until FillTagView writes a slot.
    std::fill(std::begin(slotEntities), std::end(slotEntities), ~0ull);
    // Set anew on each call because LoadConfig destroys the old database, which would leave a kept
    // pointer dangling.
    view.config = config.get();
    if (!source.FillTagView(view, slotEntities))
        return;
    view.frameTime = frameTime;
    const bool fixed = source.HasFixedView();
    view.flags = fixed ? view.flags & ~SQorTagView::kMarkers : view.flags | SQorTagView::kMarkers;
    // A fixed view belongs to no player: -1 matches no slot, and the markers are off as well.
    view.localSlot = fixed ? -1 : static_cast<i64>(source.GetLocalSlot());
    // The tags are drawn over the HUD's own view.
    view.viewport = source.GetViewIndex();
    smartTags.Draw(canvas, view, slotEntities);
}

void SQorHud::DrawScoreMessages()
{
    const char* window = Window(kScoreMessagesWindow);
    f32 origin[2];
    // BeginLayout supplies the origin from which the queue is drawn, and EndLayout must close it
    // before another layout begins.
    canvas.BeginLayout(window, *config, "score_messages|layout", origin);
    scoreMessages.Draw(canvas, {origin[0], origin[1]});
    canvas.EndLayout();
}

void SQorHud::DrawPersonalMessages()
{
    const char* window = Window(kPersonalMessagesWindow);
    f32 origin[2];
    canvas.BeginLayout(window, *config, "personal_messages|layout", origin);
    personalMessages.Draw(canvas, {origin[0], origin[1]});
    canvas.EndLayout();
}
} // namespace NZyrEngine
