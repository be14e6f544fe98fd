/*
 * Creates OpenGL textures and views from device descriptions and answers questions about formats.
 * One table, kFormats, drives it all: a format code is looked up first, and its entry decides the
 * storage, the upload path, the alpha swizzle and which views are allowed. Creation checks the
 * description, allocates immutable storage, sets the texture's parameters and uploads the initial
 * data in that order; a staging texture stops early with CPU memory and GL name 0. A view is a
 * second GL texture over the same storage, wrapped in its own CGlTexture inside a CGlView.
 * Failures in creation return null after deleting the GL name.
 */
#include "gs/platform/gl_internal.h"

#include <algorithm>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// How a texture's alpha is read where GL has no matching format: as stored, always 1 (the X8 formats), or as the
// red channel of a one-channel store (A8).
enum class EGlAlpha : u8
{
    Stored,
    One,
    FromRed,
};

// How GL holds a device format: internal format, the format and type of uploads (0 for block-compressed and depth
// formats, whose uploads are compressed images or none) and the bytes of a 4 × 4 block of a compressed format.
struct SGlTextureFormat
{
    u32 format;
    GLenum internal;
    GLenum uploadFormat;
    GLenum uploadType;
    u32 blockBytes;
    EGlAlpha alpha;
};

// S3TC names from the extension that Mesa implements.
constexpr GLenum kGlRgbaS3tcDxt1 = 0x83F1;
constexpr GLenum kGlRgbaS3tcDxt3 = 0x83F2;
constexpr GLenum kGlRgbaS3tcDxt5 = 0x83F3;
constexpr GLenum kGlSrgbAlphaS3tcDxt1 = 0x8C4D;
constexpr GLenum kGlSrgbAlphaS3tcDxt3 = 0x8C4E;
constexpr GLenum kGlSrgbAlphaS3tcDxt5 = 0x8C4F;

constexpr EGlAlpha kStored = EGlAlpha::Stored;

