#pragma once

#include "base/types.h"
#include "game/qorvale/game_links.h"

namespace NZyrEngine
{
class CJson;

// One element of the engine configuration's "menu_backgrounds": the replay file (name without folder and
// extension), the looped window in seconds, the playback speed and the fixed camera.
struct SQorMenuBackground
{
    char replayFile[256] = {};
    f32 loopBegin = 0.0f;
    f32 loopEnd = 0.0f;
    f32 timeScale = 1.0f;
    SQorFixedCameraPose camera;
};

// Reads element index of "menu_backgrounds" with its defaults: "replayfile" "" (also when it does not fit),
// "loop_beg_time" 0, "loop_end_time" +infinity (the replay's end), "time_scale" 1, camera values 0. Whole numbers
// count as reals; a value of another kind keeps the default.
void ReadMenuBackground(const CJson& config, u64 index, SQorMenuBackground* out);
// The path of a menu replay: "<source database root>/game/replays/<file>.qrpl", with '/' separators; null (out
// empty) when it does not fit.
char* MakeMenuReplayPath(char (&out)[512], const char* replayFile);
} // namespace NZyrEngine
