#include "engine/soundengine/hierarchy/continuation.h"

#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/engine_settings.h"

#include <cmath>

namespace NZyrEngine
{
u32 AuMsToSamples(f64 ms)
{
    const f64 samples = static_cast<f64>(AuEngine().sampleRate) * ms * 0.001;
    if (!(samples > 0.0))
        return 0;
    const f64 rounded = std::trunc(samples + 0.5);
    return rounded >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<u32>(rounded);
}

u32 AuChainMarginSamples(bool withLookAhead)
{
    const u32 frames = kAuChainMarginFrames + (withLookAhead ? AuEngine().settings.continuousLookAhead : 0);
    return frames * AuEngine().samplesPerFrame;
}

CAuContinuationStack* CAuContinuationStack::Create()
{
    return AuNew<CAuContinuationStack>();
}

CAuContinuationStack::~CAuContinuationStack()
{
    while (m_entries.Count() > 0)
        Pop();
    m_entries.Term();
}

void CAuContinuationStack::Release()
{
    if (--m_refCount == 0)
        AuDelete(this);
}

AuContinuationEntry* CAuContinuationStack::Push(CAuRandomSequenceContainer* container)
{
    AuContinuationEntry* entry = m_entries.AddLast();
    if (!entry)
        return nullptr;
    container->AddRef();
    *entry = {container, nullptr, container->NewLoopCounter()};
    return entry;
}

void CAuContinuationStack::Pop()
{
    if (m_entries.Count() == 0)
        return;
    const AuContinuationEntry entry = m_entries[m_entries.Count() - 1];
    m_entries.RemoveAt(m_entries.Count() - 1);
    if (entry.state)
        entry.state->Destroy();
    entry.container->Release();
}
} // namespace NZyrEngine
