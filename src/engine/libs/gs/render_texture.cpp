/*
 * Creates a drawable texture together with its views, and rebuilds it in place when its size or
 * sample level changes. Create first releases what was there and records the request in the
 * object's fields, then takes one of two paths: a volume when the depth is above 1, otherwise a 2D
 * texture with optional slices, samples and a separate resolve copy. The object keeps no pointer
 * to the texture itself; the views hold it alive. If a required view or the resolve copy fails,
 * everything made so far is released, while a failed unordered-access view is tolerated.
 */
#include "gs/dx_result.h"
#include "gs/gpu_textures.h"
#include "gs/graphics_context.h"
#include "gs/render_target.h"

#include "containers/error.h"

#include <algorithm>
#include <cstdio>

namespace NZyrEngine
{
namespace
{
constexpr u32 kMaxTextureEdge = 16384;

void NameObject(IGsView* view, const char* name)
{
    if (view != nullptr)
        view->SetDebugName(name);
}

// Clamps a requested edge into [1, 16384] so that creation never asks the device for a wrapped size.
u32 Edge(u64 n)
{
    // Clamping happens in 64 bits before the cast: 0 becomes 1, and 4294967297, which would wrap
    // to 1, becomes 16384.
    return static_cast<u32>(std::clamp<u64>(n, 1, kMaxTextureEdge));
}

EGsViewDimension DimensionOf(u32 samples, u32 slices)
{
    // Sample count is tested first because a view's dimension must match both properties of the
    // texture: 4 samples and 6 slices need the multisample array form.
    if (samples > 1)
        return slices > 1 ? EGsViewDimension::Texture2DMultisampleArray : EGsViewDimension::Texture2DMultisample;
    return slices > 1 ? EGsViewDimension::Texture2DArray : EGsViewDimension::Texture2D;
}

// A view of a texture; the device's failure is reported and answered.
ErrCode MakeView(IGsResource* texture, EGsViewKind kind, const SGsTextureViewDesc& desc, IGsView** out,
                 const char* name)
{
    const GsResult result = gContext.device->CreateTextureView(texture, kind, desc, out);
    if (GsFailed(result))
    {
        *out = nullptr;
        // The output is null at this point, so a caller that reacts with Release finds nothing
        // half-made.
        return ZYR_GS_REPORT("device->CreateTextureView(texture, kind, desc, &view)", result);
    }
    NameObject(*out, name);
    return kOk;
}

// An unordered-access view; a format the device cannot write through one (on OpenGL: sRGB, three-channel and
// shared-exponent formats) leaves it null and the texture usable for everything else, so a failure here is not one
// of the texture.
void MakeUnorderedView(IGsResource* texture, const SGsTextureViewDesc& desc, IGsView** out, const char* name)
{
    if (GsFailed(gContext.device->CreateTextureView(texture, EGsViewKind::UnorderedAccess, desc, out)))
        *out = nullptr;
    NameObject(*out, name);
}
} // namespace

ErrCode CGRenderTexture::Create(u32 engineFormat, u64 newWidth, u64 newHeight, u64 newDepth, u64 newArraySize,
                                CSymbol64 newName, u32 uav, u32 fullMips, u32 sampleLevel, u32 resolveFlag)
{
    // Must come before the fields are overwritten and new views are stored, or the old views would
    // leak.
    Release();
    format = engineFormat;
    width = Edge(newWidth);
    height = Edge(newHeight);
    depth = std::max<u64>(newDepth, 1);
    arraySize = std::clamp<u64>(newArraySize, 1, 2048);
    name = newName;
    unorderedAccess = uav;
    fullMipChain = fullMips;
    // Sample levels run from 0 to 2, and larger requests drop to 2. This is an index, turned into
    // a real count by GetSampleCount.
    sampleCountIndex = std::min(sampleLevel, 2u);
    resolve = resolveFlag;
    if (gContext.device == nullptr)
        return ZYR_RAISE(kCodeError, "Render texture: no graphics device");
    const u32 deviceFormat = GetEngineFormatDevice(engineFormat);
    // Block-compressed formats sit at the end of the engine's numbering, so one comparison rejects
    // them all.
    if (deviceFormat == GsFormat::Unknown || engineFormat >= kEngineFormatFirstBlockCompressed)
        return ZYR_RAISE(kCodeError, "Render texture %s: format %u cannot be drawn into", CSymbol64::ToString(name),
                         engineFormat);
    const char* label = CSymbol64::ToString(name);
    m_mipCount = 1;
    // The larger edge decides the length of the chain: 1920 × 1080 is halved ten times until both
    // edges are at most 1, giving 11 mips.
    if (fullMips != 0)
        for (u64 w = width, h = height; w > 1 || h > 1; w >>= 1, h >>= 1)
            ++m_mipCount;
    const u32 w = static_cast<u32>(width);
    const u32 h = static_cast<u32>(height);
    const u32 slices = static_cast<u32>(arraySize);
    const u32 samples = GetSampleCount(sampleCountIndex);
    IGsResource* texture = nullptr;
    ErrCode code = kOk;
    // A volume is made without slices, multisampling or render-target binding, so mainView is not
    // created, and a target set that meets such a texture stops gathering colour views there.
    if (depth > 1)
    {
        const SGsTextureDesc desc{3,
                                  w,
                                  h,
                                  Edge(depth),
                                  m_mipCount,
                                  1,
                                  deviceFormat,
                                  1,
                                  kGsUsageDefault,
                                  kGsBindShaderResource | (uav != 0 ? kGsBindUnorderedAccess : 0u),
                                  0,
                                  0};
        if (const GsResult result = gContext.device->CreateTexture(desc, nullptr, &texture); GsFailed(result))
            return ZYR_GS_REPORT("device->CreateTexture(desc, nullptr, &texture)", result);
        code =
            MakeView(texture, EGsViewKind::ShaderResource,
                     {deviceFormat, EGsViewDimension::Texture3D, 0, m_mipCount, 0, 1, 0}, &shaderResourceView, label);
        // The view covers mip 0 only, whereas the shader-resource view spans the whole chain.
        if (code == kOk && uav != 0)
            MakeUnorderedView(texture, {deviceFormat, EGsViewDimension::Texture3D, 0, 1, 0, 1, 0}, &unorderedAccessView,
                              label);
        byteSize = static_cast<u64>(GetEngineFormatBytes(engineFormat)) * w * h * depth;
        // Drops the creation reference; from here the views alone keep the texture alive, and if
        // none was made it is freed.
        texture->Release();
        if (code != kOk)
            Release();
        return code;
    }
    // A multisampled texture gets no unordered access of its own; the request moves to the resolve
    // copy further down, if there is one.
    const bool ownUav = uav != 0 && sampleCountIndex == 0;
    const SGsTextureDesc desc{2,
                              w,
                              h,
                              1,
                              m_mipCount,
                              slices,
                              deviceFormat,
                              samples,
                              kGsUsageDefault,
                              kGsBindShaderResource | kGsBindRenderTarget | (ownUav ? kGsBindUnorderedAccess : 0u),
                              0,
                              fullMips != 0 ? kGsMiscGenerateMips : 0u};
    if (const GsResult result = gContext.device->CreateTexture(desc, nullptr, &texture); GsFailed(result))
        return ZYR_GS_REPORT("device->CreateTexture(desc, nullptr, &texture)", result);
    texture->SetDebugName(label);
    const EGsViewDimension dimension = DimensionOf(samples, slices);
    // Drawing goes to mip 0 of all slices at once, while the shader-resource view below reads
    // every mip.
    code =
        MakeView(texture, EGsViewKind::RenderTarget, {deviceFormat, dimension, 0, 1, 0, slices, 0}, &mainView, label);
    if (code == kOk)
        code = MakeView(texture, EGsViewKind::ShaderResource, {deviceFormat, dimension, 0, m_mipCount, 0, slices, 0},
                        &shaderResourceView, label);
    if (slices > 1)
        for (u32 i = 0; code == kOk && i < std::min(slices, kRenderTargetMaxSlices); ++i)
        {
            char sliceName[96];
            std::snprintf(sliceName, sizeof sliceName, "%s_%u", label, i);
            // The array dimension is kept with a slice count of 1 starting at i, so the view shows
            // just that slice.
            code = MakeView(texture, EGsViewKind::RenderTarget, {deviceFormat, dimension, 0, 1, i, 1, 0},
                            &sliceViews[i], sliceName);
            if (code == kOk)
                code = MakeView(texture, EGsViewKind::ShaderResource, {deviceFormat, dimension, 0, m_mipCount, i, 1, 0},
                                &sliceShaderResourceViews[i], sliceName);
        }
    if (code == kOk && ownUav)
        MakeUnorderedView(texture, {deviceFormat, DimensionOf(1, slices), 0, 1, 0, slices, 0}, &unorderedAccessView,
                          label);
    // Counts the top mip only. At 1920 × 1080 with 4 bytes per pixel, one slice and 4 samples this
    // is 33177600 bytes, and a resolve copy adds another 8294400.
    byteSize = static_cast<u64>(GetEngineFormatBytes(engineFormat)) * w * h * slices * samples;
    texture->Release();
    if (code == kOk && sampleCountIndex != 0 && resolveFlag != 0)
    {
        char resolveName[64];
        std::snprintf(resolveName, sizeof resolveName, "%s_resolve", label);
        // The copy has one sample and one slice whatever the source has, so only the first slice
        // of an array can be resolved into it.
        const SGsTextureDesc companionDesc{2,
                                           w,
                                           h,
                                           1,
                                           m_mipCount,
                                           1,
                                           deviceFormat,
                                           1,
                                           kGsUsageDefault,
                                           kGsBindShaderResource | kGsBindRenderTarget |
                                               (uav != 0 ? kGsBindUnorderedAccess : 0u),
                                           0,
                                           0};
        IGsResource* companion = nullptr;
        if (const GsResult result = gContext.device->CreateTexture(companionDesc, nullptr, &companion);
            GsFailed(result))
            code = ZYR_GS_REPORT("device->CreateTexture(desc, nullptr, &companion)", result);
        else
        {
            companion->SetDebugName(resolveName);
            const SGsTextureViewDesc single{deviceFormat, EGsViewDimension::Texture2D, 0, 1, 0, 1, 0};
            code = MakeView(companion, EGsViewKind::RenderTarget, single, &resolveView, resolveName);
            if (code == kOk)
                code = MakeView(companion, EGsViewKind::ShaderResource,
                                {deviceFormat, EGsViewDimension::Texture2D, 0, m_mipCount, 0, 1, 0},
                                &resolveShaderResourceView, resolveName);
            // This is the same member the single-sampled path fills, so for a multisampled texture
            // unorderedAccessView refers to the resolve copy, not to the texture drawn into.
            if (code == kOk && uav != 0)
                MakeUnorderedView(companion, single, &unorderedAccessView, resolveName);
            byteSize += static_cast<u64>(GetEngineFormatBytes(engineFormat)) * w * h;
            companion->Release();
        }
    }
    // A partly built texture is not kept: one failed slice view or resolve copy drops the views
    // already made.
    if (code != kOk)
        Release();
    return code;
}

ErrCode CGRenderTexture::Resize(u64 newWidth, u64 newHeight, u64 newDepth, u32 sampleLevel)
{
    // Works from the recorded fields, which Release leaves untouched, so it can also rebuild after
    // a Release or a failed Create.
    return Create(format, newWidth, newHeight, newDepth, arraySize, name, unorderedAccess, fullMipChain, sampleLevel,
                  resolve);
}

void CGRenderTexture::Release()
{
    SafeRelease(&mainView);
    SafeRelease(&shaderResourceView);
    // Goes through the whole array rather than arraySize entries, so it does not depend on the
    // recorded slice count.
    for (u32 i = 0; i < kRenderTargetMaxSlices; ++i)
    {
        SafeRelease(&sliceViews[i]);
        SafeRelease(&sliceShaderResourceViews[i]);
    }
    SafeRelease(&unorderedAccessView);
    SafeRelease(&resolveView);
    SafeRelease(&resolveShaderResourceView);
    byteSize = 0;
}
} // namespace NZyrEngine
