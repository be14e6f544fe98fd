#include "gs/platform/gl_internal.h"

#include <algorithm>
#include <vector>

namespace NZyrEngine
{
namespace
{
// How GL holds a device format: internal format, the format and type of uploads (0 for block-compressed
// formats, whose uploads are compressed images) and the bytes of a 4 × 4 block of a compressed format.
struct SGlTextureFormat
{
    u32 format;
    GLenum internal;
    GLenum uploadFormat;
    GLenum uploadType;
    u32 blockBytes;
};

// S3TC names from the extension that Mesa implements.
constexpr GLenum kGlRgbaS3tcDxt1 = 0x83F1;
constexpr GLenum kGlRgbaS3tcDxt3 = 0x83F2;
constexpr GLenum kGlRgbaS3tcDxt5 = 0x83F3;
constexpr GLenum kGlSrgbAlphaS3tcDxt1 = 0x8C4D;
constexpr GLenum kGlSrgbAlphaS3tcDxt3 = 0x8C4E;
constexpr GLenum kGlSrgbAlphaS3tcDxt5 = 0x8C4F;

constexpr SGlTextureFormat kFormats[] = {
    {27, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 0},
    {28, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 0},
    {29, GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE, 0},
    {30, GL_RGBA8UI, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE, 0},
    {31, GL_RGBA8_SNORM, GL_RGBA, GL_BYTE, 0},
    {32, GL_RGBA8I, GL_RGBA_INTEGER, GL_BYTE, 0},
    {2, GL_RGBA32F, GL_RGBA, GL_FLOAT, 0},
    {10, GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, 0},
    {11, GL_RGBA16, GL_RGBA, GL_UNSIGNED_SHORT, 0},
    {16, GL_RG32F, GL_RG, GL_FLOAT, 0},
    {24, GL_RGB10_A2, GL_RGBA, GL_UNSIGNED_INT_2_10_10_10_REV, 0},
    {26, GL_R11F_G11F_B10F, GL_RGB, GL_UNSIGNED_INT_10F_11F_11F_REV, 0},
    {34, GL_RG16F, GL_RG, GL_HALF_FLOAT, 0},
    {35, GL_RG16, GL_RG, GL_UNSIGNED_SHORT, 0},
    {37, GL_RG16_SNORM, GL_RG, GL_SHORT, 0},
    {41, GL_R32F, GL_RED, GL_FLOAT, 0},
    {42, GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT, 0},
    {49, GL_RG8, GL_RG, GL_UNSIGNED_BYTE, 0},
    {54, GL_R16F, GL_RED, GL_HALF_FLOAT, 0},
    {56, GL_R16, GL_RED, GL_UNSIGNED_SHORT, 0},
    {61, GL_R8, GL_RED, GL_UNSIGNED_BYTE, 0},
    {71, kGlRgbaS3tcDxt1, 0, 0, 8},
    {72, kGlSrgbAlphaS3tcDxt1, 0, 0, 8},
    {74, kGlRgbaS3tcDxt3, 0, 0, 16},
    {75, kGlSrgbAlphaS3tcDxt3, 0, 0, 16},
    {77, kGlRgbaS3tcDxt5, 0, 0, 16},
    {78, kGlSrgbAlphaS3tcDxt5, 0, 0, 16},
    {80, GL_COMPRESSED_RED_RGTC1, 0, 0, 8},
    {81, GL_COMPRESSED_SIGNED_RED_RGTC1, 0, 0, 8},
    {83, GL_COMPRESSED_RG_RGTC2, 0, 0, 16},
    {84, GL_COMPRESSED_SIGNED_RG_RGTC2, 0, 0, 16},
    {95, GL_COMPRESSED_RGB_BPTC_UNSIGNED_FLOAT, 0, 0, 16},
    {96, GL_COMPRESSED_RGB_BPTC_SIGNED_FLOAT, 0, 0, 16},
    {98, GL_COMPRESSED_RGBA_BPTC_UNORM, 0, 0, 16},
    {99, GL_COMPRESSED_SRGB_ALPHA_BPTC_UNORM, 0, 0, 16},
    {40, GL_DEPTH_COMPONENT32F, 0, 0, 0},
    {45, GL_DEPTH24_STENCIL8, 0, 0, 0},
    // The shader-readable 24-bit depth family: the typeless texture and its depth and stencil read views are all
    // depth-stencil storage, so views of any member are views of one format.
    {44, GL_DEPTH24_STENCIL8, 0, 0, 0},
    {46, GL_DEPTH24_STENCIL8, 0, 0, 0},
    {47, GL_DEPTH24_STENCIL8, 0, 0, 0},
    {55, GL_DEPTH_COMPONENT16, 0, 0, 0},
    {20, GL_DEPTH32F_STENCIL8, 0, 0, 0},
};

const SGlTextureFormat* FindFormat(u32 format)
{
    for (const SGlTextureFormat& entry : kFormats)
        if (entry.format == format)
            return &entry;
    return nullptr;
}

GLenum ViewTarget(EGsViewDimension dimension)
{
    switch (dimension)
    {
    case EGsViewDimension::Texture2DArray:
        return GL_TEXTURE_2D_ARRAY;
    case EGsViewDimension::TextureCube:
        return GL_TEXTURE_CUBE_MAP;
    case EGsViewDimension::TextureCubeArray:
        return GL_TEXTURE_CUBE_MAP_ARRAY;
    case EGsViewDimension::Texture2D:
        return GL_TEXTURE_2D;
    case EGsViewDimension::Texture2DMultisample:
        return GL_TEXTURE_2D_MULTISAMPLE;
    case EGsViewDimension::Texture2DMultisampleArray:
        return GL_TEXTURE_2D_MULTISAMPLE_ARRAY;
    default:
        return 0;
    }
}
} // namespace

CGlTexture* MakeGlTextureOfShape(const SGsTextureDesc& desc, const SGsSubresourceData* initial)
{
    const SGlTextureFormat* format = FindFormat(desc.format);
    const bool cube = (desc.miscFlags & kGsMiscTextureCube) != 0;
    const bool multisample = desc.sampleCount > 1;
    if (format == nullptr || desc.dimensions != 2 || (multisample && (cube || initial != nullptr)) ||
        desc.width == 0 || desc.height == 0 ||
        desc.arraySize == 0 || (cube && desc.arraySize % 6 != 0) ||
        (desc.usage == kGsUsageStaging && (desc.bindFlags != 0 || desc.arraySize != 1 || cube || multisample)) ||
        (desc.usage == kGsUsageImmutable && initial == nullptr) ||
        (initial != nullptr && format->uploadFormat == 0 && format->blockBytes == 0))
        return nullptr;
    GLenum target = cube ? (desc.arraySize > 6 ? GL_TEXTURE_CUBE_MAP_ARRAY : GL_TEXTURE_CUBE_MAP)
                         : (desc.arraySize > 1 ? GL_TEXTURE_2D_ARRAY : GL_TEXTURE_2D);
    if (multisample)
        target = desc.arraySize > 1 ? GL_TEXTURE_2D_MULTISAMPLE_ARRAY : GL_TEXTURE_2D_MULTISAMPLE;
    GLuint name = 0;
    glCreateTextures(target, 1, &name);
    const GLsizei mips = multisample ? 1 : static_cast<GLsizei>(std::max(1u, desc.mipLevels));
    if (target == GL_TEXTURE_2D_MULTISAMPLE)
        glTextureStorage2DMultisample(name, static_cast<GLsizei>(desc.sampleCount), format->internal,
                                      static_cast<GLsizei>(desc.width), static_cast<GLsizei>(desc.height), GL_TRUE);
    else if (target == GL_TEXTURE_2D_MULTISAMPLE_ARRAY)
        glTextureStorage3DMultisample(name, static_cast<GLsizei>(desc.sampleCount), format->internal,
                                      static_cast<GLsizei>(desc.width), static_cast<GLsizei>(desc.height),
                                      static_cast<GLsizei>(desc.arraySize), GL_TRUE);
    else if (target == GL_TEXTURE_2D || target == GL_TEXTURE_CUBE_MAP)
        glTextureStorage2D(name, mips, format->internal, static_cast<GLsizei>(desc.width),
                           static_cast<GLsizei>(desc.height));
    else
        glTextureStorage3D(name, mips, format->internal, static_cast<GLsizei>(desc.width),
                           static_cast<GLsizei>(desc.height), static_cast<GLsizei>(desc.arraySize));
    if (glGetError() != GL_NO_ERROR)
    {
        glDeleteTextures(1, &name);
        return nullptr;
    }
    if (initial != nullptr)
    {
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        for (u32 slice = 0; slice < desc.arraySize; ++slice)
            for (GLsizei mip = 0; mip < mips; ++mip)
            {
                const SGsSubresourceData& data = initial[slice * static_cast<u32>(mips) + static_cast<u32>(mip)];
                const GLsizei w = static_cast<GLsizei>(std::max(1u, desc.width >> mip));
                const GLsizei h = static_cast<GLsizei>(std::max(1u, desc.height >> mip));
                const bool layered = target != GL_TEXTURE_2D;
                if (format->blockBytes != 0)
                {
                    const GLsizei bytes = static_cast<GLsizei>(data.rowPitch * ((static_cast<u32>(h) + 3) / 4));
                    if (layered)
                        glCompressedTextureSubImage3D(name, mip, 0, 0, static_cast<GLint>(slice), w, h, 1,
                                                      format->internal, bytes, data.data);
                    else
                        glCompressedTextureSubImage2D(name, mip, 0, 0, w, h, format->internal, bytes, data.data);
                }
                else
                {
                    const u32 texelBytes = GsFormatBytes(desc.format);
                    glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(data.rowPitch / texelBytes));
                    if (layered)
                        glTextureSubImage3D(name, mip, 0, 0, static_cast<GLint>(slice), w, h, 1, format->uploadFormat,
                                            format->uploadType, data.data);
                    else
                        glTextureSubImage2D(name, mip, 0, 0, w, h, format->uploadFormat, format->uploadType,
                                            data.data);
                }
            }
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        if (glGetError() != GL_NO_ERROR)
        {
            glDeleteTextures(1, &name);
            return nullptr;
        }
    }
    if ((desc.miscFlags & kGsMiscGenerateMips) != 0 && !multisample)
        glGenerateTextureMipmap(name);
    return new CGlTexture(desc, name, target);
}

