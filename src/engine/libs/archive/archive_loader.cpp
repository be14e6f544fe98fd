/*
 * Loads and unloads archives by symbol, with one request per symbol in a map that m_lock guards. A
 * request streams one or two files; when the last has landed, the dispatch callback expands them
 * and makes the archive resource. Callers then poll CompleteArchiveLoad, which first completes the
 * dependencies and the language archive, then runs FinishArchiveLoad as a task or in place, and at
 * last activates the archive and turns the references counted meanwhile into real ones. Unloading
 * deactivates the archive, raises the event, releases the resources and destroys the request.
 */
#include "archive/archive_loader.h"

#include "archive/archive.h"
#include "archive/archive_contents.h"
#include "archive/archive_events.h"
#include "containers/error.h"
#include "containers/memory_config.h"
#include "io/compression.h"
#include "io/streaming_io.h"
#include "memory/allocator_set.h"
#include "os/task_kernel.h"
#include "os/thread.h"
#include "resource/resource_context.h"
#include "resource/resource_loader.h"

#include <cstddef>
#include <new>

namespace NZyrEngine
{
namespace
{
// Stored with release and loaded with acquire, so a thread that reads the pointer also sees what
// was written to the loader before it was set.
std::atomic<CArchiveLoader*> g_loader{nullptr};
std::atomic<bool> g_graphicsInitialised{false};

// An engine heap of the allocator set, else the current allocator.
CAllocator* HeapOrCurrent(u32 slot)
{
    // A missing allocator set and a set without this heap both fall through to the current
    // allocator.
    if (GetAllocatorSet() != nullptr)
        if (CAllocator* heap = GetStandardAllocator(slot); heap != nullptr)
            return heap;
    return GetCurrentAllocator();
}

// The map holds request pointers as integer values. Callers keep position below the map's count.
SArchiveRequest* RequestAt(const CSymbolMap& map, u64 position)
{
    return reinterpret_cast<SArchiveRequest*>(map.pairs[position].value);
}

ErrCode RaiseNamed(const char* category, const char* format, CSymbol64 symbol)
{
    char name[kSymbolNameBytes];
    return RaiseError(__FILE__, __LINE__, category, format, SymbolDisplayName(symbol, name));
}

// Expands a streamed file that carries the "COMPRESS" container into a block of the same allocator.
ErrCode ExpandStreamedFile(SArchiveRequest* request, u32 variant)
{
    if (!HasCompressedMagic(request->data[variant], request->sizes[variant]))
        return kOk;
    // packed only borrows the request's block. Its fields are cleared after the expansion, on
    // success and on failure, so that the request stays the sole owner.
    CAlignedMemBlock packed;
    packed.data = request->data[variant];
    packed.size = request->sizes[variant];
    CAlignedMemBlock expanded(request->blockAllocators[variant], 16, 0);
    // The container comes in the whole-stream form and in the streaming service's chunked form.
    ErrCode code = HasChunkedCompressedBody(packed.data, packed.size) ? DecompressChunkedBlock(packed, &expanded)
                                                                      : DecompressBlock(packed, &expanded);
    packed.data = nullptr;
    packed.size = 0;
    if (code != kOk)
        return code;
    // The packed block goes only after the expansion has succeeded. On an error the request keeps
    // it, and DestroyArchiveRequest frees it.
    request->blockAllocators[variant]->FreeAligned(request->data[variant]);
    request->data[variant] = expanded.size != 0 ? expanded.data : nullptr;
    request->sizes[variant] = expanded.size;
    // A container that expands to nothing leaves the request with a null pointer and size 0, so a
    // block that was allocated all the same must be freed here.
    if (expanded.size == 0 && expanded.data != nullptr)
        request->blockAllocators[variant]->FreeAligned(expanded.data);
    // The request owns the block by now, or it has been freed, so expanded must let go of it
    // before it leaves scope.
    expanded.data = nullptr;
    expanded.size = 0;
    return kOk;
}
} // namespace

// The loader's callbacks and tasks, which reach its private parts.
struct SArchiveLoaderTasks
{
    // Streaming thread: keeps the block of a file (also of a failed read, so that it is freed with the request).
    static void OnArchiveFileRead(SStreamingTarget* target)
    {
        // Runs without m_lock. Each file writes just the slots of its own variant, and they are
        // read only after the file has been counted in by OnArchiveFileStreamed.
        auto* request = static_cast<SArchiveRequest*>(target->owner);
        const u64 variant = target->index;
        if (variant < kArchiveVariantCount && target->destination != nullptr)
        {
            request->data[variant] = target->destination;
            request->sizes[variant] = target->destinationSize;
        }
    }

