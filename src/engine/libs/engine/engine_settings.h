#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "gs/render_settings.h"

namespace NZyrEngine
{
class CAllocator;
class CEngineEvents;

// Bits of SEngineSettings::modeFlags: which services the engine starts.
constexpr u32 kEngineModeGraphics = 0x1;
constexpr u32 kEngineModeSoundEngine = 0x2;
constexpr u32 kEngineModeThreadHooks = 0x4;
constexpr u32 kEngineModeDrainDeletesAtShutdown = 0x10;
constexpr u32 kEngineModeHostDrivesClock = 0x20;
constexpr u32 kEngineModeSockets = 0x80;
constexpr u32 kEngineModeCreateDevice = 0x100;
// The engine's own default: graphics, thread hooks, drain at shutdown, sockets, device creation.
constexpr u32 kEngineModeDefault = 405;

// Bits of SEngineSettings::featureFlags: behaviour switches.
constexpr u64 kEngineFeatureWindowTracking = 0x1;
constexpr u64 kEngineFeatureAltEnterToggle = 0x2;
constexpr u64 kEngineFeatureQuitOnEscape = 0x4;
constexpr u64 kEngineFeatureRecordListFlag = 0x10;
constexpr u64 kEngineFeaturePhysics = 0x20;
constexpr u64 kEngineFeaturePhysicsDeactivate = 0x40;
constexpr u64 kEngineFeatureNoInputRefresh = 0x80;
constexpr u64 kEngineFeatureSymbolServer = 0x200;
constexpr u64 kEngineFeatureCanvasOptions = 0x400;
constexpr u64 kEngineFeaturePollWithWindow = 0x800;
constexpr u64 kEngineFeatureVrWindowSize = 0x1000;
constexpr u64 kEngineFeatureForceVrRenderSettings = 0x2000;
constexpr u64 kEngineFeatureDebugGui = 0x4000;
constexpr u64 kEngineFeatureDefault = 0x241;

// Window modes of the output.
constexpr u32 kWindowModeWindowed = 0;
constexpr u32 kWindowModeExclusive = 1;
constexpr u32 kWindowModeBorderless = 2;

// Largest applied swap interval.
constexpr u32 kMaxAppliedVsync = 2;

// Called by the debug GUI layer during its start with the host's context.
using EngineGuiCallbackFn = void (*)(void* context);

// The record with which a host configures the engine before Init; the engine keeps one copy.
// Pointers are copied as pointers: nothing they reach is copied or owned.
struct SEngineSettings
{
    static constexpr u32 kNameCapacity = 64;

    char name[kNameCapacity];
    // Left, top, right, bottom of the output window in pixels.
    i32 windowRect[4];
    u32 modeFlags;
    u64 featureFlags;
    // A host-supplied events object; null lets the engine make its own.
    CEngineEvents* events;
    // Upper bound on task-kernel workers.
    u32 workerCap;
    f32 gravity[3];
    u32 soundConfig;
    u32 vsync;
    u32 msaa;
    u32 windowMode;
    // Width, height, refresh numerator and denominator of the swap chain's display mode.
    u32 displayMode[4];
    u32 displayIndex;
    const char* dataRoot;
    u32 languageIndex;
    u32 viewportLayout;
    CSymbol64 archiveSymbol;
    CAllocator* archiveAllocator;
    EngineGuiCallbackFn guiCallback;
    void* guiContext;
    // The renderer's start-up preset.
    SRenderPreset renderPreset;

    // The engine's defaults: name "engine", a zero rectangle and mode flags 405.
    SEngineSettings();
    // Every field at its default except the name (cut to 63 characters), the rectangle (null: zero) and the
    // mode flags.
    SEngineSettings(const char* applicationName, const i32* rectangle, u32 mode);

    // Stores up to 63 characters of text and zeroes the rest of the buffer; null gives an empty name.
    void SetName(const char* text);
    // True when mode bit value `bit` is set.
    bool HasMode(u32 bit) const { return (modeFlags & bit) != 0; }
    // True when feature bit value `bit` is set.
    bool HasFeature(u64 bit) const { return (featureFlags & bit) != 0; }
    // The swap interval as applied: at most 2.
    u32 GetAppliedVsync() const;
    // Width of the output in pixels: right − left, 1 when that is not positive.
    u32 GetOutputWidth() const;
    // Height of the output in pixels: bottom − top, 1 when that is not positive.
    u32 GetOutputHeight() const;
    // Task-kernel workers for a machine with `processors` logical processors: processors − 2, at least 1, then
    // at most workerCap (a cap of 0 counts as 1).
    u32 GetWorkerCount(u32 processors) const;
};
} // namespace NZyrEngine
