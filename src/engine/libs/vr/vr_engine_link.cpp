#include "engine/engine_services.h"
#include "engine/vr_link.h"
#include "gs/canvas.h"
#include "vr/vr_headset.h"

// The engine's link to the headset: connection at engine start, frames from the frame loop, disconnection at
// shutdown. Installing it also gives the graphics layer its VR hooks.
namespace NZyrEngine
{
namespace
{
class CVrEngineFrames : public CEngineVr
{
public:
    bool IsActive() override { return CVrHeadset::IsVRActive(); }
    void BeginFrame() override { CVrHeadset::BeginVRFrame(); }
    void SubmitFrame() override { CVrHeadset::SubmitVRFrame(); }
};

CVrEngineFrames g_frames;

void EyeTextureSize(i32* width, i32* height)
{
    const SVrSize size = CVrHeadset::GetVREyeTextureSize(CCanvas::GetPixelDensity());
    *width = size.width;
    *height = size.height;
}

const SEngineVrLink kLink{&CVrHeadset::InitVR, &CVrHeadset::ShutdownVR, &g_frames, &EyeTextureSize};
} // namespace

void CVrHeadset::InstallEngineLink()
{
    InstallGraphicsHooks();
    SetEngineVrLink(&kLink);
}
} // namespace NZyrEngine
