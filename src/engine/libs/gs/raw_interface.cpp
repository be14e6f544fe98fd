/*
 * Puts a thin layer over a GPU context: draws, shader and resource binding, copies, clears and
 * timer queries. Most calls go straight to the context. The input layout, index buffer, topology
 * and vertex buffers instead pass through cached setters that drop a call when nothing changed, so
 * changing these on the context directly leaves the caches stale. Attach selects the context and
 * must come before any call that uses it. BeginFrame then clears the context and brings the caches
 * back in line with it.
 */
#include "gs/raw_interface.h"

#include "gs/display.h"
#include "gs/dx_result.h"
#include "gs/volume_light_slots.h"
#include "os/time_source.h"

#include <algorithm>
#include <iterator>

namespace NZyrEngine
{
namespace
{
CGRawInterface g_defaultRawInterface;

// Waiting for one query's data gives up after this long.
constexpr u64 kQueryWaitMicroseconds = 1000000;

// A missing device is turned into an invalid-call result, so it takes the same reporting path as a
// refused shader. The text names the call in the report.
ErrCode CreateStageShader(EGsStage stage, const void* header, u64 headersize, IGsShader** shader, const char* text)
{
    const GsResult result = gContext.device != nullptr
                                ? gContext.device->CreateShader(stage, header, headersize, shader)
                                : kGsErrInvalidCall;
    return GsFailed(result) ? ZYR_GS_REPORT(text, result) : kOk;
}

// Polls a query until its data comes; false after about a second without it.
bool WaitForQuery(IGsContext* context, IGsQuery* query, void* data, u32 size)
{
    const u64 start = GetTimeMicroseconds();
    // Any result other than kGsOk counts as not ready, errors included, so a failing query also
    // runs to the time limit. The loop does not yield. The data is meaningful only when true is
    // returned.
    while (context->GetData(query, data, size, 0) != kGsOk)
        if (GetTimeMicroseconds() - start > kQueryWaitMicroseconds)
            return false;
    return true;
}
} // namespace

CGRawInterface* GetDefaultRawInterface()
{
    return &g_defaultRawInterface;
}

i32 TopologyOfCode(u32 code)
{
    switch (code)
    {
    case 0:
        return 1;
    case 1:
        return 2;
    case 3:
        return 3;
    case 4:
        return 4;
    case 5:
        return 5;
    case 43:
        return 0;
    default:
        // Codes 11 to 42 are the 32 patch lists: 11 gives the first patch-list value, 13 the first
        // plus 2, 42 the first plus 31. Codes without a mapping, such as 2 or 6 to 10, give -1.
        if (code >= 11 && code <= 42)
            return static_cast<i32>(kGsTopologyFirstPatchList + code - 11);
        return -1;
    }
}

ErrCode CGRawInterface::CreateVertexShader(const void* header, u64 headersize, SGVertexShaderObject* shader)
{
    const ErrCode code = CreateStageShader(EGsStage::Vertex, header, headersize, &shader->data,
                                           "device->CreateVertexShader(header, headersize, nullptr, &shader.data)");
    if (code == kOk)
    {
        // Only the pointer is kept, not a copy, so the caller's bytecode must outlive any use of
        // shader->bytecode. On failure both bytecode fields keep their former values.
        shader->bytecode = header;
        shader->bytecodeSize = static_cast<u32>(headersize);
    }
    return code;
}

// This and the creators below differ only in the stage and the report text. Unlike the vertex
// version they record no bytecode.
ErrCode CGRawInterface::CreateHullShader(const void* header, u64 headersize, IGsShader** shader)
{
    return CreateStageShader(EGsStage::Hull, header, headersize, shader,
                             "device->CreateHullShader(header, headersize, nullptr, &shader.data)");
}

ErrCode CGRawInterface::CreateDomainShader(const void* header, u64 headersize, IGsShader** shader)
{
    return CreateStageShader(EGsStage::Domain, header, headersize, shader,
                             "device->CreateDomainShader(header, headersize, nullptr, &shader.data)");
}

ErrCode CGRawInterface::CreateGeometryShader(const void* header, u64 headersize, IGsShader** shader)
{
    return CreateStageShader(EGsStage::Geometry, header, headersize, shader,
                             "device->CreateGeometryShader(header, headersize, nullptr, &shader.data)");
}

ErrCode CGRawInterface::CreatePixelShader(const void* header, u64 headersize, IGsShader** shader)
{
    return CreateStageShader(EGsStage::Pixel, header, headersize, shader,
                             "device->CreatePixelShader(header, headersize, nullptr, &shader.data)");
}

ErrCode CGRawInterface::CreateComputeShader(const void* header, u64 headersize, IGsShader** shader)
{
    return CreateStageShader(EGsStage::Compute, header, headersize, shader,
                             "device->CreateComputeShader(header, headersize, nullptr, &shader.data)");
}

void CGRawInterface::Attach(IGsContext* wrapped)
{
    *this = CGRawInterface{};
    // Set after the whole object is reset, since the reset would wipe it. The reset also discards
    // the cached state of a context attached before.
    context = wrapped;
}

void CGRawInterface::DrawIndexed(u32 indexCount, IGsResource* indexBuffer, u32 indexFormat, u32 startIndex)
{
    // Any format other than kIndexFormat16 is taken as 32-bit. The buffer is bound at byte offset
    // 0, so the start index alone selects the range to draw.
    SetIndexBufferCached(indexBuffer, indexFormat == kIndexFormat16 ? kGsFormatR16Uint : kGsFormatR32Uint);
    context->DrawIndexed(indexCount, startIndex, 0);
}

void CGRawInterface::DrawIndexedInstanced(u32 indexCount, IGsResource* indexBuffer, u32 indexFormat, u32 instanceCount,
                                          u32 startIndex)
{
    SetIndexBufferCached(indexBuffer, indexFormat == kIndexFormat16 ? kGsFormatR16Uint : kGsFormatR32Uint);
    context->DrawIndexedInstanced(indexCount, instanceCount, startIndex, 0, 0);
}

void CGRawInterface::DrawIndexedInstancedIndirect(IGsResource* arguments, IGsResource* indexBuffer, u32 indexFormat,
                                                  u32 argumentOffset)
{
    // The index buffer still has to be bound here, because the argument buffer supplies the counts
    // and start values but no binding.
    SetIndexBufferCached(indexBuffer, indexFormat == kIndexFormat16 ? kGsFormatR16Uint : kGsFormatR32Uint);
    context->DrawIndexedInstancedIndirect(arguments, argumentOffset);
}

void CGRawInterface::DrawInstancedIndirect(IGsResource* arguments, u32 argumentOffset)
{
    context->DrawInstancedIndirect(arguments, argumentOffset);
}

void CGRawInterface::Dispatch(u32 x, u32 y, u32 z)
{
    context->Dispatch(x, y, z);
}

void CGRawInterface::DispatchIndirect(IGsResource* arguments, u32 offset)
{
    context->DispatchIndirect(arguments, offset);
}

void CGRawInterface::SetVertexShader(const SGVertexShaderObject* shader)
{
    // Null unbinds the stage. Shader changes are not cached in this class, so each call reaches
    // the context.
    context->SetShader(EGsStage::Vertex, shader != nullptr ? shader->data : nullptr);
}

void CGRawInterface::ClearVertexShader()
{
    context->SetShader(EGsStage::Vertex, nullptr);
}

void CGRawInterface::SetPixelShader(IGsShader* shader)
{
    context->SetShader(EGsStage::Pixel, shader);
}

void CGRawInterface::ClearPixelShader()
{
    context->SetShader(EGsStage::Pixel, nullptr);
}

void CGRawInterface::SetGeometryShader(IGsShader* shader)
{
    context->SetShader(EGsStage::Geometry, shader);
}

void CGRawInterface::ClearGeometryShader()
{
    context->SetShader(EGsStage::Geometry, nullptr);
}

void CGRawInterface::SetComputeShader(IGsShader* shader)
{
    context->SetShader(EGsStage::Compute, shader);
}

void CGRawInterface::SetTessellationShaders(const SGVertexShaderObject* vertex, IGsShader* hull, IGsShader* domain)
{
    SetVertexShader(vertex);
    context->SetShader(EGsStage::Hull, hull);
    context->SetShader(EGsStage::Domain, domain);
}

void CGRawInterface::ClearTessellationShaders()
{
    // This clears the vertex stage along with hull and domain, so a plain draw that follows must
    // set its vertex shader again.
    SetTessellationShaders(nullptr, nullptr, nullptr);
}

void CGRawInterface::SetShaderResources(EGsStage stage, u32 start, std::initializer_list<IGsView*> views)
{
    // The views take consecutive slots from start. This goes directly to the context and does not
    // update boundState; code that relies on the recorded pixel views needs
    // ForgetPixelShaderResources afterwards.
    context->SetShaderResources(stage, start, static_cast<u32>(views.size()), views.begin());
}

void CGRawInterface::SetShaderResourceArray(EGsStage stage, u32 start, u32 count, IGsView* const* views)
{
    context->SetShaderResources(stage, start, count, views);
}

void CGRawInterface::ClearShaderResources(EGsStage stage, u32 count)
{
    IGsView* nulls[kMaxClearViews] = {};
    // The count is capped at the size of the null array; slots at or beyond kMaxClearViews are not
    // cleared.
    context->SetShaderResources(stage, 0, std::min(count, kMaxClearViews), nulls);
}

void CGRawInterface::UnbindStage(EGsStage stage)
{
    // The engine's 57 slots, and the lit particle draws' volume-light textures past them.
    constexpr u32 kStageResourceSlots = std::max(57u, kVolumeTextureSlotEnd);
    constexpr u32 kStageSamplerSlots = 16;
    // kMaxClearViews must be at least kStageResourceSlots, or the cap in ClearShaderResources
    // would leave the upper slots bound. The stage's shader and constant buffers are not touched
    // here.
    ClearShaderResources(stage, kStageResourceSlots);
    IGsState* const nulls[kStageSamplerSlots] = {};
    context->SetSamplers(stage, 0, kStageSamplerSlots, nulls);
}

void CGRawInterface::SetSamplers(EGsStage stage, u32 start, std::initializer_list<IGsState*> samplers)
{
    context->SetSamplers(stage, start, static_cast<u32>(samplers.size()), samplers.begin());
}

void CGRawInterface::SetComputeUAVs(u32 start, u32 count, IGsView* const* views, bool resetCounters)
{
    const u32 zeros[kMaxUavs] = {};
    // With resetCounters, one initial count of 0 is passed per view; otherwise no counts are
    // passed. The cap keeps the context from reading past the zeros array.
    context->SetUnorderedAccessViews(start, std::min(count, kMaxUavs), views, resetCounters ? zeros : nullptr);
}

void CGRawInterface::SetComputeUAV(u32 slot, IGsView* view)
{
    context->SetUnorderedAccessViews(slot, 1, &view, nullptr);
}

void CGRawInterface::ClearComputeUAVs(u32 count)
{
    IGsView* nulls[kMaxUavs] = {};
    context->SetUnorderedAccessViews(0, std::min(count, kMaxUavs), nulls, nullptr);
}

void CGRawInterface::SetRenderTarget(IGsView* view)
{
    // The null last argument means no depth view, so a depth buffer bound earlier does not stay
    // bound.
    context->OMSetRenderTargets(1, &view, nullptr);
}

void CGRawInterface::SetRenderTargets2(IGsView* view0, IGsView* view1)
{
    IGsView* views[2] = {view0, view1};
    context->OMSetRenderTargets(2, views, nullptr);
}

void CGRawInterface::ClearRenderTargets(u32 count)
{
    IGsView* nulls[8] = {};
    context->OMSetRenderTargets(std::min(count, 8u), nulls, nullptr);
}

void CGRawInterface::SetViewport(u32 x, u32 y, u32 width, u32 height, f32 minDepth, f32 maxDepth)
{
    const SGsViewport viewport{static_cast<f32>(x),
                               static_cast<f32>(y),
                               static_cast<f32>(width),
                               static_cast<f32>(height),
                               minDepth,
                               maxDepth};
    context->RSSetViewports(1, &viewport);
    // The scissor follows the viewport, so a narrower scissor has to be set after this call, not
    // before it.
    SetScissor(x, y, width, height);
}

void CGRawInterface::SetScissor(u32 x, u32 y, u32 width, u32 height)
{
    // The rectangle holds edges, not a size: x 100 with width 200 gives left 100 and right 300.
    const SGsRect rect{static_cast<i32>(x), static_cast<i32>(y), static_cast<i32>(x + width),
                       static_cast<i32>(y + height)};
    context->RSSetScissorRects(1, &rect);
}

void CGRawInterface::SetPrimitiveTopology(u32 code)
{
    SetTopologyCached(static_cast<u32>(TopologyOfCode(code)));
}

void CGRawInterface::ClearInputAssembler()
{
    // All four clears go through the cached setters, so the caches end up describing the empty
    // bindings and later comparisons stay right.
    SetInputLayoutCached(nullptr);
    SetIndexBufferCached(nullptr, kGsFormatR16Uint);
    ClearVertexBuffers();
    SetTopologyCached(0);
}

void CGRawInterface::SetInputLayoutCached(IGsState* layout)
{
    // The caches compare plain pointers and take no reference. A new object created at a released
    // one's address would look like the old binding.
    if (layout == m_inputLayout)
        return;
    m_inputLayout = layout;
    context->IASetInputLayout(layout);
}

void CGRawInterface::SetIndexBufferCached(IGsResource* buffer, u32 format)
{
    // The format counts too: the same buffer read with another index size must be bound again.
    if (buffer == m_indexBuffer && format == m_indexFormat)
        return;
    m_indexBuffer = buffer;
    m_indexFormat = format;
    context->IASetIndexBuffer(buffer, format, 0);
}

void CGRawInterface::SetTopologyCached(u32 topology)
{
    if (topology == m_topology)
        return;
    m_topology = topology;
    context->IASetPrimitiveTopology(topology);
}

void CGRawInterface::SetVertexBuffersCached(IGsResource* const buffers[kVertexStreams],
                                            const u32 offsets[kVertexStreams], const u32 strides[kVertexStreams])
{
    // The stride takes part: the same buffer and offset read through another layout is another binding.
    u32 first = kVertexStreams;
    // One call covers the span from the first to the last changed stream. If streams 1 and 3
    // differ, first is 1, last is 3 and three streams are sent, the unchanged stream 2 among them.
    u32 last = 0;
    for (u32 i = 0; i < kVertexStreams; ++i)
        if (buffers[i] != m_vertexBuffers[i] || offsets[i] != m_vertexOffsets[i] || strides[i] != m_vertexStrides[i])
        {
            first = std::min(first, i);
            last = i;
        }
    // No stream differed, so the context already has these bindings.
    if (first == kVertexStreams)
        return;
    for (u32 i = first; i <= last; ++i)
    {
        m_vertexBuffers[i] = buffers[i];
        m_vertexOffsets[i] = offsets[i];
        m_vertexStrides[i] = strides[i];
    }
    context->IASetVertexBuffers(first, last - first + 1, buffers + first, strides + first, offsets + first);
}

void CGRawInterface::ClearVertexBuffers()
{
    IGsResource* const nulls[kVertexStreams] = {};
    const u32 zeros[kVertexStreams] = {};
    SetVertexBuffersCached(nulls, zeros, zeros);
}

void CGRawInterface::ClearRenderTargetView(IGsView* view, f32 red, f32 green, f32 blue, f32 alpha)
{
    const f32 colour[4] = {red, green, blue, alpha};
    context->ClearRenderTargetView(view, colour);
}

void CGRawInterface::ClearUAVUint(IGsView* view, u32 value)
{
    // The clear takes four components; the same value goes into each.
    const u32 values[4] = {value, value, value, value};
    context->ClearUnorderedAccessViewUint(view, values);
}

void CGRawInterface::CopyResource(IGsResource* destination, IGsResource* source)
{
    context->CopyResource(destination, source);
}

void CGRawInterface::CopyViewResource(IGsView* destination, IGsView* source)
{
    IGsResource* to = nullptr;
    IGsResource* from = nullptr;
    // GetResource hands back a reference the caller owns, so both are released once the copy is
    // recorded. Neither view may be null.
    destination->GetResource(&to);
    source->GetResource(&from);
    context->CopyResource(to, from);
    SafeRelease(&to);
    SafeRelease(&from);
}

void CGRawInterface::CopyToResource(IGsResource* destination, IGsView* source)
{
    IGsResource* from = nullptr;
    source->GetResource(&from);
    context->CopyResource(destination, from);
    SafeRelease(&from);
}

void CGRawInterface::CopySubresource(IGsResource* source, IGsView* destination, u32 sourceSlice, u32 sourceMip,
                                     u32 destinationSlice, u32 destinationMip)
{
    // The source comes first in this method's parameters, unlike the other copies here, which
    // start with the destination.
    IGsResource* target = nullptr;
    destination->GetResource(&target);
    SGsTexture2DDesc from{};
    SGsTexture2DDesc to{};
    source->GetTexture2DDesc(&from);
    target->GetTexture2DDesc(&to);
    // A subresource index is mip plus slice times mip count: mip 2 of slice 3 in a 9-mip texture
    // is 2 + 27 = 29. Each side uses its own mip count, since the two textures may differ. The
    // null box copies the whole subresource.
    context->CopySubresourceRegion(target, destinationMip + destinationSlice * to.mipLevels, 0, 0, 0, source,
                                   sourceMip + sourceSlice * from.mipLevels, nullptr);
    SafeRelease(&target);
}

void GetTextureSize(IGsView* view, u32* width, u32* height)
{
    u32 sampleCode = 0;
    GetTextureSizeAndSamples(view, width, height, &sampleCode);
}

void GetTextureSizeAndSamples(IGsView* view, u32* width, u32* height, u32* sampleCode)
{
    // With a null view, or one without a resource, the outputs are left unwritten, so callers
    // should initialise them.
    if (view == nullptr)
        return;
    IGsResource* texture = nullptr;
    view->GetResource(&texture);
    if (texture == nullptr)
        return;
    SGsTexture2DDesc desc{};
    texture->GetTexture2DDesc(&desc);
    texture->Release();
    *width = desc.width;
    *height = desc.height;
    // The code is the base-2 logarithm of the sample count: 2 gives 1, 16 gives 4. A single sample
    // and counts not listed give 0.
    switch (desc.sampleCount)
    {
    case 16:
        *sampleCode = 4;
        break;
    case 8:
        *sampleCode = 3;
        break;
    case 4:
        *sampleCode = 2;
        break;
    case 2:
        *sampleCode = 1;
        break;
    default:
        *sampleCode = 0;
        break;
    }
}

void CGRawInterface::CopyStructureCount(IGsResource* destination, u32 offset, IGsView* source)
{
    context->CopyStructureCount(destination, offset, source);
}

void CGRawInterface::BeginFrame(const SGSwapChain* swapChain, bool copyFlag)
{
    context->ClearState();
    // This covers the constant buffers and boundState but not the input-assembler caches, which
    // are handled separately below.
    InvalidateStateCache();
    // The context has no bindings now: the caches are made to disagree with nothing so that the clear below
    // goes through them and leaves them at the cleared values.
    m_inputLayout = reinterpret_cast<IGsState*>(1);
    // The value 1 is no real object's address; it is only compared, never dereferenced. It must be
    // set before ClearInputAssembler, whose null bindings could otherwise match the cache and be
    // skipped. Offsets, strides and the index format need no such value, as the differing pointer
    // is enough.
    m_indexBuffer = reinterpret_cast<IGsResource*>(1);
    m_topology = ~0u;
    std::fill(std::begin(m_vertexBuffers), std::end(m_vertexBuffers), reinterpret_cast<IGsResource*>(1));
    ClearInputAssembler();
    if (copyFlag && swapChain != nullptr && IsVREnabled() == 0 && swapChain->backBuffer != nullptr &&
        swapChain->blackTexel != nullptr)
    {
        // The box's end edges are exclusive, so exactly one texel is copied, to the back buffer's
        // top-left corner.
        const SGsBox box{0, 0, 0, 1, 1, 1};
        context->CopySubresourceRegion(swapChain->backBuffer, 0, 0, 0, 0, swapChain->blackTexel, 0, &box);
    }
}

void CGRawInterface::InvalidateStateCache()
{
    std::fill(std::begin(vertexConstantBuffers), std::end(vertexConstantBuffers), nullptr);
    std::fill(std::begin(pixelConstantBuffers), std::end(pixelConstantBuffers), nullptr);
    boundState.Reset();
}

void CGRawInterface::ForgetPixelShaderResources()
{
    // Only the recorded pixel-stage views are dropped; the context's own bindings stay, and so do
    // the records of other stages.
    auto& views = boundState.views[static_cast<u32>(EGsStage::Pixel)];
    std::fill(std::begin(views), std::end(views), nullptr);
}

ErrCode CGRawInterface::CreateGpuTimer(SGGpuTimer* timer)
{
    *timer = SGGpuTimer{};
    // The timer was just reset without releasing anything, so a timer that already holds queries
    // must go through ReleaseGpuTimer before it is created again.
    if (gContext.device == nullptr)
        return ZYR_GS_REPORT("device->CreateQuery(&desc, &timer.disjoint)", kGsErrInvalidCall);
    const struct
    {
        IGsQuery** query;
        u32 kind;
        const char* text;
    } queries[] = {{&timer->disjoint, kGsQueryTimestampDisjoint, "device->CreateQuery(&desc, &timer.disjoint)"},
                   {&timer->start, kGsQueryTimestamp, "device->CreateQuery(&desc, &timer.start)"},
                   {&timer->end, kGsQueryTimestamp, "device->CreateQuery(&desc, &timer.end)"}};
    for (const auto& query : queries)
        if (const GsResult result = gContext.device->CreateQuery(query.kind, query.query); GsFailed(result))
        {
            // Queries made before the failing one are released, so a failed call does not leave a
            // half-built timer.
            ReleaseGpuTimer(timer);
            return ZYR_GS_REPORT(query.text, result);
        }
    return kOk;
}

void CGRawInterface::ReleaseGpuTimer(SGGpuTimer* timer)
{
    SafeRelease(&timer->disjoint);
    SafeRelease(&timer->start);
    SafeRelease(&timer->end);
}

void CGRawInterface::BeginGpuTimer(SGGpuTimer* timer)
{
    // The disjoint query has to enclose both timestamps, as it tells whether they can be compared.
    // A timestamp query has no Begin; End records the time.
    context->Begin(timer->disjoint);
    context->End(timer->start);
}

void CGRawInterface::EndGpuTimer(SGGpuTimer* timer)
{
    // The end timestamp comes first so that it still lies inside the disjoint range, which the
    // next call closes.
    context->End(timer->end);
    context->End(timer->disjoint);
}

f32 CGRawInterface::ReadGpuTimer(SGGpuTimer* timer)
{
    // A result of 0 also stands for "no measurement", here and in the checks below, so callers
    // cannot tell it from a very short time.
    if (timer->disjoint == nullptr || timer->start == nullptr || timer->end == nullptr)
        return 0.0f;
    u64 start = 0;
    u64 end = 0;
    SGsTimestampDisjoint disjoint{};
    // The calling thread blocks here, up to about a second per query. A query that times out ends
    // the chain, so the later ones are not waited for.
    if (!WaitForQuery(context, timer->start, &start, sizeof(start)) ||
        !WaitForQuery(context, timer->end, &end, sizeof(end)) ||
        !WaitForQuery(context, timer->disjoint, &disjoint, sizeof(disjoint)))
        return 0.0f;
    // A frequency of 0 or timestamps out of order cannot give a time.
    if (disjoint.disjoint != 0 || disjoint.frequency == 0 || end < start)
        return 0.0f;
    // The difference is taken in 64-bit integers before the conversion, since large tick values
    // would lose their low digits as floats. For example, 50,000 ticks at 25,000,000 per second
    // are 0.002 s, returned as 2 milliseconds.
    return static_cast<f32>(end - start) / static_cast<f32>(disjoint.frequency) * 1000.0f;
}
} // namespace NZyrEngine
