/*
 * Implements a graphics platform in plain memory that draws nothing and can be told how to fail.
 * The platform makes a factory, the factory hands out adapters and swap chains, and the platform's
 * device makes resources, views, shaders, states and queries. Most calls first go to Record, and
 * many then ask Answer for a scripted result before they check their arguments or change anything.
 * Resources hold real bytes, so initial data, maps, whole-resource copies and colour clears can be
 * read back through the platform's static query functions. Objects call back into the platform
 * when they are destroyed, so the platform must outlive the last Release.
 */
#include "gs/platform/null_device.h"

#include "gs/platform/gs_object.h"
#include "gs/platform/shader_blob.h"

#include <algorithm>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Reference counting for every null object; the platform counts live objects for leak checks.
template <typename TInterface>
class TNullObject : public TGsRefCounted<TInterface>
{
public:
    // Counts the object once for its whole life, however many references it gathers, and the
    // destructor takes the count back. The platform pointer is borrowed, not owned.
    explicit TNullObject(CGsNullPlatform* platform) : m_platform(platform) { m_platform->CountObject(1); }
    ~TNullObject() override { m_platform->CountObject(-1); }

protected:
    // Must stay valid until the destructor has run, since that is where the live count goes down.
    CGsNullPlatform* m_platform;
};

// Turns an address into a number for the call log. An address can be used again after its object
// is destroyed, so equal ids mean the same object only while that object is alive.
u64 Id(const void* object)
{
    return static_cast<u64>(reinterpret_cast<uintptr_t>(object));
}

// Bytes of a 4 × 4 block of the block-compressed formats (0 for the others).
u32 NullBlockBytes(u32 format)
{
    // Callers use the 0 to tell the two kinds of format apart: non-zero means that sizes are
    // counted in 4 × 4 blocks, zero means that they are counted in texels with GsFormatBytes.
    switch (format)
    {
    // Half a byte per texel: a 16 × 16 image is 4 × 4 blocks, so 16 * 8 = 128 bytes.
    case 70: case 71: case 72: case 79: case 80: case 81:
        return 8;
    // One byte per texel: the same 16 × 16 image takes 16 * 16 = 256 bytes.
    case 73: case 74: case 75: case 76: case 77: case 78: case 82: case 83: case 84:
    case 94: case 95: case 96: case 97: case 98: case 99:
        return 16;
    default:
        return 0;
    }
}

// A buffer or texture with its contents in m_bytes. Each constructor fills the descriptions that
// fit its kind and leaves the others zeroed, and creation code relies on those zeros to turn down
// a resource of the wrong sort.
class CNullResource : public TNullObject<IGsResource>
{
public:
    CNullResource(CGsNullPlatform* platform, EGsResourceKind kind, const SGsTexture2DDesc& desc)
        : TNullObject(platform), m_kind(kind), m_desc(desc)
    {
        // The first factor is widened so that the whole product is worked out in 64 bits. One mip
        // is stored, and an array size of 0 counts as 1: 1920 × 1080 at 4 bytes a texel gives
        // 8294400 bytes.
        const u64 bytes = static_cast<u64>(desc.width) * desc.height * std::max(1u, desc.arraySize) *
                          GsFormatBytes(desc.format);
        m_bytes.assign(bytes, 0);
        // Paired with the call in the destructor. The context asks IsLiveObject before it casts an
        // interface pointer to this class, so a new constructor has to register the object too.
        m_platform->TrackObject(this, true);
    }
    CNullResource(CGsNullPlatform* platform, const SGsBufferDesc& desc)
        : TNullObject(platform), m_kind(EGsResourceKind::Buffer), m_desc{}, m_bufferDesc(desc)
    {
        m_bytes.assign(desc.byteWidth, 0);
        m_platform->TrackObject(this, true);
    }
    ~CNullResource() override { m_platform->TrackObject(this, false); }
    EGsResourceKind GetKind() const override { return m_kind; }
    void GetTexture2DDesc(SGsTexture2DDesc* out) const override
    {
        // A buffer answers with a zeroed description, whose empty bind flags make
        // CreateDepthStencilView refuse it.
        if (m_kind == EGsResourceKind::Texture2D)
            *out = m_desc;
        else
            *out = SGsTexture2DDesc{};
    }
    // Used by CreateTexture, which works out the byte count itself because mips, blocks, depth and
    // samples all matter there. Both texture descriptions are filled, as CreateDepthStencilView
    // reads the short one while Map and CreateTextureView read the full one. A volume texture also
    // gets the kind Texture2D.
    CNullResource(CGsNullPlatform* platform, const SGsTextureDesc& desc, u64 bytes)
        : TNullObject(platform), m_kind(EGsResourceKind::Texture2D),
          m_desc{desc.width, desc.height, desc.mipLevels, desc.arraySize, desc.format, desc.sampleCount, desc.usage,
                 desc.bindFlags},
          m_textureDesc(desc)
    {
        m_bytes.assign(bytes, 0);
        m_platform->TrackObject(this, true);
    }
    void GetBufferDesc(SGsBufferDesc* out) const override { *out = m_bufferDesc; }
    void GetTextureDesc(SGsTextureDesc* out) const override { *out = m_textureDesc; }
    // A std::string can't be built from a null pointer, so null is turned into an empty name
    // first.
    void SetDebugName(const char* name) override { m_name = name != nullptr ? name : ""; }

    // Sized once, at creation. Map can hand out a pointer straight into this vector, so it must
    // not be resized while the resource is mapped.
    std::vector<u8> m_bytes;
    std::string m_name;

    // Set by a successful Map and cleared by Unmap; a second Map in between is refused.
    bool m_mapped = false;
    // A mapped staging texture's rows at the scripted pitch (empty when mapped packed).
    std::vector<u8> m_padded;

private:
    EGsResourceKind m_kind;
    SGsTexture2DDesc m_desc;
    SGsBufferDesc m_bufferDesc{};
    SGsTextureDesc m_textureDesc{};
};

// A view of a resource in one of three forms: a buffer view with its description, a texture view
// with its description, or a plain view whose description is worked out from the texture when
// asked for. The two flags m_isBufferView and m_isTextureView tell which form it is.
class CNullView : public TNullObject<IGsView>
{
public:
    // The view holds its own reference, so the resource lives at least as long as the view. The
    // pointer is used without a check, so the creating method has to turn null down first.
    CNullView(CGsNullPlatform* platform, IGsResource* resource) : TNullObject(platform), m_resource(resource)
    {
        m_resource->AddRef();
    }
    // Delegates so that the reference is taken in one place. Buffer views are tracked as live
    // objects because the context casts them back to reach their hidden counter.
    CNullView(CGsNullPlatform* platform, IGsResource* resource, const SGsBufferViewDesc& desc, bool unordered)
        : CNullView(platform, resource)
    {
        m_bufferView = desc;
        m_isBufferView = true;
        m_unordered = unordered;
        m_platform->TrackObject(this, true);
    }
    ~CNullView() override
    {
        // Mirrors the constructors: views that were never tracked must not be untracked here.
        if (m_isBufferView)
            m_platform->TrackObject(this, false);
        // Gives back the reference taken in the constructor, which may destroy the resource.
        m_resource->Release();
    }
    void GetResource(IGsResource** out) override { GiveReference(m_resource, out); }
    void SetDebugName(const char* name) override { m_name = name != nullptr ? name : ""; }
    bool GetTextureViewDesc(SGsTextureViewDesc* out) override
    {
        // A buffer view has no texture description, so out is left as it was.
        if (m_isBufferView)
            return false;
        if (m_isTextureView)
        {
            *out = m_textureView;
            return true;
        }
        // Made without a description: the answer is derived from the texture on each call. A
        // one-sample 2-D texture with 6 slices, for example, is described as a Texture2DArray view
        // of its mip 0.
        SGsTextureDesc texture{};
        m_resource->GetTextureDesc(&texture);
        *out = GsMipZeroViewDesc(texture, m_depthFlags);
        return true;
    }
    const std::string& GetDebugName() const { return m_name; }
    // The read-only flags of a depth-stencil view made without a description.
    u32 m_depthFlags = 0;

    // Means something only when m_isBufferView is set, as m_textureView and m_viewKind do only
    // when m_isTextureView is set. CreateTextureView fills those fields after construction.
    SGsBufferViewDesc m_bufferView{};
    SGsTextureViewDesc m_textureView{};
    EGsViewKind m_viewKind = EGsViewKind::RenderTarget;
    bool m_isTextureView = false;
    bool m_isBufferView = false;
    bool m_unordered = false;
    // The hidden counter of an append or counter view.
    u32 m_counter = 0;

private:
    // Carries the reference taken in the constructor.
    IGsResource* m_resource;
    std::string m_name;
};

class CNullShader : public TNullObject<IGsShader>
{
public:
    // The name is copied into a string of its own, so it no longer depends on the blob it was read
    // from and is ended by a zero for GetName.
    CNullShader(CGsNullPlatform* platform, EGsStage stage, std::string_view name)
        : TNullObject(platform), m_stage(stage), m_name(name)
    {
    }
    EGsStage GetStage() const override { return m_stage; }
    // The pointer belongs to the shader and ends with it, so a caller that keeps the name longer
    // must copy the text.
    const char* GetName() const override { return m_name.c_str(); }

private:
    EGsStage m_stage;
    std::string m_name;
};

