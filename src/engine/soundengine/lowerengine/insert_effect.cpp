#include "engine/soundengine/lowerengine/insert_effect.h"

#include "engine/soundengine/core/plugin_registry.h"

namespace NZyrEngine
{
AuResult CAuInsertEffect::Init(const AuInsertEffectEntry& entry, u32 slot, u64 gameObject, u32 playingId,
                               AuPcmFormat* format)
{
    Term();
    CAuPluginAllocator& allocator = AuPluginAllocator();
    m_key = entry.key;
    m_slot = slot;
    m_gameObject = gameObject;
    m_playingId = playingId;
    m_ended = m_bypassed = m_bypassApplied = m_onBus = false;
    if (entry.params)
    {
        m_params = entry.params->Clone(allocator);
        if (!m_params)
            return kAuFail;
    }
    else
    {
        void* params = nullptr;
        if (AuPluginRegistry::CreatePluginParams(&allocator, m_key, &params) == kAuSuccess && params)
        {
            m_params = static_cast<CAuPluginParams*>(params);
            m_params->Init(allocator, nullptr, 0);
        }
    }
    void* plugin = nullptr;
    if (AuPluginRegistry::CreatePluginInstance(&allocator, m_key, &plugin) != kAuSuccess || !plugin)
    {
        Term();
        return kAuFail;
    }
    m_plugin = static_cast<CAuEffectPlugin*>(plugin);
    AuPluginInfoRecord info{};
    m_plugin->QueryInfo(&info);
    // The chain runs effects in place on the voice's buffer; one that must write another buffer isn't run.
    const AuChannelLayout layout = format->layout;
    if (info.type != kAuPluginTypeEffect || !info.inPlace ||
        m_plugin->Init(allocator, this, m_params, format) != kAuSuccess || format->layout != layout ||
        m_plugin->Reset() != kAuSuccess)
    {
        Term();
        return kAuFail;
    }
    return kAuSuccess;
}

AuResult CAuInsertEffect::InitOnBus(const AuInsertEffectEntry& entry, u32 slot, AuPcmFormat* format)
{
    const AuResult result = Init(entry, slot, 0, 0, format);
    m_onBus = true;
    return result;
}

void CAuInsertEffect::Term()
{
    CAuPluginAllocator& allocator = AuPluginAllocator();
    if (m_plugin)
        m_plugin->Term(allocator);
    if (m_params)
        m_params->Term(allocator);
    m_plugin = nullptr;
    m_params = nullptr;
}

AuResult CAuInsertEffect::Process(AuPluginBuffer& buffer, AuResult state)
{
    if (!m_plugin)
        return state;
    if (m_bypassed)
    {
        if (!m_bypassApplied)
            m_plugin->Reset();
        m_bypassApplied = true;
        return state;
    }
    m_bypassApplied = false;
    if (state == kAuNoMoreData)
        m_ended = true;
    buffer.state = state;
    m_plugin->Process(buffer);
    return buffer.state;
}

void CAuInsertEffect::Reset()
{
    if (m_plugin)
        m_plugin->Reset();
    m_ended = false;
}
} // namespace NZyrEngine
