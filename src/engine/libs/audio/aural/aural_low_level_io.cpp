/*
 * Serves the sound engine's streamed files. Opening turns a file id into an asset path and a POSIX
 * descriptor, and hides the prefix from the size. Each read then borrows a slot from a shared
 * lock-free pool, notes its transfer there and goes to the installed submitter, or to the
 * streaming processor when none is set. The completion gets the slot back, frees it and calls the
 * transfer's callback. Init must come before opens, since it installs the resolver and makes the
 * device whose id every descriptor carries.
 */
#include "audio/aural/aural_low_level_io.h"

#include "containers/error.h"
#include "engine/soundengine/streaming/stream_mgr.h"
#include "io/streaming_io.h"
#include "resource/asset_types.h"
#include "resource/resource_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u32 kNoSlot = 0xFFFFFFFFu;

// The streamed files' asset type: the class name continued over "Win7".
CSymbol64 StreamedFileType()
{
    return MakeAssetTypeSymbol(ZYR_SYM("CAuralStreamedFile"), kAssetVariantPrimary);
}

// One read in flight: its link in the free stack, its generation and the transfer it completes.
struct SReadSlot
{
    // While the slot is free, this is the head value that was current when it was pushed: the next
    // index in the low half, that slot's generation in the high half.
    std::atomic<u64> link{0};
    // Changed just after a pop, while the slot has a single holder, so it needs no atomic.
    u32 generation = 0;
    AuTransferInfo* transfer = nullptr;
};

// The free stack: slots chained by index, the head's high half a generation against reuse between load and swap.
struct SReadPool
{
    SReadSlot slots[kAuralReadSlots];
    std::atomic<u64> head{0};

    SReadPool()
    {
        for (u32 i = 0; i < kAuralReadSlots; ++i)
            slots[i].link.store(i + 1 < kAuralReadSlots ? i + 1 : kNoSlot);
        head.store(0);
    }
    SReadSlot* Pop()
    {
        // The link read below may be stale if another thread takes the slot first, but then the
        // head has changed and the swap fails, reloading seen for another round.
        u64 seen = head.load(std::memory_order_acquire);
        for (;;)
        {
            const u32 index = static_cast<u32>(seen);
            if (index == kNoSlot)
                return nullptr;
            const u64 next = slots[index].link.load(std::memory_order_relaxed);
            if (head.compare_exchange_weak(seen, next, std::memory_order_acq_rel, std::memory_order_acquire))
            {
                SReadSlot& slot = slots[index];
                // Makes the next push of this slot write a different head. Slot 0 starts as head
                // 0; popped once and pushed again it gives 0x100000000, so a thread still holding
                // the old 0 cannot swap.
                ++slot.generation;
                slot.link.store((next & 0xFFFFFFFF00000000ull) | kNoSlot, std::memory_order_relaxed);
                return &slot;
            }
        }
    }
    void Push(SReadSlot* slot)
    {
        const u32 index = static_cast<u32>(slot - slots);
        const u64 fresh = (static_cast<u64>(slot->generation) << 32) | index;
        u64 seen = head.load(std::memory_order_acquire);
        do
            slot->link.store(seen, std::memory_order_relaxed);
        while (!head.compare_exchange_weak(seen, fresh, std::memory_order_acq_rel, std::memory_order_acquire));
    }
    // A snapshot for when the pool is quiet. If other threads relink slots during the walk the
    // count may be off, and the bound ends it at 33 at the latest.
    u32 FreeCount() const
    {
        u32 count = 0;
        for (u32 index = static_cast<u32>(head.load()); index != kNoSlot && count <= kAuralReadSlots;
             index = static_cast<u32>(slots[index].link.load()))
            ++count;
        return count;
    }
};

SReadPool& Pool()
{
    static SReadPool pool;
    return pool;
}

CStreamingIOProcessor* g_processor = nullptr;
AuralReadSubmitter g_submitter = nullptr;