// Every format the engine's codes and their typeless and read forms name. The typeless formats are stored as the
// family's members are, so that views in any member's format are views of one storage; the B8G8R8A8 family is
// stored in R, G, B, A order (uploads and read-backs swap through GL_BGRA).
constexpr SGlTextureFormat kFormats[] = {
    {2, GL_RGBA32F, GL_RGBA, GL_FLOAT, 0, kStored},
    {3, GL_RGBA32UI, GL_RGBA_INTEGER, GL_UNSIGNED_INT, 0, kStored},
    {4, GL_RGBA32I, GL_RGBA_INTEGER, GL_INT, 0, kStored},
    {6, GL_RGB32F, GL_RGB, GL_FLOAT, 0, kStored},
    {7, GL_RGB32UI, GL_RGB_INTEGER, GL_UNSIGNED_INT, 0, kStored},
    {8, GL_RGB32I, GL_RGB_INTEGER, GL_INT, 0, kStored},
    {10, GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, 0, kStored},
    {11, GL_RGBA16, GL_RGBA, GL_UNSIGNED_SHORT, 0, kStored},
    {12, GL_RGBA16UI, GL_RGBA_INTEGER, GL_UNSIGNED_SHORT, 0, kStored},
    {13, GL_RGBA16_SNORM, GL_RGBA, GL_SHORT, 0, kStored},
    {14, GL_RGBA16I, GL_RGBA_INTEGER, GL_SHORT, 0, kStored},
    {16, GL_RG32F, GL_RG, GL_FLOAT, 0, kStored},
    {17, GL_RG32UI, GL_RG_INTEGER, GL_UNSIGNED_INT, 0, kStored},
    {18, GL_RG32I, GL_RG_INTEGER, GL_INT, 0, kStored},
    {24, GL_RGB10_A2, GL_RGBA, GL_UNSIGNED_INT_2_10_10_10_REV, 0, kStored},
    {25, GL_RGB10_A2UI, GL_RGBA_INTEGER, GL_UNSIGNED_INT_2_10_10_10_REV, 0, kStored},
    {26, GL_R11F_G11F_B10F, GL_RGB, GL_UNSIGNED_INT_10F_11F_11F_REV, 0, kStored},
    {27, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 0, kStored},
    {28, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 0, kStored},
    {29, GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE, 0, kStored},
    {30, GL_RGBA8UI, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE, 0, kStored},
    {31, GL_RGBA8_SNORM, GL_RGBA, GL_BYTE, 0, kStored},
    {32, GL_RGBA8I, GL_RGBA_INTEGER, GL_BYTE, 0, kStored},
    {34, GL_RG16F, GL_RG, GL_HALF_FLOAT, 0, kStored},
    {35, GL_RG16, GL_RG, GL_UNSIGNED_SHORT, 0, kStored},
    {36, GL_RG16UI, GL_RG_INTEGER, GL_UNSIGNED_SHORT, 0, kStored},
    {37, GL_RG16_SNORM, GL_RG, GL_SHORT, 0, kStored},
    {38, GL_RG16I, GL_RG_INTEGER, GL_SHORT, 0, kStored},
    {41, GL_R32F, GL_RED, GL_FLOAT, 0, kStored},
    {42, GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT, 0, kStored},
    {43, GL_R32I, GL_RED_INTEGER, GL_INT, 0, kStored},
    {49, GL_RG8, GL_RG, GL_UNSIGNED_BYTE, 0, kStored},
    {50, GL_RG8UI, GL_RG_INTEGER, GL_UNSIGNED_BYTE, 0, kStored},
    {51, GL_RG8_SNORM, GL_RG, GL_BYTE, 0, kStored},
    {52, GL_RG8I, GL_RG_INTEGER, GL_BYTE, 0, kStored},
    {54, GL_R16F, GL_RED, GL_HALF_FLOAT, 0, kStored},
    {56, GL_R16, GL_RED, GL_UNSIGNED_SHORT, 0, kStored},
    {57, GL_R16UI, GL_RED_INTEGER, GL_UNSIGNED_SHORT, 0, kStored},
    {58, GL_R16_SNORM, GL_RED, GL_SHORT, 0, kStored},
    {59, GL_R16I, GL_RED_INTEGER, GL_SHORT, 0, kStored},
    {61, GL_R8, GL_RED, GL_UNSIGNED_BYTE, 0, kStored},
    {62, GL_R8UI, GL_RED_INTEGER, GL_UNSIGNED_BYTE, 0, kStored},
    {63, GL_R8_SNORM, GL_RED, GL_BYTE, 0, kStored},
    {64, GL_R8I, GL_RED_INTEGER, GL_BYTE, 0, kStored},
    {65, GL_R8, GL_RED, GL_UNSIGNED_BYTE, 0, EGlAlpha::FromRed},
    {67, GL_RGB9_E5, GL_RGB, GL_UNSIGNED_INT_5_9_9_9_REV, 0, kStored},
    {87, GL_RGBA8, GL_BGRA, GL_UNSIGNED_BYTE, 0, kStored},
    {88, GL_RGBA8, GL_BGRA, GL_UNSIGNED_BYTE, 0, EGlAlpha::One},
    {90, GL_RGBA8, GL_BGRA, GL_UNSIGNED_BYTE, 0, kStored},
    {91, GL_SRGB8_ALPHA8, GL_BGRA, GL_UNSIGNED_BYTE, 0, kStored},
    {93, GL_SRGB8_ALPHA8, GL_BGRA, GL_UNSIGNED_BYTE, 0, EGlAlpha::One},
    {71, kGlRgbaS3tcDxt1, 0, 0, 8, kStored},
    {72, kGlSrgbAlphaS3tcDxt1, 0, 0, 8, kStored},
    {74, kGlRgbaS3tcDxt3, 0, 0, 16, kStored},
    {75, kGlSrgbAlphaS3tcDxt3, 0, 0, 16, kStored},
    {77, kGlRgbaS3tcDxt5, 0, 0, 16, kStored},
    {78, kGlSrgbAlphaS3tcDxt5, 0, 0, 16, kStored},
    {80, GL_COMPRESSED_RED_RGTC1, 0, 0, 8, kStored},
    {81, GL_COMPRESSED_SIGNED_RED_RGTC1, 0, 0, 8, kStored},
    {83, GL_COMPRESSED_RG_RGTC2, 0, 0, 16, kStored},
    {84, GL_COMPRESSED_SIGNED_RG_RGTC2, 0, 0, 16, kStored},
    {95, GL_COMPRESSED_RGB_BPTC_UNSIGNED_FLOAT, 0, 0, 16, kStored},
    {96, GL_COMPRESSED_RGB_BPTC_SIGNED_FLOAT, 0, 0, 16, kStored},
    {98, GL_COMPRESSED_RGBA_BPTC_UNORM, 0, 0, 16, kStored},
    {99, GL_COMPRESSED_SRGB_ALPHA_BPTC_UNORM, 0, 0, 16, kStored},
    // Depth: each family (typeless, depth, depth read, stencil read) is one depth or depth-stencil storage.
    {53, GL_DEPTH_COMPONENT16, 0, 0, 0, kStored},
    {55, GL_DEPTH_COMPONENT16, 0, 0, 0, kStored},
    {44, GL_DEPTH24_STENCIL8, 0, 0, 0, kStored},
    {45, GL_DEPTH24_STENCIL8, 0, 0, 0, kStored},
    {46, GL_DEPTH24_STENCIL8, 0, 0, 0, kStored},
    {47, GL_DEPTH24_STENCIL8, 0, 0, 0, kStored},
    {39, GL_DEPTH_COMPONENT32F, 0, 0, 0, kStored},
    {40, GL_DEPTH_COMPONENT32F, 0, 0, 0, kStored},
    {19, GL_DEPTH32F_STENCIL8, 0, 0, 0, kStored},
    {20, GL_DEPTH32F_STENCIL8, 0, 0, 0, kStored},
    {21, GL_DEPTH32F_STENCIL8, 0, 0, 0, kStored},
    {22, GL_DEPTH32F_STENCIL8, 0, 0, 0, kStored},
};

