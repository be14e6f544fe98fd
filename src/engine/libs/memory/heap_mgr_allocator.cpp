#include "memory/heap_mgr_allocator.h"

#include "base/spin_word.h"
#include "memory/sleep_lock_word.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>

namespace NZyrEngine
{
namespace
{
// Serialises heap creation and destruction across the process.
std::atomic<u32> g_creationLock{0};
alignas(HeapMgr::cMemoryManager) unsigned char g_managerStorage[sizeof(HeapMgr::cMemoryManager)];
HeapMgr::cMemoryManager* g_manager = nullptr;
bool g_managerUp = false;

void WriteToStandardError(const char* line)
{
    std::fprintf(stderr, "%s\n", line);
}

HeapReportFn g_reportFunction = WriteToStandardError;

// The report of live blocks on release: not yet decided, off or on.
enum class ELiveBlockReport : u32
{
    kUndecided,
    kOff,
    kOn,
};
std::atomic<ELiveBlockReport> g_liveBlockReport{ELiveBlockReport::kUndecided};

// The setting of the build and the environment (ZYR_HEAP_REPORT), used until SetLiveBlockReport decides.
bool LiveBlockReportDefault()
{
#ifndef NDEBUG
    return true;
#else
    const char* value = std::getenv("ZYR_HEAP_REPORT");
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
#endif
}

// Passes a text on without its trailing line end.
void ForwardText(const char* text, u64 length)
{
    char line[2048];
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
        --length;
    if (length >= sizeof(line))
        length = sizeof(line) - 1;
    std::memcpy(line, text, length);
    line[length] = '\0';
    g_reportFunction(line);
}

void EnginePrint(const char* text)
{
    ForwardText(text, std::strlen(text));
}

void EngineError(u32 number, const char* text)
{
    char line[2048];
    const int written = std::snprintf(line, sizeof(line), "Heap Manager reports error %u: %s\n", number, text);
    ForwardText(line, written < 0 ? 0 : std::min<u64>(static_cast<u64>(written), sizeof(line) - 1));
}

void EngineDump(const char* text, u64 length, void*, bool)
{
    ForwardText(text, length);
}

u64 SystemPageSize()
{
    return kSystemPageSize;
}

constexpr HeapMgr::SSystemCallbacks kEngineSystemCallbacks = {AllocateSystemRegion, FreeSystemRegion, SystemPageSize,
                                                              nullptr};

u64 RoundToOsPage(u64 size)
{
    return (size + 4095) & ~4095ull;
}

// Asks the kernel to back a fresh region with huge pages where it can. A region is whole system pages (2 MiB) at
// their alignment, so each can be one huge page: a heap that walks tens of megabytes per frame (a zone of
// thousands of bodies) then needs one translation per 2 MiB instead of one per 4 KiB, and translations that miss
// cost most under a hypervisor's nested paging. Nothing is committed here: a huge page is taken at the first touch
// of its 2 MiB, as 4 KiB pages are taken at theirs, so a sparsely touched 2 MiB holds more memory than before. A
// kernel without transparent huge pages refuses the advice, and the region stays as it is.
void AdviseHugePages(void* region, u64 size)
{
    (void)madvise(region, size, MADV_HUGEPAGE);
}
} // namespace

void* AllocateSystemRegion(u64 size, void* hint)
{
    if (size == 0 || size > (1ull << 47))
        return nullptr;
    size = RoundToOsPage(size);
    constexpr int kProtection = PROT_READ | PROT_WRITE;
    constexpr int kFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    if (hint != nullptr)
    {
        if (reinterpret_cast<uintptr_t>(hint) % kSystemPageSize != 0)
            return nullptr;
        void* memory = mmap(hint, size, kProtection, kFlags | MAP_FIXED_NOREPLACE, -1, 0);
        if (memory == MAP_FAILED)
            return nullptr;
        if (memory != hint)
        {
            // A kernel without the no-replace flag treats it as a hint only.
            munmap(memory, size);
            return nullptr;
        }
        AdviseHugePages(memory, size);
        return memory;
    }
    // Over-map by one page and trim, so that the region starts on a page boundary.
    const u64 total = size + kSystemPageSize;
    void* raw = mmap(nullptr, total, kProtection, kFlags, -1, 0);
    if (raw == MAP_FAILED)
        return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + kSystemPageSize - 1) & ~static_cast<uintptr_t>(kSystemPageSize - 1);
    const u64 head = aligned - start;
    const u64 tail = total - head - size;
    if (head != 0)
        munmap(raw, head);
    if (tail != 0)
        munmap(reinterpret_cast<void*>(aligned + size), tail);
    AdviseHugePages(reinterpret_cast<void*>(aligned), size);
    return reinterpret_cast<void*>(aligned);
}

