// Texts, colours, screens, notifications and the fader of the UI scripts.
#include "game/qorvale/script_ui.h"

#include "game/qorvale/qorvale.h"
#include "game/qorvale/script_ui_display.h"
#include "script/squirrel_script.h"

#include <algorithm>
#include <cstdio>

namespace NZyrEngine
{
namespace
{
constexpr const char* kNotFound = "<$NOT FOUND>";
constexpr const char* kError = "<$ERROR>";
// Size of the buffers for queue names and element paths. The helpers take them as references to
// arrays of this length, so sizeof gives the full capacity inside them.
constexpr u64 kQueuePathBytes = 32;
constexpr u64 kViewportQueues = 4;

// The texts and colours script, looked up by its symbol (hashed once).
CSquirrelScript* TextData()
{
    // Only the hash is kept between calls; the script itself is looked up anew each time, so no
    // pointer to it is held here.
    static const CSymbol64 kTextData(CSymbol64::HashString("text_data"));
    return FindSquirrelScript(kTextData, "text_data");
}

// Common end of the text getters. A found text is handed on as the pointer GetString gave, without
// a copy made here.
const char* TextAt(const char* path)
{
    CSquirrelScript* texts = TextData();
    // A path read gives its default for a missing entry and for one of another kind alike.
    return texts != nullptr ? texts->GetString(path, kNotFound, false) : kError;
}

// The path of a new element at the end of a queue of ui_notificator: "<queue>[<count>]", cut at 31 characters.
void NewElementPath(CSquirrelScript* script, const char* queue, char (&path)[kQueuePathBytes])
{
    // The queue's size is the index one past its last element: with three elements in "q_viewp2"
    // the path is "q_viewp2[3]".
    const int length =
        std::snprintf(path, sizeof(path), "%s[%llu]", queue, static_cast<unsigned long long>(script->GetSize(queue)));
    // snprintf reports an encoding error with a negative length; the path is then made empty so
    // that callers still get a terminated string.
    if (length < 0)
        path[0] = '\0';
}

// "<prefix><viewport>" for viewports 0-3, else fallback.
void QueueName(const char* prefix, u64 viewport, const char* fallback, char (&name)[kQueuePathBytes])
{
    if (viewport < kViewportQueues)
        std::snprintf(name, sizeof(name), "%s%llu", prefix, static_cast<unsigned long long>(viewport));
    else
        std::snprintf(name, sizeof(name), "%s", fallback);
}

// Joins element and member into one path, such as "c_viewp1[2]|bold[0]", and passes it to setter,
// which picks the typed write. The path lives only during the call, so setter must not keep the
// pointer. An element and a member of 31 characters each need 64 bytes with the separator and
// terminator, which fits.
void SetMember(const char* element, const char* member, auto setter)
{
    char path[96];
    std::snprintf(path, sizeof(path), "%s|%s", element, member);
    setter(path);
}

// Only the text decides: a line with a colour or bold flag but an empty text counts as absent. The
// early test and the loop of QueueCentral share this rule, so an element is never made for lines
// that would all be skipped.
bool LineGiven(const SUiNotificationLine* line)
{
    return line != nullptr && line->text[0] != '\0';
}

// Shared body of the central and lower notifications, which differ in the queue prefix and in
// whether the scale effect may be written. Returns the notificator script once the element exists,
// null when nothing was queued.
CSquirrelScript* QueueCentral(const char* prefix, const SUiNotificationLine* line0, const SUiNotificationLine* line1,
                              const SUiNotificationLine* line2, u64 viewport, f32 timeLeft, bool writeScale,
                              bool scaleEffect)
{
    const SUiNotificationLine* lines[3] = {line0, line1, line2};
    if (!std::any_of(lines, lines + 3, LineGiven))
        return nullptr;
    CSquirrelScript* script = FindSquirrelScript("ui_notificator");
    if (script == nullptr)
        return nullptr;
    char queue[kQueuePathBytes];
    char fallback[kQueuePathBytes];
    // Viewports above 3 share the queue of viewport 0: prefix "c_viewp" with viewport 7 gives
    // "c_viewp0".
    std::snprintf(fallback, sizeof(fallback), "%s0", prefix);
    QueueName(prefix, viewport, fallback, queue);
    char element[kQueuePathBytes];
    // The path is built once, before the element is made, and reused for each member below,
    // because it depends on the queue's size at this moment.
    NewElementPath(script, queue, element);
    if (!script->InstantiateClass(element, "central_notification"))
        return nullptr;
    for (u64 i = 0; i < 3; ++i)
    {
        // A skipped line keeps its place: with only line2 given, message[2], bold[2] and color[2]
        // are written and the entries 0 and 1 stay as the class made them.
        if (!LineGiven(lines[i]))
            continue;
        char member[32];
        char text[64];
        // The precision limits the read to 63 bytes, so a text that fills its array without a
        // terminator is not read past its end, and the copy is terminated.
        std::snprintf(text, sizeof(text), "%.63s", lines[i]->text);
        std::snprintf(member, sizeof(member), "message[%llu]", static_cast<unsigned long long>(i));
        SetMember(element, member, [&](const char* p) { script->SetString(p, text); });
        std::snprintf(member, sizeof(member), "bold[%llu]", static_cast<unsigned long long>(i));
        SetMember(element, member, [&](const char* p) { script->SetBool(p, lines[i]->bold != 0); });
        std::snprintf(member, sizeof(member), "color[%llu]", static_cast<unsigned long long>(i));
        SetMember(element, member, [&](const char* p) { script->SetInteger(p, lines[i]->color); });
    }
    // A time of 0 or less writes nothing, which leaves the class's own value in place.
    if (timeLeft > 0.0f)
        SetMember(element, "timeleft", [&](const char* p) { script->SetFloat(p, timeLeft); });
    // The flag is written only when it is set; otherwise the element keeps what its class holds.
    if (writeScale && scaleEffect)
        SetMember(element, "scalefx", [&](const char* p) { script->SetBool(p, true); });
    return script;
}

// Phase numbers belong to the script: the current status is compared with the number stored under
// "phases", so no phase value is fixed in native code.
bool FaderPhaseIs(const char* phase)
{
    CSquirrelScript* fader = FindSquirrelScript("ui_fader");
    if (fader == nullptr)
        return false;
    char path[32];
    std::snprintf(path, sizeof(path), "phases|%s", phase);
    return fader->GetInteger("status", 0, false) == fader->GetInteger(path, 0, false);
}
} // namespace

const char* GetGameText(u64 id)
{
    // The prefix takes 11 characters and a 64-bit id at most 20 digits, so the path fits with room
    // to spare.
    char path[64];
    std::snprintf(path, sizeof(path), "game_text|#%llu", static_cast<unsigned long long>(id));
    return TextAt(path);
}

const char* GetGameTextLine(u64 id, u64 line)
{
    char path[80];
    std::snprintf(path, sizeof(path), "game_text|#%llu[%llu]", static_cast<unsigned long long>(id),
                  static_cast<unsigned long long>(line));
    return TextAt(path);
}

u32 GetGameColor(u64 id)
{
    CSquirrelScript* texts = TextData();
    if (texts == nullptr)
        return ~0u;
    char path[64];
    std::snprintf(path, sizeof(path), "game_color|#%llu", static_cast<unsigned long long>(id));
    // The default -1 becomes all bits set in 32 bits, the same value as without the script, so
    // callers have one "no colour" result to test.
    return static_cast<u32>(texts->GetInteger(path, -1, false));
}

// With activate false this is a plain lookup and the master is not touched. The result does not
// tell whether the switch happened, since the screen's script is returned either way.
CSquirrelScript* ActivateUiScreen(const char* name, bool activate, bool unlockFirst, bool force)
{
    CSquirrelScript* master = activate ? FindSquirrelScript("ui_master") : nullptr;
    if (master != nullptr)
    {
        // This comes before the lock is read, so that the same call can switch. The master stays
        // unlocked even if the switch below is then refused.
        if (unlockFirst)
            master->SetBool("locked", false);
        // force replaces only the graphics test; a locked master still refuses the switch.
        if (!master->GetBool("locked", false, false) && name != nullptr && name[0] != '\0' &&
            (force || CQorvale::IsGraphicsEnabled()))
            master->SetString("active", name);
    }
    return FindSquirrelScript(name);
}

bool IsUiTransitioning()
{
    CSquirrelScript* master = FindSquirrelScript("ui_master");
    return master != nullptr && master->GetBool("transition", false, false);
}

CSquirrelScript* QueueUiNotification(const char* line1, const char* line2, const char* id, u64 viewport,
                                     i64 backgroundColor, f32 duration)
{
    const bool hasLine1 = line1 != nullptr && line1[0] != '\0';
    const bool hasLine2 = line2 != nullptr && line2[0] != '\0';
    // Nothing is looked up or made before this test, so a rejected call leaves no empty element in
    // the queue.
    if (!hasLine1 && !hasLine2)
        return nullptr;
    CSquirrelScript* script = FindSquirrelScript("ui_notificator");
    if (script == nullptr)
        return nullptr;
    char queue[kQueuePathBytes];
    QueueName("q_viewp", viewport, "q_global", queue);
    char element[kQueuePathBytes];
    NewElementPath(script, queue, element);
    if (!script->InstantiateClass(element, "notification"))
        return nullptr;
    // Here null and empty differ: an empty line beside a filled one is written as an empty string,
    // while a null line leaves the class's value.
    if (line1 != nullptr)
        SetMember(element, "line1", [&](const char* p) { script->SetString(p, line1); });
    if (line2 != nullptr)
        SetMember(element, "line2", [&](const char* p) { script->SetString(p, line2); });
    if (id != nullptr)
        SetMember(element, "id", [&](const char* p) { script->SetString(p, id); });
    if (duration > 0.0f)
        SetMember(element, "duration", [&](const char* p) { script->SetFloat(p, duration); });
    // The background colour has no value that means "leave it", so it is written for each
    // notification.
    SetMember(element, "backcol", [&](const char* p) { script->SetInteger(p, backgroundColor); });
    return script;
}

CSquirrelScript* ShowCentralNotification(const SUiNotificationLine* line0, const SUiNotificationLine* line1,
                                         const SUiNotificationLine* line2, u64 viewport, f32 timeLeft,
                                         bool scaleEffect)
{
    return QueueCentral("c_viewp", line0, line1, line2, viewport, timeLeft, true, scaleEffect);
}

CSquirrelScript* QueueLowerNotification(const SUiNotificationLine* line0, const SUiNotificationLine* line1,
                                        const SUiNotificationLine* line2, u64 viewport, f32 timeLeft)
{
    return QueueCentral("lt_viewp", line0, line1, line2, viewport, timeLeft, false, false);
}

CSquirrelScript* ShowSpecialNotification(const char* message, const i64* color, u64 viewport, f32 timeLeft,
                                         bool scaleEffect, bool rotationEffect)
{
    if (message == nullptr || message[0] == '\0')
        return nullptr;
    CSquirrelScript* script = FindSquirrelScript("ui_notificator");
    if (script == nullptr)
        return nullptr;
    char queue[kQueuePathBytes];
    QueueName("s_viewp", viewport, "s_viewp0", queue);
    char element[kQueuePathBytes];
    NewElementPath(script, queue, element);
    if (!script->InstantiateClass(element, "special_notification"))
        return nullptr;
    // The message goes to the script at its full length, without the 63-byte cut of the central
    // lines.
    SetMember(element, "message", [&](const char* p) { script->SetString(p, message); });
    // The colour comes by pointer so that every integer stays usable as a colour and null can mean
    // the class's own.
    if (color != nullptr)
        SetMember(element, "color", [&](const char* p) { script->SetInteger(p, *color); });
    if (timeLeft > 0.0f)
        SetMember(element, "timeleft", [&](const char* p) { script->SetFloat(p, timeLeft); });
    // Both effect flags are written even when false, so they override whatever the class holds.
    SetMember(element, "scalefx", [&](const char* p) { script->SetBool(p, scaleEffect); });
    SetMember(element, "rotfx", [&](const char* p) { script->SetBool(p, rotationEffect); });
    return script;
}

// seconds is only checked against the script's limit and not stored. A refused fade also returns
// the fader, so a non-null result does not prove that a fade began.
CSquirrelScript* UiFaderStart(bool fadeOut, f32 seconds, bool doNotWait, i64 viewportMask, bool longFadeIn)
{
    CSquirrelScript* fader = FindSquirrelScript("ui_fader");
    if (fader == nullptr)
        return nullptr;
    // A fade longer than the script's own fade time is refused.
    if (seconds > fader->GetFloat(fadeOut ? "fadeouts" : "fadeins", 0.0f, false))
        return fader;
    fader->SetInteger("status", fader->GetInteger(fadeOut ? "phases|fadeout" : "phases|fadein", 0, false));
    fader->SetInteger("viewportmask", viewportMask);
    fader->SetBool("donotwait", doNotWait);
    // Written for each accepted fade, so the flag of an earlier long fade-in does not carry over
    // to the next one.
    fader->SetBool("longfadein", longFadeIn);
    return fader;
}

CSquirrelScript* UiFaderFadeIn(f32 seconds, bool doNotWait, i64 viewportMask)
{
    return UiFaderStart(false, seconds, doNotWait, viewportMask, false);
}

CSquirrelScript* UiFaderLongFadeIn(f32 seconds, bool doNotWait, i64 viewportMask)
{
    // The long variant is held to the same "fadeins" limit as a normal fade-in; only the flag
    // differs.
    return UiFaderStart(false, seconds, doNotWait, viewportMask, true);
}

CSquirrelScript* UiFaderFadeOut(f32 seconds, bool doNotWait, i64 viewportMask)
{
    return UiFaderStart(true, seconds, doNotWait, viewportMask, false);
}

// Sets the phase directly, without the fade time check of UiFaderStart, and leaves "longfadein" as
// it was.
CSquirrelScript* UiFaderSetReady(f32 fade)
{
    CSquirrelScript* fader = FindSquirrelScript("ui_fader");
    if (fader == nullptr)
        return nullptr;
    fader->SetInteger("status", fader->GetInteger("phases|ready", 0, false));
    fader->SetInteger("viewportmask", 1);
    fader->SetBool("donotwait", false);
    fader->SetFloat("fade", std::clamp(fade, 0.0f, 1.0f));
    return fader;
}

bool UiFaderIsWaiting()
{
    return FaderPhaseIs("wait");
}

bool UiFaderIsFadingOut()
{
    return FaderPhaseIs("fadeout");
}
} // namespace NZyrEngine