// A linear scan; each code occurs once in the table, so the order of entries does not matter. The
// pointer leads into a constant table and stays valid. Null means the format is unknown, and
// callers must test for it.
const SGlTextureFormat* FindFormat(u32 format)
{
    for (const SGlTextureFormat& entry : kFormats)
        if (entry.format == format)
            return &entry;
    return nullptr;
}

// Lists exactly the internal formats of the table's depth entries. A new depth storage has to be
// added here too, or views and creation would treat it as colour.
bool IsDepthStorage(GLenum internal)
{
    return internal == GL_DEPTH_COMPONENT16 || internal == GL_DEPTH_COMPONENT32F ||
           internal == GL_DEPTH24_STENCIL8 || internal == GL_DEPTH32F_STENCIL8;
}

// The formats that read the stencil of a depth-stencil storage.
bool IsStencilRead(u32 format)
{
    // One for each depth-stencil storage in the table: 47 for GL_DEPTH24_STENCIL8 and 22 for
    // GL_DEPTH32F_STENCIL8.
    return format == 47 || format == 22;
}

// Formats an image unit can load and store (GL's list: no sRGB, depth, three-channel, shared-exponent or
// compressed formats).
bool IsImageFormat(GLenum internal)
{
    constexpr GLenum kImageFormats[] = {
        GL_RGBA32F,   GL_RGBA16F,   GL_RG32F,    GL_RG16F,    GL_R11F_G11F_B10F, GL_R32F,       GL_R16F,
        GL_RGBA32UI,  GL_RGBA16UI,  GL_RGB10_A2UI, GL_RGBA8UI, GL_RG32UI,       GL_RG16UI,     GL_RG8UI,
        GL_R32UI,     GL_R16UI,     GL_R8UI,     GL_RGBA32I,  GL_RGBA16I,       GL_RGBA8I,     GL_RG32I,
        GL_RG16I,     GL_RG8I,      GL_R32I,     GL_R16I,     GL_R8I,           GL_RGBA16,     GL_RGB10_A2,
        GL_RGBA8,     GL_RG16,      GL_RG8,      GL_R16,      GL_R8,            GL_RGBA16_SNORM, GL_RGBA8_SNORM,
        GL_RG16_SNORM, GL_RG8_SNORM, GL_R16_SNORM, GL_R8_SNORM,
    };
    return std::find(std::begin(kImageFormats), std::end(kImageFormats), internal) != std::end(kImageFormats);
}