// The context drives the query: End sets the number of polls to refuse and, for a timestamp, the
// value; GetData counts the polls down and then answers.
class CNullQuery : public TNullObject<IGsQuery>
{
public:
    CNullQuery(CGsNullPlatform* platform, u32 kind) : TNullObject(platform), m_kind(kind) {}
    u32 GetQueryKind() const override { return m_kind; }

    // Set by End for timestamp queries; the other kinds keep the 0 they start with.
    u64 m_value = 0;
    // With a delay of 2, two GetData calls return kGsFalse and the third one answers. The value
    // kQueryNever isn't counted down, so such a query stays unanswered until another End.
    u32 m_pollsLeft = 0;

private:
    u32 m_kind;
};

class CNullOutput : public TNullObject<IGsOutput>
{
public:
    // The script is borrowed from the platform's adapter list and read anew on each call, so modes
    // added later show up in an output that was already handed out.
    CNullOutput(CGsNullPlatform* platform, const SGsNullOutputScript* script) : TNullObject(platform), m_script(script)
    {
    }
    GsResult GetDesc(SGsOutputDesc* out) override
    {
        *out = m_script->desc;
        return kGsOk;
    }
    // Serves both steps of the usual pattern: with null modes it gives the number of modes,
    // otherwise it fills the caller's array. The format and flags are recorded but don't filter
    // the list.
    GsResult GetDisplayModeList(u32 format, u32 flags, u32* count, SGsModeDesc* modes) override
    {
        m_platform->Record("GetDisplayModeList", {format, flags});
        // Both steps count as calls, so a failure scripted for the second call hits the fill and
        // not the count.
        if (const GsResult result = m_platform->Answer("GetDisplayModeList"); GsFailed(result))
            return result;
        const u32 total = static_cast<u32>(m_script->modes.size());
        if (modes == nullptr)
        {
            *count = total;
            return kGsOk;
        }
        // On entry *count is the room in the array. With 5 modes and room for 3, the first 3 are
        // copied, *count becomes 3 and the result is kGsErrMoreData.
        const u32 written = std::min(*count, total);
        std::copy_n(m_script->modes.begin(), written, modes);
        *count = written;
        return written < total ? kGsErrMoreData : kGsOk;
    }
    // Doesn't ask Answer, so its one failure is an output without modes, which leaves out
    // untouched. The fallback for an unlisted size is the last mode in the list, so scripts have
    // to add their modes from smallest to largest.
    GsResult FindClosestMatchingMode(const SGsModeDesc& wanted, SGsModeDesc* out) override
    {
        m_platform->Record("FindClosestMatchingMode", {wanted.width, wanted.height, wanted.refreshNumerator,
                                                       wanted.refreshDenominator});
        if (m_script->modes.empty())
            return kGsErrNotFound;
        // Same size first, then the nearest refresh rate; a size not listed takes the largest mode.
        const f64 rate = wanted.refreshDenominator != 0
                             ? static_cast<f64>(wanted.refreshNumerator) / wanted.refreshDenominator
                             : 0.0;
        // Stays null until a mode of the wanted size is seen, which is how the fallback is chosen
        // after the loop.
        const SGsModeDesc* best = nullptr;
        f64 bestGap = 0.0;
        for (const SGsModeDesc& mode : m_script->modes)
        {
            if (mode.width != wanted.width || mode.height != wanted.height)
                continue;
            const f64 modeRate =
                mode.refreshDenominator != 0 ? static_cast<f64>(mode.refreshNumerator) / mode.refreshDenominator : 0;
            // With a wanted rate the gap is the distance to it: for 60 Hz, a 59.94 Hz mode scores
            // 0.06 and a 75 Hz mode 15. Without one the gap is the negated rate, so 75 Hz scores
            // -75, beats 60 Hz at -60, and the fastest mode wins.
            const f64 gap = rate > 0.0 ? (modeRate > rate ? modeRate - rate : rate - modeRate) : -modeRate;
            // The comparison is strict, so of two equally near modes the one listed first is kept.
            if (best == nullptr || gap < bestGap)
            {
                best = &mode;
                bestGap = gap;
            }
        }
        *out = best != nullptr ? *best : m_script->modes.back();
        return kGsOk;
    }

private:
    const SGsNullOutputScript* m_script;
};

class CNullAdapter : public TNullObject<IGsAdapter>
{
public:
    // Points into the platform's list of adapters. Adding another adapter can move that list, so a
    // script should add its adapters before the first one is enumerated.
    CNullAdapter(CGsNullPlatform* platform, const SGsNullAdapterScript* script)
        : TNullObject(platform), m_script(script)
    {
    }
    GsResult GetDesc(SGsAdapterDesc* out) override
    {
        *out = m_script->desc;
        return kGsOk;
    }
    // Callers can count upwards until kGsErrNotFound, with *out null at the end of the list. The
    // new object's first reference passes to the caller.
    GsResult EnumOutputs(u32 index, IGsOutput** out) override
    {
        *out = nullptr;
        if (index >= m_script->outputs.size())
            return kGsErrNotFound;
        *out = new CNullOutput(m_platform, &m_script->outputs[index]);
        return kGsOk;
    }

private:
    const SGsNullAdapterScript* m_script;
};

// A state object keeping its description (input layouts: their elements with the semantic names copied).
class CNullState : public TNullObject<IGsState>
{
public:
    // The description is copied byte by byte, so TDesc has to be plain data; a pointer inside it
    // would be copied without what it points to. StateDesc later hands the bytes out, and only for
    // the matching kind.
    template <typename TDesc>
    CNullState(CGsNullPlatform* platform, EGsStateKind kind, const TDesc& desc) : TNullObject(platform), m_kind(kind)
    {
        m_desc.resize(sizeof(TDesc));
        std::memcpy(m_desc.data(), &desc, sizeof(TDesc));
    }
    // Copies the elements first and then points each semantic name at a string held by this
    // object, so the caller's names may go away after creation.
    CNullState(CGsNullPlatform* platform, const SGsInputElementDesc* elements, u32 count)
        : TNullObject(platform), m_kind(EGsStateKind::InputLayout), m_elements(elements, elements + count)
    {
        // The reserve is needed for correctness. Short strings can keep their characters inside
        // the string object, so if the vector grew and moved them, the c_str pointers already
        // stored would dangle.
        m_names.reserve(count);
        for (SGsInputElementDesc& element : m_elements)
        {
            m_names.emplace_back(element.semanticName != nullptr ? element.semanticName : "");
            element.semanticName = m_names.back().c_str();
        }
    }
    EGsStateKind GetStateKind() const override { return m_kind; }

    EGsStateKind m_kind;
    std::vector<u8> m_desc;
    std::vector<SGsInputElementDesc> m_elements;
    // The names in m_elements point in here, so this vector must not change after construction.
    std::vector<std::string> m_names;
};

// The immediate context. Drawing, dispatch and binding calls are recorded for checks and produce
// no pixels. Real effects are limited to colour clears of one format, whole-resource copies,
// mapping, view counters and queries. Map is the one method here that can be scripted to fail.
class CNullContext : public TNullObject<IGsContext>
{
public:
    using TNullObject::TNullObject;

