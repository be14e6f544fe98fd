#pragma once

#include "engine/soundengine/streaming/stream_task.h"

#include <atomic>
#include <chrono>

namespace NZyrEngine
{
// A stream that reads ahead on its own into views of the device's I/O memory, keeping its target buffering (the
// device's target buffer length times its throughput, or for a cache-pinning stream its pinned size), and hands
// the buffers to its client in file order. A loop wraps the reading from the loop end back to the loop start.
// Transfers may complete out of order on a deferred device; buffers still join the list in issue order.
class CAuAutomaticStream final : public CAuStreamTask
{
public:
    CAuAutomaticStream(CAuIODevice* device, AuStreamFileDesc* desc, u32 blockSize, u32 cacheId,
                       const AuAutoStreamHeuristics& heuristics, bool pinning);
    // Frees the transfer records kept for reuse.
    ~CAuAutomaticStream() override;
    // Applies buffer constraints (null: the defaults): 1, or 2 when they can't hold.
    AuResult ApplyBufferSettings(const AuAutoStreamBufferSettings* settings);

    // Client side.
    // Marks the stream to be destroyed, releases every buffer and cancels transfers; the I/O thread frees it.
    void Destroy();
    void GetHeuristics(AuAutoStreamHeuristics* heuristics);
    // 31 for a priority above 100; else applies them, dropping buffered data the new loop no longer reaches.
    AuResult SetHeuristics(const AuAutoStreamHeuristics& heuristics);
    // Raises the smallest transfer: 1; a failure puts the stream into error.
    AuResult SetMinimalBufferSize(u32 bytes);
    // *bytes of data ready: 45 with data, 46 without, 17 when nothing more will come, 2 in error.
    AuResult QueryBufferingStatus(u32* bytes);
    u32 GetNominalBuffering();
    // Starts reading ahead: 1, or 2 in error.
    AuResult Start();
    // Stops reading ahead and drops the buffers not handed out.
    AuResult Stop();
    // The position of the first buffer handed out, else the read position; *endOfFile when at or past the end.
    u64 GetPosition(bool* endOfFile);
    // Moves the read position like a standard stream: 1; 31 for another origin or a negative position.
    AuResult SetPosition(i64 offset, u32 origin, i64* moved);
    // The next buffer in file order: 45 with one (*data, *size), 46 without, 17 at the end of the file, 2 in
    // error. With wait, blocks while data are coming; 52 at once when nothing is in flight and the next transfer
    // found no memory (none has come back since).
    AuResult GetBuffer(void** data, u32* size, bool wait);
    // Gives back the oldest buffer handed out: 1, or 2 when none is.
    AuResult ReleaseBuffer();

    // Device side.
    bool CanBeDestroyed() override;
    void Kill() override;
    void OnFileOpened() override;
    AuStreamTransfer* PrepareTransfer(bool* needsIO, bool* joinsFill) override;
    void CompleteTransfer(AuStreamTransfer* transfer, AuResult result) override;
    f32 EffectiveDeadline(i64) override { return Deadline(); }
    // The milliseconds its buffered bytes last at its throughput (without the lock: the I/O thread's selection runs
    // over every stream, and a value a moment old only orders them). Inline for the selection's loop.
    f32 Deadline() const
    {
        return static_cast<f32>(m_buffered.load(std::memory_order_relaxed)) /
               m_throughput.load(std::memory_order_relaxed);
    }
    // Serves a buffer from the cache at once when it holds the next data: whether one was added.
    bool FillFromCacheNow();
    // Pinning: the size kept, the target, the bytes buffered; giving bytes back from the end.
    void SetPinnedSize(u32 bytes);
    u32 TargetBuffering();
    u32 BufferedBytes();
    void RestartIfStartedBefore();
    u32 StopCaching(u32 bytes);
    void SetPriority(u8 priority);

    u32 TransferSize() const { return m_transferSize; }
    u32 MinTransferSize() const { return m_minTransfer; }
    u32 LoopEnd() const { return m_loopEnd; }
    // Transfers in flight (for checks).
    u32 InFlightCount();

private:
    i64 VirtualPosition() const;
    u32 LoopedBytes(i64 position, u32 size) const;
    void Reevaluate();
    AuStreamTransfer* PrepareLocked(bool* needsIO, bool* joinsFill, bool cacheOnly);
    // CompleteTransfer's work under the lock: whether the client's event has a sleeper to wake (counted in
    // m_wakesOutside).
    bool CompleteLocked(AuStreamTransfer* transfer, AuResult result);
    void ReleaseTransfer(AuStreamTransfer* transfer);
    void ReleaseBuffersFrom(u32 index);
    void CancelInFlight();
    void FlushFrom(i64 position);
    void Refilter();
    void AppendBuffer(AuStreamTransfer* transfer);
    void PopCompleted();
    void RecomputeBuffered();
    void EnterError();
    AuResult TakeBuffer(void** data, u32* size);
    u32 ReleaseFromEnd(u32 bytes);

    i64 m_readPosition = 0;
    u32 m_cacheId;
    // Changed under the stream's lock; read without it by the I/O thread's selection (the deadline is a hint).
    std::atomic<f32> m_throughput;
    u32 m_loopStart = 0;
    u32 m_loopEnd = 0;
    u32 m_transferSize = 0;
    // Changed under the stream's lock; read without it by the I/O thread's selection.
    std::atomic<u32> m_buffered{0};
    u32 m_minTransfer = 0;
    u32 m_alignment;
    AuStreamTransfer* m_first = nullptr;
    AuStreamTransfer* m_last = nullptr;
    u32 m_count = 0;
    u8 m_handedOut = 0;
    u8 m_minBuffers = 1;
    u8 m_started = 0;
    u8 m_error = 0;
    u8 m_startedOnce = 0;
    AuStreamTransfer* m_inFlightFirst = nullptr;
    AuStreamTransfer* m_inFlightLast = nullptr;
    // Transfer records given back, kept for the next transfers (linked by next) so that a buffer costs no
    // allocation; at most kSpareTransfers.
    static constexpr u32 kSpareTransfers = 8;
    // How often a client waiting for data looks again whether any can come.
    static constexpr std::chrono::microseconds kRecheckInterval{5000};
    AuStreamTransfer* m_spare = nullptr;
    u32 m_spareCount = 0;
    // Completions that decided under the lock to wake the client and have not yet done so (see CompleteTransfer).
    std::atomic<u32> m_wakesOutside{0};
};
} // namespace NZyrEngine
