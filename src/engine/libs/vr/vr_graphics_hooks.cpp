#include "gs/canvas.h"
#include "gs/display.h"
#include "gs/vr_hooks.h"
#include "vr/vr_headset.h"

// The graphics layer's VR hooks over the headset: the canvas hands its window output when it makes its resources
// and registers the eye target itself; the mirror source, sync setting and density come from the canvas.
namespace NZyrEngine
{
namespace
{
class CCanvasLink : public IVrCanvas
{
public:
    void AddRenderTarget(CSymbol64, CGRenderTarget*) override {}
    CGRenderTarget* FindOutputTarget(CSymbol64 name) const override
    {
        const CCanvas* canvas = GetCurrentCanvas();
        return canvas != nullptr ? canvas->FindOutputTarget(name) : nullptr;
    }
    u32 GetSyncSetting() const override { return CCanvas::GetSyncSetting(); }
    f32 GetPixelDensity() const override { return CCanvas::GetPixelDensity(); }
};

CCanvasLink g_canvasLink;

ErrCode CreateEyeTargetsHook(void* output)
{
    SVrWindowOutput window;
    if (auto* target = static_cast<CGRenderTarget*>(output); target != nullptr)
    {
        window.backBufferView = target->mainView;
        if (auto* display = dynamic_cast<CGDisplay*>(target); display != nullptr)
            window.swapChain = display->GetSwapChain().swapChain;
    }
    return CVrHeadset::CreateVREyeTargets(&g_canvasLink, window);
}

CGRenderTarget* EyeTargetHook()
{
    return CVrHeadset::IsVRActive() ? CVrHeadset::GetEyeTarget() : nullptr;
}

void EyeSizeHook(u32 eye, i32* width, i32* height)
{
    const SVrSize size = CVrHeadset::GetEyeSize(eye, CCanvas::GetPixelDensity());
    *width = size.width;
    *height = size.height;
}

const SGVRHooks kHooks{&CreateEyeTargetsHook, &CVrHeadset::WaitVRSubmission, &CVrHeadset::ReleaseVREyeTargets,
                       &EyeTargetHook, &EyeSizeHook};
} // namespace

void CVrHeadset::InstallGraphicsHooks()
{
    InstallVRHooks(&kHooks);
}
} // namespace NZyrEngine