    void ClearState() override { m_platform->Record("ClearState", {}); }
    void IASetPrimitiveTopology(u32 topology) override { m_platform->Record("IASetPrimitiveTopology", {topology}); }
    void IASetInputLayout(IGsState* layout) override { m_platform->Record("IASetInputLayout", {Id(layout)}); }
    void IASetIndexBuffer(IGsResource* buffer, u32 format, u32 offset) override
    {
        m_platform->Record("IASetIndexBuffer", {Id(buffer), format, offset});
    }
    void IASetVertexBuffers(u32 start, u32 count, IGsResource* const* buffers, const u32*, const u32*) override
    {
        // The first buffer alone stands for the whole range. With a count of 0 the array isn't
        // read, so it may be null; the other methods that bind a range of slots follow the same
        // pattern.
        m_platform->Record("IASetVertexBuffers", {start, count, Id(count > 0 ? buffers[0] : nullptr)});
    }
    void SetShader(EGsStage stage, IGsShader* shader) override
    {
        // The shader's name goes along as a label, so a check can recognise the shader by name and
        // not just by its address.
        m_platform->Record("SetShader", {static_cast<u32>(stage), Id(shader)},
                           shader != nullptr ? shader->GetName() : nullptr);
    }
    void SetShaderResources(EGsStage stage, u32 start, u32 count, IGsView* const* views) override
    {
        m_platform->Record("SetShaderResources",
                           {static_cast<u32>(stage), start, count, Id(count > 0 ? views[0] : nullptr)});
    }
    void SetSamplers(EGsStage stage, u32 start, u32 count, IGsState* const* samplers) override
    {
        m_platform->Record("SetSamplers",
                           {static_cast<u32>(stage), start, count, Id(count > 0 ? samplers[0] : nullptr)});
    }
    void SetConstantBuffers(EGsStage stage, u32 start, u32 count, IGsResource* const* buffers) override
    {
        m_platform->Record("SetConstantBuffers",
                           {static_cast<u32>(stage), start, count, Id(count > 0 ? buffers[0] : nullptr)});
    }
    void SetUnorderedAccessViews(u32 start, u32 count, IGsView* const* views, const u32* counts) override
    {
        // Without an array of counts the counters keep their values and the call is just recorded.
        for (u32 i = 0; views != nullptr && counts != nullptr && i < count; ++i)
        {
            // The live check comes before the cast below. A count of 0xFFFFFFFF means that the
            // counter keeps its present value.
            if (!m_platform->IsLiveObject(views[i]) || counts[i] == 0xFFFFFFFFu)
                continue;
            auto* view = static_cast<CNullView*>(views[i]);
            // Only append and counter views have a hidden counter; a count given for another view
            // is ignored.
            if ((view->m_bufferView.flags & (kGsBufferViewAppend | kGsBufferViewCounter)) != 0)
                view->m_counter = counts[i];
        }
        m_platform->Record("SetUnorderedAccessViews", {start, count, Id(count > 0 ? views[0] : nullptr),
                                                       counts != nullptr ? counts[0] : 0xFFFFFFFFull});
    }
    void OMSetRenderTargets(u32 count, IGsView* const* views, IGsView* depth) override
    {
        // Records the first two colour targets and the depth view. Further targets show only in
        // the count.
        m_platform->Record("OMSetRenderTargets",
                           {count, Id(count > 0 ? views[0] : nullptr), Id(count > 1 ? views[1] : nullptr), Id(depth)});
    }
    void RSSetState(IGsState* state) override { m_platform->Record("RSSetState", {Id(state)}); }
    void OMSetBlendState(IGsState* state, const f32 factor[4], u32 sampleMask) override
    {
        // The log holds whole numbers, so the first and last factors are stored in thousandths,
        // cut off and not rounded: 0.5 becomes 500. The two middle factors aren't recorded.
        m_platform->Record("OMSetBlendState", {Id(state), static_cast<u64>(factor[0] * 1000.0f),
                                               static_cast<u64>(factor[3] * 1000.0f), sampleMask});
    }
    void OMSetDepthStencilState(IGsState* state, u32 stencilReference) override
    {
        m_platform->Record("OMSetDepthStencilState", {Id(state), stencilReference});
    }
    void RSSetViewports(u32 count, const SGsViewport* viewports) override
    {
        // Read without looking at count, so the caller has to pass at least one viewport.
        const SGsViewport& v = viewports[0];
        // A depth range of 0.5 to 1 is stored as 1000 in the low word with 500 above it, that is
        // 1000 | 500 << 32. The shift binds tighter than the bitwise or, so no extra brackets are
        // needed.
        m_platform->Record("RSSetViewports",
                           {count, static_cast<u64>(v.x), static_cast<u64>(v.y), static_cast<u64>(v.width),
                            static_cast<u64>(v.height),
                            // Both depth bounds in thousandths: the maximum in the low word, the minimum above.
                            static_cast<u64>(v.maxDepth * 1000.0f) | static_cast<u64>(v.minDepth * 1000.0f) << 32});
    }
    void RSSetScissorRects(u32 count, const SGsRect* rects) override
    {
        m_platform->Record("RSSetScissorRects",
                           {count, static_cast<u64>(rects[0].left), static_cast<u64>(rects[0].top),
                            static_cast<u64>(rects[0].right), static_cast<u64>(rects[0].bottom)});
    }
    void Draw(u32 vertexCount, u32 startVertex) override { m_platform->Record("Draw", {vertexCount, startVertex}); }
    void DrawIndexed(u32 indexCount, u32 startIndex, i32 baseVertex) override
    {
        // A negative base vertex is sign-extended: -1 is logged as 64 one bits. A check has to
        // cast the value back to i32 before comparing.
        m_platform->Record("DrawIndexed", {indexCount, startIndex, static_cast<u64>(baseVertex)});
    }
    void DrawIndexedInstanced(u32 indexCount, u32 instanceCount, u32 startIndex, i32 baseVertex,
                              u32 startInstance) override
    {
        m_platform->Record("DrawIndexedInstanced",
                           {indexCount, instanceCount, startIndex, static_cast<u64>(baseVertex), startInstance});
    }
    void DrawInstanced(u32 vertexCount, u32 instanceCount, u32 startVertex, u32 startInstance) override
    {
        m_platform->Record("DrawInstanced", {vertexCount, instanceCount, startVertex, startInstance});
    }
    void SOSetTargets(u32 count, IGsResource* const* buffers, const u32* offsets) override
    {
        // Each value is guarded by count, so with no buffers both arrays may be null and zeros are
        // logged.
        m_platform->Record("SOSetTargets", {count, Id(count > 0 ? buffers[0] : nullptr), count > 0 ? offsets[0] : 0u,
                                            Id(count > 1 ? buffers[1] : nullptr)});
    }
    void DrawIndexedInstancedIndirect(IGsResource* arguments, u32 offset) override
    {
        m_platform->Record("DrawIndexedInstancedIndirect", {Id(arguments), offset});
    }
    void DrawInstancedIndirect(IGsResource* arguments, u32 offset) override
    {
        m_platform->Record("DrawInstancedIndirect", {Id(arguments), offset});
    }
    void Dispatch(u32 x, u32 y, u32 z) override { m_platform->Record("Dispatch", {x, y, z}); }
    void DispatchIndirect(IGsResource* arguments, u32 offset) override
    {
        m_platform->Record("DispatchIndirect", {Id(arguments), offset});
    }
    void ClearRenderTargetView(IGsView* view, const f32 colour[4]) override
    {
        // The channels are logged as rounded bytes: 0.5 * 255 + 0.5 = 128. These values aren't
        // clamped, unlike the ones written to the texels below.
        m_platform->Record("ClearRenderTargetView", {Id(view), static_cast<u64>(colour[0] * 255.0f + 0.5f),
                                                     static_cast<u64>(colour[1] * 255.0f + 0.5f),
                                                     static_cast<u64>(colour[2] * 255.0f + 0.5f),
                                                     static_cast<u64>(colour[3] * 255.0f + 0.5f)});
        // The view's texture takes the colour, so a presented frame can be checked.
        IGsResource* resource = nullptr;
        // GetResource adds a reference for this method, and the SafeRelease at the end gives it
        // back. An early return in between would leak the texture.
        view->GetResource(&resource);
        if (const std::vector<u8>* bytes = CGsNullPlatform::TextureBytes(resource))
        {
            SGsTexture2DDesc desc{};
            resource->GetTexture2DDesc(&desc);
            // Textures in another format keep their bytes; for them the clear shows in the log
            // alone.
            if (desc.format == kGsFormatR8G8B8A8Unorm)
            {
                // TextureBytes returns a const pointer meant for checks, but the vector itself is
                // an ordinary member of the resource, so writing through the cast is allowed.
                std::vector<u8>& texels = const_cast<std::vector<u8>&>(*bytes);
                // Fills everything the resource stores, not just the part the view covers. The
                // colour (1, 0.5, 0, 1) is written as the bytes 255, 128, 0, 255.
                for (u64 i = 0; i + 3 < texels.size(); i += 4)
                    for (u32 c = 0; c < 4; ++c)
                        texels[i + c] = static_cast<u8>(std::clamp(colour[c], 0.0f, 1.0f) * 255.0f + 0.5f);
            }
        }
        SafeRelease(&resource);
    }
    void ClearDepthStencilView(IGsView* view, u32 clearFlags, f32 depth, u8 stencil) override
    {
        // Only logged, with the depth in thousandths; the texture's bytes don't change.
        m_platform->Record("ClearDepthStencilView",
                           {Id(view), clearFlags, static_cast<u64>(depth * 1000.0f), stencil});
    }
    void GenerateMips(IGsView* view) override { m_platform->Record("GenerateMips", {Id(view)}); }
    void ClearUnorderedAccessViewUint(IGsView* view, const u32 values[4]) override
    {
        m_platform->Record("ClearUnorderedAccessViewUint", {Id(view), values[0], values[1], values[2], values[3]});
    }
    void CopyResource(IGsResource* destination, IGsResource* source) override
    {
        m_platform->Record("CopyResource", {Id(destination), Id(source)});
        // Both pointers are checked before the casts below, which don't test the type themselves.
        if (!m_platform->IsLiveObject(destination) || !m_platform->IsLiveObject(source))
            return;
        auto* to = static_cast<CNullResource*>(destination);
        auto* from = static_cast<CNullResource*>(source);
        // Kind and byte size are compared, not width, height or format. A mismatch copies nothing
        // and leaves just the log entry.
        if (to->GetKind() == from->GetKind() && to->m_bytes.size() == from->m_bytes.size())
            to->m_bytes = from->m_bytes;
    }
    void CopySubresourceRegion(IGsResource* destination, u32 destinationSubresource, u32 x, u32 y, u32 z,
                               IGsResource* source, u32 sourceSubresource, const SGsBox* box) override
    {
        // Only logged, no bytes move. Two 32-bit values share one entry: x = 16 and y = 8 become
        // 16 << 32 | 8. Of the box the right and bottom edges are kept, and all one bits mean that
        // no box was given.
        m_platform->Record("CopySubresourceRegion",
                           {Id(destination), destinationSubresource, (static_cast<u64>(x) << 32) | y, Id(source),
                            sourceSubresource,
                            box != nullptr ? (static_cast<u64>(box->right) << 32) | box->bottom : ~0ull});
        (void)z;
    }
    void ResolveSubresource(IGsResource* destination, u32 destinationSubresource, IGsResource* source,
                            u32 sourceSubresource, u32 format) override
    {
        m_platform->Record("ResolveSubresource",
                           {Id(destination), destinationSubresource, Id(source), sourceSubresource, format});
    }
    void CopyStructureCount(IGsResource* destination, u32 offset, IGsView* source) override
    {
        // Copies the view's hidden counter into a buffer. The counter is the value last set by
        // SetUnorderedAccessViews, or 0, since draws and dispatches don't advance it.
        m_platform->Record("CopyStructureCount", {Id(destination), offset, Id(source)});
        if (!m_platform->IsLiveObject(destination) || !m_platform->IsLiveObject(source))
            return;
        auto* to = static_cast<CNullResource*>(destination);
        auto* view = static_cast<CNullView*>(source);
        // The sum is made in 64 bits, because an offset of 0xFFFFFFFC plus 4 would wrap to 0 in 32
        // bits and pass the size check. An offset that doesn't fit writes nothing.
        if (offset % 4 == 0 && static_cast<u64>(offset) + 4 <= to->m_bytes.size())
            std::memcpy(to->m_bytes.data() + offset, &view->m_counter, 4);
    }
    // Gives the CPU a pointer to the contents, either straight into m_bytes or into a padded copy
    // that Unmap writes back. The pointer is meant for use until Unmap. Every refusal comes before
    // m_mapped is set, so a failed Map needs no Unmap.
    GsResult Map(IGsResource* resource, u32 subresource, u32 mapKind, SGsMapped* out) override
    {
        m_platform->Record("Map", {Id(resource), subresource, mapKind});
        if (const GsResult result = m_platform->Answer("Map"); GsFailed(result))
            return result;
        if (!m_platform->IsLiveObject(resource))
            return kGsErrInvalidArg;
        auto* null = static_cast<CNullResource*>(resource);
        // Just the first subresource can be mapped, and only once at a time.
        if (subresource != 0 || null->m_mapped)
            return kGsErrInvalidArg;
        SGsBufferDesc desc{};
        null->GetBufferDesc(&desc);
        const bool discard = mapKind == kGsMapWriteDiscard;
        // For buffers the kind of map must fit the usage: discarding needs a dynamic buffer, any
        // other kind needs a staging one. Textures aren't held to this rule.
        if (null->GetKind() == EGsResourceKind::Buffer &&
            ((discard && desc.usage != kGsUsageDynamic) || (!discard && desc.usage != kGsUsageStaging)))
            return kGsErrInvalidArg;
        null->m_mapped = true;
        SGsTextureDesc texture{};
        null->GetTextureDesc(&texture);
        const u32 rowBytes = texture.width * GsFormatBytes(texture.format);
        // Block-compressed formats have no bytes per texel, so rowBytes is 0 and they don't take
        // this path.
        if (null->GetKind() == EGsResourceKind::Texture2D && texture.usage == kGsUsageStaging && rowBytes != 0)
        {
            // Mip 0 of slice 0, rows at the scripted pitch with junk between them.
            const u32 pitch = std::max(rowBytes, m_platform->TextureMapPitch());
            null->m_padded.clear();
            // When the pitch equals the row size the caller gets m_bytes itself and no copy is
            // made. Otherwise row 1 of the example above starts at byte 512 of the copy and at
            // byte 400 of m_bytes, and a caller that ignores the pitch reads the filler.
            if (pitch != rowBytes)
            {
                null->m_padded.assign(static_cast<u64>(pitch) * texture.height, 0xCD);
                for (u32 row = 0; row < texture.height; ++row)
                    std::memcpy(null->m_padded.data() + static_cast<u64>(row) * pitch,
                                null->m_bytes.data() + static_cast<u64>(row) * rowBytes, rowBytes);
            }
            *out = SGsMapped{null->m_padded.empty() ? null->m_bytes.data() : null->m_padded.data(), pitch,
                             pitch * texture.height};
            return kGsOk;
        }
        // Otherwise a texture's rows are its width of elements; a buffer is one row.
        const u32 rowPitch =
            null->GetKind() == EGsResourceKind::Buffer ? static_cast<u32>(null->m_bytes.size()) : rowBytes;
        *out = SGsMapped{null->m_bytes.data(), rowPitch, static_cast<u32>(null->m_bytes.size())};
        return kGsOk;
    }
    void Unmap(IGsResource* resource, u32 subresource) override
    {
        m_platform->Record("Unmap", {Id(resource), subresource});
        if (!m_platform->IsLiveObject(resource))
            return;
        auto* null = static_cast<CNullResource*>(resource);
        null->m_mapped = false;
        // A filled m_padded means that the caller wrote to a copy, so its rows have to be packed
        // back into m_bytes without the filler. After a packed map there is nothing to do, as the
        // writes went straight to m_bytes.
        if (!null->m_padded.empty())
        {
            SGsTextureDesc texture{};
            null->GetTextureDesc(&texture);
            const u32 rowBytes = texture.width * GsFormatBytes(texture.format);
            // The pitch is worked out from the copy's size and not asked from the platform again,
            // so it still fits if the script changed the pitch in the meantime. The height can't
            // be 0 here, because CreateTexture refuses that.
            const u64 pitch = null->m_padded.size() / texture.height;
            for (u32 row = 0; row < texture.height; ++row)
                std::memcpy(null->m_bytes.data() + row * static_cast<u64>(rowBytes), null->m_padded.data() + row * pitch,
                            rowBytes);
            // Emptied so that another Unmap doesn't write old rows over newer contents.
            null->m_padded.clear();
        }
    }
    void Begin(IGsQuery* query) override { m_platform->Record("Begin", {Id(query)}); }
    void End(IGsQuery* query) override
    {
        m_platform->Record("End", {Id(query)});
        auto* null = static_cast<CNullQuery*>(query);
        // The delay is read when the query ends, so a later change of the script affects only
        // queries ended after it.
        null->m_pollsLeft = m_platform->QueryDelay();
        // Only timestamp queries take a value from the platform's clock, so the other kinds don't
        // disturb the sequence of times.
        if (null->GetQueryKind() == kGsQueryTimestamp)
            null->m_value = m_platform->NextTimestamp();
    }
    GsResult GetData(IGsQuery* query, void* data, u32 size, u32 flags) override
    {
        // Only answered polls are recorded: a caller may poll for a long time.
        auto* null = static_cast<CNullQuery*>(query);
        // Tested before the countdown, which would otherwise treat the marker as an ordinary
        // number of polls.
        if (null->m_pollsLeft == CGsNullPlatform::kQueryNever)
            return kGsFalse;
        if (null->m_pollsLeft > 0)
        {
            --null->m_pollsLeft;
            return kGsFalse;
        }
        // A disjoint query answers with the frequency and a zero flag. A size too small for the
        // answer copies nothing and still returns kGsOk, so a caller may pass 0 just to ask
        // whether the query is ready.
        if (null->GetQueryKind() == kGsQueryTimestampDisjoint && size >= sizeof(SGsTimestampDisjoint))
        {
            SGsTimestampDisjoint disjoint{m_platform->Frequency(), 0};
            std::memcpy(data, &disjoint, sizeof(disjoint));
        }
        else if (size >= sizeof(u64))
            std::memcpy(data, &null->m_value, sizeof(u64));
        m_platform->Record("GetData", {Id(query), size, flags});
        return kGsOk;
    }
};