// Judges by the upload format, where GL marks unnormalised integers with the _INTEGER suffix.
// Compressed and depth entries have 0 there and so count as not integer.
bool IsIntegerFormat(const SGlTextureFormat& format)
{
    return format.uploadFormat == GL_RGBA_INTEGER || format.uploadFormat == GL_RGB_INTEGER ||
           format.uploadFormat == GL_RG_INTEGER || format.uploadFormat == GL_RED_INTEGER;
}

// Integer texels (and stencil) cannot be filtered: GL calls a texture read through a filtering state incomplete
// and reads zeros, so such textures read their texels as they are unless a sampler says otherwise.
void UseNearestTexels(GLuint name)
{
    // GL's default minification filter blends between mips, so even a texture that is never
    // magnified needs this set. Multisample textures have no filter parameters and GL raises an
    // error for them, which is why callers leave those out.
    glTextureParameteri(name, GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_NEAREST);
    glTextureParameteri(name, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
}

// The colour formats through which a depth storage's depth is read besides its own family's read format.
bool ReadsDepthAsColour(GLenum storage, u32 format)
{
    // Both pairs match a depth storage with the one-channel colour format of the same size: 32-bit
    // float, or 16-bit normalised.
    return (storage == GL_DEPTH_COMPONENT32F && format == 41) || (storage == GL_DEPTH_COMPONENT16 && format == 56);
}

void ApplyAlpha(GLuint name, EGlAlpha alpha)
{
    if (alpha == EGlAlpha::One)
        glTextureParameteri(name, GL_TEXTURE_SWIZZLE_A, GL_ONE);
    else if (alpha == EGlAlpha::FromRed)
    {
        const GLint swizzle[4] = {GL_ZERO, GL_ZERO, GL_ZERO, GL_RED};
        glTextureParameteriv(name, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
    }
}

// Returns 0 for a dimension that has no texture target, which MakeGlTextureView takes as a
// refusal.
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
    case EGsViewDimension::Texture3D:
        return GL_TEXTURE_3D;
    default:
        return 0;
    }
}

// GL's target for a texture of the description.
GLenum ShapeTarget(const SGsTextureDesc& desc)
{
    if (desc.dimensions == 3)
        return GL_TEXTURE_3D;
    const bool cube = (desc.miscFlags & kGsMiscTextureCube) != 0;
    if (desc.sampleCount > 1)
        return desc.arraySize > 1 ? GL_TEXTURE_2D_MULTISAMPLE_ARRAY : GL_TEXTURE_2D_MULTISAMPLE;
    // The array size counts faces, six to a cube: 6 slices are one cube map and 12 are an array of
    // two.
    if (cube)
        return desc.arraySize > 6 ? GL_TEXTURE_CUBE_MAP_ARRAY : GL_TEXTURE_CUBE_MAP;
    return desc.arraySize > 1 ? GL_TEXTURE_2D_ARRAY : GL_TEXTURE_2D;
}

// Whether GL can make the description: a known format, sizes above 0, 2-D shapes or single-slice 3-D textures
// without samples or compression, data for an immutable texture and only in formats that take uploads, a staging
// texture as one plain 2-D image outside the pipeline.
bool IsMakeable(const SGsTextureDesc& desc, const SGlTextureFormat* format, const SGsSubresourceData* initial)
{
    const bool cube = (desc.miscFlags & kGsMiscTextureCube) != 0;
    const bool multisample = desc.sampleCount > 1;
    // The null test comes first because the later terms read format. Cube arrays must hold whole
    // cubes, and multisample textures take no initial data since GL has no upload for them.
    if (format == nullptr || desc.width == 0 || desc.height == 0 || desc.arraySize == 0 ||
        (desc.dimensions != 2 && desc.dimensions != 3) || (multisample && (cube || initial != nullptr)) ||
        (cube && desc.arraySize % 6 != 0) || (desc.usage == kGsUsageImmutable && initial == nullptr) ||
        (initial != nullptr && format->uploadFormat == 0 && format->blockBytes == 0))
        return false;
    // arraySize must be 1 for a volume; its extent lies in depth. MakeGlTextureView relies on this
    // when it checks a volume's layer range.
    if (desc.dimensions == 3 &&
        (desc.depth == 0 || desc.arraySize != 1 || cube || multisample || format->blockBytes != 0 ||
         IsDepthStorage(format->internal)))
        return false;
    // Staging textures are a single block of CPU rows, which rules out arrays, further mips and
    // formats without an upload form. A mip count of 0 counts as 1 here, as it does elsewhere in
    // this code.
    if (desc.usage == kGsUsageStaging)
        return desc.dimensions == 2 && desc.arraySize == 1 && !cube && !multisample && desc.bindFlags == 0 &&
               format->uploadFormat != 0 && std::max(1u, desc.mipLevels) == 1;
    return true;
}

