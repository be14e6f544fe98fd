/*
 * Runs bank requests on a dedicated thread fed by a linked queue. Callers copy a request into a
 * node under the queue lock and signal an event; the thread wakes, pops requests in order and
 * executes them outside that lock. Nodes come from a small preallocated block first and are
 * allocated singly after that. An unload is split: the bank's object references are dropped and
 * the record marked here, then a message passes the record to the audio thread. Shutdown needs
 * StopThread before Term, because Term frees the queue and tables without stopping the thread.
 */
#include "engine/soundengine/banks/bank_manager.h"

#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/audio_manager.h"
#include "engine/soundengine/core/engine_settings.h"
#include "os/thread.h"

namespace NZyrEngine
{
AuResult CAuBankManagerThreaded::Init()
{
    AuResult result = CAuBankManager::Init();
    if (result != kAuSuccess)
        return result;
    m_block = static_cast<SNode*>(AU::MemoryMgr::Malloc(AuDefaultPool(), sizeof(SNode) * kPreallocated));
    if (!m_block)
        return kAuInsufficientMemory;
    for (u32 i = 0; i < kPreallocated; ++i)
    {
        m_block[i].next = m_free;
        m_free = &m_block[i];
    }
    if (m_thread != 0 || !CSysEvent::Create(&m_wake, false, false))
        return kAuFail;
    const AuEnginePlatformSettings& platform = AuEngine().platform;
    u64 threadId = 0;
    // Cleared before the thread starts: a flag left set by an earlier StopThread would end the new
    // thread at its first wake.
    m_stop.store(false, std::memory_order_release);
    if (!CSysThread::CreateThread(&m_thread, &threadId, &Body, this, "AU::BankManager", platform.bankThreadStackSize))
    {
        m_thread = 0;
        return kAuFail;
    }
    if (platform.bankThreadAffinity != 0 && !CSysThread::SetAffinity(&m_thread, platform.bankThreadAffinity))
    {
        StopThread();
        return kAuFail;
    }
    return kAuSuccess;
}

u32 CAuBankManagerThreaded::Body(void* parameter)
{
    auto* self = static_cast<CAuBankManagerThreaded*>(parameter);
    self->m_threadId.store(CSysThread::GetCurrentId(), std::memory_order_release);
    for (;;)
    {
        CSysEvent::Wait(&self->m_wake);
        if (self->m_stop.load(std::memory_order_acquire))
            break;
        AuBankRequest request{};
        // Drains the queue on each wake, since several signals can merge into one. A stop request
        // ends the loop after the request in progress and leaves the rest queued for Term.
        while (!self->m_stop.load(std::memory_order_acquire) && self->Pop(&request))
            self->Execute(request);
    }
    return 0;
}

void CAuBankManagerThreaded::StopThread()
{
    // The flag goes up before the event, so the woken thread sees it; the event is closed only
    // after the join, as the thread waits on it.
    m_stop.store(true, std::memory_order_release);
    if (m_thread != 0)
    {
        CSysEvent::Set(&m_wake);
        CSysThread::Join(&m_thread);
        m_thread = 0;
    }
    CSysEvent::Close(&m_wake);
    m_threadId.store(0, std::memory_order_release);
}

void CAuBankManagerThreaded::FreeNode(SNode* node)
{
    // Nodes outside the preallocated block were allocated singly and are deleted. The caller holds
    // the queue lock, which guards m_free.
    if (node >= m_block && node < m_block + kPreallocated)
    {
        node->next = m_free;
        m_free = node;
    }
    else
    {
        AuDelete(node);
    }
}

bool CAuBankManagerThreaded::Pop(AuBankRequest* request)
{
    CCriticalSectionScope hold(m_queueLock);
    SNode* node = m_head;
    if (!node)
        return false;
    m_head = node->next;
    if (!m_head)
        m_tail = nullptr;
    --m_queued;
    *request = node->request;
    // The request is copied out first: from here the node can be reused or deleted.
    FreeNode(node);
    return true;
}

u32 CAuBankManagerThreaded::QueuedCount()
{
    CCriticalSectionScope hold(m_queueLock);
    return m_queued;
}

AuResult CAuBankManagerThreaded::QueueRequest(const AuBankRequest& request)
{
    {
        CCriticalSectionScope hold(m_queueLock);
        if (request.callback)
        {
            // Registered before the node is linked, so the thread can't finish the request while
            // its cookie is still unknown to the registry.
            const AuResult result = m_callbacks.Register(request.cookie);
            if (result != kAuSuccess)
                return result;
        }
        SNode* node = m_free;
        if (node)
            m_free = node->next;
        else
            node = AuNew<SNode>();
        if (node)
        {
            *node = SNode{nullptr, request};
            if (m_tail)
                m_tail->next = node;
            else
                m_head = node;
            m_tail = node;
            ++m_queued;
            CSysEvent::Set(&m_wake);
            return kAuSuccess;
        }
    }
    // Undoing the registration may wait for a callback in progress: not under the queue lock, which that callback
    // may need to queue a request of its own.
    if (request.callback)
        m_callbacks.Unregister(request.cookie, OnBankThread());
    return kAuFail;
}

AuResult CAuBankManagerThreaded::UnloadBankObjects(CAuLoadedBank* bank, AuBankCallback callback, void* cookie)
{
    ReleaseItems(bank);
    {
        CCriticalSectionScope hold(AuBankTableLock());
        bank->stateFlags |= kAuBankUnloading;
        bank->unloadCallback = callback;
        bank->unloadCookie = cookie;
    }
    auto* message =
        static_cast<AuMsgPointer*>(g_auAudioManager->ReserveMessage(kAuMsgUnloadBank, sizeof(AuMsgPointer)));
    message->pointer = bank;
    // Once the message is finished the audio thread may release the record, so bank must not be
    // touched after this.
    g_auAudioManager->FinishMessage();
    g_auAudioManager->RenderAudio(false);
    return kAuSuccess;
}

void CAuBankManagerThreaded::Term()
{
    // Requests still queued are dropped without their callbacks.
    {
        CCriticalSectionScope hold(m_queueLock);
        while (m_head)
        {
            SNode* node = m_head;
            m_head = node->next;
            // A preparation of several events owns its id array.
            if ((node->request.type == kAuBankRequestPrepareEvents ||
                 node->request.type == kAuBankRequestUnprepareEvents ||
                 node->request.type == kAuBankRequestGameSyncs) &&
                node->request.count > 1)
                AU::MemoryMgr::Free(AuDefaultPool(), const_cast<void*>(node->request.memory));
            FreeNode(node);
        }
        m_tail = nullptr;
        m_queued = 0;
        while (m_free)
        {
            SNode* node = m_free;
            m_free = node->next;
            // Block nodes are skipped here: they go together when m_block is freed below.
            if (node < m_block || node >= m_block + kPreallocated)
                AuDelete(node);
        }
        AU::MemoryMgr::Free(AuDefaultPool(), m_block);
        m_block = nullptr;
    }
    CAuBankManager::Term();
}
} // namespace NZyrEngine