// Creates everything but swap chains. The creating methods share one order: record the call, ask
// Answer, check the arguments, then make the object. So a refused call is still in the log, and a
// scripted failure comes before the checks.
class CNullDevice : public TNullObject<IGsDevice>
{
public:
    // The context is made with the device and its first reference belongs to the device. Callers
    // of GetImmediateContext get references of their own, so the context can outlive the device.
    CNullDevice(CGsNullPlatform* platform) : TNullObject(platform), m_context(new CNullContext(platform)) {}
    ~CNullDevice() override { m_context->Release(); }

    GsResult CreateShader(EGsStage stage, const void* blob, u64 size, IGsShader** out) override
    {
        // Indexed by the stage's value, so the order must match EGsStage. The name serves both the
        // log and the failure rules, which lets a script fail pixel shaders, say, and leave vertex
        // shaders alone.
        static constexpr const char* kNames[kGsStageCount] = {"CreateVertexShader",   "CreateHullShader",
                                                              "CreateDomainShader",   "CreateGeometryShader",
                                                              "CreatePixelShader",    "CreateComputeShader"};
        const char* name = kNames[static_cast<u32>(stage)];
        m_platform->Record(name, {size});
        if (const GsResult result = m_platform->Answer(name); GsFailed(result))
            return result;
        SGsShaderBlob parsed;
        // The blob is parsed for the requested stage, and the shader keeps only the name from it.
        // On failure out isn't written.
        if (!ReadShaderBlob(blob, size, stage, &parsed))
            return kGsErrInvalidArg;
        *out = new CNullShader(m_platform, stage, parsed.name);
        return kGsOk;
    }
    GsResult CreateStreamOutputShader(const void* vertexBlob, u64 size, const SGsStreamOutputEntry* entries,
                                      u32 entryCount, const u32* strides, u32 strideCount, u32 rasterizedStream,
                                      IGsShader** out) override
    {
        m_platform->Record("CreateStreamOutputShader",
                           {size, entryCount, strideCount, strideCount > 0 ? strides[0] : 0u, rasterizedStream,
                            entryCount > 0 ? entries[0].componentCount : 0u});
        if (const GsResult result = m_platform->Answer("CreateStreamOutputShader"); GsFailed(result))
            return result;
        SGsShaderBlob parsed;
        // Parsed as a vertex shader, while the object made below reports the geometry stage and
        // keeps the vertex shader's name.
        if (!ReadShaderBlob(vertexBlob, size, EGsStage::Vertex, &parsed))
            return kGsErrInvalidArg;
        *out = new CNullShader(m_platform, EGsStage::Geometry, parsed.name);
        return kGsOk;
    }
    GsResult CreateTexture2D(const SGsTexture2DDesc& desc, const SGsSubresourceData* initial,
                             IGsResource** out) override
    {
        m_platform->Record("CreateTexture2D", {desc.width, desc.height, desc.format, desc.usage, desc.bindFlags});
        if (const GsResult result = m_platform->Answer("CreateTexture2D"); GsFailed(result))
            return result;
        // An immutable texture can't be filled later, so it needs its data now. Block-compressed
        // formats are refused here because GsFormatBytes gives 0 for them; CreateTexture accepts
        // them.
        if (desc.width == 0 || desc.height == 0 || GsFormatBytes(desc.format) == 0 ||
            (desc.usage == kGsUsageImmutable && (initial == nullptr || initial->data == nullptr)))
            return kGsErrInvalidArg;
        auto* texture = new CNullResource(m_platform, EGsResourceKind::Texture2D, desc);
        if (initial != nullptr && initial->data != nullptr)
        {
            // Copied row by row because the source rows may be padded. With 3 texels of 4 bytes
            // and a source pitch of 16, row 1 is read at byte 16 and written at byte 12. Slices
            // after the first stay zero.
            const u32 rowBytes = desc.width * GsFormatBytes(desc.format);
            for (u32 row = 0; row < desc.height; ++row)
                std::memcpy(texture->m_bytes.data() + static_cast<u64>(row) * rowBytes,
                            static_cast<const u8*>(initial->data) + static_cast<u64>(row) * initial->rowPitch,
                            rowBytes);
        }
        *out = texture;
        return kGsOk;
    }
    GsResult CreateRenderTargetView(IGsResource* resource, IGsView** out) override
    {
        m_platform->Record("CreateRenderTargetView", {Id(resource)});
        if (const GsResult result = m_platform->Answer("CreateRenderTargetView"); GsFailed(result))
            return result;
        // Has to come before the view is made, since the view's constructor takes a reference on
        // the resource at once.
        if (resource == nullptr)
            return kGsErrInvalidArg;
        *out = new CNullView(m_platform, resource);
        return kGsOk;
    }
    GsResult CreateQuery(u32 kind, IGsQuery** out) override
    {
        m_platform->Record("CreateQuery", {kind});
        if (const GsResult result = m_platform->Answer("CreateQuery"); GsFailed(result))
            return result;
        *out = new CNullQuery(m_platform, kind);
        return kGsOk;
    }
    GsResult CreateTexture(const SGsTextureDesc& desc, const SGsSubresourceData* initial, IGsResource** out) override
    {
        m_platform->Record("CreateTexture", {desc.width, desc.height, desc.format, desc.usage, desc.bindFlags,
                                             desc.arraySize});
        if (const GsResult result = m_platform->Answer("CreateTexture"); GsFailed(result))
            return result;
        const u32 blockBytes = NullBlockBytes(desc.format);
        const u32 texelBytes = GsFormatBytes(desc.format);
        const bool staging = desc.usage == kGsUsageStaging;
        // A format has to be in one of the two size tables. Staging textures are for the CPU and
        // can't be bound, and a cube texture needs its six faces, so its array size must be a
        // multiple of 6.
        if (desc.width == 0 || desc.height == 0 || desc.arraySize == 0 || (texelBytes == 0 && blockBytes == 0) ||
            (desc.usage == kGsUsageImmutable && initial == nullptr) || (staging && desc.bindFlags != 0) ||
            (desc.dimensions != 2 && desc.dimensions != 3) ||
            ((desc.miscFlags & kGsMiscTextureCube) != 0 && desc.arraySize % 6 != 0))
            return kGsErrInvalidArg;
        // Bytes of every mip of every slice, for the CPU's copies.
        u64 bytes = 0;
        const u32 mips = std::max(1u, desc.mipLevels);
        for (u32 mip = 0; mip < mips; ++mip)
        {
            // Each mip halves the size but never falls below 1: a texture of 8 × 2 has mips of 8 ×
            // 2, 4 × 1, 2 × 1 and 1 × 1.
            const u64 w = std::max(1u, desc.width >> mip);
            const u64 h = std::max(1u, desc.height >> mip);
            const u64 d = desc.dimensions == 3 ? std::max(1u, desc.depth >> mip) : 1;
            // Blocks are rounded up, so a small mip still costs a whole block. For 8 × 8 with four
            // mips, 4-byte texels give (64 + 16 + 4 + 1) * 4 = 340 bytes, and 8-byte blocks give
            // 32 + 8 + 8 + 8 = 56.
            bytes += (blockBytes != 0 ? ((w + 3) / 4) * ((h + 3) / 4) * blockBytes : w * h * texelBytes) * d;
        }
        // A volume's depth is already counted mip by mip in the loop, so the array size applies to
        // 2-D textures alone.
        bytes *= desc.dimensions == 3 ? 1 : desc.arraySize;
        auto* texture = new CNullResource(m_platform, desc, bytes * std::max(1u, desc.sampleCount));
        // The initial data is kept, slice by slice and mip by mip, packed rows, so that checks can read it.
        if (initial != nullptr && desc.dimensions == 2 && desc.sampleCount <= 1)
        {
            u8* at = texture->m_bytes.data();
            for (u32 slice = 0; slice < desc.arraySize; ++slice)
                for (u32 mip = 0; mip < mips; ++mip)
                {
                    // The caller's array must hold arraySize * mips entries. With 3 mips, slice 1
                    // and mip 2 use entry 1 * 3 + 2 = 5.
                    const SGsSubresourceData& entry = initial[slice * mips + mip];
                    const u32 w = std::max(1u, desc.width >> mip);
                    const u32 h = std::max(1u, desc.height >> mip);
                    // For block-compressed formats a row is a row of blocks: a 10 × 10 mip with
                    // 16-byte blocks has 3 rows of 3 * 16 = 48 bytes.
                    const u32 rows = blockBytes != 0 ? (h + 3) / 4 : h;
                    const u32 rowBytes = blockBytes != 0 ? (w + 3) / 4 * blockBytes : w * texelBytes;
                    for (u32 row = 0; row < rows && entry.data != nullptr; ++row, at += rowBytes)
                        std::memcpy(at, static_cast<const u8*>(entry.data) + static_cast<u64>(row) * entry.rowPitch,
                                    rowBytes);
                }
        }
        *out = texture;
        return kGsOk;
    }
    GsResult CreateTextureView(IGsResource* texture, EGsViewKind kind, const SGsTextureViewDesc& desc,
                               IGsView** out) override
    {
        m_platform->Record("CreateTextureView", {Id(texture), static_cast<u32>(kind), desc.format,
                                                 static_cast<u32>(desc.dimension), desc.sliceCount, desc.flags});
        if (const GsResult result = m_platform->Answer("CreateTextureView"); GsFailed(result))
            return result;
        if (!m_platform->IsLiveObject(texture))
            return kGsErrInvalidArg;
        SGsTextureDesc textureDesc{};
        texture->GetTextureDesc(&textureDesc);
        // Indexed by the view kind, so the order must match EGsViewKind. The texture must have
        // been created with the flag for the kind of view asked for.
        constexpr u32 kBindings[4] = {kGsBindShaderResource, kGsBindRenderTarget, kGsBindDepthStencil,
                                      kGsBindUnorderedAccess};
        const bool cubes =
            desc.dimension == EGsViewDimension::TextureCube || desc.dimension == EGsViewDimension::TextureCubeArray;
        // Cube views count in whole cubes, so the end of the range is multiplied by six: a first
        // cube of 0 and a count of 2 need 12 slices, which a texture with 6 refuses.
        const u64 slices = static_cast<u64>(desc.firstSlice + desc.sliceCount) * (cubes ? 6 : 1);
        // A width of 0 means that the resource carries no full texture description, as with a
        // buffer. A mip count of 0 is checked as 1, and first mip 2 with 3 mips is refused on a
        // texture with 4, since 5 > 4. The slice range is checked for 2-D textures alone.
        if (textureDesc.width == 0 || (textureDesc.bindFlags & kBindings[static_cast<u32>(kind)]) == 0 ||
            desc.firstMip + std::max(1u, desc.mipCount) > std::max(1u, textureDesc.mipLevels) ||
            (textureDesc.dimensions == 2 && slices > textureDesc.arraySize))
            return kGsErrInvalidArg;
        auto* view = new CNullView(m_platform, texture);
        view->m_textureView = desc;
        view->m_viewKind = kind;
        // From here on GetTextureViewDesc returns this description and no longer derives one from
        // mip 0.
        view->m_isTextureView = true;
        *out = view;
        return kGsOk;
    }
    GsResult CreateDepthStencilView(IGsResource* resource, u32 flags, IGsView** out) override
    {
        m_platform->Record("CreateDepthStencilView", {Id(resource), flags});
        if (const GsResult result = m_platform->Answer("CreateDepthStencilView"); GsFailed(result))
            return result;
        SGsTexture2DDesc desc{};
        // A null resource leaves the description zeroed, and a buffer returns a zeroed one, so the
        // flag test below refuses both.
        if (resource != nullptr)
            resource->GetTexture2DDesc(&desc);
        if (resource == nullptr || (desc.bindFlags & kGsBindDepthStencil) == 0)
            return kGsErrInvalidArg;
        auto* view = new CNullView(m_platform, resource);
        view->m_depthFlags = flags;
        *out = view;
        return kGsOk;
    }
    GsResult CreateBuffer(const SGsBufferDesc& desc, const void* initial, IGsResource** out) override
    {
        m_platform->Record("CreateBuffer", {desc.byteWidth, desc.usage, desc.bindFlags, desc.miscFlags,
                                            desc.structureStride});
        if (const GsResult result = m_platform->Answer("CreateBuffer"); GsFailed(result))
            return result;
        // Refuses an empty buffer, an immutable one without data, a structured one without a
        // stride, and a dynamic one that asks for unordered access.
        if (desc.byteWidth == 0 || (desc.usage == kGsUsageImmutable && initial == nullptr) ||
            ((desc.miscFlags & kGsMiscBufferStructured) != 0 && desc.structureStride == 0) ||
            (desc.usage == kGsUsageDynamic && (desc.bindFlags & kGsBindUnorderedAccess) != 0))
            return kGsErrInvalidArg;
        auto* buffer = new CNullResource(m_platform, desc);
        // The caller has to supply byteWidth readable bytes. Without data the buffer starts as
        // zeros.
        if (initial != nullptr)
            std::memcpy(buffer->m_bytes.data(), initial, desc.byteWidth);
        *out = buffer;
        return kGsOk;
    }
    GsResult CreateBufferShaderResourceView(IGsResource* buffer, const SGsBufferViewDesc& desc,
                                            IGsView** out) override
    {
        // Recorded under a shorter name than this method's own. Log lookups and failure rules must
        // use that recorded name, and the same holds for the unordered access version below.
        return MakeBufferView("CreateShaderResourceView", kGsBindShaderResource, buffer, desc, false, out);
    }
    GsResult CreateBufferUnorderedAccessView(IGsResource* buffer, const SGsBufferViewDesc& desc,
                                             IGsView** out) override
    {
        return MakeBufferView("CreateUnorderedAccessView", kGsBindUnorderedAccess, buffer, desc, true, out);
    }
    GsResult CreateInputLayout(const SGsInputElementDesc* elements, u32 count, const void* blob, u64 size,
                               IGsState** out) override
    {
        m_platform->Record("CreateInputLayout", {count, size});
        if (const GsResult result = m_platform->Answer("CreateInputLayout"); GsFailed(result))
            return result;
        SGsShaderBlob parsed;
        // The blob has to be a vertex shader, and each of its inputs needs an element that feeds
        // it.
        if (!ReadShaderBlob(blob, size, EGsStage::Vertex, &parsed) || !FeedsEveryInput(parsed, elements, count))
            return kGsErrInvalidArg;
        *out = new CNullState(m_platform, elements, count);
        return kGsOk;
    }
    GsResult CreateSamplerState(const SGsSamplerDesc& desc, IGsState** out) override
    {
        // The log gets a few telling fields of the description; the whole of it is kept in the
        // state object for StateDesc. The other state creators work the same way.
        return MakeState("CreateSamplerState", EGsStateKind::Sampler, desc, {desc.filter, desc.addressU}, out);
    }
    GsResult CreateRasterizerState(const SGsRasterizerDesc& desc, IGsState** out) override
    {
        return MakeState("CreateRasterizerState", EGsStateKind::Rasterizer, desc, {desc.fillMode, desc.cullMode},
                         out);
    }
    GsResult CreateBlendState(const SGsBlendDesc& desc, IGsState** out) override
    {
        return MakeState("CreateBlendState", EGsStateKind::Blend, desc, {desc.targets[0].enable}, out);
    }
    GsResult CreateDepthStencilState(const SGsDepthStencilDesc& desc, IGsState** out) override
    {
        return MakeState("CreateDepthStencilState", EGsStateKind::DepthStencil, desc,
                         {desc.depthEnable, desc.stencilEnable}, out);
    }
    GsResult SetMaximumFrameLatency(u32 frames) override
    {
        m_platform->Record("SetMaximumFrameLatency", {frames});
        return m_platform->Answer("SetMaximumFrameLatency");
    }
    void GetImmediateContext(IGsContext** out) override { GiveReference(m_context, out); }
    u32 GetFeatureLevel() override { return m_platform->FeatureLevel(); }
    // Every known format supports 2-D textures; a failure can be injected.
    GsResult CheckFormatSupport(u32 format, u32* support) override
    {
        m_platform->Record("CheckFormatSupport", {format});
        *support = 0;
        if (const GsResult result = m_platform->Answer("CheckFormatSupport"); GsFailed(result))
            return result;
        // Known means found in either size table. Format 66, for example, is in neither and is
        // refused, with *support left at 0.
        if (GsFormatBytes(format) == 0 && NullBlockBytes(format) == 0)
            return kGsErrInvalidArg;
        *support = kGsFormatSupportTexture2D;
        return kGsOk;
    }

private:
    // Shared by both kinds of buffer view; name, binding and unordered are all that differ between
    // them.
    GsResult MakeBufferView(const char* name, u32 binding, IGsResource* buffer, const SGsBufferViewDesc& desc,
                            bool unordered, IGsView** out)
    {
        m_platform->Record(name, {Id(buffer), desc.format, desc.firstElement, desc.elementCount, desc.flags});
        if (const GsResult result = m_platform->Answer(name); GsFailed(result))
            return result;
        // The dynamic cast also turns null into a refusal, so no separate test is needed.
        auto* null = dynamic_cast<CNullResource*>(buffer);
        if (null == nullptr || null->GetKind() != EGsResourceKind::Buffer)
            return kGsErrInvalidArg;
        SGsBufferDesc bufferDesc{};
        null->GetBufferDesc(&bufferDesc);
        const bool structured = (bufferDesc.miscFlags & kGsMiscBufferStructured) != 0;
        const bool raw = (desc.flags & kGsBufferViewRaw) != 0;
        // The size of one element is the stride for a structured buffer and the format's size
        // otherwise. A raw view overrides both with 4 bytes, or with 0 when the buffer doesn't
        // allow raw views, and the test below refuses 0.
        u64 elementBytes = structured ? bufferDesc.structureStride : GsFormatBytes(desc.format);
        if (raw)
            elementBytes = (bufferDesc.miscFlags & kGsMiscAllowRawViews) != 0 ? 4 : 0;
        const bool counted = (desc.flags & (kGsBufferViewAppend | kGsBufferViewCounter)) != 0;
        // The range is checked in 64 bits. In a 256-byte buffer with a stride of 16, 8 elements
        // from element 8 end at 16 * 16 = 256 and fit, while 9 would need 272 and fail. Append and
        // counter views must be unordered views of structured buffers.
        if ((bufferDesc.bindFlags & binding) == 0 || elementBytes == 0 || desc.elementCount == 0 ||
            (static_cast<u64>(desc.firstElement) + desc.elementCount) * elementBytes > bufferDesc.byteWidth ||
            (counted && (!unordered || !structured)))
            return kGsErrInvalidArg;
        *out = new CNullView(m_platform, buffer, desc, unordered);
        return kGsOk;
    }
    // The whole description goes into the state object, while args holds only the few values meant
    // for the log.
    template <typename TDesc>
    GsResult MakeState(const char* name, EGsStateKind kind, const TDesc& desc, std::initializer_list<u64> args,
                       IGsState** out)
    {
        m_platform->Record(name, args);
        if (const GsResult result = m_platform->Answer(name); GsFailed(result))
            return result;
        *out = new CNullState(m_platform, kind, desc);
        return kGsOk;
    }
    // True when every input the shader reads has an element of its semantic and index.
    static bool FeedsEveryInput(const SGsShaderBlob& shader, const SGsInputElementDesc* elements, u32 count)
    {
        // Elements that the shader doesn't read do no harm, and a shader without inputs accepts
        // any layout.
        for (u32 i = 0; i < shader.inputCount; ++i)
        {
            bool fed = false;
            for (u32 e = 0; e < count && !fed; ++e)
                fed = elements[e].semanticName != nullptr && shader.inputs[i].semantic == elements[e].semanticName &&
                      shader.inputs[i].semanticIndex == elements[e].semanticIndex;
            if (!fed)
                return false;
        }
        return true;
    }

