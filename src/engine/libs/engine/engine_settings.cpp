#include "engine/engine_settings.h"

#include "containers/text.h"
#include "os/sys_os.h"

#include <bit>

namespace NZyrEngine
{
namespace
{
constexpr u32 kDefaultRenderWords[SRenderSettings::kWordCount] = {
    0, std::bit_cast<u32>(1.0f), 1, 1, 0, 1, 1, 1, 0, 1, 1, 0, 0, 0, 0, 0};

u32 Extent(i32 low, i32 high)
{
    const i64 extent = static_cast<i64>(high) - static_cast<i64>(low);
    return extent > 0 ? static_cast<u32>(extent) : 1u;
}
} // namespace

SRenderSettings::SRenderSettings()
{
    MemCopy(words, kDefaultRenderWords, sizeof(words));
}

f32 SRenderSettings::GetVrPixelDensity() const
{
    const f32 density = std::bit_cast<f32>(words[kVrPixelDensity]);
    // NaN fails both tests and reads as 0.
    if (density >= 1.0f)
        return 1.0f;
    return density > 0.0f ? density : 0.0f;
}

void SRenderSettings::SetVrPixelDensity(f32 density)
{
    words[kVrPixelDensity] = std::bit_cast<u32>(density);
}

u32 SRenderSettings::GetAppliedWord9() const
{
    return words[kWord9] < kMaxAppliedWord9 ? words[kWord9] : kMaxAppliedWord9;
}

u32 SRenderSettings::GetAppliedMaxViewports() const
{
    return words[kMaxViewports] < kMaxAppliedViewports ? words[kMaxViewports] : kMaxAppliedViewports;
}

SEngineSettings::SEngineSettings() : SEngineSettings("engine", nullptr, kEngineModeDefault) {}

SEngineSettings::SEngineSettings(const char* applicationName, const i32* rectangle, u32 mode)
    : windowRect{0, 0, 0, 0}, modeFlags(mode), featureFlags(kEngineFeatureDefault), events(nullptr),
      workerCap(CSysOs::GetProcessorCount()), gravity{0.0f, -9.8f, 0.0f}, soundConfig(0), vsync(1), msaa(2),
      windowMode(kWindowModeWindowed), displayMode{0, 0, 0, 0}, displayIndex(0), dataRoot(nullptr), languageIndex(0),
      viewportLayout(0), archiveSymbol(), archiveAllocator(nullptr), guiCallback(nullptr), guiContext(nullptr),
      renderSettings()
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
    const u32 byProcessors = processors > 3 ? processors - 2 : 1u;
    const u32 cap = workerCap > 0 ? workerCap : 1u;
    return byProcessors < cap ? byProcessors : cap;
}
} // namespace NZyrEngine
