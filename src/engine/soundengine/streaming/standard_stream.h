#pragma once

#include "engine/soundengine/streaming/stream_task.h"

namespace NZyrEngine
{
// Statuses of a standard stream's request.
enum class EAuStreamStatus : u32
{
    Idle = 0,
    Completed = 1,
    Pending = 2,
    Cancelled = 3,
    Error = 4,
};

// A stream that carries out one request at a time into the caller's buffer: read or write a number of bytes at
// its position, in transfers of at most the device's granularity, optionally waiting for the result. A read is
// cut at the end of the file, which sets end of file.
class CAuStandardStream final : public CAuStreamTask
{
public:
    CAuStandardStream(CAuIODevice* device, AuStreamFileDesc* desc, u32 blockSize, u32 openMode);

    // Marks the stream to be destroyed (cancelling its request, waiting for a transfer in flight); the I/O thread
    // frees it. The client must not use it afterwards.
    void Destroy();
    // Starts reading size bytes into buffer at the position (size a multiple of the block size): 1 (with wait: once
    // completed; *outSize the bytes the request covers), 2 while a request is pending or after an error, or when
    // the wait ends otherwise, 31 for a null buffer, a priority above 100 or a negative deadline.
    AuResult Read(void* buffer, u32 size, bool wait, u8 priority, f32 deadlineMs, u32* outSize);
    AuResult Write(void* buffer, u32 size, bool wait, u8 priority, f32 deadlineMs, u32* outSize);
    // The position in bytes; *endOfFile whether a read reached the end.
    u64 GetPosition(bool* endOfFile);
    // Moves the position from the start (0), the position (1) or the end (2), rounded down to the block size:
    // 1; 2 while pending; 31 for another origin or a negative result. *moved gets the move as the origin sees it.
    AuResult SetPosition(i64 offset, u32 origin, i64* moved);
    // Cancels the request (waiting for a transfer in flight).
    void Cancel();
    // The request's buffer and size.
    void* GetData(u32* size);
    EAuStreamStatus GetStatus();

    bool CanBeDestroyed() override;
    void Kill() override;
    AuStreamTransfer* PrepareTransfer(bool* needsIO, bool* joinsFill) override;
    void CompleteTransfer(AuStreamTransfer* transfer, AuResult result) override;
    f32 EffectiveDeadline(i64 now) override;

private:
    AuResult Request(void* buffer, u32 size, bool wait, u8 priority, f32 deadlineMs, u32* outSize, bool write);
    void SetStatus(EAuStreamStatus status);
    void Evaluate();
    void CancelAndWait(bool destroy);

    i64 m_position = 0;
    u8* m_buffer = nullptr;
    u32 m_requested = 0;
    u32 m_done = 0;
    f32 m_deadline = 0;
    EAuStreamStatus m_status = EAuStreamStatus::Idle;
    i64 m_start = 0;
    // The mode the file was opened in (reads and writes say per request what they do).
    [[maybe_unused]] u32 m_openMode;
    bool m_inFlight = false;
    AuStreamTransfer m_transfer{};
};
} // namespace NZyrEngine