    // Dispatching thread: counts the file in and, after the last one, reads the archive.
    static void OnArchiveFileStreamed(SStreamingTarget* target)
    {
        auto* request = static_cast<SArchiveRequest*>(target->owner);
        CArchiveLoader* loader = request->loader;
        CCriticalSectionScope lock(loader->m_lock);
        // A failed file is counted before filesPending drops, so whoever sees filesPending at 0
        // also sees the error.
        if (target->status != kStreamingStatusDone)
            request->errorCount.fetch_add(1, std::memory_order_acq_rel);
        // fetch_sub returns the value before the subtraction: with two files the first to land
        // gets 2 and leaves, the second gets 1 and goes on to build the archive.
        if (request->filesPending.fetch_sub(1, std::memory_order_acq_rel) != 1)
            return;
        // No requester is left, and with the last file landed nothing writes to the request any
        // more, so it can be destroyed here.
        if (request->abandoned)
        {
            loader->RemoveRequest(request->symbol);
            DestroyArchiveRequest(request);
            return;
        }
        // The failed request stays in the map with its error count. The next CompleteLoad finds
        // it, destroys it and returns the error to the caller.
        if (request->errorCount.load(std::memory_order_acquire) != 0)
            return;
        for (u32 variant = 0; variant < kArchiveVariantCount; ++variant)
            if (const ErrCode code = ExpandStreamedFile(request, variant); code != kOk)
            {
                ReportError(code, kLogError);
                request->errorCount.fetch_add(1, std::memory_order_acq_rel);
                return;
            }
        // The archive resource is created with the request's allocator current;
        // DestroyArchiveRequest makes the same allocator current again to destroy it.
        CAllocatorScope scope(request->requestAllocator);
        const SAssetData primary = {request->data[0], request->sizes[0]};
        const SAssetData gpu = {request->data[1], request->sizes[1]};
        CResource* made =
            CreateLoadedResource({CArchiveResource::kTypeSymbol, request->symbol}, primary, gpu, nullptr, nullptr);
        // A null result is recorded as an error, since request->archive staying null would
        // otherwise read as "still streaming" to CompleteLoad.
        if (made == nullptr)
            request->errorCount.fetch_add(1, std::memory_order_acq_rel);
        else
            request->archive = static_cast<CArchiveResource*>(made);
    }

    static void CompleteArchiveLoadTask(CTaskKernel*, STaskDesc* task)
    {
        // Runs without m_lock, and does not destroy the request on failure: the error is only
        // counted, and CompleteLoad acts on it once the completion counter is done.
        auto* request = static_cast<SArchiveRequest*>(task->data);
        if (const ErrCode code = FinishArchiveLoad(request); code != kOk)
        {
            ReportError(code, kLogError);
            request->errorCount.fetch_add(1, std::memory_order_acq_rel);
        }
    }

    // Runs once the completion task of a request that every requester gave up has finished: destroys the request.
    static void AbandonedRequestTask(CTaskKernel*, STaskDesc* task)
    {
        auto* request = static_cast<SArchiveRequest*>(task->data);
        // Copied out first, because the request is gone by the time the loader is needed again.
        CArchiveLoader* loader = request->loader;
        {
            CCriticalSectionScope lock(loader->m_lock);
            DestroyArchiveRequest(request);
        }
        // Counted down last, after the lock has been released: WaitForUnloadTasks lets the
        // loader's destructor go on as soon as the count is 0, so the loader must not be touched
        // after this.
        loader->m_unloadTasks.fetch_sub(1, std::memory_order_acq_rel);
    }

