#pragma once

#include "containers/error.h"
#include "gs/platform/gs_api.h"

namespace NZyrEngine
{
class CGRawInterface;
class CGRenderTarget;
class CStream;

// Capture-file kinds a surface is written as.
constexpr u32 kCaptureBmp = 0;
constexpr u32 kCaptureRaw = 1;
constexpr u32 kCaptureExr = 2;
constexpr u32 kCaptureTga = 3;

// A CPU-readable copy of one render target, written into capture files. The texture is a one-mip staging texture
// the CPU reads; a render target is copied into it on the GPU (CopyRenderTargetToSurface) and it is mapped only
// inside a writer. Writers take the engine format codes 0, 9, 13, 14, 15, 27, 32, 44, 45, 47 and 64 (raw); BMP and
// TGA write codes 13-15, OpenEXR code 32 (four half-float channels) alone. Each writer maps the surface, writes
// through the stream and unmaps on every way out; the first failed write is released (not printed) and ends it
// with false, the bytes written so far kept. Main thread only.
struct CGSystemSurface
{
    IGsResource* texture = nullptr;
    u32 width = 0;
    u32 height = 0;
    // Bytes between mapped rows, as the last map reported them.
    u32 rowPitch = 0;
    // Engine format code; 67 for none.
    u32 format = 67;
    u32 mode = 2;

    // Makes the staging texture of width × height (0 reads as 1) in an engine format, releasing any texture held
    // before. 0, or "GS: Failed creating COM interface" when the device refuses (the surface keeps no texture).
    ErrCode Create(u32 newWidth, u32 newHeight, u32 formatCode, u32 newMode);
    // Releases the texture; back to the fresh state. 0.
    ErrCode Release();
    // Maps the texture for reading (rowPitch updated); the bytes, or null when it cannot be mapped.
    const u8* Map();
    void Unmap();

    // Writes the surface as a capture file of a kind; false for another kind or a refused surface.
    bool Write(u32 kind, CStream* stream);
    // A 70-byte bitmap header with channel masks, then the rows bottom first as red, green, blue, alpha bytes.
    bool WriteBmp(CStream* stream);
    // The rows top first, width × bytes-per-pixel bytes each, nothing else. True for a surface without texture.
    bool WriteRaw(CStream* stream);
    // A single-part scan-line OpenEXR file without compression: four half channels A, B, G, R (code 32 only).
    bool WriteExr(CStream* stream);
    // An 18-byte Truevision header (type 2, 32 bits), then the rows bottom first as blue, green, red, alpha bytes.
    // Edges above 65,535 do not fit the header and are refused.
    bool WriteTga(CStream* stream);
};

// Bytes per pixel of an engine format code the writers know; 0 for the others.
u32 GetCaptureFormatBytes(u32 formatCode);

// Copies a render target (its resolve view's texture when it has one, else its main view's) into a surface's
// texture on the GPU; nothing when either is missing.
void CopyRenderTargetToSurface(IGsResource* surfaceTexture, CGRawInterface* raw, const CGRenderTarget* target);
} // namespace NZyrEngine