CGlView* MakeGlTextureView(IGsResource* resource, EGsViewKind kind, const SGsTextureViewDesc& desc)
{
    auto* texture = dynamic_cast<CGlTexture*>(resource);
    const SGlTextureFormat* format = FindFormat(desc.format);
    const GLenum target = ViewTarget(desc.dimension);
    if (texture == nullptr || format == nullptr || target == 0 || kind == EGsViewKind::UnorderedAccess)
        return nullptr;
    SGsTextureDesc full{};
    texture->GetTextureDesc(&full);
    constexpr u32 kBindings[3] = {kGsBindShaderResource, kGsBindRenderTarget, kGsBindDepthStencil};
    const bool cubes = target == GL_TEXTURE_CUBE_MAP || target == GL_TEXTURE_CUBE_MAP_ARRAY;
    const u32 layers = std::max(1u, desc.sliceCount) * (cubes ? 6 : 1);
    const u32 mips = std::max(1u, desc.mipCount);
    if ((full.bindFlags & kBindings[static_cast<u32>(kind)]) == 0 || desc.firstMip + mips > full.mipLevels ||
        desc.firstSlice * (cubes ? 6 : 1) + layers > full.arraySize)
        return nullptr;
    GLuint name = 0;
    glGenTextures(1, &name);
    glTextureView(name, target, texture->Name(), format->internal, desc.firstMip, mips,
                  desc.firstSlice * (cubes ? 6 : 1), layers);
    if (glGetError() != GL_NO_ERROR)
    {
        glDeleteTextures(1, &name);
        return nullptr;
    }
    SGsTextureDesc viewed = full;
    viewed.format = desc.format;
    viewed.mipLevels = mips;
    viewed.arraySize = layers;
    auto* viewTexture = new CGlTexture(viewed, name, target);
    auto* view = new CGlView(viewTexture, kind == EGsViewKind::DepthStencil, desc.flags, texture);
    viewTexture->Release();
    return view;
}