void FreeSystemRegion(void* memory, u64 size)
{
    if (memory != nullptr && size != 0)
        munmap(memory, RoundToOsPage(size));
}

void SetHeapReportFunction(HeapReportFn function)
{
    g_reportFunction = function != nullptr ? function : WriteToStandardError;
}

HeapReportFn GetHeapReportFunction()
{
    return g_reportFunction;
}

bool IsLiveBlockReportOn()
{
    ELiveBlockReport state = g_liveBlockReport.load(std::memory_order_relaxed);
    if (state == ELiveBlockReport::kUndecided)
    {
        state = LiveBlockReportDefault() ? ELiveBlockReport::kOn : ELiveBlockReport::kOff;
        g_liveBlockReport.store(state, std::memory_order_relaxed);
    }
    return state == ELiveBlockReport::kOn;
}

void SetLiveBlockReport(bool on)
{
    g_liveBlockReport.store(on ? ELiveBlockReport::kOn : ELiveBlockReport::kOff, std::memory_order_relaxed);
}

bool InitHeapManager(bool resizable)
{
    if (g_managerUp)
        return true;
    g_manager = new (g_managerStorage) HeapMgr::cMemoryManager();
    HeapMgr::SetCurrentManager(g_manager);
    g_creationLock.store(0);
    g_manager->SetSystemCallbacks(kEngineSystemCallbacks);
    // The manager's start-up lines are not wanted; its reports, dumps and errors are.
    HeapMgr::SetMessageCallbacks({nullptr, nullptr, nullptr});
    const bool initialized =
        g_manager->Initialize(resizable ? HeapMgr::cMemoryManager::kResizable : 0x800000, 0, false, nullptr);
    HeapMgr::SetMessageCallbacks({EnginePrint, EngineError, EngineDump});
    if (!initialized)
    {
        g_manager->~cMemoryManager();
        g_manager = nullptr;
        HeapMgr::SetCurrentManager(nullptr);
        return false;
    }
    g_managerUp = true;
    return true;
}

void ShutdownHeapManager()
{
    if (!g_managerUp)
        return;
    g_manager->Shutdown();
    g_manager->~cMemoryManager();
    g_manager = nullptr;
    HeapMgr::SetCurrentManager(nullptr);
    g_managerUp = false;
}

bool IsHeapManagerInitialized()
{
    return g_managerUp;
}

HeapMgr::cHeap* CreateManagedHeap(void* memory, u64 size, const char* name, bool allowOutOfMemoryReturn)
{
    HeapMgr::cMemoryManager* manager = HeapMgr::GetCurrentManager();
    if (manager == nullptr || !manager->IsInitialized())
        return nullptr;
    HeapMgr::SHeapParams params;
    params.defaultAlignment = 16;
    params.minAllocationSize = 16;
    params.maxAllocationSize = 0;
    params.threadSafe = true;
    params.threadCache = true;
    params.fillEnable = 0;
    params.allocationFill = 0xAD;
    params.freeFill = 0xBC;
    params.growthMin = 0x2000000;
    params.growthMax = 0x8000000;
    params.system = kEngineSystemCallbacks;
    if (memory != nullptr)
    {
        params.callerMemory = true;
        params.allowDestroyWithAllocations = true;
        params.allowOutOfMemoryReturn = allowOutOfMemoryReturn;
    }
    CSpinWordGuard guard(g_creationLock);
    return memory != nullptr ? manager->CreateHeapInMemory(memory, size, name, &params)
                             : manager->CreateHeap(size, name, &params);
}

