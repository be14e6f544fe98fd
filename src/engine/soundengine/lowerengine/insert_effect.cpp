/*
 * Builds, runs and tears down one plug-in effect for a voice or a bus. Init gets the parameter
 * object, makes the plug-in from the registry, starts it, and ties the curves to the parameters
 * last; a plug-in that can't be made or started is undone by Term. Buffers then go through Process
 * or ProcessOutOfPlace, which keep the bypass and ended flags. Curve values arrive through
 * SetParamValue, in the same parameter object the plug-in got at its Init.
 */
#include "engine/soundengine/lowerengine/insert_effect.h"

#include "engine/soundengine/core/plugin_registry.h"
#include "engine/soundengine/hierarchy/fx_object.h"

#include <cstring>

namespace NZyrEngine
{
AuResult CAuInsertEffect::Init(const AuInsertEffectEntry& entry, u32 slot, u64 gameObject, u32 playingId,
                               AuPcmFormat* format)
{
    // Init may run on an effect already in use: Term drops its curves, plug-in and parameters and
    // leaves the pointers null. m_onBus stays as it is, since InitOnBus sets it just before.
    Term();
    CAuPluginAllocator& allocator = AuPluginAllocator();
    m_key = entry.key;
    m_slot = slot;
    m_gameObject = gameObject;
    m_playingId = playingId;
    m_ended = m_bypassed = m_bypassApplied = m_outOfPlace = false;
    if (entry.params)
    {
        m_params = entry.params->Clone(allocator);
        if (!m_params)
            return kAuFail;
    }
    else
    {
        // Having no parameter object is no failure: m_params stays null and the plug-in's Init
        // gets null.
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
    // A voice runs an effect that writes another buffer out of place; a bus runs its effects in place only.
    const AuChannelLayout layout = format->layout;
    m_outOfPlace = !info.inPlace;
    // The tests stop at the first failure, so type and placement are checked before the plug-in's
    // Init. Init gets format by pointer and may change it, hence the comparison with the layout
    // copied beforehand.
    if (info.type != kAuPluginTypeEffect || (m_outOfPlace && m_onBus) ||
        m_plugin->Init(allocator, this, m_params, format) != kAuSuccess || format->layout != layout ||
        m_plugin->Reset() != kAuSuccess)
    {
        Term();
        return kAuFail;
    }
    // The curves take over the parameters they drive, their values set before the first buffer.
    if (entry.fx && m_params)
    {
        m_fx = entry.fx;
        m_fx->AddRef();
        m_fx->SubscribeCurves(this, entry.scope);
    }
    return kAuSuccess;
}

f32 CAuInsertEffect::BaseValue(u32 property)
{
    f32 value = 0.0f;
    return m_fx && m_fx->PropertyValue(property, &value) ? value : 0.0f;
}

void CAuInsertEffect::SetParamValue(u32 property, f32 value)
{
    // A parameter id the plug-in doesn't know is refused by it (31) and changes nothing.
    if (m_params && property <= 0xFFFFu)
        m_params->SetParameter(static_cast<u16>(property), &value, sizeof(value));
}

AuResult CAuInsertEffect::InitOnBus(const AuInsertEffectEntry& entry, u32 slot, AuPcmFormat* format)
{
    m_onBus = true;
    return Init(entry, slot, 0, 0, format);
}

void CAuInsertEffect::Term()
{
    CAuPluginAllocator& allocator = AuPluginAllocator();
    // The curves go first: they write to m_params through SetParamValue. The plug-in, which was
    // handed m_params, is terminated before the parameters are.
    if (m_fx)
    {
        m_fx->UnsubscribeCurves(this);
        m_fx->Release();
        m_fx = nullptr;
    }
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

AuResult CAuInsertEffect::ProcessOutOfPlace(AuPluginBuffer& input, u32* inputOffset, bool inputEnded,
                                           AuPluginBuffer& output)
{
    if (m_bypassed)
    {
        // The frames pass across unchanged (same channels), as many as the output has room for.
        if (!m_bypassApplied)
            m_plugin->Reset();
        m_bypassApplied = true;
        // Example: 512 valid input frames from offset 200 leave 312; an output of 512 that holds
        // 400 has room for 112, so 112 are copied and the offset becomes 312.
        const u32 left = input.validFrames > *inputOffset ? input.validFrames - *inputOffset : 0;
        const u32 room = output.maxFrames - output.validFrames;
        const u32 n = left < room ? left : room;
        for (u32 c = 0; c < output.Channels(); ++c)
            std::memcpy(output.Plane(c) + output.validFrames, input.Plane(c) + *inputOffset, n * sizeof(f32));
        *inputOffset += n;
        output.validFrames = static_cast<u16>(output.validFrames + n);
        const bool done = inputEnded && *inputOffset >= input.validFrames;
        // A full output wins over the end of input: if the last frames just fill it, the answer is
        // kAuDataReady, and a later call with an empty output copies nothing and answers
        // kAuNoMoreData.
        output.state = output.validFrames == output.maxFrames ? kAuDataReady : (done ? kAuNoMoreData : kAuNeedsMore);
        m_ended = m_ended || done;
        return output.state;
    }
    m_bypassApplied = false;
    input.state = inputEnded ? kAuNoMoreData : kAuDataReady;
    m_plugin->ProcessOutOfPlace(input, inputOffset, output);
    if (output.state == kAuNoMoreData)
        m_ended = true;
    return output.state;
}

void CAuInsertEffect::Reset()
{
    if (m_plugin)
        m_plugin->Reset();
    m_ended = false;
}
} // namespace NZyrEngine
