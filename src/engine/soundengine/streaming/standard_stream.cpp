/*
 * Splits a client's read or write into transfers that the device performs one after the other.
 * Request records the buffer and size and turns the status to Pending; PrepareTransfer hands out
 * the next piece and CompleteTransfer adds it to m_done, in turn, until the request is covered,
 * fails or is cancelled. Client and device calls share this state under m_lock. SetStatus sets
 * m_event, on which a waiting Request sleeps, for each status but Pending, and Evaluate then tells
 * the device whether there is work.
 */
#include "engine/soundengine/streaming/standard_stream.h"

#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/streaming/io_device.h"

namespace NZyrEngine
{
CAuStandardStream::CAuStandardStream(CAuIODevice* device, AuStreamFileDesc* desc, u32 blockSize, u32 openMode)
    : CAuStreamTask(device, desc, blockSize, 0), m_openMode(openMode)
{
}

// The transfer record is a member of the stream, so the stream has to outlive a transfer in
// flight.
bool CAuStandardStream::CanBeDestroyed()
{
    const SAuStreamScope hold(m_device, m_lock);
    return !m_inFlight;
}

void CAuStandardStream::SetStatus(EAuStreamStatus status)
{
    m_status = status;
    if (status != EAuStreamStatus::Pending)
        m_event.Set();
    Evaluate();
}

// Signalled while a request waits for its next transfer, or once marked and free to go.
void CAuStandardStream::Evaluate()
{
    const bool destroy = Has(kAuStreamToDestroy);
    SetFlag(kAuStreamActive, !destroy && m_status == EAuStreamStatus::Pending);
    Signal(destroy ? !m_inFlight : (m_status == EAuStreamStatus::Pending && !m_inFlight));
}

// Error wakes a caller blocked in Request and makes later requests fail until Cancel replaces the
// status. A transfer in flight isn't waited for: CompleteTransfer finds the status changed and
// drops its result.
void CAuStandardStream::Kill()
{
    const SAuStreamScope hold(m_device, m_lock);
    SetStatus(EAuStreamStatus::Error);
}

AuResult CAuStandardStream::Read(void* buffer, u32 size, bool wait, u8 priority, f32 deadlineMs, u32* outSize)
{
    return Request(buffer, size, wait, priority, deadlineMs, outSize, false);
}

AuResult CAuStandardStream::Write(void* buffer, u32 size, bool wait, u8 priority, f32 deadlineMs, u32* outSize)
{
    return Request(buffer, size, wait, priority, deadlineMs, outSize, true);
}

AuResult CAuStandardStream::Request(void* buffer, u32 size, bool wait, u8 priority, f32 deadlineMs, u32* outSize,
                                    bool write)
{
    {
        const SAuStreamScope hold(m_device, m_lock);
        *outSize = 0;
        // The negated comparison refuses a NaN deadline too.
        if (!buffer || priority > 100 || !(deadlineMs >= 0.0f))
            return kAuInvalidParameter;
        if (m_status == EAuStreamStatus::Pending || m_status == EAuStreamStatus::Error)
            return kAuFail;
        SetFlag(kAuStreamWrite, write);
        SetPriorityValue(static_cast<i8>(priority));
        m_deadline = deadlineMs;
        m_buffer = static_cast<u8*>(buffer);
        m_done = 0;
        if (!write)
        {
            if (m_blockSize == 0 || size % m_blockSize != 0)
                return kAuFail;
            // Until the file is open the read stays uncut, and PrepareTransfer finds the end
            // later. Once open, 4096 bytes asked at 8192 in a 10000 byte file become 1808.
            if (Has(kAuStreamFileOpen))
            {
                const i64 left = m_desc->fileSize - m_position;
                size = left <= 0 ? 0 : (static_cast<i64>(size) > left ? static_cast<u32>(left) : size);
            }
        }
        m_requested = size;
        if (size == 0)
        {
            SetStatus(EAuStreamStatus::Completed);
            return kAuSuccess;
        }
        // The event may still be set from the last request; a waiter would wake at once if it
        // weren't reset before the status turns Pending.
        m_event.Reset();
        m_start = AuPerformanceCounter();
        Stamp();
        *outSize = size;
        SetStatus(EAuStreamStatus::Pending);
        if (!wait)
            return kAuSuccess;
    }
    // The lock is released by now, as CompleteTransfer needs it to finish the request.
    for (;;)
    {
        m_event.Wait();
        const SAuStreamScope hold(m_device, m_lock);
        if (m_status == EAuStreamStatus::Completed)
            return kAuSuccess;
        if (m_status == EAuStreamStatus::Cancelled || m_status == EAuStreamStatus::Error)
            return kAuFail;
    }
}

u64 CAuStandardStream::GetPosition(bool* endOfFile)
{
    const SAuStreamScope hold(m_device, m_lock);
    if (endOfFile)
        *endOfFile = Has(kAuStreamEndOfFile);
    return static_cast<u64>(m_position);
}

AuResult CAuStandardStream::SetPosition(i64 offset, u32 origin, i64* moved)
{
    const SAuStreamScope hold(m_device, m_lock);
    if (m_status == EAuStreamStatus::Pending)
        return kAuFail;
    i64 base = 0;
    if (origin == 1)
        base = m_position;
    else if (origin == 2)
        base = m_desc->fileSize;
    else if (origin != 0)
        return kAuInvalidParameter;
    i64 target = base + offset;
    if (target < 0)
        return kAuInvalidParameter;
    // With 2048 byte blocks, offset -100 from the end of a 10000 byte file gives 9900, rounded
    // down to 8192, and *moved is -1808.
    target -= target % m_blockSize;
    if (moved)
        *moved = origin == 0 ? target : origin == 1 ? target - m_position : target - m_desc->fileSize;
    m_position = target;
    SetFlag(kAuStreamEndOfFile, false);
    return kAuSuccess;
}

void CAuStandardStream::CancelAndWait(bool destroy)
{
    for (;;)
    {
        {
            const SAuStreamScope hold(m_device, m_lock);
            if (destroy)
                SetFlag(kAuStreamToDestroy, true);
            if (!m_inFlight)
            {
                SetStatus(EAuStreamStatus::Cancelled);
                return;
            }
            // Set directly: SetStatus would set the event and let a waiting Request return while
            // the transfer still uses its buffer.
            m_status = EAuStreamStatus::Cancelled;
            m_event.Reset();
            if (m_device->IsDeferred())
                m_device->CancelLowLevel(&m_transfer);
        }
        // The transfer in flight completes (cancelled or not) and sets the event.
        m_event.Wait();
    }
}

void CAuStandardStream::Destroy() { CancelAndWait(true); }

void CAuStandardStream::Cancel() { CancelAndWait(false); }

void* CAuStandardStream::GetData(u32* size)
{
    const SAuStreamScope hold(m_device, m_lock);
    *size = m_requested;
    return m_buffer;
}

EAuStreamStatus CAuStandardStream::GetStatus()
{
    const SAuStreamScope hold(m_device, m_lock);
    return m_status;
}

// Shares the deadline among the transfers left, then takes off the time since the request began.
// With 40000 bytes left, a granularity of 16384 and a 30 ms deadline, three transfers get 10 ms
// each; 4 ms after the start the result is 6. An overdue request gives 0.
f32 CAuStandardStream::EffectiveDeadline(i64 now)
{
    const SAuStreamScope hold(m_device, m_lock);
    const u32 granularity = m_device->Granularity();
    const u32 left = m_requested > m_done ? m_requested - m_done : 0;
    const u32 transfers = (left + granularity - 1) / granularity;
    const f32 ticksPerMs = static_cast<f32>(AuPerformanceFrequency()) / 1000.0f;
    const f32 waited = static_cast<f32>(now - m_start) / ticksPerMs;
    const f32 deadline = (transfers ? m_deadline / static_cast<f32>(transfers) : m_deadline) - waited;
    return deadline > 0.0f ? deadline : 0.0f;
}

AuStreamTransfer* CAuStandardStream::PrepareTransfer(bool* needsIO, bool* joinsFill)
{
    const SAuStreamScope hold(m_device, m_lock);
    *needsIO = false;
    *joinsFill = false;
    // One transfer at a time: m_transfer is a single record, and the next piece is placed by
    // m_done, which moves only on completion.
    if (m_status != EAuStreamStatus::Pending || m_inFlight || Has(kAuStreamToDestroy))
        return nullptr;
    const u32 left = m_requested - m_done;
    u32 size = left < m_device->Granularity() ? left : m_device->Granularity();
    const i64 position = m_position + m_done;
    bool reachesEnd = false;
    // A read touching the end is cut to what the file still holds, 0 when already past it, and the
    // flag makes CompleteTransfer end the request there.
    if (!Has(kAuStreamWrite) && Has(kAuStreamFileOpen) && position + size >= m_desc->fileSize)
    {
        size = position >= m_desc->fileSize ? 0 : static_cast<u32>(m_desc->fileSize - position);
        reachesEnd = true;
    }
    m_transfer = AuStreamTransfer{nullptr, nullptr, 0, EAuTransferState::InFlight, nullptr, this, position, size,
                                  m_buffer + m_done, nullptr, static_cast<u8>(reachesEnd ? 1 : 0), 0};
    m_inFlight = true;
    m_device->TransferIssued();
    Stamp();
    Evaluate();
    *needsIO = true;
    return &m_transfer;
}

void CAuStandardStream::CompleteTransfer(AuStreamTransfer* transfer, AuResult result)
{
    const SAuStreamScope hold(m_device, m_lock);
    if (!transfer)
    {
        Evaluate();
        return;
    }
    m_inFlight = false;
    m_device->TransferEnded();
    if (Has(kAuStreamToDestroy) || m_status != EAuStreamStatus::Pending)
    {
        // Cancelled meanwhile: whoever waits for the transfer to end is told.
        m_event.Set();
        Evaluate();
        return;
    }
    if (result != kAuSuccess)
    {
        SetStatus(EAuStreamStatus::Error);
        return;
    }
    m_done += transfer->size;
    bool complete = m_done >= m_requested;
    if (transfer->reachesEnd && !Has(kAuStreamWrite))
    {
        complete = true;
        SetFlag(kAuStreamEndOfFile, true);
        // Shrinks the request to what the file held from its start, so that the position below
        // lands on the end of the file.
        m_requested = m_desc->fileSize > m_position ? static_cast<u32>(m_desc->fileSize - m_position) : 0;
    }
    if (complete)
    {
        // The position moves only when the whole request is done; a failed or cancelled one leaves
        // it where it was.
        m_position += m_requested;
        SetStatus(EAuStreamStatus::Completed);
        return;
    }
    Evaluate();
}
} // namespace NZyrEngine
