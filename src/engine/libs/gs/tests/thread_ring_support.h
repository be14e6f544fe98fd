#pragma once

#include "containers/shared_registry.h"
#include "memory/ring_buffer.h"

namespace NZyrEngine
{
// The test thread's job ring, published through the per-thread slot shared under "CRingBuffer".
class CTestThreadRing
{
public:
    CTestThreadRing()
    {
        static SSharedTlsSlot record = {0, 0, 0};
        static const bool published = PublishSharedTlsSlot(ZYR_SYM("CRingBuffer"), &record, nullptr);
        m_record = &record;
        ok = published && ring.Init(0x10000, 0);
        if (ok)
            SetSharedTlsValue(record, &ring);
    }
    ~CTestThreadRing()
    {
        SetSharedTlsValue(*m_record, nullptr);
        ring.Release();
    }
    CRingBuffer ring;
    bool ok = false;

private:
    SSharedTlsSlot* m_record = nullptr;
};
} // namespace NZyrEngine
