#pragma once

#include "containers/shared_registry.h"
#include "containers/symbol64.h"
#include "memory/ring_buffer.h"

namespace NZyrEngine
{
// Gives the test's thread a ring buffer through the per-thread slot shared under "CRingBuffer".
class CThreadRing
{
public:
    CThreadRing()
    {
        static SSharedTlsSlot record = {0, 0, 0};
        m_record = &record;
        ok = ring.Init(0x40000, 0) && PublishSharedTlsSlot(ZYR_SYM("CRingBuffer"), m_record, &ring);
    }
    ~CThreadRing()
    {
        SetSharedTlsValue(*m_record, nullptr);
        ring.Release();
    }
    CThreadRing(const CThreadRing&) = delete;
    CThreadRing& operator=(const CThreadRing&) = delete;

    CRingBuffer ring;
    bool ok = false;

private:
    SSharedTlsSlot* m_record = nullptr;
};
} // namespace NZyrEngine
