// The match recorder. Each offered frame becomes one frame block: its size is planned from the source's entities
// and effects, the block is taken from a ring of frame memory, the entity records are filled in parallel on the
// task kernel while this thread writes the header and the player records, and the block is queued for the writer
// thread, which writes the blocks in frame order, each at its own file offset. A block stays in the ring (readable
// by a live viewer) until the ring needs its space and the writer has written it; a writer that falls a whole ring
// behind makes new frames drop. Each round is a clip of the trailer; Finalise appends the trailer to the capture file
// and SaveAs copies it to a saved replay.
#pragma once

#include "base/types.h"
#include "game/qorvale/replay/replay_format.h"
#include "game/qorvale/replay/replay_source.h"
#include "io/file_stream.h"
#include "json/json.h"
#include "os/sync.h"
#include "os/thread.h"

#include <atomic>
#include <deque>
#include <vector>

namespace NZyrEngine
{
class CQorRecorder;

// The writer thread: writes queued blocks in frame order until it is stopped.
class CQorRecFileThread : public CThread
{
public:
    explicit CQorRecFileThread(CQorRecorder* owner) : recorder(owner) {}
    const char* GetName() const override { return "Recorder Writer Thread"; }
    void Run() override;

    CQorRecorder* recorder;
};

// A queued block: where it lies in the ring, where it goes in the file, its size.
struct SQorFrameBlock
{
    u64 ringOffset;
    u64 fileOffset;
    u64 size;
};

class CQorRecorder
{
public:
    // Bytes of frame memory of a recorder.
    static constexpr u64 kRingBytes = 33554432;
    // Block offsets are 32-bit: nothing is captured past this file offset.
    static constexpr u64 kMaxFileOffset = 0xFFFFFFFFull;
    // Entity slots per planned job.
    static constexpr u64 kEntitiesPerJob = 25;

    // A recorder over source with ringBytes of frame memory; it opens a capture file and starts its writer.
    explicit CQorRecorder(IQorReplaySource* source, u64 ringBytes = kRingBytes);
    ~CQorRecorder();
    CQorRecorder(const CQorRecorder&) = delete;
    CQorRecorder& operator=(const CQorRecorder&) = delete;

    // Stops the writer, deletes the capture file, forgets every frame and the trailer; not recording afterwards.
    void Discard();
    // Discards, opens a fresh capture file and writes the trailer's version block; clip 0 is next.
    void BeginRecording();
    // At round start: the clip's name, round, players, platform, automatic camera, time span and first offset.
    void WriteClipHeader(const char* title, i64 round);
    // Before a round's first capture: the eight players' names, providers, alliances, portraits and ranks.
    void WritePlayerInfo();
    // Offers a frame at round-clock time (s); true when a block was queued. Refused while not recording, when time
    // is earlier than the last captured one or closer to it than minFrameDelay, and dropped when no frame memory is
    // free or the block would end past the 32-bit offset range.
    bool CaptureFrame(const SQorFrameStats& stats, f32 time);
    // At round end: waits until every queued block is written, empties the ring, moves to the next clip.
    void EndClip();
    // EndClip, then no clip is recorded any more.
    void StopRecording();
    // Waits for the writer, then writes the trailer (named when name is given) at the end of the frame blocks, cuts
    // the file after it and points the header at it. 0 or the first failing step's error; can be repeated.
    ErrCode Finalise(const char* name);
    // After recording: Finalise, then the capture file's open handle and its path for a viewer. "Cannot save while
    // recording" while a clip is recorded.
    ErrCode SaveForViewing(FileHandle* outHandle, char (&outPath)[kSysPathCapacity]);
    // After recording: creates the target's folders, Finalise(name), copies the capture file to target.
    ErrCode SaveAs(const char* target, const char* name);
    // The match's statistics under "stats".
    void WriteMatchStats(const char* date, const char* time, const char* gameType, const char* platform);
    // Seconds between the oldest and the newest frame held in memory; 0 with fewer than two.
    f32 GetBufferedSpan() const;

    // A held frame's block (main thread): its bytes, file offset and size; false when frame is not held.
    bool GetHeldFrame(u64 frame, const u8** data, u64* fileOffset, u64* size) const;
    // While held, the writer writes nothing (a stalled disk, for tests of the full ring).
    void HoldWriter(bool hold);

    i64 GetClipIndex() const { return clipIndex; }
    u64 GetOldestFrame() const { return oldestFrame; }
    u64 GetSubmittedFrames() const { return submittedFrames; }
    u64 GetWriteOffset() const { return writeOffset; }
    u32 GetWrittenFrames() const { return writtenFrames.load(std::memory_order_acquire); }
    const CJson& GetTrailer() const { return trailer; }
    const char* GetCapturePath() const { return capturePath; }

    // Minimum round-clock seconds between captured frames.
    f32 minFrameDelay = 0.0f;
    // Largest file offset a block may end at: the format's 32-bit offsets (lowered by tests).
    u64 maxFileOffset = kMaxFileOffset;

private:
    friend class CQorRecFileThread;

    void OpenCaptureFile();
    void StopWriter();
    void WaitForWriter();
    // A block of size bytes in the ring (reclaiming written blocks as needed); false when none is free.
    bool AllocateFrameBlock(u64 size, u64* ringOffset);
    // One writer step: writes the next block when it is queued; false when there was none.
    bool WriteNextBlock();
    void LockFrames() const;
    void UnlockFrames() const;
    // "clips[<clip>]|<key>" of the current clip.
    const char* ClipKey(char (&buffer)[128], const char* key, i64 slot = -1) const;
    u64 PlanEntities(u64 count);
    void FillEntities(u8* block, u64 blockOffset);

    IQorReplaySource* source;
    CJson trailer;
    i64 clipIndex = -1;
    bool playerInfoWritten = false;
    // Planned entity jobs of the frame being captured: {first slot, slot count, block offset}.
    struct SEntityJob
    {
        u64 first;
        u64 count;
        u64 offset;
    };
    std::vector<SEntityJob> entityJobs;
    u64 oldestFrame = 0;
    u64 submittedFrames = 0;
    // Held blocks, frame oldestFrame first.
    std::deque<SQorFrameBlock> frameMap;
    std::vector<u8> frameRing;
    mutable std::atomic<u32> frameLock{0};
    u64 writeOffset = 0;
    char capturePath[kSysPathCapacity] = {};
    CFile captureFile;
    std::atomic<u32> writtenFrames{0};
    std::atomic<u32> writerRunning{0};
    std::atomic<u32> writerHeld{0};
    bool offsetWarned = false;
    CQorRecFileThread writer{this};
    SysEventHandle wakeEvent = nullptr;
};
} // namespace NZyrEngine
