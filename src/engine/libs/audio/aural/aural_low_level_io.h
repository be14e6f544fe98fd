#pragma once

#include "engine/soundengine/streaming/stream_types.h"
#include "os/path_db.h"

#include <atomic>

namespace NZyrEngine
{
class CStreamingIOProcessor;

// The asset version of streamed sound files and of sound banks.
constexpr u64 kAuralAssetVersion = 1483749133;
// Bytes in front of every streamed file that the sound engine never sees.
constexpr u64 kAuralFilePrefixBytes = 4;
// Reads that may be in flight at once.
constexpr u32 kAuralReadSlots = 32;

// A read handed to the engine's streaming I/O: the open file, where and how much to read, the destination and the
// request slot to complete. Returns false when the read cannot be queued.
using AuralReadSubmitter = bool (*)(u64 handle, u64 offset, void* destination, u32 size, void* slot);
// Completes a read queued through a submitter: ok reports the bytes read, else a failure (the transfer's callback
// is called either way, exactly once).
void AuralCompleteRead(void* slot, bool ok);
// Routes the hook's reads through a submitter (null: the streaming I/O processor set below).
void SetAuralReadSubmitter(AuralReadSubmitter submitter);
// The engine's streaming I/O processor that reads go to (queue 0).
void SetAuralStreamingProcessor(CStreamingIOProcessor* processor);

// The sound engine's file system: file ids are assets of type CAuralStreamedFileWin7 (asset symbol = the id), opened
// with POSIX and read asynchronously through the engine's streaming I/O. Every file starts with a 4-byte prefix the
// sound engine never sees: sizes are 4 less and read positions 4 further on. Up to 32 reads are in flight, their
// requests taken from a lock-free stack of slots (the head carries a generation next to the index, so a slot taken
// and returned between a reader's load and its swap is noticed).
class CAuralLowLevelIO : public AU::StreamMgr::IAuFileLocationResolver, public AU::StreamMgr::IAuIOHookDeferred
{
public:
    CAuralLowLevelIO();

    // Installs the hook as the stream manager's resolver and makes its deferred device: 1; 2 for another scheduler
    // kind, a resolver already installed or a device that could not be made.
    AuResult Init(const AuIODeviceSettings& settings, bool asynchronousOpen);
    // Removes the resolver and the device.
    void Term();

    // Opens a file id for reading (mode 0): 1; 2 for the write modes, a path that cannot be formed, a file under 4
    // bytes or another open failure; 66 for a missing file or folder; 31 for an unknown mode.
    AuResult OpenById(u32 fileId, u32 openMode, AuFileOpenFlags* flags, bool* synchronous,
                      AuStreamFileDesc* desc) override;
    // Files are never opened by name: 2.
    AuResult OpenByName(const wchar_t* name, u32 openMode, AuFileOpenFlags* flags, bool* synchronous,
                        AuStreamFileDesc* desc) override;
    AuResult CloseFile(AuStreamFileDesc* desc) override;
    u32 GetBlockSize(AuStreamFileDesc*) override { return 1; }
    // Queues a read of the transfer: 1 (it completes later through its callback); 2 when 32 are in flight or the
    // read cannot be queued.
    AuResult ReadAsync(AuStreamFileDesc* desc, const AuTransferHeuristics& heuristics, AuTransferInfo* info) override;
    // Writing is not supported: 2.
    AuResult WriteAsync(AuStreamFileDesc* desc, const AuTransferHeuristics& heuristics, AuTransferInfo* info) override;
    void CancelTransfers(AuStreamFileDesc*, AuTransferInfo*, bool*) override {}

    // The path of a file id: primary/<type as 16 digits>/v1483749133/<id as 16 digits> under the asset root.
    static bool ResolveFilePath(u32 fileId, char (&out)[kPathCapacity]);
    // Registers that folder for the streamed file type.
    static void RegisterPaths();

    u32 DeviceId() const { return m_deviceId; }
    // Slots free in the read pool.
    u32 FreeSlots() const;

private:
    u32 m_deviceId = ~0u;
    u32 m_asynchronousOpen = 0;
};

// The process's one hook.
CAuralLowLevelIO& AuralLowLevelIO();
} // namespace NZyrEngine
