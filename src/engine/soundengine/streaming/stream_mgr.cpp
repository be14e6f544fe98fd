/*
 * Opens files as streams on I/O devices and keeps chosen files pinned in I/O memory. The public
 * creation calls all go through CreateStream, which asks the resolver for a descriptor, finds the
 * device the descriptor names and has it make the stream, either with the file already open or
 * with a pending open attached. Pins build on this: the first pin of a file creates and starts a
 * pinning stream, further pins only add a priority, and the last unpin destroys it. The manager,
 * its arrays and its records live in one pool, which Create makes before the manager and Destroy
 * gives back after it.
 */
#include "engine/soundengine/streaming/stream_mgr.h"

#include "engine/soundengine/streaming/automatic_stream.h"
#include "engine/soundengine/streaming/io_device.h"
#include "engine/soundengine/streaming/standard_stream.h"

#include <cstring>
#include <cwchar>
#include <new>

namespace NZyrEngine
{
namespace
{
CAuStreamManager* g_streamManager = nullptr;
AuPoolId g_streamPool = kAuNoPool;
AU::StreamMgr::IAuFileLocationResolver* g_resolver = nullptr;
constexpr u32 kDefaultPoolSize = 0x10000;
constexpr u32 kStandardPriority = 100;

// Grows a pool array by one element.
template <typename T> bool GrowByOne(T*& items, u32 count)
{
    // The new array is filled before the old one is freed, so a failure leaves items valid. The
    // added element is left uninitialised for the caller to fill, and the byte copy requires a
    // trivially copyable T.
    auto* grown = static_cast<T*>(AU::MemoryMgr::Malloc(AuStreamPool(), sizeof(T) * (count + 1)));
    if (!grown)
        return false;
    if (count)
        std::memcpy(static_cast<void*>(grown), items, sizeof(T) * count);
    if (items)
        AU::MemoryMgr::Free(AuStreamPool(), items);
    items = grown;
    return true;
}
} // namespace

// A pinned file: its stream, how many pins hold it and their priorities.
struct CAuStreamManager::SPinned
{
    CAuAutomaticStream* stream;
    u32 pins;
    // One entry for each pin, in no particular order and with repeats allowed; the highest decides
    // the stream's priority.
    u8* priorities;
    u32 priorityCount;
    u32 priorityCapacity;
};

AuPoolId AuStreamPool() { return g_streamPool; }

// A second call returns the existing manager and ignores its settings. Null settings or a
// memorySize of 0 give a pool of 0x10000 (65536) bytes.
CAuStreamManager* CAuStreamManager::Create(const AuStreamManagerSettings* settings)
{
    if (!AU::MemoryMgr::IsInitialized())
        return nullptr;
    if (g_streamManager)
        return g_streamManager;
    if (g_streamPool == kAuNoPool)
    {
        const u32 size = settings && settings->memorySize ? settings->memorySize : kDefaultPoolSize;
        g_streamPool = AU::MemoryMgr::CreatePool(nullptr, size, 32, kAuPoolMemoryFromAlloc, 0);
        if (g_streamPool == kAuNoPool)
            return nullptr;
    }
    void* memory = AU::MemoryMgr::Malloc(g_streamPool, sizeof(CAuStreamManager));
    if (!memory)
    {
        // The pool goes too, so that a failed call leaves no state behind and a later call starts
        // afresh.
        AU::MemoryMgr::DestroyPool(g_streamPool);
        g_streamPool = kAuNoPool;
        return nullptr;
    }
    g_streamManager = new (memory) CAuStreamManager();
    g_streamManager->m_pool = g_streamPool;
    return g_streamManager;
}

CAuStreamManager* CAuStreamManager::Instance() { return g_streamManager; }

void CAuStreamManager::Destroy()
{
    g_resolver = nullptr;
    // Pinned streams go before the devices, because a device's Destroy waits for its streams and
    // nobody else would end these. Taking the last entry each time means RemovePin has nothing to
    // move.
    while (m_pinCount)
        RemovePin(m_pinCount - 1);
    if (m_pins)
        AU::MemoryMgr::Free(m_pool, m_pins);
    m_pins = nullptr;
    // DestroyDevice leaves null entries in the table, hence the check.
    for (u32 i = 0; i < m_deviceCount; ++i)
        if (m_devices[i])
            m_devices[i]->Destroy();
    if (m_devices)
        AU::MemoryMgr::Free(m_pool, m_devices);
    m_devices = nullptr;
    m_deviceCount = 0;
    // Copied out because m_pool can't be read once the destructor below has run, and the object's
    // own memory still has to go back to that pool.
    const AuPoolId pool = m_pool;
    g_streamManager = nullptr;
    this->~CAuStreamManager();
    if (AU::MemoryMgr::IsInitialized())
    {
        AU::MemoryMgr::Free(pool, this);
        AU::MemoryMgr::DestroyPool(pool);
    }
    // Cleared last, so that AuStreamPool still gives the pool while the devices are being torn
    // down.
    g_streamPool = kAuNoPool;
}

i32 CAuStreamManager::CreateDevice(const AuIODeviceSettings& settings, AU::StreamMgr::IAuLowLevelIOHook* hook)
{
    if (settings.schedulerType != kAuSchedulerBlocking && settings.schedulerType != kAuSchedulerDeferred)
        return -1;
    // The lowest free id is taken: with devices at 0 and 2 the new one gets 1. The table grows
    // only when no entry is free.
    u32 id = 0;
    while (id < m_deviceCount && m_devices[id])
        ++id;
    if (id == m_deviceCount)
    {
        if (!GrowByOne(m_devices, m_deviceCount))
            return -1;
        m_devices[m_deviceCount++] = nullptr;
    }
    AuResult result = kAuFail;
    // If this fails, a newly added entry stays null and the next call uses it.
    CAuIODevice* device = CAuIODevice::Create(settings, id, hook, &result);
    if (!device)
        return -1;
    m_devices[id] = device;
    return static_cast<i32>(id);
}

AuResult CAuStreamManager::DestroyDevice(u32 id)
{
    CAuIODevice* device = Device(id);
    if (!device)
        return kAuInvalidParameter;
    // The entry is emptied first, so Device(id) no longer finds the device while it shuts down.
    // The table isn't shortened, which keeps the other ids valid.
    m_devices[id] = nullptr;
    device->Destroy();
    return kAuSuccess;
}

// Common path of all stream creation. A non-null heuristics makes the stream automatic, which
// forces openMode to 0; otherwise it is a standard one. On failure *out is null and the descriptor
// has been freed here or left to the stream that took it.
AuResult CAuStreamManager::CreateStream(u32 fileId, const wchar_t* name, AuFileOpenFlags* flags, u32 openMode,
                                        const AuAutoStreamHeuristics* heuristics,
                                        const AuAutoStreamBufferSettings* buffers, bool synchronousOpen, bool pinning,
                                        CAuStreamTask** out)
{
    *out = nullptr;
    const bool automatic = heuristics != nullptr;
    // The negated comparison also refuses a NaN throughput.
    if (automatic && (!(heuristics->throughput >= 0.0f) || heuristics->priority > 100))
        return kAuInvalidParameter;
    if (automatic)
        openMode = 0;
    // Set before the resolver is called, so that it can see which kind of stream the file is for.
    if (flags)
        flags->automaticStream = automatic ? 1 : 0;
    auto* desc = static_cast<AuStreamFileDesc*>(AU::MemoryMgr::Malloc(m_pool, sizeof(AuStreamFileDesc)));
    if (!desc)
        return kAuFail;
    *desc = AuStreamFileDesc{};
    // Goes in as the caller's wish and comes back as what the resolver did; from here on the
    // returned value decides whether the file counts as open.
    bool synchronous = synchronousOpen;
    AuResult result = kAuFail;
    if (g_resolver)
        result = name ? g_resolver->OpenByName(name, openMode, flags, &synchronous, desc)
                      : g_resolver->OpenById(fileId, openMode, flags, &synchronous, desc);
    CAuIODevice* device = result == kAuSuccess ? Device(desc->deviceId) : nullptr;
    // An empty file is accepted only for a standard stream whose mode isn't 0, since there is
    // nothing to read in it. The size counts only after a synchronous open; a deferred one hasn't
    // settled it yet.
    const bool sizeOk = desc->fileSize > 0 || (!automatic && openMode != 0);
    if (result == kAuSuccess && synchronous && !sizeOk && device)
        device->Hook()->CloseFile(desc); // opened but unusable: the file doesn't stay open
    if (result != kAuSuccess || !device || (synchronous && !sizeOk))
    {
        AU::MemoryMgr::Free(m_pool, desc);
        return result == kAuFileNotFound ? kAuFileNotFound : kAuFail;
    }
    const u32 cacheId = flags ? flags->cacheId : kAuNoCacheId;
    const i32 priority = automatic ? heuristics->priority : static_cast<i32>(kStandardPriority);
    auto create = [&]() -> AuResult {
        if (!automatic)
            return device->CreateStandardStream(desc, openMode, reinterpret_cast<CAuStandardStream**>(out));
        return device->CreateAutomaticStream(desc, cacheId, *heuristics, buffers, pinning,
                                             reinterpret_cast<CAuAutomaticStream**>(out));
    };
    result = create();
    // Each device is asked to make room for a stream of this priority, with a flag marking the one
    // that will hold it, and creation is tried once more. A second shortage is reported as
    // kAuFail.
    if (result == kAuInsufficientMemory)
    {
        for (u32 i = 0; i < m_deviceCount; ++i)
            if (m_devices[i])
                m_devices[i]->MakeRoom(priority, m_devices[i] == device);
        result = create();
    }
    if (result != kAuSuccess)
    {
        // No stream took the descriptor, so the file opened above has to be closed here, before
        // the descriptor the hook needs is freed.
        if (synchronous)
            device->Hook()->CloseFile(desc);
        AU::MemoryMgr::Free(m_pool, desc);
        *out = nullptr;
        return result == kAuInvalidParameter ? result : kAuFail;
    }
    if (synchronous)
    {
        (*out)->OnFileOpened();
        return kAuSuccess;
    }
    // The open happens after this call returns, so the record keeps its own copies of the name and
    // the flags instead of the caller's pointers.
    auto* open = static_cast<AuPendingOpen*>(AU::MemoryMgr::Malloc(m_pool, sizeof(AuPendingOpen)));
    wchar_t* nameCopy = nullptr;
    if (open && name)
    {
        const size_t length = std::wcslen(name) + 1;
        nameCopy = static_cast<wchar_t*>(AU::MemoryMgr::Malloc(m_pool, length * sizeof(wchar_t)));
        if (nameCopy)
            std::wmemcpy(nameCopy, name, length);
    }
    // The stream exists by now and has the descriptor, so it is told to destroy itself and desc
    // isn't freed here.
    if (!open || (name && !nameCopy))
    {
        if (open)
            AU::MemoryMgr::Free(m_pool, open);
        if (automatic)
            static_cast<CAuAutomaticStream*>(*out)->Destroy();
        else
            static_cast<CAuStandardStream*>(*out)->Destroy();
        *out = nullptr;
        return kAuFail;
    }
    *open = AuPendingOpen{fileId, nameCopy, flags ? *flags : AuFileOpenFlags{}, static_cast<u8>(flags ? 1 : 0),
                          openMode};
    (*out)->SetPendingOpen(open);
    return kAuSuccess;
}

AuResult CAuStreamManager::CreateStandardStream(u32 fileId, AuFileOpenFlags* flags, u32 openMode,
                                                CAuStandardStream** out, bool synchronousOpen)
{
    CAuStreamTask* task = nullptr;
    const AuResult result = CreateStream(fileId, nullptr, flags, openMode, nullptr, nullptr, synchronousOpen, false, &task);
    *out = static_cast<CAuStandardStream*>(task);
    return result;
}

AuResult CAuStreamManager::CreateStandardStreamByName(const wchar_t* name, AuFileOpenFlags* flags, u32 openMode,
                                                      CAuStandardStream** out, bool synchronousOpen)
{
    *out = nullptr;
    if (!name)
        return kAuInvalidParameter;
    CAuStreamTask* task = nullptr;
    const AuResult result = CreateStream(0, name, flags, openMode, nullptr, nullptr, synchronousOpen, false, &task);
    *out = static_cast<CAuStandardStream*>(task);
    return result;
}

AuResult CAuStreamManager::CreateAutomaticStream(u32 fileId, AuFileOpenFlags* flags,
                                                 const AuAutoStreamHeuristics& heuristics,
                                                 const AuAutoStreamBufferSettings* buffers, CAuAutomaticStream** out,
                                                 bool synchronousOpen)
{
    CAuStreamTask* task = nullptr;
    const AuResult result = CreateStream(fileId, nullptr, flags, 0, &heuristics, buffers, synchronousOpen, false, &task);
    *out = static_cast<CAuAutomaticStream*>(task);
    return result;
}

AuResult CAuStreamManager::CreateAutomaticStreamByName(const wchar_t* name, AuFileOpenFlags* flags,
                                                       const AuAutoStreamHeuristics& heuristics,
                                                       const AuAutoStreamBufferSettings* buffers,
                                                       CAuAutomaticStream** out, bool synchronousOpen)
{
    *out = nullptr;
    if (!name)
        return kAuInvalidParameter;
    CAuStreamTask* task = nullptr;
    const AuResult result = CreateStream(0, name, flags, 0, &heuristics, buffers, synchronousOpen, false, &task);
    *out = static_cast<CAuAutomaticStream*>(task);
    return result;
}

// The file is opened synchronously and the throughput is 0, as a pinning stream feeds no playback.
// flags must not be null: it is read for the size to pin, which PinFileInCache checks beforehand.
AuResult CAuStreamManager::CreatePinningStream(u32 fileId, AuFileOpenFlags* flags, u8 priority,
                                               CAuAutomaticStream** out)
{
    const AuAutoStreamHeuristics heuristics{0.0f, 0, 0, 0, priority};
    CAuStreamTask* task = nullptr;
    const AuResult result = CreateStream(fileId, nullptr, flags, 0, &heuristics, nullptr, true, true, &task);
    *out = static_cast<CAuAutomaticStream*>(task);
    if (result == kAuSuccess)
        (*out)->SetPinnedSize(flags->bytesToPin);
    return result;
}

// Returns m_pinCount when the file has no pin, so callers compare the result with it before using
// it as an index.
u32 CAuStreamManager::FindPin(u32 fileId) const
{
    for (u32 i = 0; i < m_pinCount; ++i)
        if (m_pins[i].fileId == fileId)
            return i;
    return m_pinCount;
}

// Fills the gap with the last entry, so the order changes and an index found earlier may no longer
// name the same file. The record is freed, so references to it end here.
void CAuStreamManager::RemovePin(u32 index)
{
    SPinned* record = m_pins[index].record;
    if (record->stream)
        record->stream->Destroy();
    if (record->priorities)
        AU::MemoryMgr::Free(m_pool, record->priorities);
    AU::MemoryMgr::Free(m_pool, record);
    m_pins[index] = m_pins[m_pinCount - 1];
    --m_pinCount;
}

// With pins at 30, 70 and 50 the stream runs at 70; once the 70 is removed it drops to 50. Nothing
// happens when the highest is what the stream already has, which spares the restart below, or when
// it is above 100.
void CAuStreamManager::ApplyHighestPriority(SPinned& record)
{
    u8 highest = 0;
    for (u32 i = 0; i < record.priorityCount; ++i)
        if (record.priorities[i] > highest)
            highest = record.priorities[i];
    if (record.stream->Priority() == highest || highest > 100)
        return;
    record.stream->SetPriority(highest);
    // The pinning selection is made again with the new priorities.
    record.stream->Device()->RestartPinningStreams();
}

AuResult CAuStreamManager::PinFileInCache(u32 fileId, AuFileOpenFlags* flags, u8 priority)
{
    if (!flags || flags->bytesToPin == 0)
        return kAuInvalidParameter;
    const u32 index = FindPin(fileId);
    if (index < m_pinCount)
    {
        // A further pin only adds its priority; the stream keeps the size set by the first one.
        SPinned& record = *m_pins[index].record;
        // Room is added eight at a time, so the ninth pin grows the list from 8 to 16. On failure
        // the old list and the pin count are untouched.
        if (record.priorityCount == record.priorityCapacity)
        {
            auto* grown = static_cast<u8*>(AU::MemoryMgr::Malloc(m_pool, record.priorityCapacity + 8));
            if (!grown)
                return kAuInsufficientMemory;
            std::memcpy(grown, record.priorities, record.priorityCount);
            AU::MemoryMgr::Free(m_pool, record.priorities);
            record.priorities = grown;
            record.priorityCapacity += 8;
        }
        record.priorities[record.priorityCount++] = priority;
        ++record.pins;
        ApplyHighestPriority(record);
        return kAuSuccess;
    }
    auto* record = static_cast<SPinned*>(AU::MemoryMgr::Malloc(m_pool, sizeof(SPinned)));
    auto* priorities = static_cast<u8*>(AU::MemoryMgr::Malloc(m_pool, 8));
    // GrowByOne comes last in the condition, so when it fails m_pins is unchanged and only the two
    // blocks above need freeing.
    if (!record || !priorities || !GrowByOne(m_pins, m_pinCount))
    {
        if (record)
            AU::MemoryMgr::Free(m_pool, record);
        if (priorities)
            AU::MemoryMgr::Free(m_pool, priorities);
        return kAuFail;
    }
    *record = SPinned{nullptr, 1, priorities, 1, 8};
    priorities[0] = priority;
    // Entered before the stream is made, so that a failure can be undone by RemovePin, which skips
    // the null stream and frees the record and its priorities.
    m_pins[m_pinCount++] = SPinEntry{fileId, record};
    if (CreatePinningStream(fileId, flags, priority, &record->stream) != kAuSuccess)
    {
        record->stream = nullptr;
        RemovePin(m_pinCount - 1);
        return kAuFail;
    }
    // A u32 has at most ten digits, so sixteen characters hold it with its terminator.
    wchar_t name[16];
    std::swprintf(name, 16, L"%u", fileId);
    record->stream->SetName(name);
    // Started only after the size to pin and the name are set.
    record->stream->Start();
    return kAuSuccess;
}

AuResult CAuStreamManager::UnpinFileInCache(u32 fileId, u8 priority)
{
    const u32 index = FindPin(fileId);
    if (index == m_pinCount)
        return kAuFail;
    SPinned& record = *m_pins[index].record;
    for (u32 i = record.priorityCount; i-- > 0;)
    {
        if (record.priorities[i] == priority)
        {
            // The last priority fills the gap; order doesn't matter, as only the highest is looked
            // for.
            record.priorities[i] = record.priorities[--record.priorityCount];
            break;
        }
    }
    // With pins at 30 and 70, removing the 70 leaves one pin, lowers the stream to 30 and returns
    // kAuFail, which here means the file is still pinned. The record must not be touched after
    // RemovePin.
    if (--record.pins == 0)
    {
        RemovePin(index);
        return kAuSuccess;
    }
    ApplyHighestPriority(record);
    return kAuFail;
}

AuResult CAuStreamManager::UpdateCachingPriority(u32 fileId, u8 newPriority, u8 oldPriority)
{
    const u32 index = FindPin(fileId);
    if (index == m_pinCount)
        return kAuFail;
    SPinned& record = *m_pins[index].record;
    for (u32 i = 0; i < record.priorityCount; ++i)
    {
        // Only the first match is changed, as equal priorities are interchangeable: of two pins at
        // 50, lowering one to 20 keeps the stream at 50.
        if (record.priorities[i] == oldPriority)
        {
            record.priorities[i] = newPriority;
            ApplyHighestPriority(record);
            return kAuSuccess;
        }
    }
    return kAuFail;
}

// With 300000 bytes to pin and 75000 buffered, *percent is 25; a target of 0 counts as 100. If the
// device has 100000 bytes of pinning budget left, the missing 225000 don't fit and *cacheFull is
// true.
AuResult CAuStreamManager::GetBufferStatusForPinnedFile(u32 fileId, f32* percent, bool* cacheFull)
{
    const u32 index = FindPin(fileId);
    if (index == m_pinCount)
        return kAuFail;
    CAuAutomaticStream* stream = m_pins[index].record->stream;
    const u32 pinned = stream->TargetBuffering();
    const u32 buffered = stream->BufferedBytes();
    *percent = pinned ? static_cast<f32>(buffered) / static_cast<f32>(pinned) * 100.0f : 100.0f;
    const CAuIODevice* device = stream->Device();
    // Both differences are unsigned, so each is taken only when positive and is 0 otherwise;
    // without that, usage above the budget would look like a huge amount left.
    const u64 budgetLeft = device->MaxPinnedBytes() > device->PinnedBytesInUse()
                               ? device->MaxPinnedBytes() - device->PinnedBytesInUse()
                               : 0;
    *cacheFull = budgetLeft < (pinned > buffered ? pinned - buffered : 0);
    return kAuSuccess;
}

i32 CAuStreamManager::PinnedPriority(u32 fileId) const
{
    const u32 index = FindPin(fileId);
    return index < m_pinCount ? m_pins[index].record->stream->Priority() : -1;
}

namespace AU::StreamMgr
{
CAuStreamManager* Create(const AuStreamManagerSettings& settings) { return CAuStreamManager::Create(&settings); }

void GetDefaultSettings(AuStreamManagerSettings* settings) { settings->memorySize = kDefaultPoolSize; }

void GetDefaultDeviceSettings(AuIODeviceSettings* settings)
{
    *settings = AuIODeviceSettings{nullptr, 0x200000, 4,    kAuPoolMemoryFromVirtual, 0x4000, kAuSchedulerBlocking,
                                   1,       0,        0x10000, 380.0f,                8,      0,
                                   0xFFFFFFFFu};
}

// Unlike Create, this doesn't make a manager: without one it returns -1.
i32 CreateDevice(const AuIODeviceSettings& settings, IAuLowLevelIOHook* hook)
{
    CAuStreamManager* manager = CAuStreamManager::Instance();
    return manager ? manager->CreateDevice(settings, hook) : -1;
}

AuResult DestroyDevice(u32 id)
{
    CAuStreamManager* manager = CAuStreamManager::Instance();
    return manager ? manager->DestroyDevice(id) : kAuInvalidParameter;
}

IAuFileLocationResolver* GetFileLocationResolver() { return g_resolver; }
// Only the pointer is kept, so the resolver must stay alive until it is replaced or the manager's
// Destroy clears it.
void SetFileLocationResolver(IAuFileLocationResolver* resolver) { g_resolver = resolver; }
} // namespace AU::StreamMgr
} // namespace NZyrEngine
