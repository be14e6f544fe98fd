#include "game/qorvale/client/look_at_camera.h"

#include "containers/symbol64.h"

namespace NZyrEngine
{
namespace
{
constexpr const char* kCameraActionNames[SQorLookAtCamera::kActionCount] = {
    "AltFB", "AltLR", "RotCamPitchGP", "RotCamYawGP", "RotFollowCamPitchMouse", "RotFollowCamYawMouse", "CamReset",
};
} // namespace

const char* SQorLookAtCamera::ActionName(u32 index)
{
    return index < kActionCount ? kCameraActionNames[index] : nullptr;
}

void SQorLookAtCamera::AttachDevice(CInputDevice* device)
{
    for (const char* name : kCameraActionNames)
    {
        const CSymbol64 symbol(CSymbol64::HashString(name));
        inputMap.BindDevice(symbol, device, symbol);
    }
}
} // namespace NZyrEngine
