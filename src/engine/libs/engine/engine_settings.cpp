/*
 * Fills the engine's settings record with defaults and derives usable values from it. The getters
 * clamp on each call and leave the fields as stored, so a later change to a field shows in the
 * next result.
 */
#include "engine/engine_settings.h"

#include "containers/text.h"
#include "os/sys_os.h"

#include <bit>

namespace NZyrEngine
{
namespace
{
u32 Extent(i32 low, i32 high)
{
    // Widened first because the difference of two i32 values can overflow: -2000000000 to
    // 2000000000 gives 4000000000, which still fits u32.
    const i64 extent = static_cast<i64>(high) - static_cast<i64>(low);
    return extent > 0 ? static_cast<u32>(extent) : 1u;
}
} // namespace

SEngineSettings::SEngineSettings() : SEngineSettings("engine", nullptr, kEngineModeDefault) {}

SEngineSettings::SEngineSettings(const char* applicationName, const i32* rectangle, u32 mode)
    : windowRect{0, 0, 0, 0}, modeFlags(mode), featureFlags(kEngineFeatureDefault), events(nullptr),
      workerCap(CSysOs::GetProcessorCount()), gravity{0.0f, -9.8f, 0.0f}, soundConfig(0), vsync(1), msaa(2),
      windowMode(kWindowModeWindowed), displayMode{0, 0, 0, 0}, displayIndex(0), dataRoot(nullptr), languageIndex(0),
      viewportLayout(0), archiveSymbol(), archiveAllocator(nullptr), guiCallback(nullptr), guiContext(nullptr),
      renderPreset()
{
    SetName(applicationName);
    if (rectangle != nullptr)
        MemCopy(windowRect, rectangle, sizeof(windowRect));
}

void SEngineSettings::SetName(const char* text)
{
    MemFill(name, 0, sizeof(name));
    if (text != nullptr)
        StrCopyN(name, text, sizeof(name));
}

u32 SEngineSettings::GetAppliedVsync() const
{
    return vsync < kMaxAppliedVsync ? vsync : kMaxAppliedVsync;
}

u32 SEngineSettings::GetOutputWidth() const
{
    return Extent(windowRect[0], windowRect[2]);
}

u32 SEngineSettings::GetOutputHeight() const
{
    return Extent(windowRect[1], windowRect[3]);
}

u32 SEngineSettings::GetWorkerCount(u32 processors) const
{
    // Comparing before subtracting keeps 0 or 1 processors from wrapping to a huge count; 8
    // processors give 6, which a cap of 4 cuts to 4.
    const u32 byProcessors = processors > 3 ? processors - 2 : 1u;
    const u32 cap = workerCap > 0 ? workerCap : 1u;
    return byProcessors < cap ? byProcessors : cap;
}
} // namespace NZyrEngine
