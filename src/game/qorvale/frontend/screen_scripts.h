// The front end's menu screens as scripts: loads the screen scripts of the menus into the game's script host and
// keeps each one's values and the front end's view of the screen (CQorScreenValues) the same.
//
// The script and the front end both write a screen's values between two syncs: the script in its run, the front
// end in its frame (commands taken, status texts, lists). A sync first takes what the script changed since the
// last sync into the front end's view, then gives what the front end changed to the script, member by member at
// the top level of the screen (a changed member is replaced whole). A member that both changed keeps the front
// end's value: what the front end wrote (a choice made before the script first ran, a text) is not undone by the
// script's defaults. Only the screen's data members take part: functions, classes and the script's `global` do
// not.
//
// A screen exists for the front end while its script is loaded; a screen the front end made by itself (a test's,
// or one whose script is not loaded) is left alone. Main thread only.
#pragma once

#include "base/types.h"
#include "json/json.h"

#include <memory>
#include <string>

namespace NZyrEngine
{
class CQorScreenValues;
class CQorScriptHostLink;
class CSquirrelScript;

class CQorScreenScripts
{
public:
    // The screens, in the order they load; each from "ui|<name>" under the host's data root.
    static constexpr u32 kCount = 14;
    static const char* const kNames[kCount];
    // The run queue the screens load into (the host's main queue).
    static constexpr u32 kQueue = 1;

    CQorScreenScripts();
    ~CQorScreenScripts();
    CQorScreenScripts(const CQorScreenScripts&) = delete;
    CQorScreenScripts& operator=(const CQorScreenScripts&) = delete;

    // Loads and queues every screen script the host does not have yet and whose file the data tree holds; the
    // number loaded now.
    u32 Load(CQorScriptHostLink* host);
    // Brings the front end's screens and the loaded scripts together (see the file comment). Without a host
    // nothing changes; the first sync with a host loads the screens.
    void Sync(CQorScriptHostLink* host, CQorScreenValues& screens);
    // True once the screen's values come from its script.
    bool IsBound(u32 index) const { return index < kCount && m_bound[index]; }

    // One screen's values of its script as a JSON object (data members only; see the file comment).
    static void ReadScriptValues(CSquirrelScript* script, CJson* out);

private:
    void Pull(CSquirrelScript* script, CJson& values, u32 index);
    void Push(CSquirrelScript* script, const CJson& values, u32 index);

    bool m_loaded = false;
    // The front end's active screen last handed to the user interface.
    std::string m_activated;
    bool m_bound[kCount] = {};
    // The values of each screen as both sides left them at the last sync.
    std::unique_ptr<CJson> m_synced[kCount];
    // The script's values read by the sync in progress.
    std::unique_ptr<CJson> m_script[kCount];
};
} // namespace NZyrEngine
