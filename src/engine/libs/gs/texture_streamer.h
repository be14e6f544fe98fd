#pragma once

#include "base/types.h"
#include "gs/texture_image.h"
#include "gs/texture_resource.h"
#include "gs/texture_streaming_data.h"
#include "resource/resource_loader.h"

#include <atomic>
#include <memory>
#include <vector>

namespace NZyrEngine
{
class CTaskScheduler;
class CTaskKernel;
struct STaskDesc;
class CStreamingIOProcessor;
struct SStreamingTarget;

// A registered streaming set: its data, one texture instance per texture asset (same order), the request mask of
// each texture (bit L: level L requested this pass) and the set's packfile path.
struct SGTextureStreamingSet
{
    const CGTextureStreamingData* data = nullptr;
    std::unique_ptr<CGTexture[]> textures;
    std::unique_ptr<std::atomic<u32>[]> masks;
    u32 textureCount = 0;
    char path[kPathCapacity] = {};
    u32 hasPackfile = 0;
    u32 live = 0;
};

// A texture taking part in streaming, with the number of set entries that name it.
struct SGTextureStreamingTexture
{
    CGTextureResource* resource = nullptr;
    u64 asset = 0;
    u32 references = 0;
};

// A request: an object's bounding sphere (x, y, z, radius) seen from a viewer, by set regions (mode 0) or by
// distance (mode 1) with a distance bias in units.
struct SGTextureStreamingRequest
{
    f32 sphere[4];
    f32 viewer[3];
    u32 row;
    u32 mode;
    f32 distanceBias;
};

// The highest level a pass requires of a table entry, and the set and texture that asked first.
struct SGTextureStreamingBest
{
    CGTextureResource* resource;
    u16 row;
    u16 index;
    u16 level;
    u16 valid;
};

// A change in flight: the texture (null once dropped), the image being built, the reads still to finish (and
// whether one failed) and the slot's done word.
class CGTextureStreamer;
struct SGTextureLoadRecord
{
    CGTextureStreamer* owner = nullptr;
    CGTextureResource* texture = nullptr;
    SGTextureImage image;
    std::atomic<u32> pendingReads{0};
    std::atomic<u32> failedReads{0};
    u32* done = nullptr;
};

// Keeps as many mips of each streamed texture as the current views need. Scenes register their streaming data as
// sets; each frame requests say which objects of a set are seen from where. Update flips the request buffers and
// schedules the requirement pass on the task kernel: one task per request ORs the levels it needs into its set's
// masks (queue 3), one flatten task (queue 2, after them) keeps for each texture the highest level asked and who
// asked first. EndFrame waits for that pass and issues at most 4 upgrades (mips read from the packfile through
// the streaming I/O processor at priority 2, straight into a grown image) and 16 downgrades (a shrunk image) per
// pass, at most 64 in flight, each in a load slot of a lock-free pool. The I/O thread only counts the reads of an
// image; the completion of its last read (on the thread that dispatches completions) makes the GPU texture and
// installs it. A failed image set-up blocks upgrades for 5,000 ms; a failed read or texture creation marks the
// texture failed for good. With streaming off every call returns at once.
class CGTextureStreamer
{
public:
    static constexpr u32 kLoadSlots = 64;
    static constexpr u32 kUpgradesPerPass = 4;
    static constexpr u32 kDowngradesPerPass = 16;
    static constexpr u32 kMinimumMips = 8;
    static constexpr i64 kUpgradeBlockMs = 5000;
    static constexpr i32 kReadPriority = 2;

    CGTextureStreamer();
    ~CGTextureStreamer();
    CGTextureStreamer(const CGTextureStreamer&) = delete;
    CGTextureStreamer& operator=(const CGTextureStreamer&) = delete;

