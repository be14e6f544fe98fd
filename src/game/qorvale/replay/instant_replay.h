// Instant replays: the stretch of the round just played, shown from the recorder's frames still in memory while the
// match goes on. A goal or the local player's death starts one (when the first local player's profile enables
// instant replays and the match has one local player); the "ingame" screen's values give its length ("replduration"
// copied into "replcam", the time left, which the screen counts down) and how far behind the match clock it plays
// ("reploffset"), and receive its title ("replayseq_0|text", "titleset": 1 killed by a player, 2 killed without a
// killer, 3 goal by a player, 4 goal without a scorer). The viewer is the recorder form of CQorViewer (user index 1),
// hidden until a replay runs.
#pragma once

#include "base/types.h"

#include <functional>
#include <memory>

namespace NZyrEngine
{
class CQorRecorder;
class CQorViewer;

// The "ingame" screen's values as an instant replay reads and writes them.
class IQorInstantReplayScreen
{
public:
    virtual ~IQorInstantReplayScreen() = default;
    // False when the screen does not exist (the steps that need it are skipped).
    virtual bool Exists() = 0;
    virtual f32 GetFloat(const char* key, f32 def) = 0;
    virtual void SetFloat(const char* key, f32 value) = 0;
    virtual void SetBool(const char* key, bool value) = 0;
    virtual void SetInt(const char* key, i64 value) = 0;
    virtual void SetString(const char* key, const char* value) = 0;
};

// Title sets of the screen.
constexpr i64 kQorTitleKilledByPlayer = 1;
constexpr i64 kQorTitleKilled = 2;
constexpr i64 kQorTitleGoalByPlayer = 3;
constexpr i64 kQorTitleGoal = 4;

// Instant replays run with the profile option on and exactly one local player.
bool IsInstantReplayEnabled(bool option, u64 localPlayers);
// A death replays when the dead player is the first local player, the notice's flag is set and the game type is not
// "form_ball".
bool ShouldReplayDeath(i64 deadSlot, i64 firstLocalSlot, bool flagged, bool formBall);

class CQorInstantReplay
{
public:
    // The replay of a round over the client's recorder; enabled as IsInstantReplayEnabled says.
    CQorInstantReplay(CQorRecorder* recorder, IQorInstantReplayScreen* screen, bool enabled);
    // Sets "replabort" and deletes the viewer.
    ~CQorInstantReplay();
    CQorInstantReplay(const CQorInstantReplay&) = delete;
    CQorInstantReplay& operator=(const CQorInstantReplay&) = delete;

    // Sets "replabort" true.
    void Abort();
    // Begins a replay: subjectSlot 0-7 follows that player with the recorded camera (title its name); otherwise,
    // with otherSlot of 8 or more, follows entityId (nothing without one); otherwise follows otherSlot's player.
    // nameOf gives a player slot's name text.
    void Start(i64 subjectSlot, i64 otherSlot, i64 entityId, bool killed, const std::function<const char*(u64)>& nameOf);
    // Per frame: synchronises with the recorder once it holds frames, then while "replcam" is above 0 shows the
    // recorder's frame at matchClock - "reploffset" (seconds); hides the viewer otherwise.
    void Update(f32 seconds, f32 matchClock);
    void SetEnabled(bool enabled) { m_enabled = enabled; }
    bool IsEnabled() const { return m_enabled; }
    CQorViewer* GetViewer() const { return m_viewer.get(); }
    bool IsShown() const;
    u64 GetPendingSync() const { return m_pendingSync & ~(1ull << 63); }

private:
    CQorRecorder* m_recorder;
    IQorInstantReplayScreen* m_screen;
    std::unique_ptr<CQorViewer> m_viewer;
    u64 m_pendingSync = 2;
    bool m_enabled;
};
} // namespace NZyrEngine