// The streaming processor's completion of a read, on its I/O thread.
void OnReadComplete(SStreamingTarget* target)
{
    if (target && target->owner)
        AuralCompleteRead(target->owner, target->status == kStreamingStatusDone);
}

// Gives a plain false for each failure, which lets ReadAsync take the slot back; the error code is
// released here because nobody else sees it.
bool SubmitToProcessor(u64 handle, u64 offset, void* destination, u32 size, void* slot)
{
    if (!g_processor)
        return false;
    SStreamingFileInfo info{};
    if (SStreamingFileInfo::Init(&info, "", handle, kStreamingModeRaw, offset, size) != kOk)
        return false;
    SStreamingTarget target{};
    SStreamingTarget::Init(&target, slot, 0, nullptr, destination, size, 16, 0);
    ErrCode code = g_processor->Enqueue(0, info, target, nullptr, &OnReadComplete);
    if (code == kOk)
        return true;
    ReleaseError(&code);
    return false;
}
} // namespace

void AuralCompleteRead(void* slotPointer, bool ok)
{
    auto* slot = static_cast<SReadSlot*>(slotPointer);
    // The transfer is taken out before the push, as another thread may own the slot right after
    // it. Freeing the slot before the callback also lets the callback start a new read when all
    // the others are in flight.
    AuTransferInfo* transfer = slot->transfer;
    slot->transfer = nullptr;
    Pool().Push(slot);
    // A failed read is reported too: the sound engine waits for every transfer it handed over.
    if (transfer && transfer->callback)
        transfer->callback(transfer, ok ? kAuSuccess : kAuFail);
}

void SetAuralReadSubmitter(AuralReadSubmitter submitter)
{
    g_submitter = submitter;
}
void SetAuralStreamingProcessor(CStreamingIOProcessor* processor)
{
    g_processor = processor;
}

CAuralLowLevelIO& AuralLowLevelIO()
{
    static CAuralLowLevelIO hook;
    return hook;
}

CAuralLowLevelIO::CAuralLowLevelIO() = default;

// The resolver is installed first and taken out again if the device cannot be made; left in place,
// it would cause every later Init to be refused.
AuResult CAuralLowLevelIO::Init(const AuIODeviceSettings& settings, bool asynchronousOpen)
{
    if (settings.schedulerType != kAuSchedulerDeferred || AU::StreamMgr::GetFileLocationResolver() != nullptr)
        return kAuFail;
    m_asynchronousOpen = asynchronousOpen ? 1 : 0;
    AU::StreamMgr::SetFileLocationResolver(this);
    const i32 device = AU::StreamMgr::CreateDevice(settings, this);
    if (device < 0)
    {
        AU::StreamMgr::SetFileLocationResolver(nullptr);
        return kAuFail;
    }
    m_deviceId = static_cast<u32>(device);
    return kAuSuccess;
}

void CAuralLowLevelIO::Term()
{
    // Another object's resolver is left alone. With the device id reset below, a second call finds
    // nothing to undo.
    if (AU::StreamMgr::GetFileLocationResolver() == this)
        AU::StreamMgr::SetFileLocationResolver(nullptr);
    if (m_deviceId != ~0u)
        AU::StreamMgr::DestroyDevice(m_deviceId);
    m_deviceId = ~0u;
}

void CAuralLowLevelIO::RegisterPaths()
{
    // The name and variant must stay the same as in StreamedFileType(), which ResolveFilePath uses
    // for its lookup.
    AddAssetTypePaths(ZYR_SYM("CAuralStreamedFile"), kAssetVariantPrimary, kAuralAssetVersion);
}

