/*
 * Moves emitters along vertex paths, one step per audio frame. The manager creates a path and
 * gives it a playlist and users; Start then jitters the first vertices and opens a segment. Each
 * Update places the users by linear interpolation and, once the segment's end frame is reached,
 * opens the next segment or moves the playlist on. The played set is reference counted and shared
 * between a path and a play state, so a playlist that takes one path per start can go on after the
 * path is gone.
 */
#include "engine/soundengine/core/path_manager.h"

#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/au_random.h"
#include "engine/soundengine/core/object_index.h"
#include "engine/soundengine/core/transition.h"

#include <cstring>
#include <new>

namespace NZyrEngine
{
namespace
{
// The set comes back with no references, so the caller must hand it to AssignPlayedSet, which
// counts the first holder. A length of 0 gives a set with a null played array, not a failure.
AuPlayedSet* NewPlayedSet(u32 length)
{
    auto* set = static_cast<AuPlayedSet*>(AU::MemoryMgr::Malloc(AuDefaultPool(), sizeof(AuPlayedSet)));
    u8* bytes = set && length ? static_cast<u8*>(AU::MemoryMgr::Malloc(AuDefaultPool(), length)) : nullptr;
    if (!set || (length && !bytes))
    {
        if (set)
            AU::MemoryMgr::Free(AuDefaultPool(), set);
        return nullptr;
    }
    if (bytes)
        std::memset(bytes, 0, length);
    *set = AuPlayedSet{bytes, length, 0};
    return set;
}

void DropPlayedSet(AuPlayedSet* set)
{
    if (!set)
        return;
    // A count of 0 or 1 means nobody else holds the set, so it is freed below.
    if (set->references > 1)
    {
        --set->references;
        return;
    }
    if (set->played)
        AU::MemoryMgr::Free(AuDefaultPool(), set->played);
    AU::MemoryMgr::Free(AuDefaultPool(), set);
}

// The holder's played set becomes set (a reference is added; the previous one is given up).
void AssignPlayedSet(AuPlayedSet** holder, AuPlayedSet* set)
{
    if (*holder == set)
        return;
    if (set)
        ++set->references;
    DropPlayedSet(*holder);
    *holder = set;
}

// Whole frames of a vertex: at least one.
u32 VertexFrames(u32 ms)
{
    // AuMsToFrames takes a signed value, so a longer duration is capped rather than turning
    // negative. The minimum of one frame matters because StartSegment divides by the result.
    const u32 frames = AuMsToFrames(static_cast<i32>(ms > 0x7FFFFFFFu ? 0x7FFFFFFFu : ms));
    return frames ? frames : 1;
}
} // namespace

void AuReleasePlayState(AuPathPlayState* state)
{
    AssignPlayedSet(&state->played, nullptr);
    // With no set left, the next SetPlayList takes the fresh start, as it resumes only from a
    // state that has one.
    state->nextIndex = 0;
}

void CAuPositionPath::TakePlayed(AuPlayedSet* played) { AssignPlayedSet(&m_played, played); }

// Only records passed to OwnRecords are freed here. A playlist merely given to SetPlayList is
// borrowed and must outlive the path.
void CAuPositionPath::Release()
{
    AssignPlayedSet(&m_played, nullptr);
    m_users.Term();
    if (m_ownedRecords)
        AU::MemoryMgr::Free(AuDefaultPool(), m_ownedRecords);
    m_ownedRecords = nullptr;
}

void CAuPositionPath::SnapshotListeners(u32 listenerMask)
{
    const AuListenerRecord* listeners = AuListeners();
    for (u32 i = 0; i < 8; ++i)
    {
        if (!(listenerMask & (1u << i)))
            continue;
        m_snapshots[i][0] = listeners[i].side;
        m_snapshots[i][1] = listeners[i].matrixTop;
        m_snapshots[i][2] = listeners[i].matrixFront;
        // Bits add up over calls: a listener left out of a later mask keeps its earlier snapshot.
        m_snapshotMask = static_cast<u8>(m_snapshotMask | (1u << i));
    }
}

void CAuPositionPath::ListenerAxes(u32 listener, AuVector3* side, AuVector3* top, AuVector3* front) const
{
    if (listener < 8 && (m_snapshotMask & (1u << listener)))
    {
        *side = m_snapshots[listener][0];
        *top = m_snapshots[listener][1];
        *front = m_snapshots[listener][2];
        return;
    }
    *side = {1.0f, 0.0f, 0.0f};
    *top = {0.0f, 1.0f, 0.0f};
    *front = {0.0f, 0.0f, 1.0f};
}

AuResult CAuPositionPath::SetPlayList(const AuPathRecord* playlist, u16 count, u8 flags, u8 loop,
                                      AuPathPlayState* state)
{
    if (m_state != EState::Idle)
        return kAuFail;
    m_first = playlist;
    m_count = count;
    m_flags = flags;
    m_loop = loop;
    // Resumes only if the stored index fits this playlist, which may be shorter than the one the
    // state was saved from. The set is shared, not copied, so paths marked here also count for
    // later plays.
    if (state && state->played && state->nextIndex < count)
    {
        TakePlayed(state->played);
        m_index = state->nextIndex;
        m_current = &playlist[m_index];
        return kAuSuccess;
    }
    m_current = playlist;
    m_index = 0;
    AuPlayedSet* played = NewPlayedSet(count);
    if (!played)
        return kAuFail;
    TakePlayed(played);
    if (m_flags & kAuPathRandom)
        Draw();
    return kAuSuccess;
}

// Draws the next path at random; true when every path had been played (the set starts over).
bool CAuPositionPath::Draw()
{
    // Paths already played aren't left out, so one can come twice in a row; the set only tells
    // when a round is complete.
    const u16 i = static_cast<u16>(static_cast<u32>(AuRand()) % m_count);
    m_index = i;
    if (m_flags & kAuPathContinuous)
        m_current = &m_first[i];
    // Tested before this draw is marked. With two paths, draws 0, 0, 1 fill the set and return
    // false; the fourth returns true, clears the set and marks just its own index.
    bool wrap = m_played->length > 0;
    for (u32 b = 0; b < m_played->length; ++b)
        wrap = wrap && m_played->played[b] == 1;
    if (wrap)
        std::memset(m_played->played, 0, m_played->length);
    // A set taken from a play state may be shorter than this playlist, so the index is checked
    // against the set's own length.
    if (i < m_played->length)
        m_played->played[i] = 1;
    return wrap;
}

// Moves the playlist on after a path: 1 when playing goes on, 17 when the playlist is done.
AuResult CAuPositionPath::Advance()
{
    bool wrap = false;
    // Only a continuous playlist moves m_current. Otherwise Start calls this while the path it has
    // just begun still needs m_current, so only m_index names the next one.
    const bool continuous = (m_flags & kAuPathContinuous) != 0;
    if (m_flags & kAuPathRandom)
    {
        wrap = Draw();
    }
    else if (m_index + 1 < m_count)
    {
        ++m_index;
        if (continuous)
            m_current = &m_first[m_index];
    }
    else
    {
        m_index = 0;
        if (continuous)
            m_current = m_first;
        wrap = true;
    }
    // With three paths in order, index 2 goes back to 0 and sets wrap, so a continuous playlist
    // then goes on only with loop. One that isn't continuous ends here every time.
    if (continuous && (!wrap || m_loop))
    {
        // Vertex 0 of the new path becomes the next target, so Update leads the emitter there from
        // where the last path ended.
        m_nextVertex = 0;
        return kAuSuccess;
    }
    return kAuPathFinished;
}

// The ranges come from m_current, so it must already be the path the vertex belongs to.
void CAuPositionPath::Jitter(const AuPathVertex& vertex, f32* out) const
{
    auto offset = [](f32 range) {
        // A draw of 0 gives -range; a draw of 16384 gives about 0, since 16384 * 16385 / 268435456
        // is about 1.00006.
        return (static_cast<f32>(AuRand()) * static_cast<f32>(0x4001) / 268435456.0f - 1.0f) * range;
    };
    out[0] = vertex.x + offset(m_current->rangeX);
    out[2] = vertex.z + offset(m_current->rangeZ);
    out[1] = vertex.y + offset(m_current->rangeY);
}

// The point is kept as well as passed on, because AddUser puts a late user there.
void CAuPositionPath::SetUsers(const f32* position)
{
    for (u32 i = 0; i < 3; ++i)
        m_point[i] = position[i];
    for (IAuPathUser* user : m_users)
        user->SetPathPosition(position[0], position[1], position[2]);
}

// Needs m_start set and frames above 0. Slope and offset turn a frame into progress: a start at
// frame 100 with 20 frames gives 0.05 and -5, so frame 110 gives 5.5 - 5 = 0.5.
void CAuPositionPath::StartSegment(u32 frame, u32 frames, const f32* next)
{
    for (u32 i = 0; i < 3; ++i)
        m_delta[i] = next[i] - m_start[i];
    m_segmentFrames = frames;
    m_segmentStart = frame;
    m_segmentEnd = frame + frames;
    m_slope = 1.0f / static_cast<f32>(frames);
    m_offset = -static_cast<f32>(frame) / static_cast<f32>(frames);
}

AuResult CAuPositionPath::StartCurrent(u32 frame)
{
    if (!m_current)
        return kAuFail;
    // Checked before m_started is set, so a path without vertices stays idle and doesn't count as
    // started.
    if (m_current->count == 0 || !m_current->vertices)
        return kAuPathNoVertices;
    m_started = 1;
    const AuPathVertex* v = m_current->vertices;
    Jitter(v[0], m_start);
    m_nextVertex = 1;
    f32 next[3] = {m_start[0], m_start[1], m_start[2]};
    if (m_current->count > 1)
    {
        // Two equal vertices make a path that stands still, so the second isn't jittered and the
        // emitter stays on the first point. With three or more, the second is jittered even if it
        // equals the first.
        const bool moves = v[1].x != v[0].x || v[1].y != v[0].y || v[1].z != v[0].z || m_current->count > 2;
        if (moves)
            Jitter(v[1], next);
    }
    SetUsers(m_start);
    m_state = EState::Moving;
    StartSegment(frame, VertexFrames(v[0].durationMs), next);
    return kAuSuccess;
}

void CAuPositionPath::Update(u32 frame)
{
    f32 t = static_cast<f32>(frame) * m_slope + m_offset;
    // An update past the segment's end would give t above 1; the clamp keeps the emitter on the
    // end point.
    t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
    const f32 at[3] = {m_start[0] + t * m_delta[0], m_start[1] + t * m_delta[1], m_start[2] + t * m_delta[2]};
    SetUsers(at);
    if (frame < m_segmentEnd)
        return;
    // Stays in use when the playlist moves on: the way to the next path's first vertex takes as
    // long as the segment that just ended.
    u32 frames = m_segmentFrames;
    if (m_nextVertex < m_current->count)
    {
        Jitter(m_current->vertices[m_nextVertex], m_start);
        frames = VertexFrames(m_current->vertices[m_nextVertex].durationMs);
        ++m_nextVertex;
    }
    else
    {
        // The end point becomes the new start. It is also where a later Start puts the users once
        // the path has finished.
        for (u32 i = 0; i < 3; ++i)
            m_start[i] += m_delta[i];
        if (Advance() != kAuSuccess)
        {
            m_state = EState::Idle;
            return;
        }
    }
    // The next point: the vertex now next, or, past the last one, where the segment starts (the emitter stays).
    f32 next[3] = {m_start[0], m_start[1], m_start[2]};
    if (m_nextVertex < m_current->count)
        Jitter(m_current->vertices[m_nextVertex], next);
    // Counts from the planned end, not from the current frame, so late updates don't stretch the
    // path: a segment due to end at 120 but updated at 123 is followed by one starting at 120.
    StartSegment(m_segmentEnd, frames, next);
}

AuResult CAuPathManager::Init(u32 maximum)
{
    m_maximum = maximum ? maximum : 255;
    return m_paths.Reserve(4) ? kAuSuccess : kAuInsufficientMemory;
}

void CAuPathManager::Term()
{
    // Paths go whatever users or holds they still have.
    while (m_paths.Count())
        RemovePath(m_paths[m_paths.Count() - 1]);
    m_paths.Term();
}

CAuPositionPath* CAuPathManager::CreatePath()
{
    if (m_paths.Count() >= m_maximum)
        return nullptr;
    CAuPositionPath** slot = m_paths.AddLast();
    if (!slot)
        return nullptr;
    void* memory = AU::MemoryMgr::Malloc(AuDefaultPool(), sizeof(CAuPositionPath));
    if (!memory)
    {
        // The slot must go again, or Update would walk over an entry without a path.
        m_paths.RemoveSwap(m_paths.Count() - 1);
        return nullptr;
    }
    *slot = new (memory) CAuPositionPath();
    return *slot;
}

AuResult CAuPathManager::SetPlayList(CAuPositionPath* path, const AuPathRecord* playlist, u16 count, u8 flags, u8 loop,
                                     AuPathPlayState* state)
{
    // Refusing an empty playlist is what lets Draw take a remainder by m_count.
    if (!playlist || count == 0)
        return kAuInvalidParameter;
    return path->SetPlayList(playlist, count, flags, loop, state);
}

AuResult CAuPathManager::AddUser(CAuPositionPath* path, IAuPathUser* user)
{
    if (path->m_users.Count() >= kMaxUsers)
        return kAuFail;
    for (IAuPathUser* listed : path->m_users)
        if (listed == user)
            return kAuPathUserAlreadyThere;
    IAuPathUser** slot = path->m_users.AddLast();
    if (!slot)
        return kAuPathUserAlreadyThere;
    *slot = user;
    if (path->m_started)
        user->SetPathPosition(path->m_point[0], path->m_point[1], path->m_point[2]);
    return kAuSuccess;
}

AuResult CAuPathManager::RemoveUser(CAuPositionPath* path, IAuPathUser* user)
{
    for (u32 i = 0; i < path->m_users.Count(); ++i)
    {
        if (path->m_users[i] != user)
            continue;
        path->m_users.RemoveSwap(i);
        // The path may be freed here, so the caller must not touch it afterwards without a hold or
        // user of its own.
        if (path->m_users.Count() == 0 && path->m_holds == 0)
            RemovePath(path);
        return kAuSuccess;
    }
    return kAuPathUserNotThere;
}

void CAuPathManager::Hold(CAuPositionPath* path) { ++path->m_holds; }

void CAuPathManager::Unhold(CAuPositionPath* path)
{
    if (path->m_holds > 0)
        --path->m_holds;
    if (path->m_holds == 0 && path->m_users.Count() == 0)
        RemovePath(path);
}

AuResult CAuPathManager::Start(CAuPositionPath* path, AuPathPlayState* state)
{
    if (path->m_state != CAuPositionPath::EState::Idle)
        return kAuFail;
    // m_started is never cleared, so a path object runs once. Starting it again only puts the
    // users back at the final point.
    if (path->m_started)
    {
        path->SetUsers(path->m_start);
        return kAuFail;
    }
    // The state is read again because another play sharing it may have moved it on since
    // SetPlayList.
    if (state && state->played && state->nextIndex < path->m_count)
    {
        path->TakePlayed(state->played);
        path->m_index = state->nextIndex;
        path->m_current = &path->m_first[path->m_index];
    }
    const AuResult result = path->StartCurrent(AuCurrentFrame());
    if (result != kAuSuccess)
        return result;
    // Must follow StartCurrent, as Advance changes m_index. With three paths in order, a start on
    // path 0 stores 1 and a start on path 2 stores 0. The state takes its own reference on the
    // set, which keeps it after the path is freed.
    if (!(path->m_flags & kAuPathContinuous))
    {
        path->Advance();
        if (state)
        {
            state->nextIndex = path->m_index;
            AssignPlayedSet(&state->played, path->m_played);
        }
    }
    return kAuSuccess;
}

AuResult CAuPathManager::Pause(CAuPositionPath* path)
{
    if (path->m_state != CAuPositionPath::EState::Moving)
        return kAuPathNotRunning;
    path->m_pauseFrame = AuCurrentFrame();
    path->m_state = CAuPositionPath::EState::Paused;
    return kAuSuccess;
}

AuResult CAuPathManager::Resume(CAuPositionPath* path)
{
    if (path->m_state != CAuPositionPath::EState::Paused)
        return kAuPathNotPaused;
    // Shifts the segment by the time spent paused; the slope holds because the length is
    // unchanged. A segment from 100 to 120, paused at 110 and resumed at 150, becomes 140 to 160,
    // so progress is still 0.5.
    const u32 paused = AuCurrentFrame() - path->m_pauseFrame;
    path->m_segmentStart += paused;
    path->m_segmentEnd += paused;
    path->m_offset = -static_cast<f32>(path->m_segmentStart) / static_cast<f32>(path->m_segmentFrames);
    path->m_state = CAuPositionPath::EState::Moving;
    return kAuSuccess;
}

void CAuPathManager::Update(u32 frame)
{
    // Walks m_paths directly, so a user's SetPathPosition must not add or remove paths.
    for (CAuPositionPath* path : m_paths)
        if (path->m_state == CAuPositionPath::EState::Moving)
            path->Update(frame);
}

AuResult CAuPathManager::RemovePath(CAuPositionPath* path)
{
    for (u32 i = 0; i < m_paths.Count(); ++i)
    {
        if (m_paths[i] != path)
            continue;
        m_paths.RemoveSwap(i);
        path->Release();
        // Called by hand because the path was built with placement new in pool memory.
        path->~CAuPositionPath();
        AU::MemoryMgr::Free(AuDefaultPool(), path);
        return kAuSuccess;
    }
    return kAuPathNotFound;
}

void CAuPathHandOver::Take(CAuPositionPath* path, CAuIndexable* node)
{
    if (path && g_auPathManager)
    {
        g_auPathManager->Hold(path);
        if (node)
            node->AddRef();
    }
    else
    {
        path = nullptr;
        node = nullptr;
    }
    // Comes after the new hold and reference: taking the same path again would otherwise free it
    // when this was its last hold.
    Drop();
    m_path = path;
    m_node = node;
}

void CAuPathHandOver::Drop()
{
    // The members are cleared first, so a Drop reached again through these releases finds nothing
    // to give up twice.
    CAuPositionPath* path = m_path;
    CAuIndexable* node = m_node;
    m_path = nullptr;
    m_node = nullptr;
    // The path goes first: its records point into the node's bank.
    if (path && g_auPathManager)
        g_auPathManager->Unhold(path);
    if (node)
        node->Release();
}
} // namespace NZyrEngine
