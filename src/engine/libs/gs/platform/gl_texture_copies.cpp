// Texture maps and copies of the OpenGL device. Staging textures have no GL object: their texels live in CPU memory
// that maps hand out and copies fill from GL's textures or upload into them. A dynamic texture's write map hands out
// CPU memory for its mip 0, uploaded when it is unmapped.
#include "gs/platform/gl_internal.h"

#include <algorithm>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Uploads mip 0 of the first layer of a GL texture from rows rowPitch bytes apart, in the CPU form of format.
void UploadMipZero(const CGlTexture& texture, u32 format, const u8* data, u64 rowPitch)
{
    GLenum uploadFormat = 0;
    GLenum uploadType = 0;
    const u32 texelBytes = GsFormatBytes(format);
    if (!GetGlUploadFormat(format, &uploadFormat, &uploadType) || texelBytes == 0)
        return;
    const GLsizei w = static_cast<GLsizei>(texture.Desc().width);
    const GLsizei h = static_cast<GLsizei>(texture.Desc().height);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(rowPitch / texelBytes));
    if (texture.Target() == GL_TEXTURE_2D)
        glTextureSubImage2D(texture.Name(), 0, 0, 0, w, h, uploadFormat, uploadType, data);
    else
        glTextureSubImage3D(texture.Name(), 0, 0, 0, 0, w, h, 1, uploadFormat, uploadType, data);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

// Layers of mip of a texture: its slices, or the depth of a volume at that mip.
GLsizei LayersAt(const CGlTexture& texture, u32 mip)
{
    SGsTextureDesc desc{};
    texture.GetTextureDesc(&desc);
    if (desc.dimensions == 3)
        return static_cast<GLsizei>(std::max(1u, desc.depth >> mip));
    return static_cast<GLsizei>(std::max(1u, desc.arraySize));
}
} // namespace

GsResult MapGlTexture(IGsResource* resource, u32 subresource, u32 mapKind, SGsMapped* out)
{
    auto* texture = dynamic_cast<CGlTexture*>(resource);
    if (texture == nullptr || subresource != 0 || texture->m_mapped)
        return kGsErrInvalidArg;
    const u32 usage = texture->Desc().usage;
    const bool staging = usage == kGsUsageStaging && (mapKind == kGsMapRead || mapKind == kGsMapWrite);
    const bool discard = usage == kGsUsageDynamic && mapKind == kGsMapWriteDiscard && texture->Name() != 0;
    // Only formats with a CPU form of their texels map (not the compressed or depth ones).
    GLenum uploadFormat = 0;
    GLenum uploadType = 0;
    const u64 rowPitch = texture->CpuRowPitch();
    if ((!staging && !discard) || rowPitch == 0 ||
        !GetGlUploadFormat(texture->Desc().format, &uploadFormat, &uploadType))
        return kGsErrInvalidArg;
    if (discard)
        texture->m_cpu.assign(rowPitch * texture->Desc().height, 0);
    texture->m_mapped = true;
    *out = SGsMapped{texture->m_cpu.data(), static_cast<u32>(rowPitch),
                     static_cast<u32>(rowPitch * texture->Desc().height)};
    return kGsOk;
}

bool UnmapGlTexture(IGsResource* resource)
{
    auto* texture = dynamic_cast<CGlTexture*>(resource);
    if (texture == nullptr)
        return false;
    if (!texture->m_mapped)
        return true;
    texture->m_mapped = false;
    if (texture->Name() != 0)
    {
        UploadMipZero(*texture, texture->Desc().format, texture->m_cpu.data(), texture->CpuRowPitch());
        texture->m_cpu.clear();
        texture->m_cpu.shrink_to_fit();
    }
    return true;
}

