/*
 * Offers each rendered frame of a playing round to the match recorder while a clip is being
 * recorded, and resets the broadcaster statistics once the recorder reports that it captured the
 * frame.
 */
#include "broadcast/broadcaster.h"
#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/client/recorder_hook.h"

namespace NZyrEngine
{
void CQorClient::CaptureRecorderFrame(const SQorFrameStatsSample& sample)
{
    const u32 states = (clientFlags & kStatesReceivedMask) >> kStatesReceivedShift;
    if (recorder == nullptr || phase != kPhasePlaying || states < 2 || !recorder->IsRecording())
        return;
    const bool first = !recorderInfoWritten;
    recorderInfoWritten = true;
    if (recorder->OnRenderFrame(sample, roundTime, first) && broadcaster != nullptr)
        broadcaster->ResetStats();
}
} // namespace NZyrEngine