CHeapMgrAllocator::CHeapMgrAllocator() : m_lockWord(&m_ownLockWord) {}

CHeapMgrAllocator::CHeapMgrAllocator(std::atomic<u32>* lockWord)
    : m_lockWord(lockWord != nullptr ? lockWord : &m_ownLockWord)
{
}

CHeapMgrAllocator::~CHeapMgrAllocator()
{
    Release();
}

bool CHeapMgrAllocator::Init(CAllocator* parent, void* memory, u64 size, const char* name,
                             const SManagedHeapParams* params)
{
    if (m_heap != nullptr || m_niHeap != nullptr)
        Release();
    SetNameAndParent(parent, name);
    m_memoryBase = memory;
    m_memorySize = size;
    m_manager = HeapMgr::GetCurrentManager();
    if (m_manager == nullptr || !m_manager->IsInitialized())
        return false;
    if (params != nullptr && params->nonIntrusive != 0)
    {
        CSpinWordGuard guard(g_creationLock);
        m_niHeap = m_manager->CreateNIHeap(memory, params->descriptorSource, size, name, nullptr);
    }
    else
        m_heap = CreateManagedHeap(memory, size, name, params != nullptr && params->allowOutOfMemoryReturn != 0);
    return m_heap != nullptr || m_niHeap != nullptr;
}

void CHeapMgrAllocator::Release()
{
    if (m_heap != nullptr)
    {
        bool destroyed = false;
        {
            CSpinWordGuard guard(g_creationLock);
            destroyed = m_manager->DestroyHeap(m_heap);
        }
        if (!destroyed && IsLiveBlockReportOn())
        {
            m_heap->Report(true);
            m_heap->Dump(nullptr, true);
        }
    }
    if (m_niHeap != nullptr)
    {
        bool destroyed = false;
        {
            CSpinWordGuard guard(g_creationLock);
            destroyed = m_manager->DestroyNIHeap(m_niHeap);
        }
        if (!destroyed && IsLiveBlockReportOn())
        {
            m_niHeap->Report(true);
            m_niHeap->Dump(nullptr, true);
        }
    }
    m_heap = nullptr;
    m_niHeap = nullptr;
    m_memoryBase = nullptr;
    m_memorySize = 0;
    m_manager = nullptr;
    Detach();
}

bool CHeapMgrAllocator::LockIfAsked()
{
    // A thread-safe binned heap takes its own lock for every operation, and nothing else takes this allocator's
    // lock word: a second lock around the first would only double the waits of a busy heap.
    if (!IsLocking() || (m_heap != nullptr && m_heap->IsThreadSafe()))
        return false;
    SleepLockWord(*m_lockWord);
    return true;
}

void CHeapMgrAllocator::UnlockIfTaken(bool taken)
{
    if (taken)
        SleepUnlockWord(*m_lockWord);
}

void* CHeapMgrAllocator::Allocate(u64 size)
{
    return AllocateBlock(16, size);
}

void* CHeapMgrAllocator::AllocateAligned(u64 alignment, u64 size)
{
    return AllocateBlock(alignment, size);
}

void* CHeapMgrAllocator::AllocateBlock(u64 alignment, u64 size)
{
    if (size == 0 || (m_heap == nullptr && m_niHeap == nullptr))
        return nullptr;
    // A block from the thread's cache touches nothing another thread uses: no lock.
    if (alignment <= 16 && m_heap != nullptr)
        if (void* cached = m_heap->AllocateCached(size); cached != nullptr)
            return cached;
    alignment = alignment < 16 ? 16 : alignment;
    const bool locked = LockIfAsked();
    void* block = m_heap != nullptr ? m_heap->AllocateFromHeap(size, alignment, HeapMgr::cHeap::kBlockOrdinary)
                                    : m_niHeap->Allocate(size, alignment);
    UnlockIfTaken(locked);
    return block;
}

