/*
 * Collects the UI's batches in five lists per view and draws a list with one indexed draw per
 * batch. CreateBuffers has to make the lists and buffers, and LoadShaders the programs, before
 * DrawList can use them. AddBatch stores a batch and adds its index to the list's current order;
 * DrawList walks that order, and ClearLists empties both together. Render textures registered for
 * mips stay registered until Release, which takes everything down and is also run by the
 * destructor.
 */
#include "gs/ui_renderer.h"

#include "containers/error.h"
#include "gs/predefined_states.h"
#include "gs/raw_interface.h"
#include "gs/render_settings.h"
#include "gs/render_target.h"

#include <algorithm>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// The four programs in their instance order.
constexpr const char* kProgramNames[4] = {"gui_vs", "gui_ps", "gui_stereo_vs", "gui_stereo_ps"};
// These index both vertexShaders and pixelShaders, so a vertex program and its pixel program sit
// at the same position.
constexpr u32 kPlain = 0;
constexpr u32 kStereo = 1;
constexpr u32 kUIRasterizerPreset = 2;
constexpr u32 kUIBlendPreset = 7;

// A plain pointer without ownership: whoever sets it must also reset it when the renderer goes
// away.
CGUIRenderer* g_currentUIRenderer = nullptr;

CSymbol64 ProgramSymbol(u32 index)
{
    return CSymbol64(CSymbol64::HashString(kProgramNames[index]));
}
} // namespace

CGUIRenderer* GetCurrentUIRenderer()
{
    return g_currentUIRenderer;
}

void SetCurrentUIRenderer(CGUIRenderer* renderer)
{
    g_currentUIRenderer = renderer;
}

CGUIRenderer::~CGUIRenderer()
{
    // A destructor cannot pass the code on; Release has already reported a failed unload of the
    // white texture.
    [[maybe_unused]] const ErrCode code = Release();
}

void CGUIRenderer::CreateBuffers(u32 views)
{
    constantBuffer.CreateConstantBuffer(kUIConstantBytes, 1, 0, kUIConstantSlot, nullptr, "UI Constant Buffer");
    vertexBuffer.CreateStructuredBuffer(kUIVertexBytes, kUIMaxVertices, 1, 0, 0, 0, 0, nullptr, "UI Vertex Buffer");
    // Two bytes per index match the R16 format DrawList binds, and 16,000 vertices stay within
    // what 16 bits can address.
    indexBuffer.CreateIndexBuffer(kUIMaxIndices, 2, 1, 0, nullptr, "UI Index Buffer");
    // One flat array holds all the lists, with the five lists of a view next to each other.
    m_lists.reset(new SList[static_cast<u64>(views) * kUIListsPerView]);
    m_views = views;
}

ErrCode CGUIRenderer::LoadShaders()
{
    // The plain programs always; the stereo pair while rendering for the headset.
    m_stereoLoaded = IsVREnabled() != 0;
    const u32 count = m_stereoLoaded ? 4u : 2u;
    for (u32 i = 0; i < count; ++i)
    {
        // A failure leaves the programs made so far in place; Release takes them down, as it tests
        // each instance on its own.
        if (const ErrCode code = shaderInstances[i].Load(ProgramSymbol(i), 1); code != kOk)
            return code;
        const CGStandaloneShaderResource* resource = shaderInstances[i].Get();
        // Programs 0 and 1 form the plain pair, 2 and 3 the stereo pair; even ones are vertex
        // programs. So i = 3 fills pixelShaders[1] from "gui_stereo_ps".
        const u32 pair = i < 2 ? kPlain : kStereo;
        const ErrCode code = (i % 2) == 0
                                 ? CreateStandaloneVertexShader(*resource, kProgramNames[i], &vertexShaders[pair])
                                 : CreateStandalonePixelShader(*resource, kProgramNames[i], &pixelShaders[pair]);
        if (code != kOk)
            return code;
    }
    return white.LoadAndActivate(CSymbol64(CSymbol64::HashString("common_white")));
}

