// The scene behind the lobby's platform preview: an environment of its own holding the platform's preview level
// and its preview parts, shown in the viewer's viewport, and an orbit camera round the platform (the pivot the
// game data names, else the level's centre of mass; the radius reaching every particle of the scene's ground
// bodies; the height the game data names, else the kill volume's). The preview (CQorPlatformPreview) runs the
// load on its fiber and decides when the scene is cleared and shown.
#pragma once

#include "base/types.h"
#include "game/qorvale/client/game_camera.h"
#include "game/qorvale/environment/qor_environment.h"
#include "game/qorvale/frontend/platform_preview.h"
#include "json/json.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace NZyrEngine
{
class CQorPreviewScene final : public SQorEnvironment, public IQorPreviewScene
{
public:
    // engine may be null; gameData (not owned, may be null) holds "platforms|#<id>|..."; previewConfig is the
    // camera's configuration (copied); userIndex the viewer (its viewport shows the scene).
    CQorPreviewScene(CQorvale* engine, const CJson* gameData, const CJson& previewConfig, u64 userIndex);
    ~CQorPreviewScene() override;

    // IQorPreviewScene. The fader is the UI fader of the first viewport.
    void FadeOut() override;
    void FadeIn() override;
    bool IsFadingOut() override;
    void ClearScene() override;
    void ShowScene() override;
    // Makes the preview level ("<key>|preview"), its parts ("<key>|preview_parts": [asset, kind, tag]; a fixed
    // cosmetic part is a level, any other a model) and the instances the level's scene places (each a model named
    // after its asset in the common configuration's "assets"), and fits the camera's orbit to them with the
    // platform's "<key>|preview_camera" table as the camera's settings; an abort ends it at the next step.
    void LoadPlatform(CSymbol64 platform, const volatile bool* abort) override;
    // The camera's step of seconds.
    void PollCamera(f32 seconds) override;
    // The end-of-frame view of the camera.
    void UpdateCamera(f32 seconds);

    // Whether scene instances of player-power compounds are activated (on from construction).
    void SetShowPlayerPower(bool show) { m_showPlayerPower = show; }

    // Ids of the entities the last load made (the level first, then the parts, then the scene's instances), the
    // camera and its view.
    const std::vector<u64>& GetLoadedIds() const { return m_loaded; }
    const SQorCamera& GetCamera() const { return *m_camera; }
    const SQorCameraView& GetView() const { return m_view; }

private:
    // A new entity of the scene made from asset (a level, or a model named name at position and rotation), shown
    // in the viewer's viewport and active when asked; its id, ~0 when it could not be made.
    u64 MakePart(CSymbol64 asset, bool level, const char* name = "", const CVector3& position = {0.0f, 0.0f, 0.0f},
                 const CVector4& rotation = kQuatIdentity, bool active = true);
    // The scene's instances of level as models (yielding after each), read from the level entity's archive (the
    // thread's own without one); false when aborted.
    bool MakeSceneInstances(CSymbol64 level, const SQorEntity* levelEntity, const volatile bool* abort);
    // The asset's name among the common configuration's "assets" members, "" when it is none of them.
    const char* FindAssetName(CSymbol64 asset) const;

    const CJson* m_gameData;
    CJson m_config;
    u64 m_userIndex;
    std::unique_ptr<SQorCamera> m_camera;
    SQorCameraView m_view;
    std::vector<u64> m_loaded;
    // Asset symbol to its name, for every member of the common configuration's "assets".
    std::unordered_map<u64, std::string> m_assetNames;
    bool m_showPlayerPower = true;
};
} // namespace NZyrEngine
