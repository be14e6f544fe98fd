/*
 * Sets up the container from a bank record and routes play requests to its children. A step
 * container picks one child from a saved position and hands the request down; a continuous one
 * first puts a level of its own on a continuation stack, which holds the state of its walk. Saved
 * positions depend on the playlist and on settings such as the avoid-repeat count, so a change to
 * one of these drops them through SettingChanged. The play mode must be set before items are
 * added, because changing it replaces the playlist.
 */
#include "engine/soundengine/hierarchy/random_sequence_container.h"

#include "engine/soundengine/banks/bank_reader.h"
#include "engine/soundengine/core/au_random.h"
#include "engine/soundengine/core/game_param_key.h"
#include "engine/soundengine/core/memory_mgr.h"
#include "engine/soundengine/hierarchy/continuation.h"

#include <new>

namespace NZyrEngine
{
namespace
{
f32 Rand01() { return static_cast<f32>(AuRand()) / static_cast<f32>(kAuRandMax); }
} // namespace

CAuRandomSequenceContainer* CAuRandomSequenceContainer::Create(u32 id, u8 playMode)
{
    void* memory = AU::MemoryMgr::Malloc(AuDefaultPool(), sizeof(CAuRandomSequenceContainer));
    if (!memory)
        return nullptr;
    auto* container = new (memory) CAuRandomSequenceContainer(id);
    container->Register();
    if (container->Init(playMode) != kAuSuccess)
    {
        container->Release();
        return nullptr;
    }
    return container;
}

AuResult CAuRandomSequenceContainer::Init(u8 playMode)
{
    m_modeB = static_cast<u8>((playMode & 7) | kRestart | kGlobal);
    m_playlist = CAuChildPlaylist::Create(playMode == kPlaySequence);
    return m_playlist ? kAuSuccess : kAuFail;
}

CAuRandomSequenceContainer::~CAuRandomSequenceContainer()
{
    DestroyAllPositions();
    if (m_playlist)
        m_playlist->Destroy();
    m_positions.Term();
    m_foundChildren.Term();
}

void CAuRandomSequenceContainer::RemoveChild(CAuHierarchyNode* node)
{
    // The found children are kept without a reference, so the pointers go before the child is
    // detached. All of them go, since a sequence can name the same child at several indices.
    ForgetFoundChildren();
    CAuParentNode::RemoveChild(node);
}

void CAuRandomSequenceContainer::DestroyAllPositions()
{
    // m_lastState points at a state owned by m_positions, so it is cleared before they are
    // destroyed; SavedPosition then ignores m_lastObject.
    m_lastState = nullptr;
    for (SObjectPosition& position : m_positions)
        position.state->Destroy();
    m_positions.Term();
    if (m_global)
        m_global->Destroy();
    m_global = nullptr;
}

AuResult CAuRandomSequenceContainer::ReadBankRecord(const u8* record, u32 size, bool feedback)
{
    CAuItemCursor cursor(record, size);
    cursor.U32();
    AuResult result = ReadNodeBlock(cursor, false, feedback);
    if (result != kAuSuccess)
        return result;
    const u16 loopCount = cursor.U16();
    const auto loopMin = static_cast<i16>(cursor.U16());
    const auto loopMax = static_cast<i16>(cursor.U16());
    const f32 time = cursor.F32();
    const f32 timeMin = cursor.F32();
    const f32 timeMax = cursor.F32();
    const u16 avoidRepeat = cursor.U16();
    const u8 transitionMode = cursor.U8();
    const u8 randomMode = cursor.U8();
    const u8 playMode = cursor.U8();
    const u8 flags = cursor.U8();
    if (cursor.Failed())
        return kAuInvalidFile;
    // Has to come before the items: a change of mode throws the playlist away, and AddItem checks
    // for duplicates by the mode in force.
    result = SetPlayMode(playMode);
    if (result != kAuSuccess)
        return result;
    if (loopCount == 0)
        SetLoop(0, 0, 0);
    else
        SetLoop(loopCount, loopMin, loopMax);
    SetTransitionTime(time, timeMin, timeMax);
    SetAvoidRepeatCount(avoidRepeat);
    SetTransitionMode(transitionMode);
    SetRandomMode(randomMode);
    SetRestartEachPlay((flags & 0x02) != 0);
    SetModeBit(kPingPong, (flags & 0x04) != 0);
    SetContinuous((flags & 0x08) != 0);
    SetGlobalScope((flags & 0x10) != 0);
    result = ReadChildren(cursor);
    if (result != kAuSuccess)
        return result;
    const u16 items = cursor.U16();
    // An item takes 8 bytes, id and weight. Checking them together, 80 bytes for 10 items, lets
    // the loop read without testing the cursor.
    if (cursor.Failed() || !cursor.Fits(items, 8))
        return kAuInvalidFile;
    for (u32 i = 0; i < items; ++i)
    {
        const u32 child = cursor.U32();
        const u32 weight = cursor.U32();
        result = AddItem(child, weight);
        if (result != kAuSuccess)
            return result;
    }
    return kAuSuccess;
}

AuResult CAuRandomSequenceContainer::AddItem(u32 childId, u32 weight)
{
    // One item off the default weight makes the whole container draw by weight.
    if (weight != kAuDefaultItemWeight)
        m_modeB |= kWeighted;
    if (!m_playlist)
        return kAuFail;
    if (PlayMode() == kPlayRandom && m_playlist->Contains(childId))
        return kAuAlreadyInPlaylist;
    const AuResult result = m_playlist->Add(childId, weight);
    if (result == kAuSuccess)
    {
        ForgetFoundChildren();
        SettingChanged();
    }
    return result;
}

void CAuRandomSequenceContainer::SetModeBit(u8 bit, bool on)
{
    m_modeB = on ? static_cast<u8>(m_modeB | bit) : static_cast<u8>(m_modeB & ~bit);
}

AuResult CAuRandomSequenceContainer::SetPlayMode(u8 mode)
{
    if (mode == PlayMode() && m_playlist)
        return kAuSuccess;
    m_modeB = static_cast<u8>((m_modeB & ~7) | (mode & 7));
    // A saved state is a sequence position or a random pick state, and selection casts it by the
    // play mode, so none may outlive the change.
    SettingChanged();
    ForgetFoundChildren();
    if (m_playlist)
        m_playlist->Destroy();
    m_playlist = CAuChildPlaylist::Create(mode == kPlaySequence);
    return m_playlist ? kAuSuccess : kAuFail;
}

void CAuRandomSequenceContainer::SetAvoidRepeatCount(u16 count)
{
    if (count == m_avoidRepeat)
        return;
    m_avoidRepeat = count;
    SettingChanged();
}

void CAuRandomSequenceContainer::SetTransitionMode(u8 mode)
{
    if ((mode & 0xF) == GetTransitionMode())
        return;
    m_modeA = static_cast<u8>((m_modeA & 0xF0) | (mode & 0xF));
    SettingChanged();
}

void CAuRandomSequenceContainer::SetRandomMode(u8 mode)
{
    if ((mode & 3) == RandomMode())
        return;
    // Bits 4 and 5 hold the random mode beside the transition mode in bits 0 to 3: mode 1 on 0x03
    // gives 0x13.
    m_modeA = static_cast<u8>((m_modeA & ~0x30) | ((mode & 3) << 4));
    SettingChanged();
}

void CAuRandomSequenceContainer::SetRestartEachPlay(bool on)
{
    if (on == RestartsEachPlay())
        return;
    SetModeBit(kRestart, on);
    SettingChanged();
}

void CAuRandomSequenceContainer::SetContinuous(bool on)
{
    if (on == IsContinuous())
        return;
    SetModeBit(kContinuous, on);
    SettingChanged();
}

void CAuRandomSequenceContainer::SetGlobalScope(bool on)
{
    if (on == IsGlobal())
        return;
    SetModeBit(kGlobal, on);
    SettingChanged();
}

// Leaves positions alone: NewLoopCounter reads these values each time it makes a counter, and
// counters already made keep theirs.
void CAuRandomSequenceContainer::SetLoop(u16 count, i16 minimumOffset, i16 maximumOffset)
{
    m_loopCount = count;
    m_loopMinOffset = minimumOffset;
    m_loopMaxOffset = maximumOffset;
}

void CAuRandomSequenceContainer::SetTransitionTime(f32 ms, f32 minimumOffsetMs, f32 maximumOffsetMs)
{
    m_transitionTime = ms;
    m_transitionMinOffset = minimumOffsetMs;
    m_transitionMaxOffset = maximumOffsetMs;
}

f32 CAuRandomSequenceContainer::GetTransitionTime(CAuGameObject* gameObject) const
{
    const u8 mode = GetTransitionMode();
    if (mode != kTransitionCrossFadeLinear && mode != kTransitionCrossFadeSine && mode != kTransitionDelay &&
        mode != kTransitionTriggerRate)
        return 0.0f;
    // With 1000 ms and offsets -200 to 300, the time starts at 800 and gains up to 500; a curve
    // output of 0.5 s then adds 500 more.
    f32 time = m_transitionTime + m_transitionMinOffset;
    if (m_transitionMinOffset != m_transitionMaxOffset)
        time += Rand01() * (m_transitionMaxOffset - m_transitionMinOffset);
    const AuGameParamKey key = AuGameParamKey::ForObject(gameObject);
    time += 1000.0f * CurveOutput(7, &key);
    return time < 0.0f ? 0.0f : time;
}

i16 CAuRandomSequenceContainer::RandomisedLoopCount() const
{
    i32 extra = 0;
    // Adding 0.5 before truncating rounds to the nearest: a count of 5 with offsets -2 to 2 gives
    // an extra of 0 to 4, so 3 to 7 loops, with 3 and 7 coming up about half as often as the
    // others.
    if (m_loopMinOffset != m_loopMaxOffset)
        extra = static_cast<i32>(Rand01() * static_cast<f32>(m_loopMaxOffset - m_loopMinOffset) + 0.5f);
    return static_cast<i16>(m_loopCount + m_loopMinOffset + extra);
}

AuLoopCounter CAuRandomSequenceContainer::NewLoopCounter() const
{
    AuLoopCounter counter;
    // A count of 1 sets no flag and ignores the offsets, 0 sets both flags, 3 sets only kLooping.
    // An infinite counter keeps loops at 1 because selection in a one-item container gives up at 0
    // before it looks at the flag.
    counter.flags = static_cast<u8>((m_loopCount != 1 ? AuLoopCounter::kLooping : 0) |
                                    (m_loopCount == 0 ? AuLoopCounter::kInfinite : 0));
    counter.loops = 1;
    if ((counter.flags & AuLoopCounter::kLooping) && !(counter.flags & AuLoopCounter::kInfinite))
    {
        const i16 loops = RandomisedLoopCount();
        counter.loops = loops < 1 ? i16{1} : loops;
    }
    return counter;
}

void CAuRandomSequenceContainer::ResetPlaylist(CAuGameObject* gameObject)
{
    if (IsContinuous())
        return;
    if (!gameObject)
    {
        DestroyAllPositions();
        return;
    }
    // One object's reset leaves a global position alone, since other objects share it.
    if (!IsGlobal())
        ClearObjectData(gameObject);
}

void CAuRandomSequenceContainer::SettingChanged()
{
    DestroyAllPositions();
    // The first Play sets m_played and nothing clears it, so settings made before then skip the
    // stop.
    if (!m_played)
        return;
    RemovePendingBelow(nullptr);
    AuActionParams stop;
    stop.kind = AuNodeAction_Stop;
    ExecuteAction(stop);
}

AuResult CAuRandomSequenceContainer::Play(AuPlayRequest& request)
{
    m_played = true;
    if (IsContinuous())
    {
        CAuContinuationStack* made = nullptr;
        // Mode 0 gets a fresh stack and names this container as the owner. Otherwise a stack
        // already in the request is joined, and made stays null so that it is not released here.
        if (request.mode == 0 || !request.continuation)
        {
            made = CAuContinuationStack::Create();
            if (!made)
                return kAuFail;
            if (request.mode == 0)
            {
                request.mode = 1;
                request.continuousOwner = this;
            }
            request.continuation = made;
        }
        const AuResult result = PlayContinuous(request);
        // The chain lives on in whoever took it over.
        if (made)
        {
            request.continuation = nullptr;
            made->Release();
        }
        return result;
    }
    u16 index = 0;
    CAuHierarchyNode* child = SelectChild(request.gameObject, &index);
    if (!child)
    {
        if (request.mode == 0)
            return kAuFail;
        return ContinueChain(request);
    }
    request.PushPath(index, false);
    const AuResult result = child->HandlePlayRequest(request);
    child->Release();
    return result;
}

AuResult CAuRandomSequenceContainer::PlayContinuous(AuPlayRequest& request)
{
    CAuContinuationStack& stack = *request.continuation;
    if (AuContinuationEntry* entry = stack.Push(this))
    {
        u16 index = 0;
        u32 childId = 0;
        // Selection writes straight into the stack entry, so the walk's state and remaining loops
        // are kept there for the next item.
        CAuHierarchyNode* child =
            SelectNextForContinuation(request.gameObject, &index, &childId, &entry->state, &entry->loops);
        if (child)
        {
            request.PushPath(index, true);
            const AuResult result = child->HandlePlayRequest(request);
            child->Release();
            return result;
        }
        // This level has nothing to play, so it leaves the stack before the chain goes on.
        stack.Pop();
    }
    return ContinueChain(request);
}

void CAuRandomSequenceContainer::ClearObjectData(CAuGameObject* gameObject)
{
    bool found = false;
    const u32 index = FindPosition(gameObject, &found);
    if (!found)
        return;
    // Positions are keyed by object address, so one left behind could be taken up by a later
    // object at the same address. The lookup shortcut must not keep the destroyed state either.
    if (m_lastState == m_positions[index].state)
        m_lastState = nullptr;
    m_positions[index].state->Destroy();
    m_positions.RemoveAt(index);
}
} // namespace NZyrEngine
