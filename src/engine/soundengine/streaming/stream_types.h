#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_types.h"

namespace NZyrEngine
{
// Result codes of the stream side besides the core's.
constexpr AuResult kAuCancelled = 53;
constexpr AuResult kAuFileNotFound = 66;

// No cache id: the stream's views are never shared.
constexpr u32 kAuNoCacheId = 0xFFFFFFFFu;

// Device kinds.
constexpr u32 kAuSchedulerBlocking = 1;
constexpr u32 kAuSchedulerDeferred = 2;
// The most transfers a deferred device may keep in flight.
constexpr u32 kAuMaxDeferredTransfers = 1024;

// The stream manager's own settings: the size of its pool in bytes.
struct AuStreamManagerSettings
{
    u32 memorySize;
};

// One I/O device: its I/O memory, transfer size, scheduler kind, thread and buffering targets.
struct AuIODeviceSettings
{
    void* ioMemory;              // memory for the I/O pool; null lets the pool allocate it
    u32 ioMemorySize;            // bytes of I/O memory; 0 serves standard streams only
    u32 ioMemoryAlignment;       // the smallest view is a power of two >= 512 and >= this
    u32 poolAttributes;          // memory source of the I/O pool
    u32 granularity;             // bytes of one transfer and of one automatic-stream buffer
    u32 schedulerType;           // kAuSchedulerBlocking or kAuSchedulerDeferred
    i32 threadPriority;          // kept for the platform; this one runs the thread at normal priority
    u32 threadAffinityMask;      // 0 leaves the affinity alone
    u32 threadStackSize;         // bytes
    f32 targetBufferLengthMs;    // how much data automatic streams keep buffered, in ms of their throughput
    u32 maxConcurrentTransfers;  // transfers in flight at once (deferred: 1 to 1,024)
    u8 useStreamCache;           // keep finished views indexed for reuse
    u32 maxPinnedBytes;          // budget of the cache-pinning streams
};

// An open file as the resolver describes it. The stream manager allocates and zeroes it; the stream owns it.
struct AuStreamFileDesc
{
    i64 fileSize;
    u32 sectorOffset; // the file's place in its container, in blocks
    u64 handle;       // the hook's
    u32 deviceId;     // index into the device table
};

// A caller's open flags.
struct AuFileOpenFlags
{
    u32 companyId;
    u32 codecId;
    u32 customParamSize;
    void* customParam;
    u8 languageSpecific;
    u8 automaticStream; // set by the stream manager
    u32 cacheId;        // kAuNoCacheId for none
    u32 bytesToPin;     // cache pinning only
};

// How an automatic stream reads ahead.
struct AuAutoStreamHeuristics
{
    f32 throughput; // bytes per millisecond the client consumes (>= 0; below 1 counts as 1)
    u32 loopStart;  // rounded down to the block size
    u32 loopEnd;    // 0: no loop; held to the file size
    u8 minBuffers;  // 0 counts as 1
    u8 priority;    // 0-100
};

// Optional buffer constraints of an automatic stream (0 = free).
struct AuAutoStreamBufferSettings
{
    u32 bufferSize;
    u32 minBufferSize;
    u32 blockSize;
};

// What the hook is told about a transfer's urgency.
struct AuTransferHeuristics
{
    f32 deadlineMs;
    u8 priority;
};

struct AuTransferInfo;
// Called by a deferred hook exactly once per transfer, on any thread, with 1 or a failure.
using AuTransferCallback = void (*)(AuTransferInfo* info, AuResult result);

// One transfer as the hook sees it.
struct AuTransferInfo
{
    u64 fileOffset;    // position + sector offset x block size
    void* buffer;
    u32 requestedSize; // bytes wanted
    u32 transferSize;  // bytes to move (the requested size rounded up to the block size)
    AuTransferCallback callback;
    void* userData;
};

namespace AU::StreamMgr
{
// Turns file ids or names into open files on a device. *synchronous says on entry whether the open must complete
// now; the resolver sets it when it opened the file, or leaves it false to have the open repeated later from the
// I/O thread with it set.
class IAuFileLocationResolver
{
public:
    virtual ~IAuFileLocationResolver() = default;
    virtual AuResult OpenById(u32 fileId, u32 openMode, AuFileOpenFlags* flags, bool* synchronous,
                              AuStreamFileDesc* desc) = 0;
    virtual AuResult OpenByName(const wchar_t* name, u32 openMode, AuFileOpenFlags* flags, bool* synchronous,
                                AuStreamFileDesc* desc) = 0;
};

// The low-level side of a device.
class IAuLowLevelIOHook
{
public:
    virtual ~IAuLowLevelIOHook() = default;
    virtual AuResult CloseFile(AuStreamFileDesc* desc) = 0;
    // Every transfer's offset and size are multiples of it; 0 makes stream creation fail.
    virtual u32 GetBlockSize(AuStreamFileDesc* desc) = 0;
};

// A hook whose transfers complete later, through the transfer's callback. The callback may issue the device's next
// transfer from inside it (ReadAsync or WriteAsync on the calling thread), so the hook calls it holding none of its
// own locks.
class IAuIOHookDeferred : public IAuLowLevelIOHook
{
public:
    virtual AuResult ReadAsync(AuStreamFileDesc* desc, const AuTransferHeuristics& heuristics,
                               AuTransferInfo* info) = 0;
    virtual AuResult WriteAsync(AuStreamFileDesc* desc, const AuTransferHeuristics& heuristics,
                                AuTransferInfo* info) = 0;
    // Asks to cancel a transfer (or, setting *cancelAll, every transfer of the file); cancelled transfers still
    // complete through their callback.
    virtual void CancelTransfers(AuStreamFileDesc* desc, AuTransferInfo* info, bool* cancelAll) = 0;
};

// A hook whose transfers are done when the call returns.
class IAuIOHookSynchronous : public IAuLowLevelIOHook
{
public:
    virtual AuResult Read(AuStreamFileDesc* desc, const AuTransferHeuristics& heuristics, void* buffer,
                          AuTransferInfo* info) = 0;
    virtual AuResult Write(AuStreamFileDesc* desc, const AuTransferHeuristics& heuristics, void* buffer,
                           AuTransferInfo* info) = 0;
};
} // namespace AU::StreamMgr
} // namespace NZyrEngine
