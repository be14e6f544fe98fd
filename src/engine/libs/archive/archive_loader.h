#pragma once

#include "base/critical_section.h"
#include "base/types.h"
#include "containers/symbol64.h"
#include "containers/symbol_map.h"
#include "memory/allocator.h"

#include <atomic>

namespace NZyrEngine
{
class CArchive;
class CArchiveLoader;
class CArchiveResource;
class CStreamingIOProcessor;

// Category of the loader's errors about an archive's contents.
inline constexpr const char* kArchiveLoaderError = "Archive Loader Error:";
// Name of the event raised before an archive unloads.
inline constexpr CSymbol64 kArchiveUnloadingEvent = ZYR_SYM("ArchiveUnloading");
// Streaming lane of archive files.
constexpr i32 kArchiveStreamingPriority = 1;
// Alignment in bytes of the blocks that archive files are read into.
constexpr u64 kArchiveFileAlignment = 2048;
// Growth step of the loader's request map, in entries.
constexpr u64 kArchiveRequestGrowStep = 32;
// Label of the loader's tasks and of its waits.
inline constexpr const char* kArchiveCompleteTaskName = "CArchiveLoader::CompleteArchiveLoad";
inline constexpr const char* kArchiveUnloadTaskName = "CArchiveLoader::ArchiveUnload";
// Profiler colour of the loader's tasks.
constexpr u32 kArchiveTaskColour = 0x800000ffu;

// One requested archive, from its first request to its last unload.
struct SArchiveRequest
{
    CSymbol64 symbol;
    // Null until both files are streamed and read.
    CArchiveResource* archive = nullptr;
    // Set from 0 to 1 when the completion step is begun.
    std::atomic<i64> completionStarted{0};
    // References taken before completion; moved onto the archive's count when it completes.
    std::atomic<i64> pendingReferences{1};
    // Failures of the streaming callbacks and of the completion step.
    std::atomic<i64> errorCount{0};
    // Files still streaming.
    std::atomic<i64> filesPending{0};
    // The streamed primary and GPU file blocks and their sizes in bytes; a block is freed with an aligned free
    // through its block allocator.
    void* data[2] = {nullptr, nullptr};
    u64 sizes[2] = {0, 0};
    CAllocator* blockAllocators[2] = {nullptr, nullptr};
    // The allocator that made the request: current while the archive is made, completed and destroyed.
    CAllocator* requestAllocator = nullptr;
    // The task kernel's sync counter of the completion task; null when none runs.
    std::atomic<u64>* completionCounter = nullptr;
    CArchiveLoader* loader = nullptr;
    // Set when every reference was given back before the archive completed: the request goes as soon as no file
    // of it is streaming any more.
    bool abandoned = false;
    // Set once the archive is complete and activated.
    bool complete = false;
    // Set while CompleteArchiveLoad walks the request's dependencies, so that a cycle is caught.
    bool visiting = false;
};

// Owns every asset archive of the process. Archives are requested by symbol;
// their two files stream in the background, are read into an archive
// resource, and once the archives they depend on and their language archive
// are complete the completion step runs as a task. Each request and each
// unload counts one reference; the last unload deactivates the archive,
// raises "ArchiveUnloading" and unloads it, normally as a task.
//
// The request map is guarded by a recursive lock, because the unload task
// gives back the references of dependencies on a worker thread.
class CArchiveLoader
{
public:
    // A loader that streams files through streaming; allocator (the primary files, and the requests of
    // dependencies) and gpuAllocator (the GPU files) default to the engine's "System" and "GPU" heaps.
    explicit CArchiveLoader(CStreamingIOProcessor* streaming, CAllocator* allocator = nullptr,
                            CAllocator* gpuAllocator = nullptr);
    // Waits for unload tasks under way and frees the map's storage; requests still in it are not destroyed.
    ~CArchiveLoader();
    CArchiveLoader(const CArchiveLoader&) = delete;
    CArchiveLoader& operator=(const CArchiveLoader&) = delete;

