#pragma once

// Shared by the OpenGL device's two units: the EGL state and the GL objects behind the interface.
#include "gs/platform/gl_device.h"
#include "gs/platform/gs_object.h"
#include "gs/platform/shader_blob.h"

#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glcorearb.h>

#include <string>

namespace NZyrEngine
{
struct SGsGlState
{
    EGsGlDisplayKind kind;
    std::vector<SGsModeDesc> offscreenModes;
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLConfig config = nullptr;
    EGLContext context = EGL_NO_CONTEXT;
    // The window surface that is current, when a swap chain made one.
    EGLSurface surface = EGL_NO_SURFACE;
    // True once the display is open and the context current.
    bool ready = false;
    std::string renderer;
    // GL version as major × 10 + minor.
    u32 version = 0;
    bool softwareRenderer = false;
    // The software rasterizer was asked for before the display was opened.
    bool preferSoftware = false;
    // True when the display took a reference on SDL's video subsystem.
    bool videoStarted = false;
};

// A 2-D texture with its framebuffer (made with its first render-target view).
class CGlTexture : public TGsRefCounted<IGsResource>
{
public:
    CGlTexture(const SGsTexture2DDesc& desc, GLuint name) : m_desc(desc), m_name(name)
    {
        m_full = SGsTextureDesc{2, desc.width, desc.height, 1, desc.mipLevels, desc.arraySize, desc.format,
                                desc.sampleCount, desc.usage, desc.bindFlags, 0, 0};
    }
    // A texture of any shape made by CreateTexture, or a view's texture (its GL target given).
    CGlTexture(const SGsTextureDesc& desc, GLuint name, GLenum target)
        : m_desc{desc.width, desc.height, desc.mipLevels, desc.arraySize, desc.format, desc.sampleCount, desc.usage,
                 desc.bindFlags},
          m_name(name), m_full(desc), m_target(target)
    {
    }
    ~CGlTexture() override;
    EGsResourceKind GetKind() const override { return EGsResourceKind::Texture2D; }
    void GetTexture2DDesc(SGsTexture2DDesc* out) const override { *out = m_desc; }
    void GetBufferDesc(SGsBufferDesc* out) const override { *out = SGsBufferDesc{}; }
    void GetTextureDesc(SGsTextureDesc* out) const override { *out = m_full; }
    GLenum Target() const { return m_target; }
    void SetDebugName(const char* name) override;

    // The framebuffer that draws into mip 0 (made on first use).
    GLuint Framebuffer();
    GLuint Name() const { return m_name; }
    const SGsTexture2DDesc& Desc() const { return m_desc; }

private:
    SGsTexture2DDesc m_desc;
    GLuint m_name;
    SGsTextureDesc m_full;
    GLenum m_target = GL_TEXTURE_2D;
    GLuint m_framebuffer = 0;
};

class CGlView : public TGsRefCounted<IGsView>
{
public:
    explicit CGlView(CGlTexture* texture, bool depth = false, u32 depthFlags = 0, IGsResource* viewed = nullptr)
        : m_texture(texture), m_depth(depth), m_depthFlags(depthFlags), m_viewed(viewed)
    {
        m_texture->AddRef();
        if (m_viewed != nullptr)
            m_viewed->AddRef();
    }
    ~CGlView() override
    {
        m_texture->Release();
        if (m_viewed != nullptr)
            m_viewed->Release();
    }
    // The texture the view was made of (a view of its own texture names it).
    void GetResource(IGsResource** out) override { GiveReference(m_viewed != nullptr ? m_viewed : m_texture, out); }
    void SetDebugName(const char* name) override { m_texture->SetDebugName(name); }
    CGlTexture* Texture() const { return m_texture; }
    // A depth-stencil view, with its read-only flags.
    bool IsDepth() const { return m_depth; }
    u32 DepthFlags() const { return m_depthFlags; }

private:
    CGlTexture* m_texture;
    bool m_depth;
    u32 m_depthFlags;
    IGsResource* m_viewed;
};

// A texture of any 2-D shape (arrays, cubes and cube arrays, multisampled textures and arrays; no 3-D ones yet),
// with its mips' data; null when GL refuses it.
CGlTexture* MakeGlTextureOfShape(const SGsTextureDesc& desc, const SGsSubresourceData* initial);
// True for a format GL makes textures of.
bool IsGlTextureFormat(u32 format);
// Maps mip 0 of a staging texture to read or write (its texels copied out, packed rows); the write is uploaded by
// UnmapGlTexture, which is false for a texture that is not mapped.
GsResult MapGlTexture(IGsResource* resource, u32 subresource, u32 mapKind, SGsMapped* out);
bool UnmapGlTexture(IGsResource* resource);
// A view of such a texture: a GL texture view in the view's format (render targets and depth-stencil views get
// framebuffers through their texture); null when GL refuses it.
CGlView* MakeGlTextureView(IGsResource* texture, EGsViewKind kind, const SGsTextureViewDesc& desc);

// The GL attachment of a depth format: depth-stencil for the formats with stencil, else depth.
GLenum GlDepthAttachment(u32 format);

// A GL buffer object over mutable storage.
class CGlBuffer : public TGsRefCounted<IGsResource>
{
public:
    CGlBuffer(const SGsBufferDesc& desc, GLuint name) : m_desc(desc), m_name(name) {}
    ~CGlBuffer() override;
    EGsResourceKind GetKind() const override { return EGsResourceKind::Buffer; }
    void GetTexture2DDesc(SGsTexture2DDesc* out) const override { *out = SGsTexture2DDesc{}; }
    void GetBufferDesc(SGsBufferDesc* out) const override { *out = m_desc; }
    void GetTextureDesc(SGsTextureDesc* out) const override { *out = SGsTextureDesc{}; }
    void SetDebugName(const char* name) override;
    GLuint Name() const { return m_name; }
    const SGsBufferDesc& Desc() const { return m_desc; }

