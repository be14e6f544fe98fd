// The user object's replay browser and the viewer it opens on a saved replay.
#include "game/qorvale/frontend/frontend_states.h"
#include "game/qorvale/frontend/qor_user.h"
#include "game/qorvale/frontend/replay_saves.h"
#include "game/qorvale/replay/replay_recording.h"
#include "game/qorvale/replay/replay_viewer.h"

#include "containers/error.h"
#include "json/json.h"
#include "json/json_traversal.h"

#include <cstdio>
#include <limits>

namespace NZyrEngine
{
namespace
{
constexpr const char* kBrowserScreen = "replay_browser";

// Keys name a list entry, such as "dir[0]|file[3]", and the suffix picks one of its fields: with
// "|path" the result is "dir[0]|file[3]|path".
std::string KeyPath(const char* key, const char* suffix)
{
    return std::string(key) + suffix;
}
} // namespace

// Empty when there is no configuration or no configured path.
std::string CQorUser::GetReplaysFolder() const
{
    return m_config != nullptr ? m_config->GetString("replaysdb_path", "") : "";
}

// Rescans the folder at a limited rate and carries over what earlier passes learnt about each
// file. The scan is the namespace function of the same name; its qualified call is what keeps this
// method from calling itself.
void CQorUser::RefreshReplayList()
{
    const f64 every = m_config != nullptr ? m_config->GetReal("replayrefresh", 0.5) : 0.5;
    // Until the interval has passed the old list stays in use, marks and cached trailers included.
    if (m_replayRefreshTimer < every)
        return;
    m_replayRefreshTimer = 0.0f;
    // The entries read so far keep their cached trailers when their file is still listed.
    CJson previous;
    (void)previous.CopyFrom(m_replayDb);
    (void)NZyrEngine::RefreshReplayList(GetReplaysFolder().c_str(), &m_replayDb);
    char key[64];
    // Directories are counted, but files are probed one by one until an index has no path.
    for (u64 i = 0; i < m_replayDb.GetCount("dir"); ++i)
        for (u64 j = 0;; ++j)
        {
            std::snprintf(key, sizeof(key), "dir[%llu]|file[%llu]", static_cast<unsigned long long>(i),
                          static_cast<unsigned long long>(j));
            const char* path = m_replayDb.GetString(KeyPath(key, "|path").c_str(), nullptr);
            if (path == nullptr)
                break;
            const char* before = previous.GetString(KeyPath(key, "|path").c_str(), nullptr);
            // Entries are compared by position. If a new file pushes one from file[3] to file[4],
            // the paths no longer match and its trailer is read again.
            if (before == nullptr || std::string(before) != path)
                continue;
            // The invalid mark is carried over too, otherwise an unreadable file would be opened
            // again after every rescan.
            if (previous.GetBool(KeyPath(key, "|invalid").c_str(), 0) != 0)
                (void)m_replayDb.SetBool(KeyPath(key, "|invalid").c_str(), 1);
            if (previous.GetBool(KeyPath(key, "|cached").c_str(), 0) != 0)
            {
                CJsonTraversal copy;
                copy.Traverse(&m_replayDb, &previous, KeyPath(key, "|db").c_str(), KeyPath(key, "|db").c_str());
                (void)m_replayDb.SetBool(KeyPath(key, "|cached").c_str(), 1);
            }
        }
}

// Writes one replay into the browser's next free row and returns false if the file could not be
// read. The file is opened only on the first visit; after that the trailer cached under "|db"
// serves.
bool CQorUser::FillReplayListEntry(const char* key, u64* index, i64 selected, std::string* selectedKey)
{
    const std::string path = m_replayDb.GetString(KeyPath(key, "|path").c_str(), "");
    // Either mark means that the file has been tried already. Both outcomes below set one, so a
    // frame does not reopen files it has seen.
    if (m_replayDb.GetBool(KeyPath(key, "|cached").c_str(), 0) == 0 &&
        m_replayDb.GetBool(KeyPath(key, "|invalid").c_str(), 0) == 0)
    {
        CQorRecording recording;
        ErrCode error = recording.ReadFile(path.c_str(), true, false);
        if (error != kOk)
        {
            // The failure lives on as the invalid mark, so the error itself is released here.
            ReleaseError(&error);
            (void)m_replayDb.SetBool(KeyPath(key, "|invalid").c_str(), 1);
        }
        else
        {
            // The recording goes away with this block, so its information is copied into the list,
            // where later frames find it.
            CJson trailer;
            (void)trailer.CopyFrom(recording.GetInfo());
            CJsonTraversal copy;
            copy.Traverse(&m_replayDb, &trailer, KeyPath(key, "|db").c_str(), "");
            (void)m_replayDb.SetBool(KeyPath(key, "|cached").c_str(), 1);
        }
    }
    // The index is not advanced, so an unreadable file leaves no gap in the rows.
    if (m_replayDb.GetBool(KeyPath(key, "|invalid").c_str(), 0) != 0)
        return false;
    const std::string db = KeyPath(key, "|db");
    char field[48];
    char text[160];
    const auto n = static_cast<unsigned long long>(*index);
    std::snprintf(field, sizeof(field), "replays[%llu]", n);
    m_screens.SetString(kBrowserScreen, field, m_replayDb.GetString((db + "|name").c_str(), ""));
    std::snprintf(text, sizeof(text), "%s on %s", m_replayDb.GetString((db + "|stats|global|gametype").c_str(), ""),
                  m_replayDb.GetString((db + "|stats|global|platform").c_str(), ""));
    std::snprintf(field, sizeof(field), "repdat1[%llu]", n);
    m_screens.SetString(kBrowserScreen, field, text);
    std::snprintf(text, sizeof(text), "%s %s", m_replayDb.GetString((db + "|stats|global|date").c_str(), ""),
                  m_replayDb.GetString((db + "|stats|global|time").c_str(), ""));
    std::snprintf(field, sizeof(field), "repdat2[%llu]", n);
    m_screens.SetString(kBrowserScreen, field, text);
    // The selection counts shown rows, not files. If the second of three files is invalid, the
    // rows are 0 and 1, and selecting 1 yields the third file. It must be compared before the
    // index moves on.
    if (selected >= 0 && *index == static_cast<u64>(selected))
        *selectedKey = key;
    ++*index;
    return true;
}

void CQorUser::UpdateReplayBrowser()
{
    m_screens.Activate(kBrowserScreen);
    if (m_screens.TakeCommand(kBrowserScreen, "command_back"))
    {
        SetState(kQorStateMainMenu);
        return;
    }
    RefreshReplayList();
    m_screens.SetNull(kBrowserScreen, "replays");
    m_screens.SetNull(kBrowserScreen, "repdata");
    // An unset command opens nothing (-1), so the browser never opens a replay by itself.
    const i64 view = m_screens.TakeIntCommand(kBrowserScreen, "command_view");
    std::string chosen;
    u64 index = 0;
    char key[64];
    // Walks the list in the same order as RefreshReplayList and numbers the valid entries through
    // all directories without a break.
    for (u64 i = 0; i < m_replayDb.GetCount("dir"); ++i)
        for (u64 j = 0;; ++j)
        {
            std::snprintf(key, sizeof(key), "dir[%llu]|file[%llu]", static_cast<unsigned long long>(i),
                          static_cast<unsigned long long>(j));
            if (m_replayDb.HasPath(KeyPath(key, "|path").c_str()) == 0)
                break;
            (void)FillReplayListEntry(key, &index, view, &chosen);
        }
    // Nothing was selected, or the selected number is beyond the last row.
    if (chosen.empty())
        return;
    m_selectedReplay = chosen;
    EnterState(kQorStateLoadingReplay);
    DestroyViewer();
    // The choice is a list key such as "dir[0]|file[2]", so the file's path still has to be looked
    // up.
    const std::string path = m_replayDb.GetString(KeyPath(chosen.c_str(), "|path").c_str(), "");
    m_viewer = std::make_unique<CQorViewer>(path.c_str(), 0, 0.0f, std::numeric_limits<f32>::infinity(), 1.0f);
}

void CQorUser::UpdateReplayViewer()
{
    // Handles both a missing viewer and one that has asked to exit, so the viewer is not used
    // after either.
    if (m_viewer == nullptr || m_viewer->loadState == CQorViewer::kReplayExit)
    {
        DestroyViewer();
        SetState(kQorStateReplayBrowser);
        return;
    }
    m_viewer->Update(m_frameTime);
    // Its panels, inside the frame's GUI frame (nothing without one).
    m_viewer->DrawGui();
}

void CQorUser::DestroyViewer()
{
    // Does nothing when there is no viewer, so callers need not check first.
    m_viewer.reset();
}
} // namespace NZyrEngine
