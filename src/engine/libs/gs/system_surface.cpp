/*
 * Reads a staging texture on the CPU and streams it out as raw rows, BMP, TGA or OpenEXR. Create
 * makes the texture, CopyRenderTargetToSurface fills it on the GPU, and Write picks the writer for
 * a kind. A writer holds a CMappedSurface while it runs, so the texture is unmapped however the
 * writer ends. The three formats with a header build it in SHeaderBytes and put it in one write
 * before the pixels. Map refreshes rowPitch, from which row addresses are worked out, so rows can
 * be read only after it.
 */
#include "gs/system_surface.h"

#include "gs/engine_formats.h"
#include "gs/gpu_textures.h"
#include "gs/graphics_context.h"
#include "gs/raw_interface.h"
#include "gs/render_target.h"
#include "io/stream.h"

#include <cstring>
#include <vector>

namespace NZyrEngine
{
namespace
{
constexpr u32 kCodeRgba8Srgb = 13;
constexpr u32 kCodeBgra8 = 14;
constexpr u32 kCodeBgra8Srgb = 15;
constexpr u32 kCodeRgbaHalf = 32;
constexpr u32 kCodeRgbaFloat = 44;
// 14 bytes of file header and 56 of info header; also the offset of the first pixel.
constexpr u32 kBmpHeaderBytes = 70;
constexpr u32 kTgaHeaderBytes = 18;
// Length of the OpenEXR header up to its closing zero byte. The line offsets are computed from it,
// so adding, renaming or resizing an attribute in WriteExr must change it too.
constexpr u32 kExrHeaderBytes = 331;
constexpr u32 kTgaMaxEdge = 65535;

// Little-endian field writer into a small buffer.
struct SHeaderBytes
{
    std::vector<u8> bytes;

    void U8(u8 value) { bytes.push_back(value); }
    void U16(u16 value)
    {
        U8(static_cast<u8>(value));
        U8(static_cast<u8>(value >> 8));
    }
    // The low half goes first, and U16 puts its low byte first: 0x12345678 becomes 78 56 34 12.
    void U32(u32 value)
    {
        U16(static_cast<u16>(value));
        U16(static_cast<u16>(value >> 16));
    }
    void F32(f32 value)
    {
        u32 bits;
        std::memcpy(&bits, &value, 4);
        U32(bits);
    }
    // Text with its terminating zero byte.
    void Text(const char* text) { bytes.insert(bytes.end(), text, text + std::strlen(text) + 1); }
    // Writes only the start of an attribute; the caller must append exactly size bytes of value
    // after it.
    void Attribute(const char* name, const char* type, u32 size)
    {
        Text(name);
        Text(type);
        U32(size);
    }
};

// Maps a surface for one writer and unmaps it on every way out; a write failure is released and remembered.
class CMappedSurface
{
public:
    CMappedSurface(CGSystemSurface* surface, CStream* stream) : m_surface(surface), m_stream(stream)
    {
        m_data = surface->Map();
    }
    ~CMappedSurface()
    {
        // A failed Map left nothing to unmap.
        if (m_data != nullptr)
            m_surface->Unmap();
    }
    // A copy would unmap the same texture a second time.
    CMappedSurface(const CMappedSurface&) = delete;
    CMappedSurface& operator=(const CMappedSurface&) = delete;

