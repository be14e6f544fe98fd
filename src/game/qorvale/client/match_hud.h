// The match HUD of one local player: the screen-space layer drawn over its viewport while a round is in play.
// It reads hud_config.json once, listens to eight server messages on the client's broadcaster (round boundaries
// reset its widgets; score and power messages, the hit marker, the kill feed and centre notes concern the local
// player), keeps its timers in Update and draws its widgets in a fixed order in Draw. What it knows of the match
// and the local player comes through IQorHudSource; what it draws goes through IQorHudCanvas. Main thread only.
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "containers/symbol_hash_table.h"
#include "game/qorvale/client/hud_canvas.h"
#include "game/qorvale/client/hud_sequence.h"
#include "game/qorvale/client/smart_tags.h"

#include <memory>

namespace NZyrEngine
{
class CBroadcaster;
class CJson;
struct SBroadcastEnvelope;

// The local player's readings of one frame: from its player state (flag word, power, tribs, the 6-bit levels
// as 0-1 values) and from its last player-state update (respawn time and recharge fraction in their units, use
// counters, streak and score).
struct SQorHudPlayerReadings
{
    static constexpr u32 kCarried = 1u << 20;
    static constexpr u32 kCarrying = 1u << 21;
    static constexpr u32 kSpawning = 1u << 24;

    u32 stateFlags = 0;
    CSymbol64 power;
    u32 tribs = 0;
    f32 health = 0.0f;
    f32 charge = 0.0f;
    f32 throwPower = 0.0f;
    f32 respawnTime = 0.0f;
    f32 rechargeFraction = 0.0f;
    u32 useCount = 0;
    u32 usesLeft = 0;
    u32 killstreak = 0;
    f32 score = 0.0f;
};

// One part of a notification: text (63 characters at most), bold for player names, colour (RGBA word).
struct SQorNotePart
{
    char message[64] = {};
    u32 bold = 0;
    u32 color = 0xFFFFFFFFu;