    // Does the slow part of ArchiveUnload, which has already deactivated the archive and taken the
    // request out of the map, so no lookup by symbol can reach it here.
    static void ArchiveUnloadTask(CTaskKernel*, STaskDesc* task)
    {
        auto* request = static_cast<SArchiveRequest*>(task->data);
        CArchiveLoader* loader = request->loader;
        {
            CCriticalSectionScope lock(loader->m_lock);
            ReportError(ReleaseArchiveResources(&request->archive->archive), kLogError);
            DestroyArchiveRequest(request);
        }
        loader->m_unloadTasks.fetch_sub(1, std::memory_order_acq_rel);
    }
};

CArchiveLoader::CArchiveLoader(CStreamingIOProcessor* streaming, CAllocator* allocator, CAllocator* gpuAllocator)
    : m_requests(kArchiveRequestGrowStep),
      m_allocator(allocator != nullptr ? allocator : HeapOrCurrent(kEngineHeapSystem)),
      m_gpuAllocator(gpuAllocator != nullptr ? gpuAllocator : HeapOrCurrent(kEngineHeapGpu)), m_streaming(streaming)
{
}

CArchiveLoader::~CArchiveLoader()
{
    // Unload tasks still lock m_lock and count down m_unloadTasks, so the members must outlive
    // them.
    WaitForUnloadTasks();
    m_requests.pairs.Free();
}

SArchiveRequest* CArchiveLoader::FindRequest(CSymbol64 symbol)
{
    u64 value = 0;
    return m_requests.Find(symbol.Signed(), &value) ? reinterpret_cast<SArchiveRequest*>(value) : nullptr;
}

// A linear search, since the map is keyed by symbol and not by archive. A null archive finds
// nothing; without that test it would match a request whose archive has not been made yet.
SArchiveRequest* CArchiveLoader::FindRequestOf(const CArchiveResource* archive, u64* outPosition)
{
    for (u64 i = 0; archive != nullptr && i < m_requests.Count(); ++i)
        if (RequestAt(m_requests, i)->archive == archive)
        {
            *outPosition = i;
            return RequestAt(m_requests, i);
        }
    return nullptr;
}

// Takes the request out of the map without destroying it; the caller destroys it or has handed it
// to a task. An unknown symbol is passed over, so a second removal does no harm.
void CArchiveLoader::RemoveRequest(CSymbol64 symbol)
{
    u64* value = m_requests.FindValue(symbol.Signed());
    if (value == nullptr)
        return;
    // FindValue yields the address of a pair's value, so stepping back by the value's offset gives
    // the pair, and its distance from the start of the array gives the index to remove.
    const auto* pair =
        reinterpret_cast<const SKeyValuePair*>(reinterpret_cast<const u8*>(value) - offsetof(SKeyValuePair, value));
    m_requests.pairs.RemoveAt(static_cast<u64>(pair - m_requests.pairs.Data()));
}

u64 CArchiveLoader::GetRequestCount()
{
    CCriticalSectionScope lock(m_lock);
    return m_requests.Count();
}

// Tells whether the archive has been read and everything it refers to is bound: each dependency
// slot filled, and a language archive set if the table names one for the current language. It does
// not tell whether the completion has run; request->complete does.
bool CArchiveLoader::IsPresent(SArchiveRequest* request)
{
    if (request == nullptr || request->archive == nullptr)
        return false;
    const CArchive& archive = request->archive->archive;
    for (const CArchiveResource* dependency : archive.dependencies)
        if (dependency == nullptr)
            return false;
    return SelectArchiveLanguage(archive.tables.tocs[0].languages, m_language) == CSymbol64::kEmpty ||
           archive.languageArchive != nullptr;
}

ErrCode CArchiveLoader::RequestArchive(CSymbol64 symbol, CAllocator* allocator)
{
    CCriticalSectionScope lock(m_lock);
    if (SArchiveRequest* request = FindRequest(symbol); request != nullptr)
    {
        // Once the archive is present its own count takes the reference. Before that the reference
        // is only noted in pendingReferences, which FinishComplete later turns into real ones.
        if (IsPresent(request))
            request->archive->AddReference();
        else
        {
            request->pendingReferences.fetch_add(1, std::memory_order_acq_rel);
            // A new requester revives a request that was given up while its files were still
            // streaming, so the last file to land builds the archive instead of destroying the
            // request.
            request->abandoned = false;
        }
        return kOk;
    }

    const CSymbol64 primaryType = CArchiveResource::GetFileTypeOf(kAssetVariantPrimary);
    if (primaryType.IsEmpty())
        return RaiseNamed(kCodeError, "Invalid primary asset type for resource class %s",
                          CArchiveResource::kTypeSymbol);
    // Without graphics the GPU file is not asked for: the type stays empty and filesPending starts
    // at 1 instead of 2.
    const CSymbol64 gpuType = IsGraphicsInitialised() ? CArchiveResource::GetFileTypeOf(kAssetVariantGpu) : CSymbol64();
    if (allocator == nullptr)
        allocator = m_allocator;
    void* memory = allocator != nullptr ? allocator->Allocate(sizeof(SArchiveRequest)) : nullptr;
    if (memory == nullptr)
        return RaiseNamed(kCodeError, "Out of memory for the request of archive %s", symbol);
    auto* request = new (memory) SArchiveRequest();
    request->symbol = symbol;
    // Set before any file is enqueued, because the callbacks count it down and
    // StartArchiveStreaming reads the value 2 as "stream the GPU file too".
    request->filesPending.store(gpuType.IsEmpty() ? 1 : 2, std::memory_order_release);
    // The file blocks come from the loader's allocators, whatever allocator the caller passed;
    // that one serves the request itself and the archive's resources.
    request->blockAllocators[0] = m_allocator;
    request->blockAllocators[1] = m_gpuAllocator;
    request->requestAllocator = allocator;
    request->loader = this;
    if (!m_requests.Insert(symbol.Signed(), reinterpret_cast<u64>(request)))
    {
        // The request never entered the map, so destroying it is enough.
        DestroyArchiveRequest(request);
        return RaiseNamed(kCodeError, "Out of memory for the request of archive %s", symbol);
    }
    return StartArchiveStreaming(request);
}

// Enqueues the request's files, the primary one first. The caller holds m_lock, which keeps
// OnArchiveFileStreamed from counting a file down while the failure path below rewrites the
// counters. After an error the request may already be destroyed, so the caller must not touch it
// again.
ErrCode CArchiveLoader::StartArchiveStreaming(SArchiveRequest* request)
{
    const CSymbol64 types[kArchiveVariantCount] = {CArchiveResource::GetFileTypeOf(kAssetVariantPrimary),
                                                   request->filesPending.load(std::memory_order_acquire) == 2
                                                       ? CArchiveResource::GetFileTypeOf(kAssetVariantGpu)
                                                       : CSymbol64()};
    for (u32 variant = 0; variant < kArchiveVariantCount; ++variant)
    {
        if (types[variant].IsEmpty())
            continue;
        char path[kPathCapacity];
        ErrCode code = CResourceLoader::ResolveAssetPath(types[variant], request->symbol, path);
        SStreamingFileInfo info;
        if (code == kOk)
            code = SStreamingFileInfo::Init(&info, path, kStreamingNoHandle, kStreamingModeRaw, 0, 0);
        if (code == kOk && m_streaming == nullptr)
            code = RaiseNamed(kCodeError, "No streaming processor reads the files of archive %s", request->symbol);
        if (code == kOk)
        {
            SStreamingTarget target;
            SStreamingTarget::Init(&target, request, variant, request->blockAllocators[variant], nullptr, 0,
                                   kArchiveFileAlignment, 1);
            code = m_streaming->Enqueue(kArchiveStreamingPriority, info, target,
                                        &SArchiveLoaderTasks::OnArchiveFileStreamed,
                                        &SArchiveLoaderTasks::OnArchiveFileRead);
        }
        if (code == kOk)
            continue;
        // The files that did not start will never arrive: the request is withdrawn, and when a file is already on
        // its way it goes once that file has landed.
        const i64 started = variant == 0 ? 0 : 1;
        request->filesPending.store(started, std::memory_order_release);
        request->pendingReferences.store(0, std::memory_order_release);
        request->errorCount.fetch_add(1, std::memory_order_acq_rel);
        request->abandoned = true;
        if (started == 0)
        {
            RemoveRequest(request->symbol);
            DestroyArchiveRequest(request);
        }
        return code;
    }
    return kOk;
}

// Hands out the archive without adding a reference and without driving the load forward; the
// result depends only on what earlier calls have bound.
bool CArchiveLoader::GetArchive(CSymbol64 symbol, CArchiveResource** out)
{
    CCriticalSectionScope lock(m_lock);
    SArchiveRequest* request = FindRequest(symbol);
    if (!IsPresent(request))
        return false;
    *out = request->archive;
    return true;
}

// One polling step. kOk with *out still null means that the archive is not ready and the caller
// should ask again; an unknown symbol is an error, also when an earlier failed step has removed
// the request.
ErrCode CArchiveLoader::CompleteArchiveLoad(CSymbol64 symbol, CArchiveResource** out)
{
    *out = nullptr;
    CCriticalSectionScope lock(m_lock);
    SArchiveRequest* request = FindRequest(symbol);
    if (request == nullptr)
        return RaiseNamed(kCodeError, "Attempting to get archive %s that has not yet issued a load request.", symbol);
    return CompleteLoad(request, out);
}

// Moves a request one step on; m_lock must be held. The request may be destroyed on an error,
// which is why the symbol is copied first and the error paths use the copy.
ErrCode CArchiveLoader::CompleteLoad(SArchiveRequest* request, CArchiveResource** out)
{
    const CSymbol64 symbol = request->symbol;
    // Checked first, so that a request whose walk is under way up the stack is never destroyed from inside it.
    if (request->visiting)
    {
        // The archive waits for itself through its dependencies and can never complete: it fails, and goes once
        // the walk that began at it ends.
        request->errorCount.fetch_add(1, std::memory_order_acq_rel);
        return RaiseNamed(kDataError, "Archive %s depends on itself through its dependencies", symbol);
    }
    // The request is destroyed only when nothing else uses it: no file is still to land and no
    // completion task is under way. With a counter set, the error is handled further down, after
    // the task has finished.
    if (request->completionCounter == nullptr && request->errorCount.load(std::memory_order_acquire) != 0 &&
        request->filesPending.load(std::memory_order_acquire) == 0)
    {
        RemoveRequest(symbol);
        DestroyArchiveRequest(request);
        return RaiseNamed(kDataError, "Error occured while streaming archive %s", symbol);
    }
    CArchiveResource* archive = request->archive;
    // No archive and no final error means that files are still streaming, or that one has failed
    // while the other is on its way.
    if (archive == nullptr)
        return kOk;

    // Marks the request for the length of the walk. Example: A depends on B and B on A. B's walk
    // comes back to A, finds the mark and counts an error on A. B is kept, because A's request
    // still exists, and when A's own walk ends A is removed for its error count.
    request->visiting = true;
    bool lost = false;
    const ErrCode walked = CompleteReferencedArchives(&archive->archive, &lost);
    request->visiting = false;
    if (walked != kOk && request->completionCounter == nullptr &&
        (lost || request->errorCount.load(std::memory_order_acquire) != 0))
    {
        // A dependency or the language archive failed for good (its request is gone), or the archive waits for
        // itself: it can never complete. It goes like an archive whose own load failed, giving back what it
        // requested, so that a later request starts afresh.
        RemoveRequest(symbol);
        DestroyArchiveRequest(request);
        return walked;
    }
    // Without an error this is the waiting case: some dependency or the language archive is not
    // bound yet, and a later call resumes the walk.
    if (walked != kOk || !IsPresent(request))
        return walked;

    CTaskScheduler* scheduler = GetTaskScheduler();
    // A counter means that FinishArchiveLoad was submitted as a task by an earlier call; until it
    // is done the request belongs to that task too.
    if (request->completionCounter != nullptr)
    {
        if (!CTaskScheduler::IsCounterDone(request->completionCounter))
            return kOk;
        // The counter is given back and cleared before the error test, so DestroyArchiveRequest
        // does not free it a second time.
        if (scheduler != nullptr)
            scheduler->FreeSyncCounter(request->completionCounter);
        request->completionCounter = nullptr;
        if (request->errorCount.load(std::memory_order_acquire) != 0)
        {
            RemoveRequest(symbol);
            DestroyArchiveRequest(request);
            return RaiseNamed(kDataError, "Error occurred while completing archive load for %s", symbol);
        }
        return FinishComplete(request, out);
    }

    // Lets the completion start once. A later call, when the counter has already been cleared,
    // goes straight to FinishComplete, where activation has nothing left to do and only references
    // noted since are added.
    i64 expected = 0;
    if (!request->completionStarted.compare_exchange_strong(expected, 1, std::memory_order_acq_rel))
        return FinishComplete(request, out);
    if (scheduler != nullptr && scheduler->IsInitialised())
    {
        std::atomic<u64>* counter = scheduler->AllocSyncCounter();
        if (counter != nullptr)
        {
            request->completionCounter = counter;
            if (scheduler->Submit(&SArchiveLoaderTasks::CompleteArchiveLoadTask, request, 0, counter, nullptr,
                                  kTaskNoWorker, kTaskAnyWorker, 1, kArchiveCompleteTaskName, kArchiveTaskColour) != 0)
                return kOk;
            // Submit returned 0, so no task will ever finish this counter. It is withdrawn, and
            // the completion runs on this thread below, as it does without a scheduler.
            request->completionCounter = nullptr;
            scheduler->FreeSyncCounter(counter);
        }
    }
    // No task holds the request on this path, so a failure can destroy it at once. The detailed
    // error goes to the log and the caller gets one that names the archive.
    if (const ErrCode code = FinishArchiveLoad(request); code != kOk)
    {
        ReportError(code, kLogError);
        RemoveRequest(symbol);
        DestroyArchiveRequest(request);
        return RaiseNamed(kDataError, "Error occured while streaming archive %s", symbol);
    }
    return FinishComplete(request, out);
}

// Binds the archives that the table refers to: the dependencies in order, then the language
// archive. Slots filled by earlier calls are skipped, so repeated polls resume where the last one
// stopped. The dependency slots and the symbols of tocs[0] run in parallel and share the index.
ErrCode CArchiveLoader::CompleteReferencedArchives(CArchive* table, bool* outLost)
{
    *outLost = false;
    const CArray<SArchiveSymbolRecord>& dependencySymbols = table->tables.tocs[0].dependencies;
    for (u64 i = 0; i < table->dependencies.Count(); ++i)
    {
        if (table->dependencies[i] != nullptr)
            continue;
        // CompleteArchiveLoad comes back into CompleteLoad for the dependency, so the walk
        // recurses through the dependency graph; the visiting flag ends it on a cycle.
        CArchiveResource* dependency = nullptr;
        const CSymbol64 symbol(dependencySymbols[i].symbol);
        if (const ErrCode code = CompleteArchiveLoad(symbol, &dependency); code != kOk)
        {
            *outLost = FindRequest(symbol) == nullptr;
            return code;
        }
        // The first dependency that is not ready ends this step without an error. The slots from
        // here on stay as they are, and IsPresent then tells CompleteLoad to wait.
        if (dependency == nullptr)
            return kOk;
        table->dependencies[i] = dependency;
    }
    const u64 language = SelectArchiveLanguage(table->tables.tocs[0].languages, m_language);
    if (language != CSymbol64::kEmpty && table->languageArchive == nullptr)
    {
        CArchiveResource* languageArchive = nullptr;
        if (const ErrCode code = CompleteArchiveLoad(CSymbol64(language), &languageArchive); code != kOk)
        {
            *outLost = FindRequest(CSymbol64(language)) == nullptr;
            return code;
        }
        // May store null when the language archive is not ready; the next call then tries again.
        table->languageArchive = languageArchive;
    }
    return kOk;
}

// The last step, reached with the archive present and its completion run. Activation comes first:
// if a handler fails, the pending references are kept, complete stays false and *out stays unset.
ErrCode CArchiveLoader::FinishComplete(SArchiveRequest* request, CArchiveResource** out)
{
    CArchiveResource* archive = request->archive;
    {
        CAllocatorScope scope(request->requestAllocator);
        if (const ErrCode code = SetArchiveActive(archive, true); code != kOk)
            return code;
    }
    // exchange takes the noted references and leaves 0, so a repeated call does not add them
    // again. Three requests noted during the load give three AddReference calls here.
    const i64 pending = request->pendingReferences.exchange(0, std::memory_order_acq_rel);
    for (i64 i = 0; i < pending; ++i)
        archive->AddReference();
    request->complete = true;
    *out = archive;
    return kOk;
}

// Requests the archive and drives the load from the calling thread until it completes or fails. On
// success the caller holds one reference, to be given back with ArchiveUnload.
ErrCode CArchiveLoader::RequestArchiveAndWait(CSymbol64 symbol, CAllocator* allocator, CArchiveResource** out)
{
    *out = nullptr;
    {
        CCriticalSectionScope lock(m_lock);
        SArchiveRequest* request = FindRequest(symbol);
        // A completed archive needs no polling: the reference is added and the archive returned
        // under the same lock, so it cannot be unloaded in between.
        if (request != nullptr && request->complete)
        {
            request->archive->AddReference();
            *out = request->archive;
            return kOk;
        }
        // RequestArchive locks m_lock again on this thread, so the lock has to allow nesting.
        if (const ErrCode code = RequestArchive(symbol, allocator); code != kOk)
            return code;
    }
    for (;;)
    {
        // The landing callbacks run from here, so the wait makes progress even if no other thread
        // dispatches them.
        if (m_streaming != nullptr)
            m_streaming->DispatchCompleted();
        if (const ErrCode code = CompleteArchiveLoad(symbol, out); code != kOk || *out != nullptr)
            return code;
        // Runs one pending task of this thread's kernel, if it has one, so that a waiting worker
        // still helps the completion along; otherwise it yields.
        CTaskKernel* kernel = GetThreadTaskKernel();
        if (kernel == nullptr || kernel->RunOne() == 0)
            CThread::Sleep(0);
    }
}

// Drops one reference and unloads the archive when no other holder is left. The order matters:
// deactivation and the event come while the archive and its resources still exist, the release
// only after that.
ErrCode CArchiveLoader::ArchiveUnload(CArchiveResource* archive, bool asTask)
{
    CCriticalSectionScope lock(m_lock);
    u64 position = 0;
    SArchiveRequest* request = FindRequestOf(archive, &position);
    if (request == nullptr)
        return ZYR_RAISE(kCodeError, "Attempting to unload an archive that the archive loader does not hold");
    // With a result of 2 or more the archive stays loaded and active.
    if (archive->DropReference() >= 2)
        return kOk;
    if (const ErrCode code = SetArchiveActive(archive, false); code != kOk)
        return code;
    RaiseArchiveUnloadingEvent(request->symbol);
    CTaskScheduler* scheduler = GetTaskScheduler();
    if (asTask && scheduler != nullptr && scheduler->IsInitialised())
    {
        // Out of the map before the task runs, so a new request for the same symbol starts a fresh
        // load beside the old archive's release.
        RemoveRequest(request->symbol);
        // Raised before Submit, because the task may run and count down before Submit returns.
        m_unloadTasks.fetch_add(1, std::memory_order_acq_rel);
        if (scheduler->Submit(&SArchiveLoaderTasks::ArchiveUnloadTask, request, 0, nullptr, nullptr, kTaskNoWorker,
                              kTaskAnyWorker, 1, kArchiveUnloadTaskName, kArchiveTaskColour) != 0)
            return kOk;
        // No task was accepted: the count is taken back and the unload happens here. UnloadNow's
        // own RemoveRequest then finds nothing to remove.
        m_unloadTasks.fetch_sub(1, std::memory_order_acq_rel);
    }
    UnloadNow(request);
    return kOk;
}

void CArchiveLoader::UnloadNow(SArchiveRequest* request)
{
    ReportError(ReleaseArchiveResources(&request->archive->archive), kLogError);
    RemoveRequest(request->symbol);
    DestroyArchiveRequest(request);
}

// Gives back one request, whatever stage the load has reached: a complete archive is unloaded in
// place, a counted reference is dropped, and otherwise a pending reference is taken off, with the
// request abandoned after the last one.
void CArchiveLoader::WithdrawRequest(CSymbol64 symbol)
{
    CCriticalSectionScope lock(m_lock);
    SArchiveRequest* request = FindRequest(symbol);
    if (request == nullptr)
        return;
    CArchiveResource* archive = request->archive;
    if (archive != nullptr && request->complete)
    {
        ReportError(ArchiveUnload(archive, false), kLogError);
        return;
    }
    // The archive can hold references before it is complete, because RequestArchive adds them
    // directly once it is present. Those are dropped before the pending ones are touched.
    if (archive != nullptr && archive->GetReferenceCount() > 0)
    {
        archive->DropReference();
        return;
    }
    // fetch_sub returns the old value: 2 means that one requester still waits and the request
    // stays, 1 means that this was the last.
    if (request->pendingReferences.fetch_sub(1, std::memory_order_acq_rel) > 1)
        return;
    // Puts the count back to 0 in case the subtraction took it below, so that a requester who
    // revives the request is counted correctly.
    request->pendingReferences.store(0, std::memory_order_release);
    request->abandoned = true;
    // Streaming files finish first: the last file to land destroys the request.
    if (request->filesPending.load(std::memory_order_acquire) != 0)
        return;
    // A completion under way finishes first too. No requester will poll the request again, so a task that waits
    // for the completion's counter destroys it; the request leaves the map now, and a new request starts afresh.
    if (std::atomic<u64>* counter = request->completionCounter; counter != nullptr)
    {
        CTaskScheduler* scheduler = GetTaskScheduler();
        if (scheduler == nullptr || !scheduler->IsInitialised())
            return;
        m_unloadTasks.fetch_add(1, std::memory_order_acq_rel);
        if (scheduler->Submit(&SArchiveLoaderTasks::AbandonedRequestTask, request, 0, nullptr, counter, kTaskNoWorker,
                              kTaskAnyWorker, 1, kArchiveUnloadTaskName, kArchiveTaskColour) == 0)
        {
            m_unloadTasks.fetch_sub(1, std::memory_order_acq_rel);
            return;
        }
        // Safe after Submit, because the task needs m_lock, which is held here, before it can
        // destroy the request.
        RemoveRequest(symbol);
        return;
    }
    // Nothing is streaming and no completion is under way, so the request can go at once.
    RemoveRequest(symbol);
    DestroyArchiveRequest(request);
}

// Exchanges the language archive of each loaded archive for the one of the new language. The old
// one is unloaded before the new one is requested, and the call waits for each load in turn, with
// m_lock held throughout.
ErrCode CArchiveLoader::SetLanguage(u32 index)
{
    if (index == m_language)
        return kOk;
    CCriticalSectionScope lock(m_lock);
    // Requests come and go on the way (language archives): walk a copy of the map and skip what left it.
    CArray<SKeyValuePair> requests(SArrayParams{m_requests.Count(), kArchiveRequestGrowStep, m_allocator});
    for (u64 i = 0; i < m_requests.Count(); ++i)
        requests.Add(m_requests.pairs[i]);
    for (const SKeyValuePair& entry : requests)
    {
        SArchiveRequest* request = FindRequest(CSymbol64(static_cast<u64>(entry.key)));
        // The pointer is compared as well as the symbol, since the request may have been destroyed
        // and a new one made under the same symbol during the walk. Requests without an archive
        // have no table to change yet.
        if (request != reinterpret_cast<SArchiveRequest*>(entry.value) || request->archive == nullptr)
            continue;
        CArchive& table = request->archive->archive;
        // The new language archive takes over the allocator of the one it replaces; without an old
        // one it uses the table's own.
        CAllocator* languageAllocator = nullptr;
        const u64 current = SelectArchiveLanguage(table.tables.tocs[0].languages, m_language);
        if (current != CSymbol64::kEmpty)
        {
            if (CArchiveResource* old = table.languageArchive; old != nullptr)
            {
                languageAllocator = old->archive.allocator;
                // Read before the unload, because old is destroyed by it.
                CAllocatorScope scope(languageAllocator);
                if (const ErrCode code = ArchiveUnload(old, false); code != kOk)
                {
                    ReportError(code, kLogError);
                    return kOk;
                }
                table.languageArchive = nullptr;
            }
            else if (!table.requestedLanguage.IsEmpty())
                WithdrawRequest(table.requestedLanguage);
            table.requestedLanguage = CSymbol64();
        }
        // A table that names no archive for the new language is left without one; IsPresent does
        // not ask for one in that case.
        const u64 next = SelectArchiveLanguage(table.tables.tocs[0].languages, index);
        if (next == CSymbol64::kEmpty)
            continue;
        CArchiveResource* loaded = nullptr;
        const ErrCode code = RequestArchiveAndWait(
            CSymbol64(next), languageAllocator != nullptr ? languageAllocator : table.allocator, &loaded);
        if (code != kOk)
        {
            ReportError(code, kLogError);
            return kOk;
        }
        table.languageArchive = loaded;
        table.requestedLanguage = CSymbol64(next);
    }
    // Stored after the walk, because the walk uses the old value to find which language archive
    // each table holds now.
    m_language = index;
    return kOk;
}

ErrCode CArchiveLoader::ArchiveExists(CSymbol64 symbol, i32* exists)
{
    (void)symbol;
    *exists = 1;
    return kOk;
}

// Reads by index into the request map as it stands at the call. Null comes back both past the end
// and for a request whose archive has not been made yet, so a null alone does not mark the end;
// GetRequestCount does.
CArchive* CArchiveLoader::GetArchiveTableAt(u64 position)
{
    CCriticalSectionScope lock(m_lock);
    if (position >= m_requests.Count())
        return nullptr;
    SArchiveRequest* request = RequestAt(m_requests, position);
    return request->archive != nullptr ? &request->archive->archive : nullptr;
}

// Runs tasks of this thread while it waits, so the unload tasks can finish even when this thread
// is the one to run them. It must not be called with m_lock held, since a task on another thread
// needs that lock before it counts down.
void CArchiveLoader::WaitForUnloadTasks()
{
    while (m_unloadTasks.load(std::memory_order_acquire) != 0)
    {
        CTaskKernel* kernel = GetThreadTaskKernel();
        if (kernel == nullptr || kernel->RunOne() == 0)
            CThread::Sleep(0);
    }
}

// Makes the archive's resources and then the lookup tables, which are built over the resource
// slots and so must come second. request->archive must be set and its dependencies bound, since
// fix-ups may point into their data. The caller decides what happens to the request on an error.
ErrCode FinishArchiveLoad(SArchiveRequest* request)
{
    CAllocatorScope scope(request->requestAllocator);
    CArchive* archive = &request->archive->archive;
    ErrCode code = CreateArchiveResources(archive);
    if (code == kOk)
        code = BuildArchiveLookupTables(archive);
    // The GPU data has been handed over; pointers into it may no longer be made.
    if (request->data[1] != nullptr)
        request->blockAllocators[1]->FreeAligned(request->data[1]);
    request->data[1] = nullptr;
    request->sizes[1] = 0;
    archive->tables.blobs[1] = nullptr;
    return code;
}

// Frees all that the request owns and then the request itself. It leaves the map alone, so callers
// take the request out first. No file may still be on its way and no completion task running, as
// both write to the request.
void DestroyArchiveRequest(SArchiveRequest* request)
{
    // Kept in a local, because the request's memory goes back to this allocator after its
    // destructor has run.
    CAllocator* allocator = request->requestAllocator;
    {
        CAllocatorScope scope(allocator);
        if (CArchiveResource* archive = request->archive; archive != nullptr)
        {
            ReportError(ReleaseArchiveResources(&archive->archive), kLogError);
            // The thread must not keep a current archive that is about to be destroyed.
            if (GetCurrentArchive() == &archive->archive)
                SetCurrentArchive(nullptr);
            request->archive = nullptr;
            DestroyResource(archive);
        }
        // The blocks go after the archive, whose resources may still refer to the data while they
        // are released. Each is freed by the allocator of its variant.
        for (u32 variant = 0; variant < kArchiveVariantCount; ++variant)
            if (request->data[variant] != nullptr)
                request->blockAllocators[variant]->FreeAligned(request->data[variant]);
        // A counter is still set when the completion ended without CompleteLoad collecting it, as
        // for an abandoned request.
        if (request->completionCounter != nullptr)
            if (CTaskScheduler* scheduler = GetTaskScheduler(); scheduler != nullptr)
                scheduler->FreeSyncCounter(request->completionCounter);
    }
    request->~SArchiveRequest();
    allocator->Free(request);
}

CArchiveLoader* GetArchiveLoader()
{
    return g_loader.load(std::memory_order_acquire);
}

void SetArchiveLoader(CArchiveLoader* loader)
{
    g_loader.store(loader, std::memory_order_release);
}

bool IsGraphicsInitialised()
{
    return g_graphicsInitialised.load(std::memory_order_acquire);
}

void SetGraphicsInitialised(bool initialised)
{
    g_graphicsInitialised.store(initialised, std::memory_order_release);
}
} // namespace NZyrEngine
