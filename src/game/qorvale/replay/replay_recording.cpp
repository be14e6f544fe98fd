/*
 * Loads a replay from a stream into frame bytes and a parsed trailer, then finds frame blocks,
 * entities and effects in them by file offset. ReadFile and ReadStream wrap an opened path or a
 * caller's handle in a CFile and pass it to Read. Lookups go through Resolve, which tries the held
 * window first and the loaded bytes second, so callers use the same offsets for both. ReadFrame
 * comes first: its view supplies the section limits that ReadEntity and ReadEffect check their
 * cursors against. Pointers from Resolve hold only while the window block and the frame bytes stay
 * unchanged.
 */
#include "game/qorvale/replay/replay_recording.h"

#include "containers/error.h"
#include "io/file_stream.h"
#include "io/stream.h"
#include "os/fiber.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
void MaybeYield(bool yieldInFiber)
{
    if (yieldInFiber)
        CFiber::Yield(false);
}

// Reads up to size bytes, as many calls as it takes; *got is what came.
ErrCode ReadUpTo(CStream* stream, u64 size, void* destination, u64* got)
{
    *got = 0;
    u8* out = static_cast<u8*>(destination);
    // A chunk of 0 ends the loop without an error, so a short stream returns kOk and callers must
    // compare *got with the size they asked for.
    while (*got < size)
    {
        u64 chunk = size - *got;
        const ErrCode error = stream->ReadSome(&chunk, out + *got);
        if (error != kOk)
            return error;
        if (chunk == 0)
            break;
        *got += chunk;
    }
    return kOk;
}

ErrCode InvalidFile()
{
    return ZYR_RAISE(kRecorderError, "Invalid recording file");
}
} // namespace

void CQorRecording::Reset()
{
    (void)trailer.ParseText("", 0);
    externalTrailer = nullptr;
    // Swapping with a temporary frees the memory at once; clear() would keep the capacity.
    std::vector<u8>().swap(frameBytes);
    trailerOffset = 0;
    SetFrameWindow(nullptr, 0, 0);
}

// With yieldInFiber, other fibers can run between the steps and may see new frame bytes beside the
// previous trailer.
ErrCode CQorRecording::Read(CStream* stream, bool loadTrailer, bool loadFrames, bool yieldInFiber)
{
    const u64 size = stream->GetSize();
    if (size < kQorReplayFileHeaderBytes)
        return InvalidFile();
    MaybeYield(yieldInFiber);
    SQorReplayFileHeader header;
    u64 got = 0;
    ErrCode error = ReadUpTo(stream, sizeof(header), &header, &got);
    if (error != kOk)
        return error;
    if (got < sizeof(header))
        return InvalidFile();
    if (header.signature[0] != kQorReplaySignature0 || header.signature[1] != kQorReplaySignature1)
        return ZYR_RAISE(kRecorderError, "Invalid recording signature");
    const u64 t = header.trailerOffset;
    // At least one trailer byte must follow the offset, so size - t below cannot wrap or be 0: a
    // 100-byte file accepts 16 to 99.
    if (t <= 15 || t >= size)
        return InvalidFile();
    if (loadFrames)
    {
        MaybeYield(yieldInFiber);
        // Filled as a local and swapped in only when complete, so a failed read keeps the previous
        // frame bytes. The file header is included, which lets a file offset index the bytes
        // directly.
        std::vector<u8> bytes(t, 0);
        MaybeYield(yieldInFiber);
        if ((error = stream->Seek(0, 0)) != kOk)
            return error;
        if ((error = ReadUpTo(stream, t, bytes.data(), &got)) != kOk)
            return error;
        if (got < t)
            return InvalidFile();
        frameBytes.swap(bytes);
        trailerOffset = t;
    }
    if (!loadTrailer)
        return kOk;
    MaybeYield(yieldInFiber);
    std::vector<char> text(size - t);
    MaybeYield(yieldInFiber);
    if ((error = stream->Seek(0, t)) != kOk)
        return error;
    if ((error = ReadUpTo(stream, text.size(), text.data(), &got)) != kOk)
        return error;
    if (got < text.size())
        return InvalidFile();
    MaybeYield(yieldInFiber);
    (void)trailer.ParseText("", 0);
    error = trailer.ParseText(text.data(), text.size());
    if (error == kOk)
    {
        MaybeYield(yieldInFiber);
        (void)trailer.BuildCache();
        trailerOffset = t;
    }
    return error;
}

ErrCode CQorRecording::ReadFile(const char* path, bool loadTrailer, bool loadFrames)
{
    CFile file(path);
    const u32 mode = kOpenRead;
    ErrCode error = file.Open(&mode);
    if (error != kOk)
        return error;
    // The result of Read is what the caller gets; an error from closing is released, not returned.
    const ErrCode result = Read(&file, loadTrailer, loadFrames, false);
    ErrCode closed = file.Close();
    ReleaseError(&closed);
    return result;
}

