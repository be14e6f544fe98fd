#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CJson;

// The renderer's limits that the settings respect: shadow and cascade map sizes in texels.
constexpr u32 kRendererMinShadowResolution = 256;
constexpr u32 kRendererMaxShadowResolution = 4096;
// Default width and height of the window rectangle handed to the engine, in pixels.
constexpr i32 kDefaultWindowWidth = 1920;
constexpr i32 kDefaultWindowHeight = 1080;
// The quality level that the defaults use.
constexpr u32 kDefaultQualityLevel = 2;

// One graphics quality choice: what the renderer draws and how finely.
struct SQorGraphicsQuality
{
    u32 msaa = 0;                 // multisample antialiasing level
    u32 temporalAntialiasing = 0; // temporal antialiasing on (1) or off (0); never stored in the file
    u32 shadowResolution = 0;     // shadow map size in texels
    u32 cascadeResolution = 0;    // shadow cascade map size in texels
    f32 cascadeDistance = 0.0f;   // shadow cascade distance scale
    u32 shadowMsaa = 0;           // shadow multisample level
    f32 shadowFilterScale = 0.0f; // shadow filter scale
    u32 volumetrics = 0;          // volumetric lighting on/off
    u32 dof = 0;                  // depth-of-field quality, 0 off to 3
    u32 lensFlares = 0;           // lens flares on/off
    u32 motionBlur = 0;           // motion blur on/off
    u32 bloom = 0;                // bloom on/off
    u32 aoVolumes = 0;            // ambient-occlusion volumes on/off

    // Fills quality with the preset of level 1, 2 or 3; any other level leaves it unchanged.
    static void SetPreset(u32 level, SQorGraphicsQuality* quality);
};

// Signed width and height of a display mode in pixels; 0 means not chosen.
struct SQorResolution
{
    i32 x = 0;
    i32 y = 0;
};

// A display mode: size in pixels and refresh rate as a fraction in hertz.
struct SQorDisplayMode
{
    i32 width = 0;
    i32 height = 0;
    u32 refreshNumerator = 0;
    u32 refreshDenominator = 0;
};

// A window rectangle in pixels.
struct SQorWindowRect
{
    i32 x = 0;
    i32 y = 0;
    i32 width = 0;
    i32 height = 0;
};

// The display fields of the engine settings record, filled before the window and the graphics device are made;
// the engine start-up copies them into its own settings record.
struct SQorEngineVideoSettings
{
    u32 msaaLevel = 0;
    u32 vsync = 0;
    u32 videoCardIndex = 0;
    u32 displayIndex = 0;
    u32 windowMode = 0;
    SQorWindowRect windowRect;
    SQorDisplayMode displayMode;
};

// The engine's live window state that applying the settings changes.
struct SQorEngineWindowState
{
    u32 windowMode = 0;
    u16 windowMode1Flag = 0;
    SQorDisplayMode requestedDisplayMode;
};

// The renderer settings that the video settings feed, each kept within what the renderer accepts; the renderer
// reads them when it builds its frame.
struct SQorRendererVideoSettings
{
    u32 msaa = 0;
    u32 antialiasing = 0;
    u32 temporalAntialiasing = 0;
    u32 cascadeResolution = kRendererMinShadowResolution; // texels, within [256, 4096]
    u32 shadowResolution = kRendererMinShadowResolution;  // texels, within [256, 4096]
    u32 shadowMsaa = 0;                                   // at most 2
    f32 shadowFilterScale = 0.0f;                         // at least 0
    f32 cascadeDistance = 0.0f;
    u32 dynamicResolution = 0;
    u32 dynamicResolutionTargetFps = 1; // frames per second, at least 1
    u32 lensFlares = 0;
    u32 volumetrics = 0;
    u32 motionBlur = 0;
    u32 aoVolumes = 0;
    u32 bloom = 0;
    u32 depthOfField = 0;
    f32 depthOfFieldStrength = 1.0f;      // within [0, 1]
    f32 resolutionScale = 1.0f;           // within [0.01, 1]
    f32 dynamicResolutionMaxScale = 1.0f; // within [0.01, 1]
    f32 dynamicResolutionMinScale = 0.5f; // within [0.01, 1]
    u32 displayIndex = 0;
    u32 vsync = 0; // at most 2
};

// The user's display, frame-rate and graphics quality choices, kept under
// "gfx" in the user settings database. The defaults are those of a fresh
// install; "quality" is the record the renderer gets, "user" the custom choice.
struct SQorVideoSettings
{
    u32 dynamicResTargetFps = 30;            // target frame rate of dynamic resolution and simulation
    u32 dynamicResolution = 1;               // dynamic resolution on/off
    u32 dynamicSimulation = 1;               // adaptive simulation fidelity on/off
    u32 frameCap = 60;                       // frame-rate cap; 0 means none
    u32 windowMode = 1;                      // window mode 0, 1 or 2
    u32 windowModeDebug = 0;                 // window mode kept for debugging; stored only
    f32 resolutionScale = 1.0f;              // render resolution scale
    SQorResolution resolution;               // display mode size in pixels; 0 = not chosen
    u32 refreshNum = 0;                      // refresh rate numerator
    u32 refreshDenom = 0;                    // refresh rate denominator
    u32 videoCard = 0;                       // graphics adapter index, from 0
    u32 display = 0;                         // monitor index, from 0
    u32 vsync = 1;                           // vertical sync
    u32 qualityLevel = kDefaultQualityLevel; // 0 custom, 1 to 3 a preset
    SQorGraphicsQuality quality;             // applied to the renderer
    SQorGraphicsQuality user;                // the user's custom choice

    // A record with the defaults: both quality records get preset 2.
    SQorVideoSettings();

    // Puts every field back to its default, both quality records to preset 2.
    void SetDefaults();
    // Reads the object objectName of db into settings key by key (a missing key keeps its field), then clamps;
    // the code of the first out-of-range integer, which stops the reading, else 0.
    static ErrCode Read(CJson* db, const char* objectName, SQorVideoSettings* settings);
    // Clamps settings, leaves the database's cached mode and writes every key under objectName; the code of the
    // first key that could not be stored (the others are still written), else 0.
    static ErrCode Write(CJson* db, const char* objectName, SQorVideoSettings* settings);
    // Brings the clamped fields into their ranges.
    void Clamp();
    // Hands the settings to the renderer and the engine, and the frame cap to the user settings keys
    // "fpslockmode" and "max_fps" (skipped when usersettings is null); the code of a failed key store, else 0.
    ErrCode Apply(SQorRendererVideoSettings* renderer, SQorEngineWindowState* engine, CJson* usersettings) const;
    // Fills the engine's display settings before the window and device exist, and the renderer's
    // resolution-scale values.
    void CopyToEngineSettings(SQorEngineVideoSettings* engine, SQorRendererVideoSettings* renderer) const;
    // 0 for shadow maps below 512 texels, 1 from 512 to 767, 2 from 768.
    u32 ShadowQualityIndex() const;
};
} // namespace NZyrEngine