// Uploads one subresource (a mip of a slice, or a mip of a 3-D texture) from rows rowPitch bytes apart.
void UploadSubresource(GLuint name, GLenum target, const SGlTextureFormat& format, u32 deviceFormat, GLint mip,
                       GLint slice, GLsizei w, GLsizei h, GLsizei d, const SGsSubresourceData& data)
{
    // Every target but the plain 2-D one goes through the 3-D calls. That includes single cube
    // maps, where the direct-state-access functions take the face as the z offset.
    const bool layered = target != GL_TEXTURE_2D;
    if (format.blockBytes != 0)
    {
        // Compressed data comes in rows of 4 × 4 blocks, so rowPitch spans one row of blocks and
        // the height is rounded up: h = 10 gives (10 + 3) / 4 = 3 rows. GL checks this size
        // against the region's, so the block rows must be packed without padding.
        const GLsizei bytes = static_cast<GLsizei>(data.rowPitch * ((static_cast<u32>(h) + 3) / 4));
        if (layered)
            glCompressedTextureSubImage3D(name, mip, 0, 0, slice, w, h, 1, format.internal, bytes, data.data);
        else
            glCompressedTextureSubImage2D(name, mip, 0, 0, w, h, format.internal, bytes, data.data);
        return;
    }
    const u32 texelBytes = GsFormatBytes(deviceFormat);
    // GL wants the row length in texels, not bytes: a pitch of 1024 with 4-byte texels gives 256.
    // The pitch must therefore be a multiple of the texel size.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(data.rowPitch / texelBytes));
    // A volume's mip goes up in one call with all d slices. Only the row pitch is passed on, so
    // the slices have to follow one another directly, each h rows long.
    if (target == GL_TEXTURE_3D)
        glTextureSubImage3D(name, mip, 0, 0, 0, w, h, d, format.uploadFormat, format.uploadType, data.data);
    else if (layered)
        glTextureSubImage3D(name, mip, 0, 0, slice, w, h, 1, format.uploadFormat, format.uploadType, data.data);
    else
        glTextureSubImage2D(name, mip, 0, 0, w, h, format.uploadFormat, format.uploadType, data.data);
    // The row length is context state; left set, it would skew later uploads that expect tightly
    // packed rows.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}
} // namespace