    void Set(const char* text, u32 isBold, u32 colour);
};

// What the HUD asks of the client and its local player.
class IQorHudSource
{
public:
    virtual ~IQorHudSource() = default;
    // The client phase (5 = playing).
    virtual u32 GetClientPhase() const = 0;
    virtual u64 GetLocalSlot() const = 0;
    // The local player's input index, or ~0 without a user entry.
    virtual u64 GetViewIndex() const = 0;
    // True when the local slot is below 8, occupied and its player entity exists.
    virtual bool IsLocalPlayerPresent() const = 0;
    // True while the local player's camera holds a fixed view.
    virtual bool HasFixedView() const = 0;
    virtual SQorHudPlayerReadings ReadLocalPlayer() const = 0;
    // The 0-based round index, the match's round count, the round length and the remaining round time (seconds).
    virtual u32 GetRoundIndex() const = 0;
    virtual u32 GetRoundCount() const = 0;
    virtual f32 GetRoundLength() const = 0;
    virtual f32 GetRemainingTime() const = 0;
    // True for the ball game type; true for an offline match without rounds.
    virtual bool IsFormBall() const = 0;
    virtual bool IsOfflineNoRounds() const = 0;
    // Per slot (0-7): occupied, team (0-7, -1 none), name, class and the large form icon cell.
    virtual bool IsSlotOccupied(u64 slot) const = 0;
    virtual i32 GetSlotTeam(u64 slot) const = 0;
    virtual const char* GetSlotName(u64 slot) const = 0;
    virtual u32 GetSlotClass(u64 slot) const = 0;
    virtual void GetFormIcon(u64 slot, i32 cell[2]) const = 0;
    // Per team: the summed score and the colour.
    virtual f32 GetTeamScore(u32 team) const = 0;
    virtual SQorRgba8 GetTeamColour(i32 team) const = 0;
    // The client's configuration databases (client_config.json, common_config.json, powers.json).
    virtual const CJson& GetClientConfig() const = 0;
    virtual const CJson& GetCommonConfig() const = 0;
    virtual const CJson& GetPowers() const = 0;
    // The "text_data" script: a text, a colour (RGBA word), the string at a path ("" when absent, null without
    // the script).
    virtual const char* GetGameText(const char* id) const = 0;
    virtual u32 GetGameColor(const char* id) const = 0;
    virtual const char* GetTextData(const char* path) const = 0;
    // Sounds: a sound symbol of the engine's player, and a named client event ("%s|sound" of client_config).
    virtual void PlaySound(u32 sound) = 0;
    virtual void PlaySoundEvent(const char* name) = 0;
    // The kill feed and the centre notes of a view (null parts are skipped).
    virtual void PostFeedNote(const SQorNotePart* p1, const SQorNotePart* p2, const SQorNotePart* p3, u64 view) = 0;
    virtual void PostCentralNote(const SQorNotePart* p1, const SQorNotePart* p2, const SQorNotePart* p3, u64 view,
                                 bool scaleEffect) = 0;
    // The kind of the active input device (0, 1, other).
    virtual u32 GetInputDeviceKind() const = 0;
    // Fills the smart-tag view (world, players, extra targets such as the ball, camera, team flags, viewport)
    // and the slots' entity ids; false when the client shows no smart tags this frame.
    virtual bool FillTagView(SQorTagView& view, u64 (&slotEntities)[8]) const
    {
        (void)view;
        (void)slotEntities;
        return false;
    }
};

// Formats n with thousands separators ("1,000,005"); the group above the millions is not split.
void FormatGroupedNumber(char (&out)[64], u64 n);

// A score-event path of the table, 127 characters at most.
struct SQorScoreEventPath
{
    char text[128];
};
using CQorScoreEventTable = CSymbolHashTable<SQorScoreEventPath>;

// Enters every leaf under root of json by its path relative to root ("mortality|player_kill"); prefix is the
// path below root (null at the top).
void CollectScoreEvents(const CJson& json, const char* root, const char* prefix, CQorScoreEventTable& table);

struct SQorHud
{
    static constexpr u32 kCountdownStarted = 1u << 0;
    static constexpr u32 kNoTeam = 0xFFFFFFFFu;
    static constexpr u16 kNoWarning = 0xFFFF;
    // The widget windows, named "<widget>_<view index>".
    enum EWindow : u32
    {
        kHitReticleWindow,
        kKillstreakWindow,
        kPersonalMessagesWindow,
        kPlayerReticleWindow,
        kPowerReadoutWindow,
        kRoundAnimEndWindow,
        kRoundAnimStartWindow,
        kRoundInfoWindow,
        kRoundTimerWindow,
        kScoreMessagesWindow,
        kScoreReadoutWindow,
        kScoreTrackWindow,
        kStatusReadoutWindow,
        kStruggleWindow,
        kTimerWarningsWindow,
        kWindowCount
    };

    // Registers the listeners on broadcaster (may be null) and loads hud_config.json from the game's JSON folder.
    SQorHud(IQorHudSource& source, IQorHudCanvas& canvas, CBroadcaster* broadcaster);
    // Loads the configuration from the file at path instead (tests, tools).
    SQorHud(IQorHudSource& source, IQorHudCanvas& canvas, CBroadcaster* broadcaster, const char* configPath);
    // Removes every listener the HUD owns.
    ~SQorHud();
    SQorHud(const SQorHud&) = delete;
    SQorHud& operator=(const SQorHud&) = delete;

    // (Re)reads the configuration file (an unreadable one leaves defaults) and the score-event table.
    void LoadConfig(const char* path);
    // Once per frame before Draw: frame time in seconds, message lists and reticle timers.
    void Update(f32 dt);
    // Once per frame: every widget, only in the playing phase.
    void Draw();
    // A shot of the local player: the reticle's fire kick starts.
    void OnShotFired();

    // The message handlers (also called directly by tests and the dispatch fuzzer).
    void OnPreRound();
    void OnPlayRound();
    void OnPostRound();
    void OnPostMatch();
    void OnPowerEquipped(u64 slot, CSymbol64 power);
    void OnPlayerDeath(u16 word);
    void OnScoreEvent(CSymbol64 event, i32 points, u8 bits);
    void OnPlayerDamage(u32 dealer, CSymbol64 kind);
    // Adds a score message of the variant at path with its points.
    void AddScoreMessage(const char* path, i32 points);

