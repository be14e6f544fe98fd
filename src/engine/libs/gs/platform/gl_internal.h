#pragma once

// Shared by the OpenGL device's two units: the EGL state and the GL objects behind the interface.
#include "gs/platform/gl_device.h"
#include "gs/platform/gs_object.h"
#include "gs/platform/gl_thread_context.h"
#include "gs/platform/shader_blob.h"

#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glcorearb.h>

#include <atomic>
#include <string>
#include <vector>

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
    // Bytes between the rows of the CPU copy of mip 0.
    u64 CpuRowPitch() const { return static_cast<u64>(m_desc.width) * GsFormatBytes(m_desc.format); }

    // A staging texture's texels (it has no GL object), or the mip 0 a dynamic texture's write map fills.
    std::vector<u8> m_cpu;
    bool m_mapped = false;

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
    bool GetTextureViewDesc(SGsTextureViewDesc* out) override
    {
        if (m_hasDesc)
            *out = m_desc;
        else
        {
            SGsTextureDesc texture{};
            m_texture->GetTextureDesc(&texture);
            *out = GsMipZeroViewDesc(texture, m_depthFlags);
        }
        return true;
    }
    // Records the description a view was made with.
    void SetViewDesc(const SGsTextureViewDesc& desc)
    {
        m_desc = desc;
        m_hasDesc = true;
    }
    CGlTexture* Texture() const { return m_texture; }
    // A depth-stencil view, with its read-only flags.
    bool IsDepth() const { return m_depth; }
    u32 DepthFlags() const { return m_depthFlags; }

    // The image format of an unordered-access view (0 for the other kinds).
    GLenum m_imageFormat = 0;

private:
    CGlTexture* m_texture;
    bool m_depth;
    u32 m_depthFlags;
    IGsResource* m_viewed;
    SGsTextureViewDesc m_desc{};
    bool m_hasDesc = false;
};

// A texture of any shape (2-D, arrays, cubes and cube arrays, multisampled textures and arrays, 3-D; staging ones
// as CPU memory without a GL object), with its subresources' data; null when GL refuses it.
CGlTexture* MakeGlTextureOfShape(const SGsTextureDesc& desc, const SGsSubresourceData* initial);
// True for a format GL makes textures of.
bool IsGlTextureFormat(u32 format);
// A view of such a texture: a GL texture view in the view's format (render targets and depth-stencil views get
// framebuffers through their texture, unordered-access views are bound to image units); a view in any format of a
// depth family reads that depth storage (its stencil for the stencil formats). Null when GL refuses it.
CGlView* MakeGlTextureView(IGsResource* texture, EGsViewKind kind, const SGsTextureViewDesc& desc);
// GL's format and type of the texels of a device format as the CPU holds them; false for compressed, depth and
// unknown formats.
bool GetGlUploadFormat(u32 format, GLenum* uploadFormat, GLenum* uploadType);
// Device formats held as depth storage, and those of them with stencil.
bool IsGlDepthFormat(u32 format);
bool IsGlDepthStencilFormat(u32 format);
// Clears an unordered-access view (texture or buffer) with four integer values.
void ClearGlUnorderedView(IGsView* view, const u32 values[4]);
// Maps subresource 0 of a staging texture to read or write, or of a dynamic texture to write (uploaded when it is
// unmapped); kGsErrInvalidArg for other textures, maps and resources.
GsResult MapGlTexture(IGsResource* resource, u32 subresource, u32 mapKind, SGsMapped* out);
// Ends a texture's map; false when the resource is no texture.
bool UnmapGlTexture(IGsResource* resource);
// Copies a texture into another of its size and element size (staging ones through their CPU memory, mip 0 of the
// first layer; GL ones every shared mip and layer); false when either is no texture.
bool CopyGlTexture(IGsResource* destination, IGsResource* source);
// Copies a box of a source subresource (mip + slice × mips) to (x, y, z) of a destination subresource; a box
// outside either mip or a staging texture copies nothing.
void CopyGlTextureRegion(IGsResource* destination, u32 destinationSubresource, u32 x, u32 y, u32 z,
                         IGsResource* source, u32 sourceSubresource, const SGsBox* box);

// The GL attachment of a depth format: depth-stencil for the formats with stencil, else depth.
GLenum GlDepthAttachment(u32 format);

// A GL buffer object over mutable storage.
// A number never given twice in the process: the context keys what it left bound by these, since GL reuses the
// names of deleted objects.
inline u64 NextGlObjectSerial()
{
    static std::atomic<u64> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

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
    const u64 m_serial = NextGlObjectSerial();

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
    bool GetTextureViewDesc(SGsTextureViewDesc*) override { return false; }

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

    // An input layout's vertex array, made on first use by the context that binds it (GL does not share vertex
    // arrays between contexts, and layouts may be made on a loading thread).
    GLuint VertexArray();

    // One vertex input of an input layout.
    struct SAttribute
    {
        GLuint location;
        GLint size;
        GLenum type;
        GLboolean normalized;
        bool integer;
        GLuint offset;
        GLuint slot;
        GLuint divisor;
    };

    EGsStateKind m_kind;
    const u64 m_serial = NextGlObjectSerial();
    GLuint m_sampler = 0;
    std::vector<SAttribute> m_attributes;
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