    bool m_mapped = false;

private:
    SGsBufferDesc m_desc;
    GLuint m_name;
};

// A view of part of a buffer: a byte range of it (structured and raw views, read as shader storage) or a buffer
// texture (typed views); append and counter views carry a hidden counter in a buffer of their own.
class CGlBufferView : public TGsRefCounted<IGsView>
{
public:
    CGlBufferView(CGlBuffer* buffer, const SGsBufferViewDesc& desc, bool unordered)
        : m_buffer(buffer), m_desc(desc), m_unordered(unordered)
    {
        m_buffer->AddRef();
    }
    ~CGlBufferView() override;
    void GetResource(IGsResource** out) override { GiveReference(m_buffer, out); }
    void SetDebugName(const char* name) override { m_buffer->SetDebugName(name); }

    CGlBuffer* m_buffer;
    SGsBufferViewDesc m_desc;
    bool m_unordered;
    u64 m_offset = 0;
    u64 m_size = 0;
    GLuint m_texture = 0;
    GLenum m_textureFormat = 0;
    GLuint m_counter = 0;
};

// Slots of the device's tables that a draw or dispatch binds by the shaders' binding tables. The slots hold no
// references: an object is unbound (ClearState, or another binding) before its last release.
constexpr u32 kGsGlConstantSlots = 14;
constexpr u32 kGsGlTextureSlots = 128;
constexpr u32 kGsGlUnorderedSlots = 8;
struct SGsGlSlots
{
    IGsResource* constants[kGsStageCount][kGsGlConstantSlots] = {};
    IGsView* views[kGsStageCount][kGsGlTextureSlots] = {};
    IGsState* samplers[kGsStageCount][kGsGlTextureSlots] = {};
    IGsView* unordered[kGsGlUnorderedSlots] = {};
};

// A buffer of the description, or null for one the device does not allow (size 0, immutable without data, a
// structured one without stride, a dynamic one the GPU writes).
CGlBuffer* MakeGlBuffer(const SGsBufferDesc& desc, const void* initial);
// A view of a buffer, or null (outside the buffer, a use it is not bound for, an unknown format).
CGlBufferView* MakeGlBufferView(IGsResource* buffer, const SGsBufferViewDesc& desc, bool unordered);
// Maps a dynamic buffer with write-discard (the old storage orphaned) or a staging one to read or write.
GsResult MapGlBuffer(IGsResource* resource, u32 subresource, u32 mapKind, SGsMapped* out);
void UnmapGlBuffer(IGsResource* resource);
// Copies one buffer whole into another of the same size; false when either is not a buffer.
bool CopyGlBuffer(IGsResource* destination, IGsResource* source);
// Copies a view's hidden counter into a buffer at a byte offset, or sets it.
void CopyGlStructureCount(IGsResource* destination, u32 offset, IGsView* source);
void SetGlStructureCount(IGsView* view, u32 count);

constexpr u32 kGsMaxVertexStreams = 4;
// Sampler units the context resets.
constexpr u32 kGsMaxSamplerSlots = 16;

// A state object: a sampler or an input layout owns a GL object; rasterizer, blend and depth-stencil states keep
// their description and are applied to the context's GL state when bound.
class CGlState : public TGsRefCounted<IGsState>
{
public:
    explicit CGlState(EGsStateKind kind) : m_kind(kind) {}
    ~CGlState() override;
    EGsStateKind GetStateKind() const override { return m_kind; }

    EGsStateKind m_kind;
    GLuint m_sampler = 0;
    GLuint m_vertexArray = 0;
    SGsRasterizerDesc m_rasterizer{};
    SGsBlendDesc m_blend{};
    SGsDepthStencilDesc m_depthStencil{};
};

// A GL sampler object for the description; null when GL has none to give.
CGlState* MakeGlSampler(const SGsSamplerDesc& desc);
// A vertex array reading each input of the vertex shader at its location from the element of its semantic; null
// when an input has no element or an element's format is not a vertex format.
CGlState* MakeGlInputLayout(const SGsInputElementDesc* elements, u32 count, const SGsShaderBlob& shader);
// Sets GL's rasterizer, blend and depth-stencil state from a state object (null: the device defaults).
void ApplyGlRasterizer(const CGlState* state);
void ApplyGlBlend(const CGlState* state, const f32 factor[4], u32 sampleMask);
void ApplyGlDepthStencil(const CGlState* state, u32 stencilReference);

// Makes a texture of the description with optional mip-0 data; null when GL refuses it.
CGlTexture* MakeGlTexture(const SGsTexture2DDesc& desc, const SGsSubresourceData* initial);
// Makes the device and its context over the platform's current context.
GsResult MakeGlDevice(SGsGlState* state, IGsDevice** device, IGsContext** context);
// GL's value for a texture format; 0 for formats the device does not know.
GLenum GlInternalFormat(u32 format);
} // namespace NZyrEngine
