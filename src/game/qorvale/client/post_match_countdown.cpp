/*
 * Draws one frame of the post-match countdown by loading its sequence, overriding text, fade and
 * overall alpha from the timer, and drawing it at the layout's origin.
 */
#include "game/qorvale/client/post_match_countdown.h"

#include "game/qorvale/client/hud_sequence.h"
#include "game/qorvale/client/post_match_pages.h"

#include <cmath>

namespace NZyrEngine
{
bool DrawTimeoutCountdown(IQorHudCanvas& canvas, const CJson& clientConfig, const SQorCountdownDraw& countdown)
{
    const f32 t = countdown.timer;
    // Infinity has to stop here: QorCountdownText casts the rounded timer to an integer, which is
    // undefined for it.
    if (t == 0.0f || std::isinf(t) || std::isnan(t))
        return false;
    SQorHudSequence sequence;
    sequence.Load(clientConfig, countdown.sequencePath, &canvas);
    if (SQorHudLayer* text = sequence.Layer(ZYR_SYM("countdown_text")))
    {
        char seconds[32];
        QorCountdownText(seconds, t);
        text->SetText(seconds);
    }
    if (SQorHudLayer* fade = sequence.Layer(ZYR_SYM("countdown_fade")))
        fade->tint.a = QorCountdownFade(countdown.fadeClock, countdown.idle);
    sequence.alpha = QorCountdownAlpha(t, countdown.idle);
    f32 origin[2];
    canvas.BeginLayout("post_match", clientConfig, countdown.layoutKey, origin);
    sequence.Draw(canvas, {origin[0], origin[1]});
    canvas.EndLayout();
    return true;
}
} // namespace NZyrEngine