    const u8* Data() const { return m_data; }
    // The product is taken in 64 bits so that a large surface does not wrap it.
    const u8* Row(u32 y) const { return m_data + static_cast<u64>(y) * m_surface->rowPitch; }
    // Writes bytes; false (the error released) when the stream refuses them.
    bool Put(const void* source, u64 size)
    {
        ErrCode code = m_stream->Write(size, source);
        if (code == kOk)
            return true;
        ReleaseError(&code);
        return false;
    }

private:
    CGSystemSurface* m_surface;
    CStream* m_stream;
    const u8* m_data = nullptr;
};

// Writes every row bottom first, 4 bytes a pixel, exchanging bytes 0 and 2 of each pixel when asked.
bool PutRowsBottomFirst(CMappedSurface& mapped, u32 width, u32 height, bool exchange)
{
    // Stays empty when no exchange is needed, as the rows are then written straight from the
    // mapped memory.
    std::vector<u8> row(exchange ? static_cast<u64>(width) * 4 : 0);
    // Counts from height - 1 down to 0; the test comes before the decrement because an unsigned y
    // is never below 0.
    for (u32 y = height; y-- > 0;)
    {
        const u8* source = mapped.Row(y);
        if (exchange)
        {
            // The texture is mapped for reading, so the exchange works on a copy of the row.
            std::memcpy(row.data(), source, row.size());
            for (u64 x = 0; x < row.size(); x += 4)
                std::swap(row[x], row[x + 2]);
            source = row.data();
        }
        if (!mapped.Put(source, static_cast<u64>(width) * 4))
            return false;
    }
    return true;
}
} // namespace

// The 0 for an unknown code is what makes WriteRaw refuse the surface before mapping it.
u32 GetCaptureFormatBytes(u32 formatCode)
{
    switch (formatCode)
    {
    case 0:
        return 1;
    case 9:
    case kCodeRgba8Srgb:
    case kCodeBgra8:
    case kCodeBgra8Srgb:
    case 27:
    case 45:
    case 47:
    case 64:
        return 4;
    case kCodeRgbaHalf:
        return 8;
    case kCodeRgbaFloat:
        return 16;
    default:
        return 0;
    }
}

ErrCode CGSystemSurface::Create(u32 newWidth, u32 newHeight, u32 formatCode, u32 newMode)
{
    SafeRelease(&texture);
    // Size, format and mode are set before the texture is made, so after a failed Create they
    // still describe the request; only texture tells whether the surface is usable.
    width = newWidth != 0 ? newWidth : 1;
    height = newHeight != 0 ? newHeight : 1;
    rowPitch = 0;
    format = formatCode;
    mode = newMode;
    CreateReadbackTexture(&texture, width, height, &rowPitch, formatCode);
    if (texture == nullptr)
        return ZYR_RAISE_BASIC("GS: Failed creating COM interface");
    return kOk;
}

ErrCode CGSystemSurface::Release()
{
    SafeRelease(&texture);
    width = height = rowPitch = 0;
    format = kEngineFormatNone;
    mode = 2;
    return kOk;
}

const u8* CGSystemSurface::Map()
{
    SGsMapped mapped{};
    if (texture == nullptr || gContext.context == nullptr ||
        GsFailed(gContext.context->Map(texture, 0, kGsMapRead, &mapped)) || mapped.data == nullptr)
        return nullptr;
    // Rows may be padded, so the pitch can exceed the width times the pixel size. Row steps by the
    // pitch while the writers put only the pixel bytes.
    rowPitch = mapped.rowPitch;
    return static_cast<const u8*>(mapped.data);
}

void CGSystemSurface::Unmap()
{
    if (texture != nullptr && gContext.context != nullptr)
        gContext.context->Unmap(texture, 0);
}

bool CGSystemSurface::Write(u32 kind, CStream* stream)
{
    switch (kind)
    {
    case kCaptureBmp:
        return WriteBmp(stream);
    case kCaptureRaw:
        return WriteRaw(stream);
    case kCaptureExr:
        return WriteExr(stream);
    case kCaptureTga:
        return WriteTga(stream);
    default:
        return false;
    }
}

bool CGSystemSurface::WriteRaw(CStream* stream)
{
    if (texture == nullptr)
        return true;
    const u32 bytes = GetCaptureFormatBytes(format);
    if (bytes == 0)
        return false;
    CMappedSurface mapped(this, stream);
    if (mapped.Data() == nullptr)
        return false;
    // The padding is dropped: 100 pixels of a 4-byte format give 400 bytes a row whatever the
    // pitch is.
    for (u32 y = 0; y < height; ++y)
        if (!mapped.Put(mapped.Row(y), static_cast<u64>(width) * bytes))
            return false;
    return true;
}

bool CGSystemSurface::WriteBmp(CStream* stream)
{
    if (texture == nullptr)
        return false;
    CMappedSurface mapped(this, stream);
    if (mapped.Data() == nullptr)
        return false;
    const u32 imageBytes = static_cast<u32>(static_cast<u64>(width) * height * 4);
    SHeaderBytes header;
    header.U8('B');
    header.U8('M');
    header.U32(kBmpHeaderBytes + imageBytes);
    header.U32(0);
    header.U32(kBmpHeaderBytes);
    header.U32(56);
    header.U32(width);
    // A positive height in a BMP means that the rows are stored bottom first, which is the order
    // PutRowsBottomFirst writes.
    header.U32(height);
    header.U16(1);
    header.U16(32);
    // Compression 3 says that channel masks describe the pixels; the masks follow at the end of
    // the header.
    header.U32(3);
    header.U32(imageBytes);
    header.U32(2835);
    header.U32(2835);
    header.U32(0);
    header.U32(0);
    // Red, green, blue and alpha, in that order: the red mask covers the lowest byte, so red is
    // the first byte of a pixel in the file.
    for (u32 mask : {0x000000FFu, 0x0000FF00u, 0x00FF0000u, 0xFF000000u})
        header.U32(mask);
    if (!mapped.Put(header.bytes.data(), header.bytes.size()))
        return false;
    if (format != kCodeRgba8Srgb && format != kCodeBgra8 && format != kCodeBgra8Srgb)
        return false;
    // The masks ask for red first, so the two formats with blue first are the ones exchanged.
    return PutRowsBottomFirst(mapped, width, height, format != kCodeRgba8Srgb);
}

bool CGSystemSurface::WriteTga(CStream* stream)
{
    if (texture == nullptr || width > kTgaMaxEdge || height > kTgaMaxEdge)
        return false;
    CMappedSurface mapped(this, stream);
    if (mapped.Data() == nullptr)
        return false;
    SHeaderBytes header;
    header.U8(0);
    header.U8(0);
    // Type 2 is uncompressed true colour; the zero fields around it say there is no identification
    // text and no colour map.
    header.U8(2);
    header.U16(0);
    header.U16(0);
    header.U8(32);
    header.U16(0);
    header.U16(0);
    header.U16(static_cast<u16>(width));
    header.U16(static_cast<u16>(height));
    header.U8(32);
    // A zero descriptor puts the origin at the bottom left, matching the bottom-first rows.
    header.U8(0);
    if (!mapped.Put(header.bytes.data(), header.bytes.size()))
        return false;
    if (format != kCodeRgba8Srgb && format != kCodeBgra8 && format != kCodeBgra8Srgb)
        return false;
    // TGA pixels have blue first, so here the red-first format is exchanged, the reverse of
    // WriteBmp.
    return PutRowsBottomFirst(mapped, width, height, format == kCodeRgba8Srgb);
}

bool CGSystemSurface::WriteExr(CStream* stream)
{
    // Only the four-half format is a whole pixel of four 2-byte channels; other formats would be read past
    // their pixels.
    if (texture == nullptr || format != kCodeRgbaHalf)
        return false;
    CMappedSurface mapped(this, stream);
    if (mapped.Data() == nullptr)
        return false;
    constexpr u32 kPixelBytes = 8;
    SHeaderBytes header;
    // The OpenEXR magic number, followed by version 2 with no flag set, which means a single-part
    // scan-line file.
    header.U32(20000630);
    header.U32(2);
    // Each channel takes 18 bytes, 2 for its name and 16 for its fields; four of them and the
    // closing zero byte make 73.
    header.Attribute("channels", "chlist", 73);
    // OpenEXR lists channels in alphabetical order, and the pixel data of each line must follow
    // the same order.
    for (const char* channel : {"A", "B", "G", "R"})
    {
        header.Text(channel);
        // Type 1 is half float; the last two fields are the x and y sampling, 1 for a sample at
        // every pixel.
        header.U32(1);
        header.U32(0);
        header.U32(1);
        header.U32(1);
    }
    header.U8(0);
    header.Attribute("compression", "compression", 1);
    header.U8(0);
    for (const char* window : {"dataWindow", "displayWindow"})
    {
        header.Attribute(window, "box2i", 16);
        header.U32(0);
        header.U32(0);
        // The windows hold inclusive corners, so a width of 1920 is stored as 0 to 1919.
        header.U32(width - 1);
        header.U32(height - 1);
    }
    header.Attribute("lineOrder", "lineOrder", 1);
    header.U8(0);
    header.Attribute("pixelAspectRatio", "float", 4);
    header.F32(1.0f);
    header.Attribute("screenWindowCenter", "v2f", 8);
    header.F32(0.0f);
    header.F32(0.0f);
    header.Attribute("screenWindowWidth", "float", 4);
    header.F32(1.0f);
    // An empty attribute name ends the header; the line offset table starts right after it.
    header.U8(0);
    // A line is its y and its data size, 4 bytes each, then the pixels.
    const u64 lineBytes = static_cast<u64>(width) * kPixelBytes + 8;
    for (u32 y = 0; y < height; ++y)
    {
        // Offsets count from the start of the file, past the header and the table itself. For 2 x
        // 2 pixels a line is 24 bytes and the table 16, so the lines start at 331 + 16 = 347 and
        // 371.
        const u64 offset = kExrHeaderBytes + 8ull * height + y * lineBytes;
        header.U32(static_cast<u32>(offset));
        header.U32(static_cast<u32>(offset >> 32));
    }
    if (!mapped.Put(header.bytes.data(), header.bytes.size()))
        return false;
    std::vector<u8> line(lineBytes);
    for (u32 y = 0; y < height; ++y)
    {
        // The stored size leaves out the 8 bytes of y and size before the data.
        const u32 dataBytes = width * kPixelBytes;
        std::memcpy(line.data(), &y, 4);
        std::memcpy(line.data() + 4, &dataBytes, 4);
        const u8* row = mapped.Row(y);
        u8* at = line.data() + 8;
        // A line holds all its A values, then B, G and R, while a source pixel is R, G, B, A at
        // bytes 0, 2, 4 and 6. The write position runs on through the four passes and ends at the
        // end of the line.
        for (u32 channelOffset : {6u, 4u, 2u, 0u})
            for (u32 x = 0; x < width; ++x, at += 2)
                std::memcpy(at, row + static_cast<u64>(x) * kPixelBytes + channelOffset, 2);
        if (!mapped.Put(line.data(), line.size()))
            return false;
    }
    return true;
}

void CopyRenderTargetToSurface(IGsResource* surfaceTexture, CGRawInterface* raw, const CGRenderTarget* target)
{
    if (surfaceTexture == nullptr || target == nullptr || raw == nullptr || raw->context == nullptr)
        return;
    IGsView* view = target->resolveView != nullptr ? target->resolveView : target->mainView;
    if (view == nullptr)
        return;
    IGsResource* resource = nullptr;
    // GetResource hands out a reference of its own, which the Release after the copy gives back.
    view->GetResource(&resource);
    if (resource == nullptr)
        return;
    raw->context->CopyResource(surfaceTexture, resource);
    resource->Release();
}
} // namespace NZyrEngine