CGUIRenderer::SList* CGUIRenderer::FindList(u32 view, u32 list)
{
    if (m_lists == nullptr || view >= m_views || list >= kUIListsPerView)
        return nullptr;
    // View 2, list 3 is entry 2 × 5 + 3 = 13.
    return &m_lists[static_cast<u64>(view) * kUIListsPerView + list];
}

SGUIBatch* CGUIRenderer::AddBatch(u32 view, u32 list)
{
    SList* found = FindList(view, list);
    // The order stores 32-bit indices, so the batch count must stay within them.
    if (found == nullptr || found->batches.size() >= 0xFFFFFFFFull)
        return nullptr;
    const u32 index = static_cast<u32>(found->batches.size());
    // The index goes in first: if the order refuses it, no batch is appended and the two stay in
    // step.
    if (found->order.currentOrder->Add(&index) == nullptr)
        return nullptr;
    found->batches.emplace_back();
    // The pointer holds only until the next AddBatch to the same list, which may move the vector's
    // storage, or until ClearLists.
    return &found->batches.back();
}

u64 CGUIRenderer::GetBatchCount(u32 view, u32 list) const
{
    if (m_lists == nullptr || view >= m_views || list >= kUIListsPerView)
        return 0;
    return m_lists[static_cast<u64>(view) * kUIListsPerView + list].batches.size();
}

void CGUIRenderer::ClearLists()
{
    for (u64 i = 0; m_lists != nullptr && i < static_cast<u64>(m_views) * kUIListsPerView; ++i)
    {
        // Both orders are emptied and orderA becomes current again, because an index left in
        // either would point past the cleared batches.
        m_lists[i].order.orderA.Clear();
        m_lists[i].order.orderB.Clear();
        m_lists[i].order.currentOrder = &m_lists[i].order.orderA;
        m_lists[i].batches.clear();
    }
}

void CGUIRenderer::RegisterMipTarget(CGRenderTexture* texture)
{
    // The texture is not owned, and GenerateTargetMips reads through the pointer, so it must
    // outlive its registration.
    if (texture != nullptr && std::find(m_mipTargets.begin(), m_mipTargets.end(), texture) == m_mipTargets.end())
        m_mipTargets.push_back(texture);
}

