#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/symbol64.h"

namespace NZyrEngine
{
class CAllocator;
class CQorvale;

// The asset archives one owner (an environment) has loaded, in front of the
// process's archive loader, which keeps its own reference counts: each id
// enters `loaded` once, however often it is asked for, so the owner holds at
// most one reference per archive and gives it back on unload. Ids are archive
// symbols; the empty symbol names none and is ignored. `loaded` and `pending`
// are sorted in signed 64-bit order without duplicates, so an id that another
// fiber inserted while one waited is not inserted twice. Every loader failure
// is reported (error level) and leaves the lists as they were, except that
// LoadArchiveForAsset keeps an id whose request failed (see there). A load
// runs with the default allocator current and no archive selected, so the
// archive belongs to no entity. Main thread (or a fiber of it) only.
struct SQorArchives
{
    SQorArchives() = default;
    // Unloads every loaded archive.
    ~SQorArchives();
    SQorArchives(const SQorArchives&) = delete;
    SQorArchives& operator=(const SQorArchives&) = delete;

    // Loads archive id and waits on this thread; the id joins loaded on success.
    void LoadArchiveNow(CSymbol64 id);
    // Asks for archive id without waiting; the id joins pending (CompletePendingLoads moves it on). Nothing for an
    // id already pending.
    void RequestArchive(CSymbol64 id);
    // Requests archive id and waits for it, yielding the current fiber between tries; the id is pending while it
    // waits and joins loaded once complete. A failure of the request or of the wait inserts nothing. A load of a
    // pending id keeps no second reference (this one waits for the pending request; LoadArchiveNow gives back the
    // reference of its own) and moves the id from pending to loaded.
    void LoadArchive(CSymbol64 id);
    // LoadArchiveNow of the archive that holds asset (the asset table's "archive" of it).
    void LoadArchiveNowForAsset(CSymbol64 asset);
    // LoadArchive of the archive that holds asset; a failed request is reported, not waited for, and its id joins
    // loaded all the same (later loads of that archive's assets do not ask the loader again).
    void LoadArchiveForAsset(CSymbol64 asset);
    // Gives back the reference of a loaded id (nothing for an id that is not loaded, such as one only pending);
    // fiber yields are held meanwhile.
    void UnloadArchive(CSymbol64 id);
    // Gives back every loaded id's reference, then empties loaded and released.
    void UnloadAll();
    // Polls each pending id once: a finished load moves to loaded, a failed one (reported) leaves pending, an
    // unfinished one stays.
    void CompletePendingLoads();

    // True when id is in loaded, or in pending.
    bool IsLoaded(CSymbol64 id) const;
    bool IsPending(CSymbol64 id) const;
    // The archive that holds asset by the asset table; the empty symbol without a table or an entry.
    static CSymbol64 ArchiveOfAsset(CSymbol64 asset);

    CQorvale* engine = nullptr;
    CArray<u64> pending{32};
    CArray<u64> loaded{32};
    // Ids that unloading prunes together with loaded; nothing here adds to it.
    CArray<u64> released{32};

private:
    // How a load goes on after the loader took the request: waiting here for the archive, only listing it as
    // pending, waiting in the fiber, or waiting in the fiber with a failed request still listed as loaded.
    enum class ELoad : u32
    {
        Now,
        Request,
        Wait,
        WaitKeepingFailedRequest,
    };
    // The common path of the loads: nothing for the empty or a loaded id; the loader's request, then as how says.
    void Load(CSymbol64 id, ELoad how);
};

// The default allocator (the global memory context's) that loads and entity assets are made from; the thread's
// current one where no memory context exists.
CAllocator* QorDefaultAllocator();

// One step of a wait for streamed archive data: yields the running fiber (forced or by its budget), delivers the
// finished streaming requests, and on a thread's own stack runs one task or gives up the time slice.
void QorArchiveWaitStep(bool force);

// Sorted-list helpers of the id lists (signed 64-bit order, no duplicates): the position of id or where it
// would go; inserts id unless present; removes id (true when it was there).
u64 QorSortedFind(const CArray<u64>& list, u64 id, bool* found);
void QorSortedInsert(CArray<u64>* list, u64 id);
bool QorSortedRemove(CArray<u64>* list, u64 id);
} // namespace NZyrEngine
