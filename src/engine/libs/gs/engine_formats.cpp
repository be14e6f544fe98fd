/*
 * Maps engine format codes to device formats and element sizes through one constant table. Both
 * lookups compare the code with the table size before indexing, so a code out of range gives
 * Unknown or 0. The block-compression test goes by the code's range alone and does not read the
 * table.
 */
#include "gs/engine_formats.h"

namespace NZyrEngine
{
namespace
{
// In block-compressed rows the byte count covers 16 texels, so the 8 of Bc1Unorm is half a byte
// per texel.
struct SEngineFormat
{
    u32 device;
    u32 bytes;
};

using namespace GsFormat;

// In code order.
constexpr SEngineFormat kFormats[kEngineFormatCount] = {
    {R8Unorm, 1},           {R8Snorm, 1},           {R8Uint, 1},             {R8Sint, 1},
    {A8Unorm, 1},           {R8G8Unorm, 2},         {R8G8Snorm, 2},          {R8G8Uint, 2},
    {R8G8Sint, 2},          {R8G8B8A8Unorm, 4},     {R8G8B8A8Snorm, 4},      {R8G8B8A8Uint, 4},
    {R8G8B8A8Sint, 4},      {R8G8B8A8UnormSrgb, 4}, {B8G8R8A8Unorm, 4},      {B8G8R8A8UnormSrgb, 4},
    {B8G8R8X8Unorm, 4},     {B8G8R8X8UnormSrgb, 4}, {R16Unorm, 2},           {R16Snorm, 2},
    {R16Uint, 2},           {R16Sint, 2},           {R16Float, 2},           {R16G16Unorm, 4},
    {R16G16Snorm, 4},       {R16G16Uint, 4},        {R16G16Sint, 4},         {R16G16Float, 4},
    {R16G16B16A16Unorm, 8}, {R16G16B16A16Snorm, 8}, {R16G16B16A16Uint, 8},   {R16G16B16A16Sint, 8},
    {R16G16B16A16Float, 8}, {R32Uint, 4},           {R32Sint, 4},            {R32Float, 4},
    {R32G32Uint, 8},        {R32G32Sint, 8},        {R32G32Float, 8},        {R32G32B32Uint, 12},
    {R32G32B32Sint, 12},    {R32G32B32Float, 12},   {R32G32B32A32Uint, 16},  {R32G32B32A32Sint, 16},
    {R32G32B32A32Float, 16}, {R10G10B10A2Unorm, 4}, {R10G10B10A2Uint, 4},    {R11G11B10Float, 4},
    {R9G9B9E5SharedExp, 4}, {Bc1Unorm, 8},          {Bc1UnormSrgb, 8},       {Bc2Unorm, 16},
    {Bc2UnormSrgb, 16},     {Bc3Unorm, 16},         {Bc3UnormSrgb, 16},      {Bc4Unorm, 8},
    {Bc4Snorm, 8},          {Bc5Unorm, 16},         {Bc5Snorm, 16},          {Bc6hUf16, 16},
    {Bc6hSf16, 16},         {Bc7Unorm, 16},         {Bc7UnormSrgb, 16},      {D16Unorm, 2},
    {D24UnormS8Uint, 4},    {D32Float, 4},          {D32FloatS8X24Uint, 8},  {Unknown, 0},
};
} // namespace

u32 GetEngineFormatDevice(u32 code)
{
    // Code 9 gives R8G8B8A8Unorm, which is 28. Code 67 is still inside the table and finds Unknown
    // in its last row.
    return code < kEngineFormatCount ? kFormats[code].device : Unknown;
}

u32 GetEngineFormatBytes(u32 code)
{
    return code < kEngineFormatCount ? kFormats[code].bytes : 0;
}

bool IsEngineFormatBlockCompressed(u32 code)
{
    // Both ends count. The test holds only while the Bc rows stay together at 49 to 62 in
    // kFormats.
    return code >= kEngineFormatFirstBlockCompressed && code <= kEngineFormatLastBlockCompressed;
}
} // namespace NZyrEngine
