// What the client tells the match recorder of its match. The client holds a pointer to one (null: nothing records):
// at round start the clip's title and round, at round end the end of the clip, and once per rendered frame in
// play (after two game states of the round) the frame's statistics sample with the round clock.
#pragma once

#include "base/types.h"

namespace NZyrEngine
{
struct SQorFrameStatsSample;

class IQorRecorderHook
{
public:
    virtual ~IQorRecorderHook() = default;
    // A round starts (its broadcaster statistics were just reset): title is the localised clip title.
    virtual void OnRoundStart(const char* title, i64 round) = 0;
    // The round ended.
    virtual void OnRoundEnd() = 0;
    // True while a clip is being recorded.
    virtual bool IsRecording() const = 0;
    // A rendered frame of the round at roundClock seconds; firstOfRound on the round's first offer. True when a
    // frame was captured (the client then resets its broadcaster statistics).
    virtual bool OnRenderFrame(const SQorFrameStatsSample& sample, f32 roundClock, bool firstOfRound) = 0;
};
} // namespace NZyrEngine
