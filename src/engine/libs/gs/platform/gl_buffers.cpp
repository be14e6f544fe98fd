/*
 * Makes GL buffers and views over them, and maps, copies and counts through them for the context.
 * A resource or view arrives as an interface pointer and is cast to its GL class, so an object of
 * another kind is refused or ignored. A view keeps its byte range, plus a buffer texture when it
 * is typed and a counter buffer when it appends or counts. The shader binding code later picks
 * between texture and storage binding by whether that texture exists.
 */
#include "gs/platform/gl_internal.h"

namespace NZyrEngine
{
namespace
{
// The element size of a buffer view: the structure stride, 4 for raw views, else the format's bytes.
u64 ViewElementBytes(const SGsBufferDesc& buffer, const SGsBufferViewDesc& view)
{
    // A raw view of a buffer made without the raw-view flag gets size 0, which MakeGlBufferView
    // refuses.
    if ((view.flags & kGsBufferViewRaw) != 0)
        return (buffer.miscFlags & kGsMiscAllowRawViews) != 0 ? 4 : 0;
    if ((buffer.miscFlags & kGsMiscBufferStructured) != 0)
        return buffer.structureStride;
    return GsFormatBytes(view.format);
}
// GL's format of a buffer texture over elements of a device format; 0 for formats buffer textures cannot read.
GLenum GlBufferTextureFormat(u32 format)
{
    struct SEntry
    {
        u32 format;
        GLenum gl;
    };
    static constexpr SEntry kFormats[] = {
        {2, GL_RGBA32F}, {3, GL_RGBA32UI}, {4, GL_RGBA32I}, {6, GL_RGB32F}, {7, GL_RGB32UI}, {8, GL_RGB32I},
        {10, GL_RGBA16F}, {11, GL_RGBA16}, {12, GL_RGBA16UI}, {14, GL_RGBA16I}, {16, GL_RG32F}, {17, GL_RG32UI},
        {18, GL_RG32I}, {28, GL_RGBA8}, {30, GL_RGBA8UI}, {32, GL_RGBA8I}, {34, GL_RG16F}, {35, GL_RG16},
        {36, GL_RG16UI}, {38, GL_RG16I}, {41, GL_R32F}, {42, GL_R32UI}, {43, GL_R32I}, {49, GL_RG8},
        {50, GL_RG8UI}, {52, GL_RG8I}, {54, GL_R16F}, {56, GL_R16}, {57, GL_R16UI}, {59, GL_R16I},
        {61, GL_R8}, {62, GL_R8UI}, {64, GL_R8I},
    };
    for (const SEntry& entry : kFormats)
        if (entry.format == format)
            return entry.gl;
    // With 0 the view gets no texture, and MakeGlBufferView then gives up on the typed view.
    return 0;
}
} // namespace

CGlBuffer::~CGlBuffer()
{
    CGlThreadScope scope;
    glDeleteBuffers(1, &m_name);
}

void CGlBuffer::SetDebugName(const char* name)
{
    if (name != nullptr)
        glObjectLabel(GL_BUFFER, m_name, -1, name);
}

CGlBufferView::~CGlBufferView()
{
    CGlThreadScope scope;
    if (m_texture != 0)
        glDeleteTextures(1, &m_texture);
    if (m_counter != 0)
        glDeleteBuffers(1, &m_counter);
    // The view's reference on the buffer goes last, after the texture that reads the buffer's
    // storage.
    m_buffer->Release();
}

CGlBuffer* MakeGlBuffer(const SGsBufferDesc& desc, const void* initial)
{
    // The upper limit is 2^31 - 1 bytes, so the width fits the u32 pitches MapGlBuffer hands out.
    // Immutable buffers need their data now, structured ones a stride, and dynamic ones may not be
    // written by shaders.
    if (desc.byteWidth == 0 || desc.byteWidth > 0x7FFFFFFFull || (desc.usage == kGsUsageImmutable && initial == nullptr) ||
        ((desc.miscFlags & kGsMiscBufferStructured) != 0 && desc.structureStride == 0) ||
        (desc.usage == kGsUsageDynamic && (desc.bindFlags & kGsBindUnorderedAccess) != 0))
        return nullptr;
    GLuint name = 0;
    glCreateBuffers(1, &name);
    if (name == 0)
        return nullptr;
    // Mutable storage, so that a write-discard map can orphan the old contents.
    const GLenum hint = desc.usage == kGsUsageDynamic   ? GL_DYNAMIC_DRAW
                        : desc.usage == kGsUsageStaging ? GL_STREAM_READ
                                                        : GL_STATIC_DRAW;
    glNamedBufferData(name, static_cast<GLsizeiptr>(desc.byteWidth), initial, hint);
    if (glGetError() != GL_NO_ERROR)
    {
        glDeleteBuffers(1, &name);
        return nullptr;
    }
    return new CGlBuffer(desc, name);
}

CGlBufferView* MakeGlBufferView(IGsResource* resource, const SGsBufferViewDesc& desc, bool unordered)
{
    auto* buffer = dynamic_cast<CGlBuffer*>(resource);
    if (buffer == nullptr)
        return nullptr;
    const SGsBufferDesc& bufferDesc = buffer->Desc();
    const u64 elementBytes = ViewElementBytes(bufferDesc, desc);
    const bool counted = (desc.flags & (kGsBufferViewAppend | kGsBufferViewCounter)) != 0;
    const u32 binding = unordered ? kGsBindUnorderedAccess : kGsBindShaderResource;
    // The range is checked in 64 bits so that a large first element cannot wrap. With a stride of
    // 16, first element 4 and 8 elements, (4 + 8) * 16 = 192 bytes must fit; the view then starts
    // at byte 64 and spans 128. Counters need an unordered view of a structured buffer.
    if ((bufferDesc.bindFlags & binding) == 0 || elementBytes == 0 || desc.elementCount == 0 ||
        (static_cast<u64>(desc.firstElement) + desc.elementCount) * elementBytes > bufferDesc.byteWidth ||
        (counted && (!unordered || (bufferDesc.miscFlags & kGsMiscBufferStructured) == 0)))
        return nullptr;
    auto* view = new CGlBufferView(buffer, desc, unordered);
    view->m_offset = static_cast<u64>(desc.firstElement) * elementBytes;
    view->m_size = static_cast<u64>(desc.elementCount) * elementBytes;
    const bool typed = (bufferDesc.miscFlags & kGsMiscBufferStructured) == 0 && (desc.flags & kGsBufferViewRaw) == 0;
    if (typed)
    {
        // Typed buffers are read through a buffer texture of the view's format.
        const GLenum format = GlBufferTextureFormat(desc.format);
        if (format != 0)
        {
            glCreateTextures(GL_TEXTURE_BUFFER, 1, &view->m_texture);
            view->m_textureFormat = format;
            glTextureBufferRange(view->m_texture, format, buffer->Name(), static_cast<GLintptr>(view->m_offset),
                                 static_cast<GLsizeiptr>(view->m_size));
        }
        // Letting go of the view runs its destructor, which deletes the texture if there is one
        // and gives the buffer reference back.
        if (view->m_texture == 0 || glGetError() != GL_NO_ERROR)
        {
            view->Release();
            return nullptr;
        }
    }
    if (counted)
    {
        // The hidden counter of an append or counter view: one u32 in a buffer of its own.
        const u32 zero = 0;
        glCreateBuffers(1, &view->m_counter);
        glNamedBufferData(view->m_counter, sizeof(zero), &zero, GL_DYNAMIC_COPY);
    }
    return view;
}

GsResult MapGlBuffer(IGsResource* resource, u32 subresource, u32 mapKind, SGsMapped* out)
{
    auto* buffer = dynamic_cast<CGlBuffer*>(resource);
    // A buffer has one subresource and can be mapped once at a time; m_mapped is cleared by
    // UnmapGlBuffer.
    if (buffer == nullptr || subresource != 0 || buffer->m_mapped)
        return kGsErrInvalidArg;
    const SGsBufferDesc& desc = buffer->Desc();
    GLbitfield access = 0;
    // Dynamic buffers take write-discard alone, staging buffers plain read or write; other pairs
    // are refused before GL is called.
    if (mapKind == kGsMapWriteDiscard && desc.usage == kGsUsageDynamic)
        access = GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_BUFFER_BIT;
    else if (desc.usage == kGsUsageStaging && (mapKind == kGsMapRead || mapKind == kGsMapWrite))
        access = mapKind == kGsMapRead ? GL_MAP_READ_BIT : GL_MAP_WRITE_BIT;
    else
        return kGsErrInvalidArg;
    // The whole buffer is mapped, so the row and depth pitches below are both its full width.
    void* data = glMapNamedBufferRange(buffer->Name(), 0, static_cast<GLsizeiptr>(desc.byteWidth), access);
    if (data == nullptr)
        return kGsErrOutOfMemory;
    buffer->m_mapped = true;
    *out = SGsMapped{data, static_cast<u32>(desc.byteWidth), static_cast<u32>(desc.byteWidth)};
    return kGsOk;
}

void UnmapGlBuffer(IGsResource* resource)
{
    auto* buffer = dynamic_cast<CGlBuffer*>(resource);
    if (buffer == nullptr || !buffer->m_mapped)
        return;
    glUnmapNamedBuffer(buffer->Name());
    buffer->m_mapped = false;
}

bool CopyGlBuffer(IGsResource* destination, IGsResource* source)
{
    auto* to = dynamic_cast<CGlBuffer*>(destination);
    auto* from = dynamic_cast<CGlBuffer*>(source);
    if (to == nullptr || from == nullptr)
        return false;
    // Buffers of different widths are not copied, yet the result is still true: it tells
    // CopyResource that both were buffers and no texture copy should be tried.
    if (to->Desc().byteWidth == from->Desc().byteWidth)
        glCopyNamedBufferSubData(from->Name(), to->Name(), 0, 0, static_cast<GLsizeiptr>(from->Desc().byteWidth));
    return true;
}

void CopyGlStructureCount(IGsResource* destination, u32 offset, IGsView* source)
{
    auto* buffer = dynamic_cast<CGlBuffer*>(destination);
    auto* view = dynamic_cast<CGlBufferView*>(source);
    // The counter is one u32, so the offset must be a multiple of 4 with 4 bytes left: a 16-byte
    // buffer accepts offset 12 and refuses 16.
    if (buffer == nullptr || view == nullptr || view->m_counter == 0 || offset % 4 != 0 ||
        static_cast<u64>(offset) + 4 > buffer->Desc().byteWidth)
        return;
    glCopyNamedBufferSubData(view->m_counter, buffer->Name(), 0, offset, 4);
}

void SetGlStructureCount(IGsView* view, u32 count)
{
    auto* gl = dynamic_cast<CGlBufferView*>(view);
    // A count of 0xFFFFFFFF keeps the counter's present value.
    if (gl != nullptr && gl->m_counter != 0 && count != 0xFFFFFFFFu)
        glNamedBufferSubData(gl->m_counter, 0, sizeof(count), &count);
}
} // namespace NZyrEngine
