#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/core/au_types.h"
#include "engine/soundengine/core/listener.h"

namespace NZyrEngine
{
constexpr AuResult kAuPathNotFound = 36;
constexpr AuResult kAuPathNoVertices = 37;
constexpr AuResult kAuPathNotRunning = 38;
constexpr AuResult kAuPathNotPaused = 39;
constexpr AuResult kAuPathUserAlreadyThere = 40;
constexpr AuResult kAuPathUserNotThere = 41;
constexpr AuResult kAuPathFinished = 17;

// One vertex of a path as banks give it: a position and the milliseconds to reach the next vertex.
struct AuPathVertex
{
    f32 x;
    f32 y;
    f32 z;
    u32 durationMs;
};

// One path of a playlist: its vertices and the random jitter ranges of x, z and y.
struct AuPathRecord
{
    const AuPathVertex* vertices;
    u32 count;
    f32 rangeX;
    f32 rangeZ;
    f32 rangeY;
};

// Which paths of a playlist have been played; shared by the paths and play states that hold it.
struct AuPlayedSet
{
    u8* played;
    u32 length;
    u16 references;
};

// Where a node's playlist stands between plays (on any game object): the next path and the played set.
struct AuPathPlayState
{
    u16 nextIndex = 0;
    AuPlayedSet* played = nullptr;
};
// Gives up the play state's played set.
void AuReleasePlayState(AuPathPlayState* state);

// A playing instance that a path moves.
class IAuPathUser
{
public:
    virtual void SetPathPosition(f32 x, f32 y, f32 z) = 0;

protected:
    ~IAuPathUser() = default;
};

// Flag bits of a playlist.
constexpr u8 kAuPathRandom = 1 << 0;
constexpr u8 kAuPathContinuous = 1 << 1;

// One playlist of paths animating up to eight users: each audio frame the users' position moves along the current
// segment (from one vertex to the next, each vertex jittered within its path's ranges); a vertex's duration
// becomes whole frames, at least one. A continuous playlist goes on to the next path when one ends (and with loop
// starts again after the last); otherwise each start takes one path and the play state remembers the next.
class CAuPositionPath
{
public:
    enum class EState : u32
    {
        Idle = 0,
        Moving = 1,
        Paused = 2,
    };
    EState State() const { return m_state; }
    u16 PathIndex() const { return m_index; }
    u32 UserCount() const { return m_users.Count(); }
    u32 SegmentEnd() const { return m_segmentEnd; }
    // The path owns the playlist's records from now on (freed with it, from the default pool).
    void OwnRecords(AuPathRecord* records) { m_ownedRecords = records; }
    // Keeps, for each listener whose bit is set, the listener's axes as they stand now: the path is laid out in
    // them for as long as it runs, however the listener turns afterwards.
    void SnapshotListeners(u32 listenerMask);
    // The axes (side, top, front) the path is laid out in for a listener: its snapshot, else the default axes.
    void ListenerAxes(u32 listener, AuVector3* side, AuVector3* top, AuVector3* front) const;

private:
    friend class CAuPathManager;
    CAuPositionPath() : m_users(4) {}
    AuResult SetPlayList(const AuPathRecord* playlist, u16 count, u8 flags, u8 loop, AuPathPlayState* state);
    AuResult StartCurrent(u32 frame);
    bool Draw();
    AuResult Advance();
    void Jitter(const AuPathVertex& vertex, f32* out) const;
    void SetUsers(const f32* position);
    void Update(u32 frame);
    void StartSegment(u32 frame, u32 frames, const f32* next);
    void TakePlayed(AuPlayedSet* played);
    void Release();

    EState m_state = EState::Idle;
    const AuPathRecord* m_first = nullptr;
    AuPlayedSet* m_played = nullptr;
    const AuPathRecord* m_current = nullptr;
    u16 m_index = 0;
    u16 m_count = 0;
    u16 m_nextVertex = 0;
    u8 m_flags = 0;
    u8 m_started = 0;
    u8 m_loop = 0;
    CAuArray<IAuPathUser*> m_users;
    u8 m_holds = 0;
    u32 m_segmentStart = 0;
    u32 m_segmentEnd = 0;
    u32 m_segmentFrames = 0;
    f32 m_slope = 0;
    f32 m_offset = 0;
    u32 m_pauseFrame = 0;
    f32 m_start[3] = {};
    f32 m_delta[3] = {};
    u8 m_snapshotMask = 0;
    AuVector3 m_snapshots[8][3] = {};
    AuPathRecord* m_ownedRecords = nullptr;
    f32 m_point[3] = {}; // where the users were last put
};

// Owns the position paths: creates, starts, pauses, resumes and advances them once per audio frame, and frees
// each once it has neither users nor holds. Audio thread only.
class CAuPathManager
{
public:
    static constexpr u32 kMaxUsers = 8;

    CAuPathManager() = default;
    ~CAuPathManager() { Term(); }
    CAuPathManager(const CAuPathManager&) = delete;
    CAuPathManager& operator=(const CAuPathManager&) = delete;

    // At most maximum paths (0 means 255): 1, or 52.
    AuResult Init(u32 maximum);
    void Term();
    // A new idle path, or null when the maximum is reached or memory runs out.
    CAuPositionPath* CreatePath();
    // 31 without a playlist; 2 when the path isn't idle or memory runs out; else 1.
    AuResult SetPlayList(CAuPositionPath* path, const AuPathRecord* playlist, u16 count, u8 flags, u8 loop,
                         AuPathPlayState* state);
    // 2 with eight users already; 40 when listed already or memory runs out; else 1. A user joining a path that
    // has started is put at the path's point at once.
    AuResult AddUser(CAuPositionPath* path, IAuPathUser* user);
    // 41 when not listed; else 1 (the path goes when nobody uses or holds it).
    AuResult RemoveUser(CAuPositionPath* path, IAuPathUser* user);
    void Hold(CAuPositionPath* path);
    void Unhold(CAuPositionPath* path);
    // Starts the current path at the current frame and, unless continuous, moves the play state on: 1; 2 (not
    // idle, started before, no path), 37 (no vertices).
    AuResult Start(CAuPositionPath* path, AuPathPlayState* state);
    // 38 unless moving; 39 unless paused.
    AuResult Pause(CAuPositionPath* path);
    AuResult Resume(CAuPositionPath* path);
    // Moves every moving path to the frame.
    void Update(u32 frame);
    // 36 when not held here; else frees it.
    AuResult RemovePath(CAuPositionPath* path);
    u32 PathCount() const { return m_paths.Count(); }

private:
    CAuArray<CAuPositionPath*> m_paths{4};
    u32 m_maximum = 0;
};

extern CAuPathManager* g_auPathManager;

class CAuIndexable;

// A hold on a position path and a reference on the node whose positioning laid it out (the node's bank holds the
// vertices): what one item of a continuous chain hands the next so that the next moves on along the same path
// instead of starting one of its own. Not copyable; Drop (or the destructor) lets both go.
class CAuPathHandOver
{
public:
    CAuPathHandOver() = default;
    ~CAuPathHandOver() { Drop(); }
    CAuPathHandOver(const CAuPathHandOver&) = delete;
    CAuPathHandOver& operator=(const CAuPathHandOver&) = delete;

    // Holds path (laid out by node's positioning) in place of what was held; null holds nothing.
    void Take(CAuPositionPath* path, CAuIndexable* node);
    void Drop();
    CAuPositionPath* Path() const { return m_path; }
    CAuIndexable* Node() const { return m_node; }

private:
    CAuPositionPath* m_path = nullptr;
    CAuIndexable* m_node = nullptr;
};
} // namespace NZyrEngine
