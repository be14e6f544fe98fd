/*
 * Owns the GUI pass's vertex, index and constant buffers and replays the GUI's draw data through
 * the raw interface. A draw runs in order: PrepareDraw makes the pass if it was deferred,
 * MapBuffers and UnmapBuffers bracket the upload, BeginPipeline sets the fixed state, the texture,
 * scissor and draw calls follow, and EndPipeline hands the interface back. A non-null m_raw marks
 * an existing pass, and the drawing methods do nothing without it. The transform and vertex offset
 * live in a CPU copy, so they can be set before the pass exists.
 */
#include "gui/gs_gui_render_target.h"

#include "containers/error.h"
#include "gs/canvas.h"
#include "gs/graphics_context.h"
#include "gs/predefined_states.h"
#include "gs/vertex_layout.h"

#include <algorithm>
#include <cstring>

namespace NZyrGui
{
namespace
{
// Predefined states of the GUI pass: no depth test, solid without culling and scissored, alpha blending.
constexpr u32 kGuiDepthStencil = 0;
constexpr u32 kGuiRasterizer = 2;
constexpr u32 kGuiBlend = 7;
constexpr u32 kConstantSlot = 0;
} // namespace

CGsGuiRenderTarget::~CGsGuiRenderTarget()
{
    Release();
}

bool CGsGuiRenderTarget::Create(u64 vertexCapacity, u64 indexCapacity,
                                const NZyrEngine::SGVertexShaderObject* vertexShader,
                                NZyrEngine::IGsShader* pixelShader, NZyrEngine::CGRawInterface* raw)
{
    // Any earlier pass goes first, even if the arguments are then refused. Only the buffers are
    // dropped here, because CreateFromEngineAssets has just loaded its own programs and passes
    // them in; a full Release would unload them.
    ReleaseBuffers();
    NZyrEngine::IGsDevice* device = NZyrEngine::gContext.device;
    // The capacity limits keep the byte sizes within 32 bits: at 20 bytes a vertex, at most
    // 214748364 vertices fit, which makes 4294967280 bytes.
    if (device == nullptr || vertexShader == nullptr || vertexShader->data == nullptr || pixelShader == nullptr ||
        vertexCapacity == 0 || indexCapacity == 0 || vertexCapacity > 0xFFFFFFFFull / kVertexBytes ||
        indexCapacity > 0xFFFFFFFFull / 4)
        return false;
    m_raw = raw != nullptr ? raw : NZyrEngine::GetDefaultRawInterface();
    m_vertices.CreateVertexBuffer(static_cast<u32>(vertexCapacity * kVertexBytes), 1, 0, nullptr, "Gui Vertices");
    m_indices.CreateIndexBuffer(static_cast<u32>(indexCapacity), 4, 1, 0, nullptr, "Gui Indices");
    m_constants.CreateConstantBuffer(kConstantBytes, 1, 0, kConstantSlot, nullptr, "Gui Constants");
    NZyrEngine::SGVertexLayout layout;
    // The three elements take 8 + 8 + 4 bytes, which must stay equal to kVertexBytes, the stride
    // BeginPipeline binds.
    layout.AddElement(NZyrEngine::kVertexPosition, NZyrEngine::kVertexFormatFloat, 2, 0, 0, 0);
    layout.AddElement(NZyrEngine::kVertexTexCoord, NZyrEngine::kVertexFormatFloat, 2, 0, 0, 0);
    layout.AddElement(NZyrEngine::kVertexColor, NZyrEngine::kVertexFormatUnorm8, 4, 0, 0, 0);
    if (m_vertices.buffer != nullptr)
        m_layout = layout.CreateInputLayout(device, vertexShader->bytecode, vertexShader->bytecodeSize);
    // The results are tested together, so one failure path undoes whatever was made and also
    // clears m_raw, which was set before the buffers.
    if (m_raw == nullptr || m_vertices.buffer == nullptr || m_indices.buffer == nullptr ||
        m_constants.buffer == nullptr || m_layout == nullptr)
    {
        ReleaseBuffers();
        return false;
    }
    // Both programs are kept as plain pointers, so they must outlive the pass or its next Release.
    m_vertexShader = vertexShader;
    m_pixelShader = pixelShader;
    m_vertexCapacity = vertexCapacity;
    m_indexCapacity = indexCapacity;
    return true;
}

NZyrEngine::ErrCode CGsGuiRenderTarget::CreateFromEngineAssets(u64 vertexCapacity, u64 indexCapacity)
{
    Release();
    NZyrEngine::ErrCode code = m_ownVertex.Load("imgui_vs", NZyrEngine::EGsStage::Vertex);
    if (code == NZyrEngine::kOk)
        code = m_ownPixel.Load("imgui_ps", NZyrEngine::EGsStage::Pixel);
    if (code == NZyrEngine::kOk &&
        !Create(vertexCapacity, indexCapacity, m_ownVertex.GetVertex(), m_ownPixel.GetShader(), nullptr))
        code = ZYR_RAISE(NZyrEngine::kCodeError, "The GUI pass's buffers or input layout could not be made");
    if (code != NZyrEngine::kOk)
        Release();
    return code;
}

void CGsGuiRenderTarget::CreateOnFirstDraw(u64 vertexCapacity, u64 indexCapacity)
{
    // Only records the request. A vertex capacity of 0 switches the deferred mode off, and a pass
    // that already exists stays as it is.
    m_deferredVertices = vertexCapacity;
    m_deferredIndices = indexCapacity;
    m_deferredFailed = false;
}

bool CGsGuiRenderTarget::PrepareDraw()
{
    if (m_deferredVertices != 0)
    {
        // After a failure the flag stops the load from being tried again at every draw, until
        // ReleaseDraw or CreateOnFirstDraw clears it.
        if (m_raw == nullptr && !m_deferredFailed)
            if (const NZyrEngine::ErrCode code = CreateFromEngineAssets(m_deferredVertices, m_deferredIndices);
                code != NZyrEngine::kOk)
            {
                // Without its programs the GUI builds its frames and draws nothing; said once.
                NZyrEngine::ReportError(code, NZyrEngine::kLogError);
                m_deferredFailed = true;
            }
        // The size is clamped while still 64 bits wide, before it is narrowed: an output 20000
        // wide counts as 16384.
        if (const NZyrEngine::CCanvas* canvas = NZyrEngine::GetCurrentCanvas(); canvas != nullptr)
            SetTargetSize(static_cast<u32>(std::min<u64>(canvas->GetOutputWidth(), 16384)),
                          static_cast<u32>(std::min<u64>(canvas->GetOutputHeight(), 16384)));
    }
    return m_raw != nullptr;
}

void CGsGuiRenderTarget::ReleaseDraw()
{
    // The deferred capacities survive, so the next PrepareDraw builds the pass again, and a new
    // failure is reported again.
    Release();
    m_deferredFailed = false;
}

void CGsGuiRenderTarget::Release()
{
    // The buffers go first because this also clears the program pointers, which may point into the
    // two programs released next.
    ReleaseBuffers();
    for (NZyrEngine::CGStandaloneShader* shader : {&m_ownVertex, &m_ownPixel})
        if (const NZyrEngine::ErrCode code = shader->Release(); code != NZyrEngine::kOk)
            NZyrEngine::ReportError(code, NZyrEngine::kLogError);
}

void CGsGuiRenderTarget::ReleaseBuffers()
{
    // Buffers still mapped must be unmapped while they exist; this also resets m_mapped for the
    // next pass.
    if (m_mapped)
        UnmapBuffers();
    m_vertices.Release();
    m_indices.Release();
    m_constants.Release();
    if (m_layout != nullptr)
        m_layout->Release();
    m_layout = nullptr;
    m_vertexShader = nullptr;
    m_pixelShader = nullptr;
    m_vertexCapacity = 0;
    m_indexCapacity = 0;
    m_raw = nullptr;
}

void CGsGuiRenderTarget::SetTargetSize(u32 width, u32 height)
{
    m_width = width;
    m_height = height;
}

u64 CGsGuiRenderTarget::GetVertexCapacity()
{
    return m_vertexCapacity;
}

u64 CGsGuiRenderTarget::GetIndexCapacity()
{
    return m_indexCapacity;
}

u32 CGsGuiRenderTarget::GetIndexSize()
{
    return 4;
}

bool CGsGuiRenderTarget::MapBuffers(void** vertices, void** indices)
{
    if (m_raw == nullptr || m_mapped)
        return false;
    void* v = m_vertices.MapDiscard();
    if (v == nullptr)
        return false;
    void* i = m_indices.MapDiscard();
    if (i == nullptr)
    {
        // Both buffers are mapped or neither is. On failure the caller's pointers are left
        // unwritten.
        m_vertices.Unmap();
        return false;
    }
    *vertices = v;
    *indices = i;
    m_mapped = true;
    return true;
}

void CGsGuiRenderTarget::UnmapBuffers()
{
    if (!m_mapped)
        return;
    m_vertices.Unmap();
    m_indices.Unmap();
    m_mapped = false;
}

void CGsGuiRenderTarget::UploadConstants()
{
    // A discarding map does not keep the old contents, so the whole 80-byte block is copied even
    // if just the offset changed.
    if (void* block = m_constants.MapDiscard(); block != nullptr)
    {
        std::memcpy(block, m_block, kConstantBytes);
        m_constants.Unmap();
    }
    m_constants.BindConstantBuffer(m_raw, NZyrEngine::kStageBitVertex | NZyrEngine::kStageBitPixel);
}

void CGsGuiRenderTarget::SetTransform(const f32 (&matrix)[16])
{
    std::memcpy(m_block, matrix, sizeof(matrix));
    if (m_raw != nullptr)
        UploadConstants();
}

void CGsGuiRenderTarget::SetVertexOffset(u32 offset)
{
    // The offset goes into the float block as raw integer bits, in bytes 64 to 67, with no
    // conversion to float. An unchanged row skips the upload; BeginPipeline uploads the block
    // anyway.
    const u32 row[4] = {offset, 0, 0, 0};
    if (std::memcmp(&m_block[16], row, sizeof(row)) == 0)
        return;
    std::memcpy(&m_block[16], row, sizeof(row));
    if (m_raw != nullptr)
        UploadConstants();
}

void CGsGuiRenderTarget::BeginPipeline()
{
    if (m_raw == nullptr)
        return;
    m_raw->ClearInputAssembler();
    m_raw->SetVertexShader(m_vertexShader);
    m_raw->SetPixelShader(m_pixelShader);
    m_raw->SetInputLayoutCached(m_layout);
    m_raw->SetPrimitiveTopology(NZyrEngine::kTopologyTriangleList);
    m_raw->SetDepthStencilState(kGuiDepthStencil);
    m_raw->SetRasterizerState(kGuiRasterizer, 0);
    m_raw->SetBlendState(kGuiBlend);
    // Only stream 0 has a buffer; the remaining entries are null with zero offset and stride.
    NZyrEngine::IGsResource* const buffers[NZyrEngine::CGRawInterface::kVertexStreams] = {m_vertices.buffer};
    const u32 offsets[NZyrEngine::CGRawInterface::kVertexStreams] = {};
    const u32 strides[NZyrEngine::CGRawInterface::kVertexStreams] = {kVertexBytes};
    m_raw->SetVertexBuffersCached(buffers, offsets, strides);
    m_raw->SetPixelSampler(0, NZyrEngine::gSamplerLinearClamp);
    UploadConstants();
}

void CGsGuiRenderTarget::SetTexture(void* texture)
{
    if (m_raw != nullptr)
        m_raw->SetPixelShaderResource(0, static_cast<NZyrEngine::IGsView*>(texture));
}

void CGsGuiRenderTarget::SetScissor(i32 x, i32 y, i32 width, i32 height)
{
    if (m_raw == nullptr)
        return;
    // A rectangle reaching left of or above the target keeps only its part inside.
    const i32 left = std::max(x, 0);
    const i32 top = std::max(y, 0);
    // The right edge comes from the unclamped x, so the part outside is cut off rather than
    // shifted in: x = -10 with width 30 gives 0 to 20. With x = -50 the edge would be -20, and the
    // maximum makes the rectangle empty.
    const i32 right = std::max(left, x + std::max(width, 0));
    const i32 bottom = std::max(top, y + std::max(height, 0));
    m_raw->SetScissor(static_cast<u32>(left), static_cast<u32>(top), static_cast<u32>(right - left),
                      static_cast<u32>(bottom - top));
}

void CGsGuiRenderTarget::DrawIndexed(u32 count, u32 startIndex, i32 baseVertex, u32 indexSize)
{
    // The sum is formed in 64 bits so that a large startIndex cannot wrap past the check. Other
    // index sizes are refused because the buffer is bound as 32-bit.
    if (m_raw == nullptr || indexSize != 4 || static_cast<u64>(startIndex) + count > m_indexCapacity)
        return;
    m_raw->SetIndexBufferCached(m_indices.buffer, NZyrEngine::kGsFormatR32Uint);
    m_raw->context->DrawIndexed(count, startIndex, baseVertex);
}

void CGsGuiRenderTarget::SetViewport(f32 x, f32 y, f32 width, f32 height)
{
    if (m_raw == nullptr)
        return;
    // Fractions are cut off, so 12.7 becomes 12. Negative values and NaN fail the comparison and
    // give 0, avoiding an undefined cast to unsigned.
    const auto pixels = [](f32 value) { return value > 0.0f ? static_cast<u32>(value) : 0u; };
    m_raw->SetViewport(pixels(x), pixels(y), pixels(width), pixels(height), 0.0f, 1.0f);
}

void CGsGuiRenderTarget::EndPipeline()
{
    if (m_raw == nullptr)
        return;
    // The last GUI scissor would otherwise clip whatever is drawn next, and the last texture would
    // stay bound to slot 0.
    m_raw->SetScissor(0, 0, m_width, m_height);
    m_raw->SetPixelShaderResource(0, nullptr);
    m_raw->ClearInputAssembler();
    m_raw->InvalidateStateCache();
}
} // namespace NZyrGui