void CGUIRenderer::DrawList(CGRawInterface* raw, u32 view, u32 list)
{
    SList* found = FindList(view, list);
    if (raw == nullptr || found == nullptr || found->order.currentOrder->Count() == 0)
        return;
    raw->ClearInputAssembler();
    // m_stereoLoaded keeps the stereo pair from being picked when the headset was switched on
    // after LoadShaders had made just the plain programs.
    const bool stereo = m_stereoLoaded && IsVREnabled() != 0 && list != 3 && list != 4;
    const u32 pair = stereo ? kStereo : kPlain;
    const u32 instances = stereo ? 2 : 1;
    raw->SetVertexShader(&vertexShaders[pair]);
    raw->SetPixelShader(pixelShaders[pair]);
    raw->SetPrimitiveTopology(kTopologyTriangleList);
    raw->SetRasterizerState(kUIRasterizerPreset, 0);
    raw->SetBlendState(kUIBlendPreset);
    // The vertex shader fetches its vertices from this structured buffer, so the input assembler
    // supplies only indices.
    raw->SetVertexShaderResource(0, vertexBuffer.srv);
    raw->SetPixelSampler(0, gSamplerLinearClamp);
    // Starting from null makes the first batch with its own target bind and clear it, even if that
    // target was bound before the call.
    IGsView* boundTarget = nullptr;
    for (const u32 index : *found->order.currentOrder)
    {
        // The range check below adds in 64 bits; in 32 bits a startIndex of 0xFFFFFFFF plus a
        // count of 2 would wrap to 1 and pass.
        const SGUIBatch& batch = found->batches[index];
        // A batch reaching past the index buffer would read outside it.
        if (static_cast<u64>(batch.startIndex) + batch.indexCount > kUIMaxIndices)
            continue;
        // A batch of its own target clears it once, when the list first switches to it.
        if (batch.renderTarget != nullptr && batch.renderTarget != boundTarget)
        {
            boundTarget = batch.renderTarget;
            raw->SetRenderTarget(boundTarget);
            raw->ClearRenderTargetView(boundTarget, 0.0f, 0.0f, 0.0f, 0.0f);
            IGsResource* resource = nullptr;
            // GetResource adds a reference, which is given back as soon as the size has been read
            // for the viewport.
            boundTarget->GetResource(&resource);
            SGsTexture2DDesc desc{};
            if (resource != nullptr)
            {
                resource->GetTexture2DDesc(&desc);
                resource->Release();
            }
            raw->SetViewport(0, 0, desc.width, desc.height, 0.0f, 1.0f);
        }
        if (auto* constants = static_cast<u8*>(constantBuffer.MapDiscard()); constants != nullptr)
        {
            // Discarded memory has undefined content, so the gaps are zeroed. The word sits at
            // byte 0, the parameters at 16 to 79 and the transform at 144 to 207, which ends
            // exactly at the 208 bytes.
            std::memset(constants, 0, kUIConstantBytes);
            std::memcpy(constants, &batch.parameterWord, 4);
            std::memcpy(constants + 16, batch.parameters, 64);
            std::memcpy(constants + 144, batch.transform, 64);
            constantBuffer.Unmap();
        }
        constantBuffer.BindConstantBuffer(raw, kStageBitVertex | kStageBitPixel);
        // Slot 0 takes firstTexture and slots 1 to 4 take the array, so textures[0] is read from
        // slot 1.
        raw->SetPixelShaderResources(0, batch.firstTexture, batch.textures[0], batch.textures[1], batch.textures[2],
                                     batch.textures[3]);
        raw->context->IASetIndexBuffer(indexBuffer.buffer, kGsFormatR16Uint, 0);
        // The base vertex is 0, so a batch's indices count from the start of the shared vertex
        // buffer.
        raw->context->DrawIndexedInstanced(batch.indexCount, instances, batch.startIndex, 0, 0);
    }
}

void CGUIRenderer::GenerateTargetMips(CGRawInterface* raw)
{
    if (raw == nullptr || raw->context == nullptr)
        return;
    // The list is not emptied here, so a texture registered once is handled on each call.
    for (CGRenderTexture* texture : m_mipTargets)
        if (texture->shaderResourceView != nullptr)
            raw->context->GenerateMips(texture->shaderResourceView);
}

ErrCode CGUIRenderer::Release()
{
    m_lists.reset();
    m_views = 0;
    m_mipTargets.clear();
    constantBuffer.Release();
    vertexBuffer.Release();
    indexBuffer.Release();
    for (u32 pair = 0; pair < 2; ++pair)
    {
        ReleaseShaderObject(&vertexShaders[pair].data);
        // Only the data pointer goes to ReleaseShaderObject, so the rest of the record is reset
        // here.
        vertexShaders[pair] = SGVertexShaderObject{};
        ReleaseShaderObject(&pixelShaders[pair]);
    }
    for (auto& instance : shaderInstances)
        if (instance.IsLoaded())
            [[maybe_unused]] const ErrCode ignored = instance.DeactivateAndUnload();
    m_stereoLoaded = false;
    // The white texture loads last, so it is absent when LoadShaders stopped at a program; that
    // counts as a clean release.
    if (!white.IsLoaded())
        return kOk;
    const ErrCode code = white.DeactivateAndUnload();
    if (code != kOk)
    {
        // ReportError gets a copy, so the code returned stays the one from the unload.
        ErrCode reported = code;
        ReportError(reported, kLogError);
    }
    return code;
}
} // namespace NZyrEngine