// Returns null when the description cannot be made or GL reports an error. The initial array, if
// given, must hold an entry for every mip of every slice, or one per mip for a volume.
CGlTexture* MakeGlTextureOfShape(const SGsTextureDesc& desc, const SGsSubresourceData* initial)
{
    const SGlTextureFormat* format = FindFormat(desc.format);
    if (!IsMakeable(desc, format, initial))
        return nullptr;
    // A staging texture is memory the CPU maps; copies move texels between it and GL's textures.
    if (desc.usage == kGsUsageStaging)
    {
        // Name 0 marks the texture as CPU memory; maps, copies and views test for it.
        auto* staging = new CGlTexture(desc, 0, GL_NONE);
        // The cast widens to 64 bits before the multiplication, so large sizes do not overflow 32
        // bits.
        staging->m_cpu.assign(static_cast<u64>(desc.width) * desc.height * GsFormatBytes(desc.format), 0);
        // Copies row by row because the source pitch may be wider than the staging pitch; the
        // source's padding is dropped.
        if (initial != nullptr)
            for (u32 row = 0; row < desc.height; ++row)
                std::memcpy(staging->m_cpu.data() + static_cast<u64>(row) * staging->CpuRowPitch(),
                            static_cast<const u8*>(initial->data) + static_cast<u64>(row) * initial->rowPitch,
                            staging->CpuRowPitch());
        return staging;
    }
    const bool multisample = desc.sampleCount > 1;
    const GLenum target = ShapeTarget(desc);
    GLuint name = 0;
    glCreateTextures(target, 1, &name);
    // Multisample textures have a single level in GL, whatever the description asks for.
    const GLsizei mips = multisample ? 1 : static_cast<GLsizei>(std::max(1u, desc.mipLevels));
    const GLsizei width = static_cast<GLsizei>(desc.width);
    const GLsizei height = static_cast<GLsizei>(desc.height);
    // For cube arrays this counts faces, not cubes, which is what glTextureStorage3D expects.
    const GLsizei layers = static_cast<GLsizei>(target == GL_TEXTURE_3D ? desc.depth : desc.arraySize);
    // GL_TRUE asks for the same sample positions in every texel. A single cube map takes the 2-D
    // storage call further down, which allocates all six faces at once.
    if (target == GL_TEXTURE_2D_MULTISAMPLE)
        glTextureStorage2DMultisample(name, static_cast<GLsizei>(desc.sampleCount), format->internal, width, height,
                                      GL_TRUE);
    else if (target == GL_TEXTURE_2D_MULTISAMPLE_ARRAY)
        glTextureStorage3DMultisample(name, static_cast<GLsizei>(desc.sampleCount), format->internal, width, height,
                                      layers, GL_TRUE);
    else if (target == GL_TEXTURE_2D || target == GL_TEXTURE_CUBE_MAP)
        glTextureStorage2D(name, mips, format->internal, width, height);
    else
        glTextureStorage3D(name, mips, format->internal, width, height, layers);
    // The storage calls return nothing, so a format or size that GL refuses shows only through
    // glGetError.
    if (glGetError() != GL_NO_ERROR)
    {
        glDeleteTextures(1, &name);
        return nullptr;
    }
    ApplyAlpha(name, format->alpha);
    if (IsIntegerFormat(*format) && !multisample)
        UseNearestTexels(name);
    if (initial != nullptr)
    {
        // Rows may start at any byte. GL's default alignment of 4 would misread narrow rows, such
        // as three one-byte texels.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        const u32 slices = target == GL_TEXTURE_3D ? 1 : desc.arraySize;
        // The entries run through all mips of a slice before the next slice: with 3 mips, slice 2
        // mip 1 is entry 2 × 3 + 1 = 7. The halved layer count is used as a depth and matters only
        // for volumes.
        for (u32 slice = 0; slice < slices; ++slice)
            for (GLsizei mip = 0; mip < mips; ++mip)
                UploadSubresource(name, target, *format, desc.format, mip, static_cast<GLint>(slice),
                                  std::max(1, width >> mip), std::max(1, height >> mip), std::max(1, layers >> mip),
                                  initial[slice * static_cast<u32>(mips) + static_cast<u32>(mip)]);
        if (glGetError() != GL_NO_ERROR)
        {
            glDeleteTextures(1, &name);
            return nullptr;
        }
    }
    // Runs after the upload because GL derives the smaller mips from mip 0. It replaces any
    // initial data given for those mips.
    if ((desc.miscFlags & kGsMiscGenerateMips) != 0 && !multisample)
        glGenerateTextureMipmap(name);
    return new CGlTexture(desc, name, target);
}