    // Holds the reference made with the device and released in its destructor.
    CNullContext* m_context;
};

// A swap chain with a single real buffer, which stands for every index below bufferCount. Present
// records the call and returns the scripted answer without touching the buffer, so what was
// cleared can still be read afterwards.
class CNullSwapChain : public TNullObject<IGsSwapChain>
{
public:
    CNullSwapChain(CGsNullPlatform* platform, const SGsSwapChainDesc& desc) : TNullObject(platform), m_desc(desc)
    {
        MakeBuffer();
    }
    ~CNullSwapChain() override { SafeRelease(&m_buffer); }

    GsResult Present(u32 syncInterval, u32 flags) override
    {
        m_platform->Record("Present", {syncInterval, flags});
        return m_platform->Answer("Present");
    }
    GsResult GetBuffer(u32 index, IGsResource** out) override
    {
        m_platform->Record("GetBuffer", {index});
        if (const GsResult result = m_platform->Answer("GetBuffer"); GsFailed(result))
            return result;
        // There is no buffer when the width or height is 0, so a chain of that size is refused
        // here and not at creation.
        if (index >= m_desc.bufferCount || m_buffer == nullptr)
            return kGsErrInvalidCall;
        // The caller owns this reference. One still held during ResizeBuffers keeps the old buffer
        // alive but doesn't make the resize fail.
        GiveReference(m_buffer, out);
        return kGsOk;
    }
    GsResult ResizeBuffers(u32 count, u32 width, u32 height, u32 format, u32 flags) override
    {
        m_platform->Record("ResizeBuffers", {count, width, height, format, flags});
        if (const GsResult result = m_platform->Answer("ResizeBuffers"); GsFailed(result))
            return result;
        // Reached only after a successful answer, so a scripted failure leaves the old description
        // and buffer in place. A size of 0 is stored as given and leaves the chain without a
        // buffer.
        m_desc.bufferCount = count;
        m_desc.mode.width = width;
        m_desc.mode.height = height;
        // An unknown format means that the present one is kept.
        if (format != kGsFormatUnknown)
            m_desc.mode.format = format;
        m_desc.flags = flags;
        // Has to come last, because the new buffer is made from the values stored above.
        MakeBuffer();
        return kGsOk;
    }
    GsResult ResizeTarget(const SGsModeDesc& mode) override
    {
        m_platform->Record("ResizeTarget", {mode.width, mode.height, mode.refreshNumerator, mode.refreshDenominator});
        return m_platform->Answer("ResizeTarget");
    }
    GsResult SetFullscreenState(bool fullscreen, IGsOutput* output) override
    {
        m_platform->Record("SetFullscreenState", {fullscreen ? 1u : 0u, Id(output)});
        if (const GsResult result = m_platform->Answer("SetFullscreenState"); GsFailed(result))
            return result;
        // Changed only on success, so after a scripted failure GetFullscreenState still reports
        // the old mode.
        m_fullscreen = fullscreen;
        return kGsOk;
    }
    GsResult GetFullscreenState(bool* fullscreen) override
    {
        *fullscreen = m_fullscreen;
        return kGsOk;
    }
    GsResult GetDesc(SGsSwapChainDesc* out) override
    {
        *out = m_desc;
        return kGsOk;
    }

private:
    void MakeBuffer()
    {
        // Drops the chain's own reference to the old buffer; the new one starts zeroed, without
        // the earlier contents.
        SafeRelease(&m_buffer);
        SGsTexture2DDesc desc{m_desc.mode.width, m_desc.mode.height, 1, 1, m_desc.mode.format, 1, kGsUsageDefault,
                              kGsBindRenderTarget};
        if (desc.width > 0 && desc.height > 0)
            m_buffer = new CNullResource(m_platform, EGsResourceKind::Texture2D, desc);
    }