void* CHeapMgrAllocator::AllocateZeroed(u64 count, u64 size)
{
    u64 bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes))
        return nullptr;
    void* block = AllocateBlock(16, bytes);
    if (block != nullptr)
        std::memset(block, 0, bytes);
    return block;
}

void* CHeapMgrAllocator::Reallocate(void* block, u64 size)
{
    if (block == nullptr)
        return Allocate(size);
    if (size == 0)
    {
        Free(block);
        return nullptr;
    }
    if (m_heap == nullptr && m_niHeap == nullptr)
        return nullptr;
    const bool locked = LockIfAsked();
    void* result = m_heap != nullptr ? m_heap->Reallocate(block, size, 16, HeapMgr::cHeap::kBlockOrdinary)
                                     : m_niHeap->Reallocate(block, size, 0);
    UnlockIfTaken(locked);
    return result;
}

void* CHeapMgrAllocator::ReallocateZeroed(void* block, u64 count, u64 size)
{
    u64 bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes))
        return nullptr;
    if (block == nullptr)
        return AllocateZeroed(count, size);
    if (bytes == 0)
    {
        Free(block);
        return nullptr;
    }
    const u64 oldSize = GetBlockSize(block);
    void* result = Reallocate(block, bytes);
    if (result != nullptr && bytes > oldSize)
        std::memset(static_cast<u8*>(result) + oldSize, 0, bytes - oldSize);
    return result;
}

void CHeapMgrAllocator::Free(void* block)
{
    if (block == nullptr || (m_heap == nullptr && m_niHeap == nullptr))
        return;
    if (m_heap != nullptr && m_heap->FreeCached(block))
        return;
    const bool locked = LockIfAsked();
    if (m_heap != nullptr)
        m_heap->FreeToHeap(block);
    else
        m_niHeap->Free(block);
    UnlockIfTaken(locked);
}

void CHeapMgrAllocator::FreeAligned(void* block)
{
    Free(block);
}

u64 CHeapMgrAllocator::GetUsedBytes()
{
    return m_heap != nullptr ? m_heap->GetUsedBytes() : (m_niHeap != nullptr ? m_niHeap->GetUsedBytes() : 0);
}

u64 CHeapMgrAllocator::GetFreeBytes()
{
    return m_heap != nullptr ? m_heap->GetFreeBytes() : (m_niHeap != nullptr ? m_niHeap->GetFreeBytes() : 0);
}

const char* CHeapMgrAllocator::GetStats(SAllocatorStats* stats)
{
    if (m_heap != nullptr)
        m_heap->GetStats(stats);
    else if (m_niHeap != nullptr)
        m_niHeap->GetStats(stats);
    return m_name;
}

void CHeapMgrAllocator::Validate()
{
    if (m_heap != nullptr)
        m_manager->CheckAllHeaps(nullptr);
}

u64 CHeapMgrAllocator::GetBlockSize(void* block)
{
    if (block == nullptr)
        return 0;
    return m_heap != nullptr ? m_heap->GetBlockSize(block) : (m_niHeap != nullptr ? m_niHeap->GetBlockSize(block) : 0);
}

bool CHeapMgrAllocator::Owns(const void* pointer, u64 size)
{
    if (m_memoryBase == nullptr || m_memorySize == 0)
        return false;
    const uintptr_t base = reinterpret_cast<uintptr_t>(m_memoryBase);
    const uintptr_t start = reinterpret_cast<uintptr_t>(pointer);
    return start >= base && size <= m_memorySize && start - base <= m_memorySize - size;
}
} // namespace NZyrEngine
