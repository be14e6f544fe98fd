#include "engine/engine_graphics.h"

#include "containers/error.h"
#include "containers/symbol64.h"
#include "gs/display.h"
#include "gs/graphics_system.h"
#include "gs/raw_interface.h"
#include "gs/render_settings.h"
#include "gs/texture_streamer.h"
#include "memory/allocator_set.h"
#include "memory/object_new.h"

#include <cmath>

namespace NZyrEngine
{
void ApplyEngineRenderSettings(const SEngineSettings& settings)
{
    SRenderSettings& render = GetRenderSettings();
    render.preset = settings.renderPreset;
    render.displayIndex = settings.displayIndex;
    render.displayMode = SGDisplayMode{settings.displayMode[0], settings.displayMode[1], settings.displayMode[2],
                                       settings.displayMode[3]};
    render.vsync = settings.vsync;
    render.viewportLayout = settings.viewportLayout;
}

CEngineGraphicsLayer::CEngineGraphicsLayer() = default;

CEngineGraphicsLayer::~CEngineGraphicsLayer()
{
    ReleaseOutput();
}

ErrCode CEngineGraphicsLayer::CreateOutput(void* window, u64 width, u64 height, u32 windowMode)
{
    ReleaseOutput();
    m_display = NewWith<CGDisplay>(GetStandardAllocator(0));
    if (m_display == nullptr)
        return ZYR_RAISE(kCodeError, "Out of memory for the display");
    if (const ErrCode code = m_display->Create(window, ZYR_SYM("display"), width, height, windowMode); code != kOk)
    {
        ReleaseOutput();
        return code;
    }
    return kOk;
}

void CEngineGraphicsLayer::ReleaseOutput()
{
    if (m_display != nullptr)
        DeleteWith(GetStandardAllocator(0), m_display);
    m_display = nullptr;
}

bool CEngineGraphicsLayer::HasOutput() const
{
    return m_display != nullptr;
}

void CEngineGraphicsLayer::BeginFrame()
{
    CGRawInterface* raw = GetDefaultRawInterface();
    if (m_display == nullptr || raw->context == nullptr)
        return;
    raw->BeginFrame(&m_display->GetSwapChain(), true);
}

bool CEngineGraphicsLayer::NeedsRecreate(u64 width, u64 height, u32 windowMode)
{
    return m_display != nullptr && m_display->NeedsRecreate(width, height, windowMode) != 0;
}

ErrCode CEngineGraphicsLayer::SetOutputSize(u64 width, u64 height, u32 windowMode)
{
    if (m_display == nullptr)
        return kOk;
    return m_display->Resize(&width, &height, windowMode);
}

void CEngineGraphicsLayer::GetOutputSize(u64* width, u64* height)
{
    *width = m_display != nullptr ? m_display->width : 0;
    *height = m_display != nullptr ? m_display->height : 0;
}

void CEngineGraphicsLayer::Render(CEngineUiRoot*, CCameraNode* const*)
{
    CGRawInterface* raw = GetDefaultRawInterface();
    if (m_display == nullptr || m_display->mainView == nullptr || raw->context == nullptr)
        return;
    const f32* colour = GetRenderSettings().clearColour;
    raw->SetRenderTarget(m_display->mainView);
    raw->SetViewport(0, 0, static_cast<u32>(m_display->width), static_cast<u32>(m_display->height), 0.0f, 1.0f);
    raw->ClearRenderTargetView(m_display->mainView, colour[0], colour[1], colour[2], colour[3]);
}

void CEngineGraphicsLayer::Present()
{
    if (m_display == nullptr)
        return;
    m_display->Present(0);
    MarkGraphicsFrame();
}

bool CEngineGraphicsLayer::SelectOutputContaining(const f32 rectangle[4])
{
    const i32 rect[4] = {static_cast<i32>(std::lround(rectangle[0])), static_cast<i32>(std::lround(rectangle[1])),
                         static_cast<i32>(std::lround(rectangle[2])), static_cast<i32>(std::lround(rectangle[3]))};
    const i32 output = FindDisplayOfRect(rect);
    if (output < 0)
        return false;
    GetRenderSettings().displayIndex = static_cast<u32>(output);
    return true;
}

void CEngineGraphicsLayer::UpdateTextureStreaming()
{
    if (m_textureStreamer != nullptr)
        m_textureStreamer->Update();
}

void CEngineGraphicsLayer::SyncTextureStreaming()
{
    if (m_textureStreamer != nullptr)
        m_textureStreamer->EndFrame();
}

ErrCode CEngineGraphicsLayer::InitTextureStreaming(CTaskScheduler* scheduler, CStreamingIOProcessor* io)
{
    if (m_textureStreamer != nullptr)
        return kOk;
    m_textureStreamer = NewWith<CGTextureStreamer>(GetStandardAllocator(0));
    if (m_textureStreamer == nullptr)
        return ZYR_RAISE(kCodeError, "Engine Init: no memory for the texture streamer");
    return m_textureStreamer->Init(scheduler, io);
}

void CEngineGraphicsLayer::ShutdownTextureStreaming()
{
    if (m_textureStreamer == nullptr)
        return;
    m_textureStreamer->Shutdown();
    DeleteWith(GetStandardAllocator(0), m_textureStreamer);
    m_textureStreamer = nullptr;
}
} // namespace NZyrEngine