    SGsSwapChainDesc m_desc;
    IGsResource* m_buffer = nullptr;
    bool m_fullscreen = false;
};

class CNullFactory : public TNullObject<IGsFactory>
{
public:
    using TNullObject::TNullObject;

    // Neither recorded nor open to scripted failures; it ends with kGsErrNotFound past the last
    // adapter, with *out null.
    GsResult EnumAdapters(u32 index, IGsAdapter** out) override
    {
        *out = nullptr;
        const std::vector<SGsNullAdapterScript>& adapters = m_platform->Adapters();
        if (index >= adapters.size())
            return kGsErrNotFound;
        *out = new CNullAdapter(m_platform, &adapters[index]);
        return kGsOk;
    }
    GsResult CreateSwapChain(IGsDevice* device, const SGsSwapChainDesc& desc, IGsSwapChain** out) override
    {
        m_platform->Record("CreateSwapChain", {Id(device), desc.mode.width, desc.mode.height, desc.mode.format,
                                               desc.bufferCount, desc.flags});
        *out = nullptr;
        if (const GsResult result = m_platform->Answer("CreateSwapChain"); GsFailed(result))
            return result;
        // The chain needs a device, a window and at least one buffer, but the device itself is not
        // kept.
        if (device == nullptr || desc.window == nullptr || desc.bufferCount == 0)
            return kGsErrInvalidArg;
        *out = new CNullSwapChain(m_platform, desc);
        return kGsOk;
    }
    GsResult MakeWindowAssociation(void* window, u32 flags) override
    {
        // Only logged, with no question to Answer, so this call can't be scripted to fail.
        m_platform->Record("MakeWindowAssociation", {Id(window), flags});
        return kGsOk;
    }
};
} // namespace

