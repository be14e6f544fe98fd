#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// The engine's element formats: 68 codes that all graphics code uses in place of device formats. Codes 49-62 are
// block-compressed (their byte size is per 4×4 block), 63-66 are depth formats and 67 is none.
constexpr u32 kEngineFormatCount = 68;
constexpr u32 kEngineFormatNone = 67;
constexpr u32 kEngineFormatR8Unorm = 0;
constexpr u32 kEngineFormatR8G8B8A8Unorm = 9;
constexpr u32 kEngineFormatR8G8B8A8Uint = 11;
constexpr u32 kEngineFormatR16G16Snorm = 24;
constexpr u32 kEngineFormatR16Unorm = 18;
constexpr u32 kEngineFormatR16G16B16A16Float = 32;
constexpr u32 kEngineFormatR32Float = 35;
constexpr u32 kEngineFormatR11G11B10Float = 47;
constexpr u32 kEngineFormatFirstBlockCompressed = 49;
constexpr u32 kEngineFormatLastBlockCompressed = 62;
constexpr u32 kEngineFormatFirstDepth = 63;
constexpr u32 kEngineFormatLastDepth = 66;

// Device (DXGI-numbered) formats the engine codes map to, and the typeless and view formats textures and depth
// buffers are made in.
namespace GsFormat
{
constexpr u32 Unknown = 0;
constexpr u32 R32G32B32A32Uint = 3, R32G32B32A32Sint = 4, R32G32B32A32Float = 2;
constexpr u32 R32G32B32Float = 6, R32G32B32Uint = 7, R32G32B32Sint = 8;
constexpr u32 R16G16B16A16Float = 10, R16G16B16A16Unorm = 11, R16G16B16A16Uint = 12, R16G16B16A16Snorm = 13,
              R16G16B16A16Sint = 14;
constexpr u32 R32G32Float = 16, R32G32Uint = 17, R32G32Sint = 18;
constexpr u32 R32G8X24Typeless = 19, D32FloatS8X24Uint = 20, R32FloatX8X24Typeless = 21, X32TypelessG8X24Uint = 22;
constexpr u32 R10G10B10A2Unorm = 24, R10G10B10A2Uint = 25, R11G11B10Float = 26;
constexpr u32 R8G8B8A8Typeless = 27, R8G8B8A8Unorm = 28, R8G8B8A8UnormSrgb = 29, R8G8B8A8Uint = 30,
              R8G8B8A8Snorm = 31, R8G8B8A8Sint = 32;
constexpr u32 R16G16Float = 34, R16G16Unorm = 35, R16G16Uint = 36, R16G16Snorm = 37, R16G16Sint = 38;
constexpr u32 R32Typeless = 39, D32Float = 40, R32Float = 41, R32Uint = 42, R32Sint = 43;
constexpr u32 R24G8Typeless = 44, D24UnormS8Uint = 45, R24UnormX8Typeless = 46, X24TypelessG8Uint = 47;
constexpr u32 R8G8Unorm = 49, R8G8Uint = 50, R8G8Snorm = 51, R8G8Sint = 52;
constexpr u32 R16Typeless = 53, R16Float = 54, D16Unorm = 55, R16Unorm = 56, R16Uint = 57, R16Snorm = 58,
              R16Sint = 59;
constexpr u32 R8Unorm = 61, R8Uint = 62, R8Snorm = 63, R8Sint = 64, A8Unorm = 65;
constexpr u32 R9G9B9E5SharedExp = 67;
constexpr u32 Bc1Unorm = 71, Bc1UnormSrgb = 72, Bc2Unorm = 74, Bc2UnormSrgb = 75, Bc3Unorm = 77, Bc3UnormSrgb = 78;
constexpr u32 Bc4Unorm = 80, Bc4Snorm = 81, Bc5Unorm = 83, Bc5Snorm = 84;
constexpr u32 B8G8R8A8Unorm = 87, B8G8R8X8Unorm = 88, B8G8R8A8Typeless = 90, B8G8R8A8UnormSrgb = 91,
              B8G8R8X8UnormSrgb = 93;
constexpr u32 Bc6hUf16 = 95, Bc6hSf16 = 96, Bc7Unorm = 98, Bc7UnormSrgb = 99;
} // namespace GsFormat

// The device format of an engine code; Unknown for 67 and for codes past the table.
u32 GetEngineFormatDevice(u32 code);
// Bytes of one element (of one 4×4 block for the block-compressed codes); 0 for 67 and codes past the table.
u32 GetEngineFormatBytes(u32 code);
// True for the block-compressed codes 49-62.
bool IsEngineFormatBlockCompressed(u32 code);
} // namespace NZyrEngine
