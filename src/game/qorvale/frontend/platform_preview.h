// The lobby's preview of the next platform: a scene filled by a load fiber and shown behind the UI fader.
// Switching platforms while one is shown fades out first, clears the scene behind the fade and loads the new one;
// switching while a load still runs restarts it at once. The scene's contents (levels, parts, scene instances,
// the orbit camera) come from the scene host; this class owns the fiber and the show and fade rules.
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "numerics/vector.h"
#include "os/fiber.h"

namespace NZyrEngine
{
class CJson;

// What the preview drives.
class IQorPreviewScene
{
public:
    virtual ~IQorPreviewScene() = default;
    // The UI fader: start a fade-out or fade-in; true while the fade-out runs.
    virtual void FadeOut() = 0;
    virtual void FadeIn() = 0;
    virtual bool IsFadingOut() = 0;
    // Disables the scene root and removes every entity.
    virtual void ClearScene() = 0;
    // Enables the scene root and applies the level's render settings and ambience.
    virtual void ShowScene() = 0;
    // The load of a platform, run on the preview's fiber: may yield (CFiber::Yield) and must stop at the next
    // check once *abort is set.
    virtual void LoadPlatform(CSymbol64 platform, const volatile bool* abort) = 0;
    // The camera's input poll while shown, seconds.
    virtual void PollCamera(f32 seconds) = 0;
};

class CQorPlatformPreview
{
public:
    // scene is not owned; it must outlive the preview.
    explicit CQorPlatformPreview(IQorPreviewScene* scene);
    // Finishes a running load.
    ~CQorPlatformPreview();
    CQorPlatformPreview(const CQorPlatformPreview&) = delete;
    CQorPlatformPreview& operator=(const CQorPlatformPreview&) = delete;

    // Shows platform (the empty symbol: nothing), fading out first when something is shown.
    void SetPlatform(CSymbol64 platform);
    // The per-frame step: the pending fade-out, the load fiber (1/120 s), the camera.
    void Update(f32 seconds);
    // Asks a running load to stop: true once no load fiber runs (at once when none was started).
    bool AbortLoad();

    bool IsShown() const { return m_shown; }
    bool IsFadeOutPending() const { return m_fadeOutPending; }
    bool IsLoading() const { return m_fiber.GetOsFiber() != nullptr; }
    CSymbol64 GetPlatform() const { return m_platform; }

private:
    class CLoadFiber final : public CFiber
    {
    public:
        explicit CLoadFiber(CQorPlatformPreview* owner) : m_owner(owner) {}
        void Run() override;
        volatile bool abort = false;

    private:
        CQorPlatformPreview* m_owner;
    };

    // Fades out first when shown and fade is asked for, else clears and starts loading at once.
    void Reload(bool fade);
    // Stops a running load and deletes its fiber.
    void FinishLoad();

    IQorPreviewScene* m_scene;
    CSymbol64 m_platform;
    CLoadFiber m_fiber{this};
    bool m_shown = false;
    bool m_fadeOutPending = false;
};

// The preview camera's orbit centre: the three reals of "<key>|preview_camera|pivot" of the game data when that
// array has exactly three elements; otherwise centreOfMass.
CVector3 SelectPreviewPivot(const CJson* gameData, const char* platformKey, const CVector3& centreOfMass);
// Whether a scene instance of the named asset is activated: a player-power compound ("assets|<name>|compound|
// player_power" in the common configuration) only when player powers are shown.
bool IsPreviewInstanceActive(const CJson* commonConfig, const char* assetName, bool showPlayerPower);
} // namespace NZyrEngine