namespace
{
// The CPU copies of mapped staging textures (mip 0), by texture.
struct SMappedTexture
{
    const void* texture;
    std::vector<u8> bytes;
    u32 mapKind;
};
std::vector<SMappedTexture> g_mappedTextures;
} // namespace

bool IsGlTextureFormat(u32 format)
{
    const SGlTextureFormat* found = FindFormat(format);
    return found != nullptr && (found->uploadFormat != 0 || found->blockBytes != 0);
}

GsResult MapGlTexture(IGsResource* resource, u32 subresource, u32 mapKind, SGsMapped* out)
{
    auto* texture = dynamic_cast<CGlTexture*>(resource);
    if (texture == nullptr)
        return kGsErrInvalidArg;
    SGsTextureDesc desc{};
    texture->GetTextureDesc(&desc);
    const SGlTextureFormat* format = FindFormat(desc.format);
    const u32 bytes = GsFormatBytes(desc.format);
    const bool mapped = std::any_of(g_mappedTextures.begin(), g_mappedTextures.end(),
                                    [resource](const SMappedTexture& m) { return m.texture == resource; });
    if (desc.usage != kGsUsageStaging || subresource != 0 || mapped || format == nullptr ||
        format->uploadFormat == 0 || bytes == 0 || (mapKind != kGsMapRead && mapKind != kGsMapWrite))
        return kGsErrInvalidArg;
    SMappedTexture& entry = g_mappedTextures.emplace_back();
    entry.texture = resource;
    entry.mapKind = mapKind;
    entry.bytes.assign(static_cast<u64>(desc.width) * desc.height * bytes, 0);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTextureImage(texture->Name(), 0, format->uploadFormat, format->uploadType,
                      static_cast<GLsizei>(entry.bytes.size()), entry.bytes.data());
    *out = SGsMapped{entry.bytes.data(), desc.width * bytes, desc.width * bytes * desc.height};
    return kGsOk;
}

bool UnmapGlTexture(IGsResource* resource)
{
    auto found = std::find_if(g_mappedTextures.begin(), g_mappedTextures.end(),
                              [resource](const SMappedTexture& m) { return m.texture == resource; });
    if (found == g_mappedTextures.end())
        return false;
    auto* texture = dynamic_cast<CGlTexture*>(resource);
    if (found->mapKind == kGsMapWrite && texture != nullptr)
    {
        SGsTextureDesc desc{};
        texture->GetTextureDesc(&desc);
        const SGlTextureFormat* format = FindFormat(desc.format);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTextureSubImage2D(texture->Name(), 0, 0, 0, static_cast<GLsizei>(desc.width),
                            static_cast<GLsizei>(desc.height), format->uploadFormat, format->uploadType,
                            found->bytes.data());
    }
    g_mappedTextures.erase(found);
    return true;
}
} // namespace NZyrEngine