CGsNullPlatform::CGsNullPlatform() = default;

CGsNullPlatform::~CGsNullPlatform()
{
    // The windows belong to the platform, so handles from AddWindow end with it.
    for (SWindow* window : m_windows)
        delete window;
}

// Scripts an adapter with outputCount monitors in a row, each without modes until AddMode is
// called, and returns the index that AddMode expects.
u32 CGsNullPlatform::AddAdapter(const char* description, u32 vendorId, u32 deviceId, u32 outputCount)
{
    SGsNullAdapterScript adapter{};
    // Copies at most 127 characters; the zeroed description supplies the end mark. The step
    // through u8 stops characters above 0x7F from being sign-extended: 0xE9 becomes 0x00E9 and not
    // 0xFFE9.
    for (u32 i = 0; description != nullptr && description[i] != '\0' && i < 127; ++i)
        adapter.desc.description[i] = static_cast<char16_t>(static_cast<u8>(description[i]));
    adapter.desc.vendorId = vendorId;
    adapter.desc.deviceId = deviceId;
    // 256 shifted by 20 bits is 268435456 bytes, or 256 MiB.
    adapter.desc.dedicatedVideoMemory = 256ull << 20;
    // Read before the adapter is appended, so it is the place the adapter will take.
    const u32 index = static_cast<u32>(m_adapters.size());
    for (u32 i = 0; i < outputCount; ++i)
    {
        SGsNullOutputScript output{};
        // Device names start again at 1 for each adapter, so two adapters share them; the monitor
        // name carries the adapter's index and tells them apart.
        std::snprintf(output.desc.deviceName, sizeof(output.desc.deviceName), "\\\\.\\DISPLAY%u", i + 1);
        std::snprintf(output.desc.monitorName, sizeof(output.desc.monitorName), "Monitor %u.%u", index, i);
        // Places the monitors side by side on a desktop 1080 high: output 0 spans 0 to 1920,
        // output 1 spans 1920 to 3840.
        output.desc.desktopRect[0] = static_cast<i32>(i) * 1920;
        output.desc.desktopRect[2] = static_cast<i32>(i + 1) * 1920;
        output.desc.desktopRect[3] = 1080;
        // The adapter's index sits above the low byte and the output counts from 1, so the value
        // is never 0: adapter 1, output 0 gives 256 + 0 + 1 = 257.
        output.desc.monitor = (static_cast<u64>(index) << 8) + i + 1;
        adapter.outputs.push_back(output);
    }
    m_adapters.push_back(adapter);
    return index;
}

void CGsNullPlatform::AddMode(u32 adapter, u32 output, u32 width, u32 height, u32 numerator, u32 denominator,
                              u32 scanlineOrder, u32 scaling)
{
    // The at calls throw std::out_of_range for an adapter or output that hasn't been added. The
    // order of adding matters, because FindClosestMatchingMode falls back to the last mode.
    m_adapters.at(adapter).outputs.at(output).modes.push_back(
        SGsModeDesc{width, height, numerator, denominator, kGsFormatR8G8B8A8Unorm, scanlineOrder, scaling});
}

// Counts nth from now and not from the start: after 3 calls of that name, an nth of 1 is stored as
// 4 and hits the next call. An nth of 0 would name a call already made, so it never fires.
void CGsNullPlatform::FailCall(const char* name, u32 nth, GsResult result)
{
    u32 already = 0;
    for (const auto& [counted, count] : m_callCounts)
        if (counted == name)
            already = count;
    m_failRules.push_back(SFailRule{name, already + nth, result});
}

// Reads the call log, whereas the failure rules go by the separate counts that Answer keeps.
u32 CGsNullPlatform::CountCalls(const char* name) const
{
    return static_cast<u32>(
        std::count_if(m_calls.begin(), m_calls.end(), [name](const SGsCall& c) { return std::strcmp(c.name, name) == 0; }));
}