ErrCode CQorRecording::ReadStream(FileHandle handle, const char* path, bool loadTrailer, bool loadFrames,
                                  bool yieldInFiber)
{
    u64 position = 0;
    ErrCode error = CSysFile::Tell(handle, &position);
    if (error != kOk)
        return error;
    ErrCode seek = CSysFile::Seek(handle, 0, 0);
    ReleaseError(&seek);
    CFile file;
    error = file.Attach(handle, path);
    if (error != kOk)
        return error;
    const ErrCode result = Read(&file, loadTrailer, loadFrames, yieldInFiber);
    (void)file.Detach();
    seek = CSysFile::Seek(handle, static_cast<i64>(position), 0);
    ReleaseError(&seek);
    return result;
}

// Only the pointer is stored: the block must outlive the window, or the window must be cleared
// first.
void CQorRecording::SetFrameWindow(const u8* block, u64 offset, u64 size)
{
    windowBlock = block;
    windowOffset = block != nullptr ? offset : 0;
    windowSize = block != nullptr ? size : 0;
}

const u8* CQorRecording::Resolve(u64 offset, u64 size) const
{
    if (windowBlock != nullptr)
    {
        // Subtracting instead of adding offset + size avoids wrapping. For a window at 1000 of 400
        // bytes, 100 bytes at 1300 fit (300 <= 300), while at 1308 they do not and the frame bytes
        // are tried.
        if (offset >= windowOffset && size <= windowSize && offset - windowOffset <= windowSize - size)
            return windowBlock + (offset - windowOffset);
    }
    const u64 limit = frameBytes.size();
    if (offset < kQorReplayFileHeaderBytes || offset > limit || size > limit - offset)
        return nullptr;
    return frameBytes.data() + offset;
}

bool CQorRecording::ReadFrame(u64 offset, SQorReplayFrameView* out) const
{
    if (offset % 8 != 0)
        return false;
    const u8* fixed = Resolve(offset, kQorReplayFrameFixedBytes);
    if (fixed == nullptr)
        return false;
    SQorReplayFrameHeader header;
    std::memcpy(&header, fixed, sizeof(header));
    const u64 next = header.nextOffset, effects = header.effectOffset;
    // For a block at 16 with a 336-byte fixed part, effects must start at 352 or later and next
    // must not precede them. Next therefore lies beyond offset, so following it always moves
    // forward.
    if (next % 8 != 0 || effects % 8 != 0 || effects < offset + kQorReplayFrameFixedBytes || next < effects ||
        (next - effects) % kQorReplayEffectRecordBytes != 0)
        return false;
    // The whole block must lie where its first bytes were found.
    if (Resolve(offset, next - offset) != fixed)
        return false;
    out->offset = offset;
    out->header = header;
    std::memcpy(out->players, fixed + sizeof(header), sizeof(out->players));
    return true;
}

bool CQorRecording::ReadEntity(const SQorReplayFrameView& frame, u64 cursor, SQorReplayEntityView* out) const
{
    const u64 end = frame.header.effectOffset;
    if (cursor % 8 != 0 || cursor < frame.offset + kQorReplayFrameFixedBytes || cursor >= end ||
        end - cursor < kQorReplayEntityRecordBytes)
        return false;
    const u8* bytes = Resolve(cursor, kQorReplayEntityRecordBytes);
    if (bytes == nullptr)
        return false;
    std::memcpy(&out->record, bytes, sizeof(out->record));
    const u64 recordEnd = out->record.endOffset;
    const u64 payload = cursor + kQorReplayEntityRecordBytes;
    // The test against payload must come before the subtraction, which would wrap otherwise. It
    // also puts the record's end past the cursor, so a loop over entities cannot stall.
    if (recordEnd % 8 != 0 || recordEnd > end || recordEnd < payload ||
        recordEnd - payload < GetReplayEntityPrefixBytes(out->record.flags))
        return false;
    out->payload = payload;
    out->end = recordEnd;
    return true;
}

bool CQorRecording::ReadEffect(const SQorReplayFrameView& frame, u64 cursor, SQorReplayEffectRecord* out) const
{
    if (cursor < frame.header.effectOffset || cursor >= frame.header.nextOffset ||
        frame.header.nextOffset - cursor < kQorReplayEffectRecordBytes)
        return false;
    const u8* bytes = Resolve(cursor, kQorReplayEffectRecordBytes);
    if (bytes == nullptr)
        return false;
    std::memcpy(out, bytes, sizeof(*out));
    return true;
}

bool CQorRecording::WalkClip(u64 first, u64 count, std::vector<u64>* out) const
{
    out->clear();
    // Every block is at least its fixed part long, which bounds how many can exist.
    if (count > frameBytes.size() / kQorReplayFrameFixedBytes + (windowBlock != nullptr ? 1 : 0))
        return false;
    // Reserving is safe for a large count because the bound above has already refused impossible
    // ones: 3360 frame bytes allow 10 blocks of 336, or 11 with a window.
    out->reserve(count);
    u64 offset = first;
    // The last block's next offset is checked by ReadFrame but not followed, so no block needs to
    // exist there. A count of 0 succeeds with an empty list and first unchecked.
    for (u64 i = 0; i < count; ++i)
    {
        SQorReplayFrameView frame;
        if (!ReadFrame(offset, &frame))
        {
            out->clear();
            return false;
        }
        out->push_back(offset);
        offset = frame.header.nextOffset;
    }
    return true;
}
} // namespace NZyrEngine
