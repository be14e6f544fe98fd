#pragma once

#include "base/types.h"

// The headset runtime's C interface as this engine calls it: the records it passes and the seventeen entry points
// it resolves by name from the runtime module. Plain C layout: the module may be built apart from the engine.
namespace NZyrEngine
{
class IGsDevice;

// Field of view of one eye as tangents of the half-angles.
struct SVrFovPort
{
    f32 up;
    f32 down;
    f32 left;
    f32 right;
};

struct SVrSize
{
    i32 width;
    i32 height;
};

struct SVrRect
{
    i32 x;
    i32 y;
    i32 width;
    i32 height;
};

struct SVrVector3
{
    f32 x;
    f32 y;
    f32 z;
};

struct SVrQuaternion
{
    f32 x;
    f32 y;
    f32 z;
    f32 w;
};

struct SVrPose
{
    SVrQuaternion orientation;
    SVrVector3 position;
};

// What the runtime says about the headset; only the default eye fields of view are read.
struct SVrHmdDesc
{
    u32 type;
    char productName[64];
    char manufacturer[64];
    SVrFovPort defaultEyeFov[2];
    SVrFovPort maxEyeFov[2];
    SVrSize resolution;
    f32 displayRefreshRate;
};

// How one eye is rendered.
struct SVrEyeRenderDesc
{
    i32 eye;
    SVrFovPort fov;
    SVrRect distortedViewport;
    f32 pixelsPerTanAngleAtCenter[2];
    // From the headset's centre to the eye, in metres (the runtime's axes).
    SVrVector3 hmdToEyeOffset;
};

using VrLogCallback = void (*)(u64 userData, i32 level, const char* message);

struct SVrInitParams
{
    u32 flags;
    u32 requestedMinorVersion;
    VrLogCallback logCallback;
    u64 userData;
    u32 connectionTimeoutMs;
};

struct SVrErrorInfo
{
    i32 result;
    char text[512];
};

// Texture type 0 (2-D); format 10 (RGBA 16-bit float); bind flag 1 (render target).
struct SVrTextureSwapChainDesc
{
    u32 type;
    u32 format;
    i32 arraySize;
    i32 width;
    i32 height;
    i32 mipLevels;
    i32 sampleCount;
    u32 staticImage;
    u32 miscFlags;
    u32 bindFlags;
};

constexpr u32 kVrTextureType2D = 0;
constexpr u32 kVrFormatRgba16Float = 10;
constexpr u32 kVrBindRenderTarget = 1;
constexpr u32 kVrLayerTypeEyeFov = 1;
// Interface id asked of ovr_GetTextureSwapChainBufferDX: a 2-D texture (an IGsResource of the device layer).
constexpr u64 kVrTexture2DInterface = 0x6f15aaf2d208e0ull;

struct SVrLayerHeader
{
    u32 type;
    u32 flags;
};

// The layer each frame submits: both eyes' halves of one swap chain.
struct SVrLayerEyeFov
{
    SVrLayerHeader header;
    void* colorTexture[2];
    SVrRect viewport[2];
    SVrFovPort fov[2];
    SVrPose renderPose[2];
    f64 sensorSampleTime;
};

struct SVrViewScaleDesc
{
    SVrVector3 hmdToEyeOffset[2];
    f32 hmdSpaceToWorldScaleInMeters;
};

// The entry points, resolved by these names.
struct SVrRuntimeTable
{
    i32 (*ovr_Initialize)(const SVrInitParams* params);
    i32 (*ovr_Create)(void** session, u64* adapterId);
    SVrHmdDesc (*ovr_GetHmdDesc)(void* session);
    void (*ovr_GetLastErrorInfo)(SVrErrorInfo* out);
    SVrSize (*ovr_GetFovTextureSize)(void* session, i32 eye, SVrFovPort fov, f32 pixelsPerDisplayPixel);
    i32 (*ovr_CreateTextureSwapChainDX)(void* session, IGsDevice* device, const SVrTextureSwapChainDesc* desc,
                                        void** chain);
    i32 (*ovr_GetTextureSwapChainLength)(void* session, void* chain, i32* length);
    i32 (*ovr_GetTextureSwapChainBufferDX)(void* session, void* chain, i32 index, u64 interfaceId, void** out);
    SVrEyeRenderDesc (*ovr_GetRenderDesc)(void* session, i32 eye, SVrFovPort fov);
    i32 (*ovr_GetTextureSwapChainCurrentIndex)(void* session, void* chain, i32* index);
    i32 (*ovr_CommitTextureSwapChain)(void* session, void* chain);
    i32 (*ovr_SubmitFrame)(void* session, i64 frameIndex, const SVrViewScaleDesc* viewScale,
                           const SVrLayerHeader* const* layers, u32 layerCount);
    i32 (*ovr_SetBool)(void* session, const char* property, i32 value);
    // Writes the headset's audio device string (at most 128 wide characters with the terminator).
    i32 (*ovr_GetAudioDeviceOutGuidStr)(wchar_t* out);
    void (*ovr_DestroyTextureSwapChain)(void* session, void* chain);
    void (*ovr_Destroy)(void* session);
    void (*ovr_Shutdown)();
};

constexpr u32 kVrRuntimeEntryCount = 17;
static_assert(sizeof(SVrRuntimeTable) == kVrRuntimeEntryCount * sizeof(void*));

// Loads the runtime module by name or path and resolves every entry point into the table; the module handle, or
// null (the table cleared) when the module is missing or lacks an entry point.
void* LoadVrRuntime(const char* module, SVrRuntimeTable* table);
// Unloads a module LoadVrRuntime returned; null is ignored.
void UnloadVrRuntime(void* module);
} // namespace NZyrEngine