// Searches from the newest entry back. The pointer leads into the log itself, so copy what is
// needed before making further calls.
const SGsCall* CGsNullPlatform::LastCall(const char* name) const
{
    for (auto it = m_calls.rbegin(); it != m_calls.rend(); ++it)
        if (std::strcmp(it->name, name) == 0)
            return &*it;
    return nullptr;
}

void CGsNullPlatform::CopyLabel(SGsCall* call, const char* label)
{
    // strncpy writes no end mark when the label fills the space, so the last byte is set by hand;
    // longer labels are cut.
    std::strncpy(call->label, label, SGsCall::kLabelBytes - 1);
    call->label[SGsCall::kLabelBytes - 1] = '\0';
}

// Counts a call of this name and returns its scripted result, or kGsOk. Each caller must ask
// exactly once per call, or the nth numbers given to FailCall would shift.
GsResult CGsNullPlatform::Answer(const char* name)
{
    u32 count = 0;
    bool found = false;
    for (auto& [counted, n] : m_callCounts)
        if (counted == name)
        {
            count = ++n;
            found = true;
        }
    // The first call of a name stores 1 as its count and sets the local count to 1 in the same
    // step.
    if (!found)
        m_callCounts.emplace_back(name, count = 1);
    for (auto it = m_failRules.begin(); it != m_failRules.end(); ++it)
        if (it->name == name && it->nth == count)
        {
            // Copied out before the erase destroys the rule. Each rule fires once, and returning
            // at once matters because the erase also ends the loop's iterator.
            const GsResult result = it->result;
            m_failRules.erase(it);
            return result;
        }
    return kGsOk;
}

GsResult CGsNullPlatform::CreateFactory(IGsFactory** out)
{
    Record("CreateFactory", {});
    *out = nullptr;
    if (const GsResult result = Answer("CreateFactory"); GsFailed(result))
        return result;
    *out = new CNullFactory(this);
    return kGsOk;
}

GsResult CGsNullPlatform::CreateDevice(IGsAdapter* adapter, u32 driver, IGsDevice** device, u32* featureLevel,
                                       IGsContext** context)
{
    Record("CreateDevice", {Id(adapter), driver});
    *device = nullptr;
    *context = nullptr;
    if (const GsResult result = Answer("CreateDevice"); GsFailed(result))
        return result;
    // An adapter must be given exactly when the driver kind is kGsDriverAdapter: one without the
    // other is refused.
    if ((driver == kGsDriverAdapter) != (adapter != nullptr))
        return kGsErrInvalidArg;
    auto* made = new CNullDevice(this);
    *featureLevel = m_featureLevel;
    // The caller receives two references to release: one to the context, added here, and the
    // device's first one.
    made->GetImmediateContext(context);
    *device = made;
    return kGsOk;
}

void* CGsNullPlatform::AddWindow(i32 left, i32 top, i32 right, i32 bottom)
{
    // Each window is allocated on its own, so its address, which serves as the handle, stays the
    // same while the list grows.
    m_windows.push_back(new SWindow{{left, top, right, bottom}, false});
    return m_windows.back();
}

CGsNullPlatform::SWindow* CGsNullPlatform::FindWindow(void* window)
{
    // Compares addresses without reading through the handle, so a null or unknown one simply isn't
    // found.
    for (SWindow* live : m_windows)
        if (live == window)
            return live;
    return nullptr;
}

bool CGsNullPlatform::GetWindowRect(void* window, i32 out[4])
{
    const SWindow* live = FindWindow(window);
    // An unknown window leaves out unchanged.
    if (live == nullptr)
        return false;
    std::copy_n(live->rect, 4, out);
    return true;
}

bool CGsNullPlatform::IsBorderless(void* window)
{
    const SWindow* live = FindWindow(window);
    return live != nullptr && live->borderless;
}

void CGsNullPlatform::SetBorderless(void* window, bool borderless)
{
    // Recorded before the lookup, so a call for an unknown window shows in the log though nothing
    // changes.
    Record("SetBorderless", {Id(window), borderless ? 1u : 0u});
    if (SWindow* live = FindWindow(window))
        live->borderless = borderless;
}

void CGsNullPlatform::PlaceWindow(void* window, i32 left, i32 top, u32 width, u32 height)
{
    // Negative positions are sign-extended in the log, so a check has to cast them back to i32.
    Record("PlaceWindow", {Id(window), static_cast<u64>(left), static_cast<u64>(top), width, height});
    if (SWindow* live = FindWindow(window))
    {
        live->rect[0] = left;
        live->rect[1] = top;
        // The window keeps edges and not sizes: a left of 100 and a width of 800 give a right edge
        // of 900.
        live->rect[2] = left + static_cast<i32>(width);
        live->rect[3] = top + static_cast<i32>(height);
    }
}

void CGsNullPlatform::SetClientSize(void* window, u32 width, u32 height)
{
    Record("SetClientSize", {Id(window), width, height});
    if (SWindow* live = FindWindow(window))
    {
        // The top left corner stays where it is. No frame is added, so the client size becomes the
        // size of the whole window.
        live->rect[2] = live->rect[0] + static_cast<i32>(width);
        live->rect[3] = live->rect[1] + static_cast<i32>(height);
    }
}

u64 CGsNullPlatform::MonitorFromRect(const i32 rect[4])
{
    Record("MonitorFromRect", {static_cast<u64>(rect[0]), static_cast<u64>(rect[1])});
    // The answer is a stored value and isn't worked out from the rectangle, of which the log keeps
    // just the first two numbers.
    return m_nearestMonitor;
}

bool CGsNullPlatform::BufferViewDesc(IGsView* view, SGsBufferViewDesc* out, bool* unordered)
{
    auto* null = dynamic_cast<CNullView*>(view);
    // Gives false for null, for foreign objects and for texture views, and then leaves both
    // outputs alone.
    if (null == nullptr || !null->m_isBufferView)
        return false;
    *out = null->m_bufferView;
    *unordered = null->m_unordered;
    return true;
}

bool CGsNullPlatform::TextureViewDesc(IGsView* view, SGsTextureViewDesc* out, EGsViewKind* kind)
{
    auto* null = dynamic_cast<CNullView*>(view);
    // Only views created with a description qualify. For one made without, this returns false,
    // while the view's own GetTextureViewDesc still derives an answer.
    if (null == nullptr || !null->m_isTextureView)
        return false;
    *out = null->m_textureView;
    *kind = null->m_viewKind;
    return true;
}

const std::vector<u8>* CGsNullPlatform::ResourceBytes(IGsResource* resource)
{
    auto* null = dynamic_cast<CNullResource*>(resource);
    // The pointer leads into the resource and adds no reference, so the resource has to be kept
    // alive while it is used. Writes to a padded map appear here only after Unmap.
    return null != nullptr ? &null->m_bytes : nullptr;
}

const void* CGsNullPlatform::StateDesc(IGsState* state, EGsStateKind kind)
{
    auto* null = dynamic_cast<CNullState*>(state);
    // The kind must match, because the caller will read the bytes as that kind's structure. Input
    // layouts keep no such bytes and give null; use InputLayoutElements for them.
    return null != nullptr && null->m_kind == kind && !null->m_desc.empty() ? null->m_desc.data() : nullptr;
}

const std::vector<SGsInputElementDesc>* CGsNullPlatform::InputLayoutElements(IGsState* state)
{
    auto* null = dynamic_cast<CNullState*>(state);
    // The semantic names inside the elements belong to the layout too, so they end with it.
    return null != nullptr && null->m_kind == EGsStateKind::InputLayout ? &null->m_elements : nullptr;
}

const char* CGsNullPlatform::DebugName(IGsResource* resource)
{
    auto* null = dynamic_cast<CNullResource*>(resource);
    // A resource that was never named gives an empty string, while null means that the object
    // isn't one of this platform's resources.
    return null != nullptr ? null->m_name.c_str() : nullptr;
}

const char* CGsNullPlatform::ViewDebugName(IGsView* view)
{
    auto* null = dynamic_cast<CNullView*>(view);
    return null != nullptr ? null->GetDebugName().c_str() : nullptr;
}

const std::vector<u8>* CGsNullPlatform::TextureBytes(IGsResource* resource)
{
    auto* null = dynamic_cast<CNullResource*>(resource);
    // Doesn't test the kind, so a buffer's bytes are returned as well.
    return null != nullptr ? &null->m_bytes : nullptr;
}

u32 GsFormatBytes(u32 format)
{
    // Ranges of the device format list with one element size each (block-compressed formats have none).
    struct SRange
    {
        u32 first, last, bytes;
    };
    // Both ends of a range are included and the ranges don't overlap, so their order doesn't
    // matter. Numbers in the gaps fall through to 0, which callers treat as a format without a
    // texel size.
    static constexpr SRange kRanges[] = {
        {1, 4, 16}, {5, 8, 12}, {9, 22, 8}, {23, 47, 4}, {48, 59, 2}, {60, 65, 1}, {67, 67, 4}, {85, 86, 2},
        {87, 93, 4},
    };
    // Format 28 lies in the range 23 to 47, so it takes 4 bytes.
    for (const SRange& range : kRanges)
        if (format >= range.first && format <= range.last)
            return range.bytes;
    return 0;
}
} // namespace NZyrEngine
