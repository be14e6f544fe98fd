// The archive list of an environment: loading, requesting, completing and unloading archives by id.
#include "game/qorvale/environment/qor_archives.h"

#include "archive/archive.h"
#include "archive/archive_loader.h"
#include "containers/error.h"
#include "engine/core_services.h"
#include "io/streaming_io.h"
#include "game/qorvale/script_native_bodies.h"
#include "memory/allocator_set.h"
#include "os/asset_selection.h"
#include "os/fiber.h"
#include "os/task_kernel.h"
#include "os/thread.h"
#include "resource/resource_context.h"

namespace NZyrEngine
{
namespace
{
// The default allocator current and no archive selected for a load; both restored at the end.
class CLoadScope
{
public:
    CLoadScope() : m_allocator(QorDefaultAllocator()), m_archive(GetCurrentArchive()) { SetCurrentArchive(nullptr); }
    ~CLoadScope() { SetCurrentArchive(m_archive); }
    CLoadScope(const CLoadScope&) = delete;
    CLoadScope& operator=(const CLoadScope&) = delete;

private:
    CAllocatorScope m_allocator;
    CArchive* m_archive;
};

// The default allocator and resource table current and the running fiber's yields held for an unload.
class CUnloadScope
{
public:
    CUnloadScope() : m_allocator(QorDefaultAllocator()), m_fiber(CFiber::GetCurrent())
    {
        if (m_fiber != nullptr)
        {
            m_hold = m_fiber->GetHold();
            m_fiber->SetHold(1);
        }
    }
    ~CUnloadScope()
    {
        if (m_fiber != nullptr)
            m_fiber->SetHold(m_hold);
    }
    CUnloadScope(const CUnloadScope&) = delete;
    CUnloadScope& operator=(const CUnloadScope&) = delete;

private:
    CAllocatorScope m_allocator;
    CDefaultResourceTableSelect m_table;
    CFiber* m_fiber;
    i32 m_hold = 0;
};

// The process's archive loader, or an error raised into *code.
CArchiveLoader* Loader(CSymbol64 id, ErrCode* code)
{
    CArchiveLoader* loader = GetArchiveLoader();
    if (loader == nullptr)
        *code = ZYR_RAISE(kArchiveLoaderError, "No archive loader to load archive %016llX",
                          static_cast<unsigned long long>(id.Value()));
    return loader;
}

// Waits for a requested archive, yielding the fiber between tries; 0 once complete or the failure.
ErrCode WaitForArchive(CArchiveLoader* loader, CSymbol64 id)
{
    for (;;)
    {
        CArchiveResource* archive = nullptr;
        const ErrCode code = loader->CompleteArchiveLoad(id, &archive);
        if (code != kOk || archive != nullptr)
            return code;
        QorArchiveWaitStep(false);
    }
}
} // namespace

CAllocator* QorDefaultAllocator()
{
    CAllocator* allocator = GetStandardAllocator(0);
    return allocator != nullptr ? allocator : GetCurrentAllocator();
}

void QorArchiveWaitStep(bool force)
{
    CFiber::Yield(force);
    if (CStreamingIOProcessor* streaming = GetStreamingProcessor())
        streaming->DispatchCompleted();
    if (CFiber::GetCurrent() != nullptr)
        return;
    // On the thread's own stack nothing else runs meanwhile: lend the time to a task or another thread.
    CTaskKernel* kernel = GetThreadTaskKernel();
    if (kernel == nullptr || kernel->RunOne() == 0)
        CThread::Sleep(0);
}

u64 QorSortedFind(const CArray<u64>& list, u64 id, bool* found)
{
    u64 low = 0;
    u64 high = list.Count();
    while (low < high)
    {
        const u64 mid = low + (high - low) / 2;
        if (static_cast<i64>(list[mid]) < static_cast<i64>(id))
            low = mid + 1;
        else
            high = mid;
    }
    *found = low < list.Count() && list[low] == id;
    return low;
}

void QorSortedInsert(CArray<u64>* list, u64 id)
{
    bool found = false;
    const u64 at = QorSortedFind(*list, id, &found);
    if (!found)
        (void)list->InsertAt(at, id);
}

bool QorSortedRemove(CArray<u64>* list, u64 id)
{
    bool found = false;
    const u64 at = QorSortedFind(*list, id, &found);
    if (found)
        list->RemoveAt(at);
    return found;
}

SQorArchives::~SQorArchives()
{
    UnloadAll();
}

bool SQorArchives::IsLoaded(CSymbol64 id) const
{
    bool found = false;
    (void)QorSortedFind(loaded, id.Value(), &found);
    return found;
}

bool SQorArchives::IsPending(CSymbol64 id) const
{
    bool found = false;
    (void)QorSortedFind(pending, id.Value(), &found);
    return found;
}

CSymbol64 SQorArchives::ArchiveOfAsset(CSymbol64 asset)
{
    CSymbol64 resolved;
    CSymbol64 archive;
    LookupAssetTableEntry(asset, &resolved, &archive);
    return archive;
}

void SQorArchives::Load(CSymbol64 id, ELoad how)
{
    if (id.IsEmpty() || IsLoaded(id))
        return;
    // A pending id already holds the list's reference: it is not asked for again but waited for, and a load that
    // waits on this thread gives back the reference its request took.
    const bool requested = IsPending(id);
    if (requested && how == ELoad::Request)
        return;
    CLoadScope scope;
    ErrCode code = kOk;
    CArchiveLoader* loader = Loader(id, &code);
    CArchiveResource* archive = nullptr;
    if (loader != nullptr)
    {
        if (how == ELoad::Now)
            code = loader->RequestArchiveAndWait(id, GetCurrentAllocator(), &archive);
        else if (!requested)
            code = loader->RequestArchive(id, GetCurrentAllocator());
    }
    if (code != kOk)
    {
        ReportError(code, kLogError);
        // An asset's archive whose request failed stays listed, so the loader is not asked for it again.
        if (how == ELoad::WaitKeepingFailedRequest)
            QorSortedInsert(&loaded, id.Value());
        return;
    }
    if (how == ELoad::Request)
    {
        QorSortedInsert(&pending, id.Value());
        return;
    }
    if (how != ELoad::Now)
    {
        // While this one waits the id is pending, so another fiber that asks for it meanwhile waits as well
        // instead of asking the loader again.
        QorSortedInsert(&pending, id.Value());
        if (code = WaitForArchive(loader, id); code != kOk)
        {
            // The loader forgets a load that failed, and with it the pending request.
            ReportError(code, kLogError);
            (void)QorSortedRemove(&pending, id.Value());
            return;
        }
    }
    else if (requested && archive != nullptr)
        ReportError(loader->ArchiveUnload(archive, false), kLogError);
    (void)QorSortedRemove(&pending, id.Value());
    QorSortedInsert(&loaded, id.Value());
}

void SQorArchives::LoadArchiveNow(CSymbol64 id)
{
    Load(id, ELoad::Now);
}

void SQorArchives::RequestArchive(CSymbol64 id)
{
    Load(id, ELoad::Request);
}

void SQorArchives::LoadArchive(CSymbol64 id)
{
    Load(id, ELoad::Wait);
}

void SQorArchives::LoadArchiveNowForAsset(CSymbol64 asset)
{
    Load(ArchiveOfAsset(asset), ELoad::Now);
}

void SQorArchives::LoadArchiveForAsset(CSymbol64 asset)
{
    Load(ArchiveOfAsset(asset), ELoad::WaitKeepingFailedRequest);
}

void SQorArchives::UnloadArchive(CSymbol64 id)
{
    if (!IsLoaded(id))
        return;
    CUnloadScope scope;
    CArchiveLoader* loader = GetArchiveLoader();
    CArchiveResource* archive = nullptr;
    if (loader != nullptr && loader->GetArchive(id, &archive))
        ReportError(loader->ArchiveUnload(archive, false), kLogError);
    (void)QorSortedRemove(&loaded, id.Value());
    (void)QorSortedRemove(&released, id.Value());
}

void SQorArchives::UnloadAll()
{
    if (loaded.IsEmpty())
    {
        released.Clear();
        return;
    }
    CUnloadScope scope;
    CArchiveLoader* loader = GetArchiveLoader();
    for (u64 i = 0; i < loaded.Count(); ++i)
    {
        CArchiveResource* archive = nullptr;
        if (loader != nullptr && loader->GetArchive(CSymbol64(loaded[i]), &archive))
            ReportError(loader->ArchiveUnload(archive, false), kLogError);
    }
    loaded.Clear();
    released.Clear();
}

void SQorArchives::CompletePendingLoads()
{
    CArchiveLoader* loader = GetArchiveLoader();
    if (loader == nullptr)
        return;
    for (u64 i = 0; i < pending.Count();)
    {
        const u64 id = pending[i];
        CArchiveResource* archive = nullptr;
        const ErrCode code = loader->CompleteArchiveLoad(CSymbol64(id), &archive);
        if (code != kOk)
        {
            ReportError(code, kLogError);
            pending.RemoveAt(i);
            continue;
        }
        if (archive == nullptr)
        {
            ++i;
            continue;
        }
        pending.RemoveAt(i);
        QorSortedInsert(&loaded, id);
    }
}
} // namespace NZyrEngine