    // Takes one reference on archive symbol, starting its load when it is not known yet; allocator makes the
    // request and is current while the archive is made and destroyed. A load that cannot start is withdrawn and
    // its error returned (no reference is then held).
    ErrCode RequestArchive(CSymbol64 symbol, CAllocator* allocator);
    // RequestArchive, then waits on the calling thread until the archive is complete; *out is the archive.
    ErrCode RequestArchiveAndWait(CSymbol64 symbol, CAllocator* allocator, CArchiveResource** out);
    // True, with the archive in *out, when the archive is present: read, its dependencies and language archive in
    // place. Takes no reference and says nothing about the completion step.
    bool GetArchive(CSymbol64 symbol, CArchiveResource** out);
    // Advances the archive's load one step; *out stays null until the archive is complete, then it is the archive.
    ErrCode CompleteArchiveLoad(CSymbol64 symbol, CArchiveResource** out);
    // Gives back one reference; the last one deactivates the archive, raises "ArchiveUnloading" and unloads it (in
    // a task when asTask is set and a task kernel runs). An archive the loader does not hold is refused.
    ErrCode ArchiveUnload(CArchiveResource* archive, bool asTask);
    // Gives back one reference of archive symbol whether it completed or not; used for references taken by a
    // request whose requester will never complete it.
    void WithdrawRequest(CSymbol64 symbol);
    // Switches the language index and the language archives of all loaded archives; always 0.
    ErrCode SetLanguage(u32 index);
    // Sets *exists to 1: every archive counts as available. Always 0.
    ErrCode ArchiveExists(CSymbol64 symbol, i32* exists);
    // The archive table of the request at a position of the map, null while its archive is not made.
    CArchive* GetArchiveTableAt(u64 position);

    // The language index that selects every archive's language entry.
    u32 GetLanguage() const { return m_language; }
    // The allocator of primary files and of dependency requests.
    CAllocator* GetAllocator() const { return m_allocator; }
    // Requests in the map.
    u64 GetRequestCount();
    // Waits until every unload task submitted by this loader has finished.
    void WaitForUnloadTasks();

private:
    friend struct SArchiveLoaderTasks;

    SArchiveRequest* FindRequest(CSymbol64 symbol);
    SArchiveRequest* FindRequestOf(const CArchiveResource* archive, u64* outPosition);
    void RemoveRequest(CSymbol64 symbol);
    bool IsPresent(SArchiveRequest* request);
    ErrCode StartArchiveStreaming(SArchiveRequest* request);
    ErrCode CompleteLoad(SArchiveRequest* request, CArchiveResource** out);
    // Completes the empty dependency slots and the language slot of table; *outLost is set when one failed for good
    // (its request is gone).
    ErrCode CompleteReferencedArchives(CArchive* table, bool* outLost);
    ErrCode FinishComplete(SArchiveRequest* request, CArchiveResource** out);
    void UnloadNow(SArchiveRequest* request);

    CSymbolMap m_requests;
    u32 m_language = 0;
    CAllocator* m_allocator;
    CAllocator* m_gpuAllocator;
    CStreamingIOProcessor* m_streaming;
    CCriticalSection m_lock;
    std::atomic<u64> m_unloadTasks{0};
};

// The process's archive loader, null until one is published.
CArchiveLoader* GetArchiveLoader();
// Publishes loader as the process's archive loader (null withdraws it).
void SetArchiveLoader(CArchiveLoader* loader);

// The graphics system's initialised flag: while it is clear the archive loader streams no GPU files.
bool IsGraphicsInitialised();
// Sets the graphics system's initialised flag (the graphics set-up sets it, its shutdown clears it).
void SetGraphicsInitialised(bool initialised);

// The completion step of a request (the task body, or run inline without a task kernel): makes the archive's
// resources, builds its lookup tables and frees its GPU file block; 0 or the first error.
ErrCode FinishArchiveLoad(SArchiveRequest* request);
// Frees a request's file blocks and the request itself, with its allocator current. An archive still attached
// is released first: its resources, then the archive resource.
void DestroyArchiveRequest(SArchiveRequest* request);
} // namespace NZyrEngine
