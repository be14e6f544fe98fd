/*
 * Builds the buses and leaf nodes of the motion output and tracks which bus is the master. Create
 * offers a new bus for the master slot, and the bus's destructor empties the slot again; access to
 * it goes through one lock. Nodes load a list of device sources from a bank record, then hand the
 * same cursor on to the general node block. Playing such a node adjusts the request and starts
 * nothing.
 */
#include "engine/soundengine/hierarchy/feedback_items.h"

#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/engine_settings.h"

#include <new>

namespace NZyrEngine
{
namespace
{
CCriticalSection g_masterFeedbackLock;
// A plain pointer without a reference of its own: the destructor has to clear it, or callers would
// be handed a destroyed bus.
CAuFeedbackBus* g_masterFeedbackBus = nullptr;
} // namespace

CAuFeedbackBus* CAuFeedbackBus::Create(u32 id)
{
    void* memory = AU::MemoryMgr::Malloc(AuDefaultPool(), sizeof(CAuFeedbackBus));
    if (!memory)
        return nullptr;
    auto* bus = new (memory) CAuFeedbackBus(id);
    SetMasterFeedbackBus(bus);
    bus->Register();
    return bus;
}

CAuFeedbackBus::~CAuFeedbackBus()
{
    CCriticalSectionScope hold(g_masterFeedbackLock);
    if (g_masterFeedbackBus == this)
        g_masterFeedbackBus = nullptr;
}

CAuFeedbackBus* CAuFeedbackBus::GetMasterFeedbackBus()
{
    CCriticalSectionScope hold(g_masterFeedbackLock);
    // The reference is added while the lock is held, so the slot can't be emptied between the test
    // and the AddRef.
    if (g_masterFeedbackBus)
        g_masterFeedbackBus->AddRef();
    return g_masterFeedbackBus;
}

CAuFeedbackBus* CAuFeedbackBus::TakeMasterFeedbackBus()
{
    CCriticalSectionScope hold(g_masterFeedbackLock);
    CAuFeedbackBus* master = g_masterFeedbackBus;
    if (master)
        master->AddRef();
    // With the slot empty, the next bus created becomes the master.
    g_masterFeedbackBus = nullptr;
    return master;
}

void CAuFeedbackBus::SetMasterFeedbackBus(CAuFeedbackBus* bus)
{
    CCriticalSectionScope hold(g_masterFeedbackLock);
    if (!g_masterFeedbackBus)
        g_masterFeedbackBus = bus;
}

CAuFeedbackNode* CAuFeedbackNode::Create(u32 id)
{
    void* memory = AU::MemoryMgr::Malloc(AuDefaultPool(), sizeof(CAuFeedbackNode));
    if (!memory)
        return nullptr;
    auto* node = new (memory) CAuFeedbackNode(id);
    node->Register();
    return node;
}

CAuFeedbackNode::~CAuFeedbackNode()
{
    for (SEntry& entry : m_sources)
        AuDelete(entry.source);
    m_sources.Term();
}

AuResult CAuFeedbackNode::AddSource(const AuMediaSource& source, u16 companyId, u16 deviceId)
{
    for (const SEntry& entry : m_sources)
        if (entry.sourceId == source.sourceId)
            return kAuSuccess;
    SEntry* entry = m_sources.AddLast();
    if (!entry)
        return kAuFail;
    auto* device = AuNew<AuFeedbackSource>(AuFeedbackSource{source, companyId, deviceId, 0.0f});
    if (!device)
    {
        // The entry was appended before its device existed. Taking it out again keeps null sources
        // off the list, which SetSourceVolumeOffset and Source dereference unchecked.
        m_sources.RemoveAt(m_sources.Count() - 1);
        return kAuFail;
    }
    *entry = {source.sourceId, device};
    return kAuSuccess;
}

void CAuFeedbackNode::SetSourceVolumeOffset(u32 sourceId, f32 offset)
{
    for (SEntry& entry : m_sources)
        if (entry.sourceId == sourceId)
            entry.source->volumeOffset = offset;
}

AuResult CAuFeedbackNode::ReadBankRecord(const u8* record, u32 size, bool feedback)
{
    CAuItemCursor cursor(record, size);
    cursor.U32();
    const u32 count = cursor.U32();
    // Each entry takes at least its 8-byte header and a 14-byte source block.
    if (cursor.Failed() || !cursor.Fits(count, 22))
        return kAuInvalidFile;
    for (u32 i = 0; i < count; ++i)
    {
        const u16 company = cursor.U16();
        const u16 device = cursor.U16();
        const f32 offset = cursor.F32();
        AuMediaSource source;
        AuResult result = ReadSourceBlock(cursor, source);
        if (result != kAuSuccess)
            return result;
        result = AddSource(source, company, device);
        // AddSource starts a source at 0 dB and ignores an id already listed, so the offset is set
        // separately; when an id repeats, the later offset wins.
        SetSourceVolumeOffset(source.sourceId, offset);
        if (result != kAuSuccess)
            return result;
    }
    return ReadNodeBlock(cursor, false, feedback);
}

AuResult CAuFeedbackNode::Play(AuPlayRequest& request)
{
    request.flags = static_cast<u8>(request.flags | kAuPlayFeedback);
    const u32 frame = AuEngine().samplesPerFrame;
    // Rescales samples to eighths of a frame: with 1024 samples per frame, an offset of 512
    // becomes 4. The 64-bit product can't overflow, and a frame size of 0 gives 0 instead of a
    // division by zero.
    request.frameOffset = frame ? static_cast<i32>(i64{request.frameOffset} * 8 / frame) : 0;
    return kAuSuccess;
}
} // namespace NZyrEngine