bool CopyGlTexture(IGsResource* destination, IGsResource* source)
{
    auto* to = dynamic_cast<CGlTexture*>(destination);
    auto* from = dynamic_cast<CGlTexture*>(source);
    if (to == nullptr || from == nullptr)
        return false;
    const SGsTexture2DDesc& target = to->Desc();
    const SGsTexture2DDesc& origin = from->Desc();
    if (target.width != origin.width || target.height != origin.height ||
        GsFormatBytes(target.format) != GsFormatBytes(origin.format))
        return true;
    if (to->Name() == 0 && from->Name() == 0)
    {
        to->m_cpu = from->m_cpu;
        return true;
    }
    if (from->Name() == 0)
    {
        UploadMipZero(*to, origin.format, from->m_cpu.data(), from->CpuRowPitch());
        return true;
    }
    if (to->Name() == 0)
    {
        // Read mip 0 of the first layer into the staging memory.
        GLenum uploadFormat = 0;
        GLenum uploadType = 0;
        if (!GetGlUploadFormat(target.format, &uploadFormat, &uploadType))
            return true;
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glGetTextureSubImage(from->Name(), 0, 0, 0, 0, static_cast<GLsizei>(origin.width),
                             static_cast<GLsizei>(origin.height), 1, uploadFormat, uploadType,
                             static_cast<GLsizei>(to->m_cpu.size()), to->m_cpu.data());
        return true;
    }
    // GL to GL: every mip both have, every layer.
    const u32 mips = std::min(std::max(1u, target.mipLevels), std::max(1u, origin.mipLevels));
    for (u32 mip = 0; mip < mips; ++mip)
    {
        const GLsizei layers = std::min(LayersAt(*to, mip), LayersAt(*from, mip));
        glCopyImageSubData(from->Name(), from->Target(), static_cast<GLint>(mip), 0, 0, 0, to->Name(), to->Target(),
                           static_cast<GLint>(mip), 0, 0, 0, static_cast<GLsizei>(std::max(1u, origin.width >> mip)),
                           static_cast<GLsizei>(std::max(1u, origin.height >> mip)), layers);
    }
    return true;
}

void CopyGlTextureRegion(IGsResource* destination, u32 destinationSubresource, u32 x, u32 y, u32 z, IGsResource* source,
                         u32 sourceSubresource, const SGsBox* box)
{
    auto* to = dynamic_cast<CGlTexture*>(destination);
    auto* from = dynamic_cast<CGlTexture*>(source);
    if (to == nullptr || from == nullptr || to->Name() == 0 || from->Name() == 0)
        return;
    const u32 fromMips = std::max(1u, from->Desc().mipLevels);
    const u32 toMips = std::max(1u, to->Desc().mipLevels);
    const u32 fromMip = sourceSubresource % fromMips;
    const u32 toMip = destinationSubresource % toMips;
    // A volume's subresources are its mips; an array's slice s of mip m is m + s × mips.
    const u32 fromLayer = from->Target() == GL_TEXTURE_3D ? 0 : sourceSubresource / fromMips;
    const u32 toLayer = to->Target() == GL_TEXTURE_3D ? z : destinationSubresource / toMips + z;
    const u32 fromWidth = std::max(1u, from->Desc().width >> fromMip);
    const u32 fromHeight = std::max(1u, from->Desc().height >> fromMip);
    const SGsBox whole{0, 0, 0, fromWidth, fromHeight, 1};
    const SGsBox& region = box != nullptr ? *box : whole;
    const u32 depth = region.back > region.front ? region.back - region.front : 0;
    if (region.right <= region.left || region.bottom <= region.top || depth == 0 || region.right > fromWidth ||
        region.bottom > fromHeight || x + (region.right - region.left) > std::max(1u, to->Desc().width >> toMip) ||
        y + (region.bottom - region.top) > std::max(1u, to->Desc().height >> toMip) ||
        fromLayer + region.front + depth > static_cast<u32>(LayersAt(*from, fromMip)) ||
        toLayer + depth > static_cast<u32>(LayersAt(*to, toMip)))
        return;
    glCopyImageSubData(from->Name(), from->Target(), static_cast<GLint>(fromMip), static_cast<GLint>(region.left),
                       static_cast<GLint>(region.top), static_cast<GLint>(fromLayer + region.front), to->Name(),
                       to->Target(), static_cast<GLint>(toMip), static_cast<GLint>(x), static_cast<GLint>(y),
                       static_cast<GLint>(toLayer), static_cast<GLsizei>(region.right - region.left),
                       static_cast<GLsizei>(region.bottom - region.top), static_cast<GLsizei>(depth));
}
} // namespace NZyrEngine