// Makes a GL texture view over part of a texture's storage. The checks refuse a staging texture, a
// missing bind flag, a range outside the texture and a format that the storage cannot be read as;
// the result is then null.
CGlView* MakeGlTextureView(IGsResource* resource, EGsViewKind kind, const SGsTextureViewDesc& desc)
{
    auto* texture = dynamic_cast<CGlTexture*>(resource);
    const SGlTextureFormat* format = FindFormat(desc.format);
    const GLenum target = ViewTarget(desc.dimension);
    if (texture == nullptr || texture->Name() == 0 || format == nullptr || target == 0)
        return nullptr;
    SGsTextureDesc full{};
    texture->GetTextureDesc(&full);
    const SGlTextureFormat* stored = FindFormat(full.format);
    // Indexed by the view kind, so the order has to follow EGsViewKind's values.
    constexpr u32 kBindings[4] = {kGsBindShaderResource, kGsBindRenderTarget, kGsBindDepthStencil,
                                  kGsBindUnorderedAccess};
    const bool cubes = target == GL_TEXTURE_CUBE_MAP || target == GL_TEXTURE_CUBE_MAP_ARRAY;
    const bool volume = target == GL_TEXTURE_3D;
    // Cube views count in cubes while GL counts in faces: firstSlice 1 with sliceCount 2 becomes
    // layer 6 and 12 layers. A volume is one layer to GL, whatever its depth.
    const u32 layers = volume ? 1 : std::max(1u, desc.sliceCount) * (cubes ? 6 : 1);
    const u32 firstLayer = volume ? 0 : desc.firstSlice * (cubes ? 6 : 1);
    // An unordered-access view sees one mip.
    const u32 mips = kind == EGsViewKind::UnorderedAccess ? 1 : std::max(1u, desc.mipCount);
    // A view of a depth storage is a view of that storage, whatever member of its family names it.
    const bool depthStorage = stored != nullptr && IsDepthStorage(stored->internal);
    // GL does not allow a depth storage to be viewed as a colour format, so the view keeps the
    // storage's own format and the format asked for only picks how it is read.
    const GLenum internal = depthStorage ? stored->internal : format->internal;
    // Depth and colour must agree on both sides: a depth storage accepts depth formats and the
    // pairs of ReadsDepthAsColour, and a colour storage accepts no depth format. Unordered views
    // must also have a format that image units support.
    if ((full.bindFlags & kBindings[static_cast<u32>(kind)]) == 0 || (full.dimensions == 3) != volume ||
        desc.firstMip + mips > std::max(1u, full.mipLevels) || firstLayer + layers > full.arraySize ||
        (depthStorage && !IsDepthStorage(format->internal) && !ReadsDepthAsColour(stored->internal, desc.format)) ||
        (!depthStorage && IsDepthStorage(format->internal)) ||
        (kind == EGsViewKind::UnorderedAccess && !IsImageFormat(internal)))
        return nullptr;
    // glTextureView needs a name that has no target yet. glCreateTextures would give it one at
    // once, so the name comes from glGenTextures.
    GLuint name = 0;
    glGenTextures(1, &name);
    glTextureView(name, target, texture->Name(), internal, desc.firstMip, mips, firstLayer, layers);
    // GL itself decides whether two colour formats are compatible for a view; an unsuitable pair
    // is caught here.
    if (glGetError() != GL_NO_ERROR)
    {
        glDeleteTextures(1, &name);
        return nullptr;
    }
    ApplyAlpha(name, format->alpha);
    const bool multisample = target == GL_TEXTURE_2D_MULTISAMPLE || target == GL_TEXTURE_2D_MULTISAMPLE_ARRAY;
    // The mode belongs to the view's own GL texture, so one view can read depth while another
    // reads the stencil of the same storage.
    if (depthStorage && !multisample)
        glTextureParameteri(name, GL_DEPTH_STENCIL_TEXTURE_MODE,
                            IsStencilRead(desc.format) ? GL_STENCIL_INDEX : GL_DEPTH_COMPONENT);
    if ((IsIntegerFormat(*format) || IsStencilRead(desc.format)) && !multisample)
        UseNearestTexels(name);
    // Describes what the view covers: its mips are counted from the view's first mip, so its level
    // 0 is desc.firstMip of the source.
    SGsTextureDesc viewed = full;
    viewed.format = desc.format;
    viewed.mipLevels = mips;
    viewed.arraySize = layers;
    auto* viewTexture = new CGlTexture(viewed, name, target);
    auto* view = new CGlView(viewTexture, kind == EGsViewKind::DepthStencil, desc.flags, texture);
    SGsTextureViewDesc recorded = desc;
    // Records the resolved count, so a request for 0 mips is stored as 1.
    recorded.mipCount = mips;
    view->SetViewDesc(recorded);
    // A nonzero image format also tells ClearGlUnorderedView that the view may be cleared.
    if (kind == EGsViewKind::UnorderedAccess)
        view->m_imageFormat = internal;
    // Gives up this function's own reference; the view goes on using the texture through
    // Texture().
    viewTexture->Release();
    return view;
}

// Gives the layout of a format's texels in CPU memory, as used by uploads, maps and read-backs.
// For unknown, compressed and depth formats it returns false and leaves both outputs untouched.
bool GetGlUploadFormat(u32 format, GLenum* uploadFormat, GLenum* uploadType)
{
    const SGlTextureFormat* entry = FindFormat(format);
    if (entry == nullptr || entry->uploadFormat == 0)
        return false;
    *uploadFormat = entry->uploadFormat;
    *uploadType = entry->uploadType;
    return true;
}