    // Power configuration from powers.json: a cell by key, the icon sheet's name, the display name.
    void GetPowerCell(CSymbol64 power, const char* key, i32 cell[2]) const;
    const char* GetPowerSheetName(CSymbol64 power) const;
    // False when there is no name (the flag is off when check is set, or no text_data script).
    bool GetPowerDisplayName(CSymbol64 power, bool check, char (&out)[64]) const;

    // Player widgets.
    void DrawRespawnFade(f32 respawnTime);
    void DrawReticles(const SQorHudPlayerReadings& readings);
    void DrawHitReticle();
    void DrawKillstreak(u32 streak);
    void DrawStruggle();
    void DrawPowerReadout(CSymbol64 power, f32 fraction, u32 usesLeft, u32 useCount);
    void DrawStatusReadout(f32 health, u32 tribs);
    // Match widgets.
    void DrawRoundInfo();
    void DrawRoundTimer();
    void DrawScoreTrack();
    void DrawRoundAnimations();
    void DrawTeamScoreReadout(f32 score);
    void DrawTimerWarnings();
    void DrawScoreMessages();
    void DrawPersonalMessages();
    // Fills the tag view from the client and draws the smart tags and aware markers.
    void FeedSmartTags();

    IQorHudSource& source;
    IQorHudCanvas& canvas;
    CBroadcaster* broadcaster;
    std::unique_ptr<CJson> config;
    CQorScoreEventTable scoreEvents;
    f32 frameTime = 0.0f;
    f32 powerReadyClock = 0.0f;
    u32 leaderTeam = kNoTeam;
    SQorSmartTagSet smartTags;
    SQorTagView view;
    f32 trackPosition[8] = {};
    f32 trackVelocity[8] = {};
    SQorHudMessageList scoreMessages;
    SQorHudMessageList personalMessages;
    i32 respawnFadeState = 0;
    f32 respawnFadeTimer = 0.0f;
    f32 fireReticleTimer = 0.0f;
    f32 hitReticleTimer = 0.0f;
    f32 healthShown = 1.0f;
    f32 healthShownVelocity = 0.0f;
    SQorHudSequence killstreak;
    u16 lastKillstreak = 0;
    u16 timerWarning = kNoWarning;
    u32 killstreakScore = 0;
    f32 killstreakScoreShown = 0.0f;
    f32 killstreakScoreVelocity = 0.0f;
    SQorHudSequence teamScoreReadout;
    f32 scoreShown = 0.0f;
    f32 scoreShownVelocity = 0.0f;
    SQorHudSequence statusReadout;
    SQorHudSequence timerWarnings;
    SQorHudSequence roundInfo;
    SQorHudSequence reticle;
    SQorHudSequence struggle;
    SQorHudSequence roundStart;
    SQorHudSequence roundEnd;
    u32 flags = 0;
    f32 roundEndAt = 0.0f;

private:
    void RegisterListeners();
    // The name of a widget window for the current view index (made again when the index changes).
    const char* Window(EWindow window);
    char m_windowNames[kWindowCount][64] = {};
    u64 m_windowView = ~0ull - 1;
    // The power cells read last, by power and key (the powers' table does not change while the HUD lives).
    struct SPowerCell
    {
        CSymbol64 power;
        char key[32] = {};
        i32 cell[2] = {};
    };
    mutable SPowerCell m_powerCells[4];
    mutable u32 m_powerCellCount = 0;
    mutable u32 m_powerCellNext = 0;
    // The icon sheet's name and the display-name flag of the power read last, under the powers' cache generation
    // they were read in (the name points into that cache).
    struct SPowerTexts
    {
        CSymbol64 power;
        u64 generation = 0;
        bool read = false;
        const char* sheet = "";
        bool displayName = false;
    };
    mutable SPowerTexts m_powerTexts;
    const SPowerTexts& PowerTexts(CSymbol64 power) const;
    // A real of the cached configuration by the symbol of its path (ZYR_SYM("firereticle_len")).
    f32 ConfigFloat(CSymbol64 pathSymbol, f32 def) const;
};
} // namespace NZyrEngine