bool CAuralLowLevelIO::ResolveFilePath(u32 fileId, char (&out)[kPathCapacity])
{
    // The 32-bit id is zero-extended into the symbol, so id 0x1234 looks up asset
    // 0x0000000000001234.
    ErrCode code = CResourceLoader::ResolveAssetPath(StreamedFileType(), CSymbol64(u64{fileId}), out);
    if (code == kOk)
    {
        // The path database writes backslashes; the file system here takes slashes.
        NormalizePathSeparators(out, '/');
        return true;
    }
    ReleaseError(&code);
    return false;
}

u32 CAuralLowLevelIO::FreeSlots() const
{
    return Pool().FreeCount();
}

AuResult CAuralLowLevelIO::OpenById(u32 fileId, u32 openMode, AuFileOpenFlags* /*flags*/, bool* synchronous,
                                    AuStreamFileDesc* desc)
{
    if (!*synchronous && m_asynchronousOpen)
    {
        // Opened later from the I/O thread.
        desc->fileSize = 0;
        desc->sectorOffset = 0;
        desc->deviceId = m_deviceId;
        return kAuSuccess;
    }
    *synchronous = true;
    char path[kPathCapacity];
    if (!ResolveFilePath(fileId, path))
        return kAuFail;
    // The path is resolved before the mode is checked, so an id without a path gives kAuFail
    // whatever the mode. Modes 1 to 3 fail here, and 4 or more give kAuInvalidParameter below.
    if (openMode >= 1 && openMode <= 3)
        return kAuFail;
    if (openMode != 0)
    {
        desc->handle = 0;
        return kAuInvalidParameter;
    }
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? kAuFileNotFound : kAuFail;
    struct stat info
    {
    };
    // A file without its whole prefix has no size the sound engine could use.
    if (::fstat(fd, &info) != 0 || static_cast<u64>(info.st_size) < kAuralFilePrefixBytes)
    {
        ::close(fd);
        return kAuFail;
    }
    // Only a read-ahead hint for the whole file; its result is ignored because reads work without
    // it.
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // From here the descriptor belongs to desc until CloseFile closes it. A 1004-byte file is
    // reported as 1000 bytes, and one of exactly 4 bytes opens with size 0.
    desc->handle = static_cast<u64>(fd);
    desc->fileSize = static_cast<i64>(info.st_size) - static_cast<i64>(kAuralFilePrefixBytes);
    desc->sectorOffset = 0;
    desc->deviceId = m_deviceId;
    return kAuSuccess;
}

AuResult CAuralLowLevelIO::OpenByName(const wchar_t*, u32, AuFileOpenFlags*, bool*, AuStreamFileDesc*)
{
    return kAuFail;
}

AuResult CAuralLowLevelIO::CloseFile(AuStreamFileDesc* desc)
{
    return ::close(static_cast<int>(desc->handle)) == 0 ? kAuSuccess : kAuFail;
}

AuResult CAuralLowLevelIO::ReadAsync(AuStreamFileDesc* desc, const AuTransferHeuristics& /*heuristics*/,
                                     AuTransferInfo* info)
{
    SReadSlot* slot = Pool().Pop();
    if (!slot)
        return kAuFail;
    // Must be set before submitting: the read may complete on the I/O thread before submit
    // returns. After a successful submit the slot is no longer this method's to touch.
    slot->transfer = info;
    const AuralReadSubmitter submit = g_submitter ? g_submitter : &SubmitToProcessor;
    // The prefix is skipped here, so a transfer at offset 65536 reads from byte 65540 of the file.
    // On refusal the slot goes back and the callback is not called; the returned kAuFail is the
    // only report.
    if (!submit(desc->handle, info->fileOffset + kAuralFilePrefixBytes, info->buffer, info->requestedSize, slot))
    {
        slot->transfer = nullptr;
        Pool().Push(slot);
        return kAuFail;
    }
    return kAuSuccess;
}

AuResult CAuralLowLevelIO::WriteAsync(AuStreamFileDesc*, const AuTransferHeuristics&, AuTransferInfo*)
{
    return kAuFail;
}
} // namespace NZyrEngine