// True for the whole family of a depth-stencil storage, its typeless and read formats included: 44
// to 47 and 19 to 22. Formats stored as depth alone give false.
bool IsGlDepthStencilFormat(u32 format)
{
    const SGlTextureFormat* entry = FindFormat(format);
    return entry != nullptr &&
           (entry->internal == GL_DEPTH24_STENCIL8 || entry->internal == GL_DEPTH32F_STENCIL8);
}

bool IsGlDepthFormat(u32 format)
{
    const SGlTextureFormat* entry = FindFormat(format);
    return entry != nullptr && IsDepthStorage(entry->internal);
}

// Clears through one of three routes: raw and structured buffers as 32-bit words, textures through
// their view, and typed buffers through their texel format. Views that are not unordered are left
// alone.
void ClearGlUnorderedView(IGsView* view, const u32 values[4])
{
    // Structured and raw views take the first value in every 32-bit word.
    auto* bufferView = dynamic_cast<CGlBufferView*>(view);
    // A buffer view without a GL texture is a raw or structured one, since only typed views need a
    // texel format.
    if (bufferView != nullptr && bufferView->m_texture == 0)
    {
        // GL clears a GL_R32UI range only in whole 4-byte units, so other sizes are skipped.
        if (bufferView->m_unordered && bufferView->m_size % 4 == 0)
            glClearNamedBufferSubData(bufferView->m_buffer->Name(), GL_R32UI,
                                      static_cast<GLintptr>(bufferView->m_offset),
                                      static_cast<GLsizeiptr>(bufferView->m_size), GL_RED_INTEGER, GL_UNSIGNED_INT,
                                      values);
        return;
    }
    auto* textureView = dynamic_cast<CGlView*>(view);
    // At most one of the two pointers is expected to be set: a texture view must have an image
    // format, a buffer view must be unordered.
    if ((textureView == nullptr || textureView->m_imageFormat == 0) &&
        (bufferView == nullptr || !bufferView->m_unordered))
        return;
    const SGlTextureFormat* format =
        FindFormat(textureView != nullptr ? textureView->Texture()->Desc().format : bufferView->m_desc.format);
    if (format == nullptr || format->uploadFormat == 0)
        return;
    // Typed views store the values' low bits in each channel as they are; integer formats take them as integers.
    u8 bytes[4] = {};
    u16 halves[4] = {};
    const void* data = values;
    // GL reads the clear value with the channel width of the upload type, so the 32-bit inputs are
    // narrowed first: 0x1FF becomes 0xFF for a byte channel. Half floats take the low 16 bits as
    // their bit pattern, without conversion.
    switch (format->uploadType)
    {
    case GL_UNSIGNED_BYTE:
    case GL_BYTE:
        for (u32 i = 0; i < 4; ++i)
            bytes[i] = static_cast<u8>(values[i]);
        data = bytes;
        break;
    case GL_UNSIGNED_SHORT:
    case GL_SHORT:
    case GL_HALF_FLOAT:
        for (u32 i = 0; i < 4; ++i)
            halves[i] = static_cast<u16>(values[i]);
        data = halves;
        break;
    // Types with 32-bit channels read the values directly, a float channel taking the bits as they
    // are.
    default:
        break;
    }
    // Level 0 of the view's own texture is the mip the view was made for, so this clears that mip
    // in all the view's layers and nothing else of the source.
    if (textureView != nullptr)
        glClearTexImage(textureView->Texture()->Name(), 0, format->uploadFormat, format->uploadType, data);
    else
        glClearNamedBufferSubData(bufferView->m_buffer->Name(), bufferView->m_textureFormat,
                                  static_cast<GLintptr>(bufferView->m_offset),
                                  static_cast<GLsizeiptr>(bufferView->m_size), format->uploadFormat,
                                  format->uploadType, data);
}

// Accepts formats that can receive texel data, plain or compressed. Depth formats are known to the
// table but have neither an upload form nor blocks, so 45 gives false while 71 gives true.
bool IsGlTextureFormat(u32 format)
{
    const SGlTextureFormat* found = FindFormat(format);
    return found != nullptr && (found->uploadFormat != 0 || found->blockBytes != 0);
}
} // namespace NZyrEngine