    // Ties the streamer to a task kernel (the process's at each pass when null; without one a pass runs on the
    // calling thread) and a streaming I/O processor (without one no upgrade can be set up), and resets the failure
    // clock. Always 0.
    ErrCode Init(CTaskScheduler* scheduler = nullptr, CStreamingIOProcessor* io = nullptr);
    // Registers a set (its textures are loaded now); row := its row. A texture that fails to load fails the
    // registration, which then keeps nothing (row -1). With streaming off row := -1 and 0.
    ErrCode RegisterSet(const CGTextureStreamingData* data, i64* row);
    // Drops a set: its requests, its table references (an entry at 0 leaves the table and any load of it is
    // dropped) and its textures. The first unload error is returned.
    ErrCode UnregisterSet(i64 row);
    // Adds a request for the next pass (nothing with streaming off).
    void AddRequest(i64 row, u32 mode, const f32 viewer[3], const f32 sphere[4], f32 distanceBias);
    // Starts a pass (once per frame).
    void Update();
    // Ends the frame's pass: issues its changes and empties the processed requests.
    void EndFrame();
    // Ends the pass under way, completes the priority-2 reads and applies what can be applied.
    void Shutdown();

    // Replaces the clock (ticks and ticks per second) for tests; null restores the performance counter.
    void SetClock(i64 (*now)(), i64 frequency);

    // Views for tests and tools.
    const std::vector<SGTextureStreamingTexture>& GetTable() const { return m_textures; }
    const std::vector<SGTextureStreamingBest>& GetBest() const { return m_best; }
    u32 GetLoadsIssued() const { return m_loadsIssued; }
    u32 GetSlotsInUse() const { return m_slotsInUse.load(std::memory_order_acquire); }
    u64 GetPendingRequests() const { return m_requests[m_current ^ 1].size(); }
    const SGTextureStreamingSet* GetSet(i64 row) const;

private:
    struct SLoadSlot
    {
        std::atomic<u64> link{0};
        u32 version = 0;
        SGTextureLoadRecord record;
    };

    static void CalcTask(CTaskKernel* kernel, STaskDesc* task);
    static void FlattenTask(CTaskKernel* kernel, STaskDesc* task);
    static void OnStreamReadDone(SStreamingTarget* target);
    static void OnStreamRequestComplete(SStreamingTarget* target);

    void CalcRequest(const SGTextureStreamingRequest& request);
    void Flatten();
    void WaitForPass();
    void IssueLoads();
    void SortTable();
    i64 FindTexture(u64 asset, const CGTextureResource* resource);
    SLoadSlot* TakeSlot();
    void FreeSlot(SLoadSlot* slot);
    SLoadSlot* SlotOf(SGTextureLoadRecord* record);
    bool SlotHolds(const CGTextureResource* texture);
    ErrCode StartUpgrade(SLoadSlot* slot, CGTextureResource* texture, u32 resident, u32 target, u32 row, u32 index);
    ErrCode StartDowngrade(SLoadSlot* slot, CGTextureResource* texture, u32 target);
    bool ApplyLoad(SGTextureLoadRecord* record);
    void ApplyLater();
    i64 Now() const;

    // The kernel given at Init (null: the process's at each pass) and the one the pass under way runs on.
    CTaskScheduler* m_scheduler = nullptr;
    CTaskScheduler* m_passScheduler = nullptr;
    CStreamingIOProcessor* m_io = nullptr;
    std::vector<SGTextureStreamingSet> m_sets;
    std::vector<u64> m_freeRows;
    std::vector<SGTextureStreamingTexture> m_textures;
    bool m_unsorted = false;
    std::vector<SGTextureStreamingRequest> m_requests[2];
    std::vector<SGTextureStreamingBest> m_best;
    std::atomic<u64> m_calcCounter{0};
    std::atomic<u64> m_flattenCounter{0};
    u32 m_tasksPending = 0;
    u32 m_loadsIssued = 0;
    u32 m_current = 0;
    i64 m_lastFailure = 0;
    i64 (*m_clock)() = nullptr;
    i64 m_frequency = 1;
    u32 m_doneWords[kLoadSlots] = {};
    SLoadSlot m_slots[kLoadSlots];
    // Low 32 bits: the first free slot (0xFFFFFFFF none); high 32 bits: its version when it was freed.
    std::atomic<u64> m_freeHead{0};
    std::atomic<u32> m_slotsInUse{0};
    std::vector<SGTextureLoadRecord*> m_applyLater;
};

// The process's texture streamer that scenes register their streaming data with (installed by the engine's
// graphics layer while it has one); null when none, and scenes then stream nothing.
CGTextureStreamer* GetSceneTextureStreamer();
void SetSceneTextureStreamer(CGTextureStreamer* streamer);
} // namespace NZyrEngine
