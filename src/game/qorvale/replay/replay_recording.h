// The replay reader: loads a replay's frame bytes and its JSON trailer, and resolves file offsets of frame blocks,
// either in the loaded bytes or in one block held in memory (the live recorder's). Every offset read from the file
// is checked before use: a frame block lies inside [16, trailer offset) (or inside the held block), starts 8-aligned,
// its effect section and next-block offset lie inside it in order, and its records end inside it. Nothing is kept
// of a failed step; what earlier steps loaded stays until Reset.
#pragma once

#include "base/types.h"
#include "game/qorvale/replay/replay_format.h"
#include "json/json.h"
#include "os/sys_file.h"

#include <vector>

namespace NZyrEngine
{
class CStream;

// One frame block found through a checked offset: its header, player records and where its sections lie.
struct SQorReplayFrameView
{
    u64 offset = 0;
    SQorReplayFrameHeader header = {};
    SQorReplayPlayerRecord players[8] = {};
};

// One entity record found in a frame: the 64-byte head and its payload [payload, end).
struct SQorReplayEntityView
{
    SQorReplayEntityRecord record = {};
    u64 payload = 0;
    u64 end = 0;
};

class CQorRecording
{
public:
    CQorRecording() = default;
    CQorRecording(const CQorRecording&) = delete;
    CQorRecording& operator=(const CQorRecording&) = delete;

    // Drops the trailer, the external trailer, the frame bytes and the frame window.
    void Reset();
    // Reads a replay from a stream: the header is checked, the bytes [0, trailer offset) go to the frame bytes when
    // loadFrames, the trailer is parsed when loadTrailer. Yields the running fiber between steps when yieldInFiber.
    // 0, a stream error, the JSON error, or "Invalid recording file" / "Invalid recording signature".
    ErrCode Read(CStream* stream, bool loadTrailer, bool loadFrames, bool yieldInFiber);
    // Read on a file opened at path for reading.
    ErrCode ReadFile(const char* path, bool loadTrailer, bool loadFrames);
    // Read on an open OS file handle (kept open; its position is restored afterwards).
    ErrCode ReadStream(FileHandle handle, const char* path, bool loadTrailer, bool loadFrames, bool yieldInFiber);

    // The clip information: the external trailer when one is set, else the loaded one.
    const CJson& GetInfo() const { return externalTrailer != nullptr ? *externalTrailer : trailer; }
    // Uses another trailer for the clip information (null: the loaded one).
    void SetExternalTrailer(const CJson* external) { externalTrailer = external; }
    // Offsets in [offset, offset + size) now address a block held in memory; a null block clears the window.
    void SetFrameWindow(const u8* block, u64 offset, u64 size);

    // The bytes [offset, offset + size), null when they lie outside the frame bytes (after the header) and outside
    // the held block.
    const u8* Resolve(u64 offset, u64 size) const;
    // The frame block at offset with its checks passed; false when any check fails.
    bool ReadFrame(u64 offset, SQorReplayFrameView* out) const;
    // The entity record at cursor of frame (a cursor in [frame + 336, effect section)); false at the section's end or
    // when the record does not fit. The next record starts at out->end.
    bool ReadEntity(const SQorReplayFrameView& frame, u64 cursor, SQorReplayEntityView* out) const;
    // The effect record at cursor; false when it does not lie in the frame's effect section.
    bool ReadEffect(const SQorReplayFrameView& frame, u64 cursor, SQorReplayEffectRecord* out) const;
    // The offsets of a clip's frames: count blocks from first, each next-block offset leading to the following one.
    // False (out emptied) when any block fails its checks.
    bool WalkClip(u64 first, u64 count, std::vector<u64>* out) const;

    // Trailer offset of the loaded file (0 before a successful header read).
    u64 GetTrailerOffset() const { return trailerOffset; }
    const std::vector<u8>& GetFrameBytes() const { return frameBytes; }

    CJson trailer;

private:
    const CJson* externalTrailer = nullptr;
    std::vector<u8> frameBytes;
    u64 trailerOffset = 0;
    const u8* windowBlock = nullptr;
    u64 windowOffset = 0;
    u64 windowSize = 0;
};
} // namespace NZyrEngine
