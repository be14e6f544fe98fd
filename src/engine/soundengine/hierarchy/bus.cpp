/*
 * Builds the bus tree from bank records and keeps two pieces of state shared by the buses: the
 * pair of masters and the external-mute list, each with its own lock. Loading runs through
 * ReadBankRecord, which first links the bus to its parent or makes it a master, then reads the
 * rest in record order, each step taking up the cursor where the last one left it. Children sit in
 * two arrays sorted by id, one for buses and one for other nodes, so that lookups can halve the
 * range. A child's link covers both directions: the array entry here and the output bus stored in
 * the child.
 */
#include "engine/soundengine/hierarchy/bus.h"

#include "base/critical_section.h"
#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/core/memory_mgr.h"

#include <cstring>
#include <new>

// The bus record, little-endian, after the item id: u32 parent bus id; property bundle; u8 flags A (bit 0 own
// positioning, bit 1 flag 6); u8 flags B (bits 0-1 limit tie rule and behaviour, bit 2 own limit, bit 3 external
// mute); u16 instance limit; u32 channel configuration; u8 flags C (bit 0 own mix, bit 1 dynamics mode); u32
// recovery ms; f32 maximum duck dB; u32 duck count and the ducks {u32 bus, f32 dB, u32 fade-out ms, u32 fade-in ms,
// u8 curve, u8 property}; u8 effect count, then u8 bypass bits and {u8 slot, u32 id, u8 share set, u8 unused} per
// effect; u32 extra effect id, u8 share set; u8 custom-effect override; curves; states; motion bus (feedback banks).
namespace NZyrEngine
{
namespace
{
CCriticalSection g_masterLock;
CAuBus* g_primaryMaster = nullptr;
CAuBus* g_secondaryMaster = nullptr;
bool g_masterSeen = false;

CCriticalSection g_muteLock;
CAuArray<CAuBus*> g_muteList{1};
bool g_muted = false;

// Bits 0-5 and 8-17 of a channel mask; the others are dropped when a type 1 configuration is read.
constexpr u32 kChannelMaskOfType1 = 0x3FF3F;
} // namespace

CAuBus* CAuBus::Create(u32 id, bool auxiliary)
{
    void* memory = AU::MemoryMgr::Malloc(AuDefaultPool(), sizeof(CAuBus));
    if (!memory)
        return nullptr;
    auto* bus = new (memory) CAuBus(id, auxiliary);
    bus->Register();
    return bus;
}

CAuBus::~CAuBus()
{
    // Taken out of the list first, since a pointer left there would outlive the bus. The mute lock
    // is given back before the master lock is taken, so the two are not nested.
    RemoveFromExternalMuteList();
    {
        CCriticalSectionScope hold(g_masterLock);
        if (g_primaryMaster == this)
        {
            g_primaryMaster = nullptr;
            g_masterSeen = false;
        }
        if (g_secondaryMaster == this)
            g_secondaryMaster = nullptr;
    }
    // Children hold references on their bus: none is left when it is destroyed.
    m_childNodes.Term();
    m_childBuses.Term();
    m_ducks.Term();
    // m_ducks holds the ducks this bus applies to others; this frees the records of ducks it
    // receives, and takes their running fades off the transition list so that none delivers to a
    // freed record.
    FreeDucks();
}

CAuBus* CAuBus::PrimaryMaster()
{
    CCriticalSectionScope hold(g_masterLock);
    return g_primaryMaster;
}

CAuBus* CAuBus::SecondaryMaster()
{
    CCriticalSectionScope hold(g_masterLock);
    return g_secondaryMaster;
}

void CAuBus::ResetMasters()
{
    CCriticalSectionScope hold(g_masterLock);
    g_primaryMaster = nullptr;
    g_secondaryMaster = nullptr;
}

bool& CAuBus::MasterSeen()
{
    return g_masterSeen;
}

void CAuBus::SetPrimaryTree(bool inPrimary)
{
    m_busFlags = static_cast<u8>(inPrimary ? m_busFlags | kInPrimaryTree : m_busFlags & ~kInPrimaryTree);
    // The whole subtree follows, because a bus compares only its own flag with its parent's in
    // SetOutputBus and relies on the buses below agreeing with it.
    for (CAuBus* child : m_childBuses)
        child->SetPrimaryTree(inPrimary);
}

void CAuBus::SetOutputBus(CAuHierarchyNode* bus)
{
    CAuHierarchyNode::SetOutputBus(bus);
    // A detached bus keeps its tree flag until it gets a new output bus.
    if (!bus)
        return;
    const bool inPrimary = static_cast<CAuBus*>(bus)->InPrimaryTree();
    if (inPrimary != InPrimaryTree())
        SetPrimaryTree(inPrimary);
}

// Lower-bound search: returns the place of the id, or where it must be inserted to keep the order.
// With ids 10, 20, 30, looking for 25 gives low 2 and found false; looking for 20 gives 1 and
// true. An empty list gives 0 and false.
template <typename T> u32 CAuBus::FindIn(const CAuArray<T*>& list, u32 id, bool* found)
{
    u32 low = 0;
    u32 high = list.Count();
    while (low < high)
    {
        const u32 middle = (low + high) / 2;
        if (list[middle]->Id() < id)
            low = middle + 1;
        else
            high = middle;
    }
    *found = low < list.Count() && list[low]->Id() == id;
    return low;
}

AuResult CAuBus::CanAddChild(const CAuHierarchyNode* node) const
{
    if (node->OutputBus())
        return kAuChildHasAParent;
    bool found = false;
    if (node->IsBus())
    {
        if (node == this)
            return kAuCannotAddItself;
        // The match is by id, so a different object with the same id is refused too.
        FindIn(m_childBuses, node->Id(), &found);
    }
    else
    {
        FindIn(m_childNodes, node->Id(), &found);
    }
    return found ? kAuAlreadyAChild : kAuSuccess;
}

// Takes over one reference on the node from the caller and gives it back at the end, whether or
// not the node was added.
AuResult CAuBus::AddChild(CAuHierarchyNode* node)
{
    AuResult result = CanAddChild(node);
    if (result == kAuSuccess)
    {
        bool found = false;
        bool added = false;
        if (node->IsBus())
        {
            const u32 place = FindIn(m_childBuses, node->Id(), &found);
            if ((added = m_childBuses.AddLast() != nullptr))
            {
                // Count already includes the new slot. Inserting at place 1 among three children
                // makes Count 4, so 4 - 1 - 1 = 2 pointers move up by one. The ranges overlap,
                // hence memmove.
                std::memmove(static_cast<void*>(&m_childBuses[place + 1]), &m_childBuses[place],
                             u64{m_childBuses.Count() - 1 - place} * sizeof(CAuBus*));
                m_childBuses[place] = static_cast<CAuBus*>(node);
            }
        }
        else
        {
            const u32 place = FindIn(m_childNodes, node->Id(), &found);
            if ((added = m_childNodes.AddLast() != nullptr))
            {
                std::memmove(static_cast<void*>(&m_childNodes[place + 1]), &m_childNodes[place],
                             u64{m_childNodes.Count() - 1 - place} * sizeof(CAuHierarchyNode*));
                m_childNodes[place] = node;
            }
        }
        if (added)
        {
            node->SetOutputBus(this);
            // The child's reference on this bus, given back in RemoveChild.
            AddRef();
        }
        else
        {
            result = kAuFail;
        }
    }
    node->Release();
    return result;
}

void CAuBus::RemoveChild(CAuHierarchyNode* node)
{
    // Guards the Release below: a node that isn't a child here must not cost the bus a reference.
    if (node->OutputBus() != this)
        return;
    node->SetOutputBus(nullptr);
    bool found = false;
    if (node->IsBus())
    {
        const u32 index = FindIn(m_childBuses, node->Id(), &found);
        if (found)
            m_childBuses.RemoveAt(index);
    }
    else
    {
        const u32 index = FindIn(m_childNodes, node->Id(), &found);
        if (found)
            m_childNodes.RemoveAt(index);
    }
    // Must stay last: it may drop the final reference and destroy this bus.
    Release();
}

void CAuBus::RemoveChildById(u32 id, bool isBus)
{
    bool found = false;
    if (isBus)
    {
        const u32 index = FindIn(m_childBuses, id, &found);
        // Goes through RemoveChild so that the child's output bus and its reference on this bus
        // are cleared along with the entry.
        if (found)
            RemoveChild(m_childBuses[index]);
        return;
    }
    const u32 index = FindIn(m_childNodes, id, &found);
    if (found)
        RemoveChild(m_childNodes[index]);
}

AuResult CAuBus::PrepareData()
{
    for (u32 i = 0; i < m_childNodes.Count(); ++i)
    {
        const AuResult result = m_childNodes[i]->PrepareData();
        if (result == kAuSuccess)
            continue;
        // All or nothing: if child 2 fails, children 0 and 1 are undone. The failing child itself
        // is not unprepared here.
        for (u32 j = 0; j < i; ++j)
            m_childNodes[j]->UnprepareData();
        return result;
    }
    return kAuSuccess;
}

void CAuBus::UnprepareData()
{
    for (u32 i = 0; i < m_childNodes.Count(); ++i)
        m_childNodes[i]->UnprepareData();
}

bool CAuBus::RendersOwnMix() const
{
    for (u32 slot = 0; slot < kEffectSlots; ++slot)
        if (EffectSlot(slot).effectId != 0)
            return true;
    // The low byte of the configuration is its channel count, 0 when none is set. 0x18 joins own
    // positioning (0x08) and own mix (0x10). A bus without an output bus has nowhere else to mix.
    return m_auxiliary || (m_channelConfig & 0xFF) != 0 || (m_ownFlags & 0x18) != 0 || !OutputBus() ||
           m_extraEffectId != 0;
}

AuResult CAuBus::ReadParentBus(u32 parentId)
{
    // A parentless bus of the motion output heads its own tree, never the audio output's.
    if (parentId == 0 && Category() == AuNodeCategory_FeedbackBus)
        return kAuSuccess;
    if (parentId == 0)
    {
        CCriticalSectionScope hold(g_masterLock);
        if (!g_primaryMaster)
        {
            g_primaryMaster = this;
            // Set here because SetOutputBus, which normally passes the flag on, is not called for
            // a bus without a parent.
            m_busFlags |= kInPrimaryTree;
        }
        else if (!g_secondaryMaster && g_primaryMaster != this)
        {
            g_secondaryMaster = this;
            m_busFlags &= static_cast<u8>(~kInPrimaryTree);
        }
        return kAuSuccess;
    }
    CAuIndexable* parent = g_auObjectIndex->GetNodeAndAddRef(parentId, true);
    if (!parent)
        return kAuFail;
    AddRef(); // given back by AddChild
    const AuResult result = static_cast<CAuBus*>(parent)->AddChild(this);
    // Gives back only the lookup's reference; after a successful AddChild the parent is held by
    // the child's own.
    parent->Release();
    return result;
}

AuResult CAuBus::ReadDucks(CAuItemCursor& cursor)
{
    const u32 count = cursor.U32();
    // A duck takes 4 + 4 + 4 + 4 + 1 + 1 = 18 bytes. Testing the count first keeps a damaged one
    // from asking for a huge allocation.
    if (!cursor.Fits(count, 18))
        return kAuInvalidFile;
    if (count > kMaxDucks)
        return kAuFail;
    // Room for all ducks is reserved up front because the loop writes through AddLast without
    // testing it for null.
    if (!m_ducks.Reserve(count))
        return kAuInsufficientMemory;
    for (u32 i = 0; i < count; ++i)
    {
        AuDuckTarget duck{};
        duck.busId = cursor.U32();
        duck.volumeDb = cursor.F32();
        duck.fadeOutMs = cursor.U32();
        duck.fadeInMs = cursor.U32();
        duck.curve = cursor.U8();
        duck.property = cursor.U8();
        *m_ducks.AddLast() = duck;
    }
    return cursor.Result();
}

AuResult CAuBus::ReadBusEffects(CAuItemCursor& cursor)
{
    const u8 count = cursor.U8();
    if (count != 0)
    {
        // The bypass byte is in the record only when there is at least one effect.
        SetEffectBypassBits(cursor.U8());
        // Seven bytes per effect: slot, id (4), share set and an unused byte, which is read just
        // to step over it.
        if (!cursor.Fits(count, 7))
            return kAuInvalidFile;
        for (u8 i = 0; i < count; ++i)
        {
            const u8 slot = cursor.U8();
            const u32 id = cursor.U32();
            const u8 shareSet = cursor.U8();
            cursor.U8();
            if (slot >= kEffectSlots)
                return kAuInvalidFile;
            // An entry with id 0 is consumed, but its slot is left as it was.
            if (id != 0)
                SetEffect(slot, id, shareSet, 0, 0);
        }
    }
    m_extraEffectId = cursor.U32();
    m_extraEffectShareSet = cursor.U8() != 0 ? 1 : 0;
    SetBehaviourBits(0x10, static_cast<u8>((cursor.U8() & 1u) << 4));
    return cursor.Result();
}

AuResult CAuBus::ReadBankRecord(const u8* record, u32 size, bool feedback)
{
    CAuItemCursor cursor(record, size);
    // Skips the item id.
    cursor.U32();
    const u32 parentId = cursor.U32();
    if (cursor.Failed())
        return kAuInvalidFile;
    AuResult result = ReadParentBus(parentId);
    if (result != kAuSuccess)
        return result;
    result = MutableProperties().Read(cursor, false);
    if (result != kAuSuccess)
        return result;
    const u8 flagsA = cursor.U8();
    const u8 flagsB = cursor.U8();
    SetInstanceLimit(cursor.U16());
    u32 config = cursor.U32();
    const u8 flagsC = cursor.U8();
    const u32 recoveryMs = cursor.U32();
    m_maxDuckDb = cursor.F32();
    if (cursor.Failed())
        return kAuInvalidFile;
    // Packs flags from two bytes: A bit 0 goes to 0x08, A bit 1 to 0x40, C bit 0 to 0x10. With A =
    // 3 and C = 1 the result is 0x58.
    m_ownFlags = static_cast<u8>(((flagsA & 1u) << 3) | ((flagsA & 2u) << 5) | ((flagsC & 1u) << 4));
    // Bits 0-1 stay in place and bit 2 moves to bit 3, so flags B = 5 gives 9.
    SetBehaviourBits(0x0B, static_cast<u8>((flagsB & 3u) | ((flagsB & 4u) << 1)));
    // Bits 8-11 are the configuration type, and from bit 12 up comes the channel mask. For type 1
    // the count is taken again from the filtered mask so the two agree: 0x43103 has mask 0x43,
    // which loses bit 6 and becomes 0x3, giving 0x3102.
    if (((config >> 8) & 0xF) == 1)
    {
        const u32 mask = (config >> 12) & kChannelMaskOfType1;
        config = (mask << 12) | (config & 0xF00) | static_cast<u32>(__builtin_popcount(mask));
    }
    m_channelConfig = config;
    if (flagsC & 2)
        m_busFlags |= kDynamicsMode;
    const AuEngineState& engine = AuEngine();
    // Worked out in 64 bits so that a long time is clamped instead of wrapping. At 48000 Hz, 500
    // ms gives 24000 samples; with frames of 1024 samples, 20 ms gives 960, which is stored as 0.
    const u64 recovery = u64{recoveryMs} * (engine.sampleRate / 1000);
    m_recoverySamples =
        recovery > engine.samplesPerFrame ? static_cast<u32>(recovery > 0xFFFFFFFFu ? 0xFFFFFFFFu : recovery) : 0;
    result = ReadDucks(cursor);
    if (result == kAuSuccess)
        result = ReadBusEffects(cursor);
    if (result == kAuSuccess)
        result = ReadCurves(cursor);
    if (result == kAuSuccess)
        result = ReadStates(cursor);
    if (result == kAuSuccess && feedback)
        result = ReadMotionBus(cursor);
    // Done last, so a record that fails to read doesn't enter its bus into the list.
    if (result == kAuSuccess && (flagsB & 8))
        AddToExternalMuteList();
    return result;
}

void CAuBus::AddToExternalMuteList()
{
    CCriticalSectionScope hold(g_muteLock);
    // The flag mirrors membership, which keeps a bus from being listed twice. If the list can't
    // grow, the flag stays clear.
    if (m_busFlags & kInMuteList)
        return;
    CAuBus** slot = g_muteList.AddLast();
    if (!slot)
        return;
    *slot = this;
    m_busFlags |= kInMuteList;
}

void CAuBus::RemoveFromExternalMuteList()
{
    CCriticalSectionScope hold(g_muteLock);
    if (!(m_busFlags & kInMuteList))
        return;
    for (u32 i = 0; i < g_muteList.Count(); ++i)
    {
        if (g_muteList[i] == this)
        {
            g_muteList.RemoveSwap(i);
            break;
        }
    }
    m_busFlags &= static_cast<u8>(~kInMuteList);
    if (g_muteList.Count() == 0)
        g_muteList.Term();
}

void CAuBus::SetExternalMute(bool muted)
{
    if (muted == g_muted)
        return;
    // Stored before the callback runs, so a callback that asks ExternalMute gets the new state.
    g_muted = muted;
    // The instances below the listed buses take the mute ratio when their parameters are gathered (0 while muted).
    const AuEngineInitSettings& settings = AuEngine().settings;
    if (settings.externalMuteCallback)
        settings.externalMuteCallback(muted ? 1 : 0, settings.externalMuteUser);
}

bool CAuBus::ExternalMute()
{
    return g_muted;
}

void CAuBus::TermExternalMute()
{
    CCriticalSectionScope hold(g_muteLock);
    // Buses still listed keep their flag; a later RemoveFromExternalMuteList finds no entry and
    // just clears it.
    g_muteList.Term();
    g_muted = false;
}
} // namespace NZyrEngine
