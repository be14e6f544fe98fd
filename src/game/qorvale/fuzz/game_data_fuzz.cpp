// Fuzz target for the game's start-up data: the input is split at its first NUL byte into an asset table text
// ("att.json") and an engine configuration text ("menu_backgrounds"). Asset names must resolve to a text (their
// own name when the table has no string for them), and a menu background must be chosen and closed again with
// any keys, without a fault.
#include "containers/error.h"
#include "containers/testing/fuzz_error_db.h"
#include "game/qorvale/game_state.h"
#include "game/qorvale/menu_background.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/script_native_bodies.h"
#include "json/json.h"
#include "numerics/random.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

using namespace NZyrEngine;

namespace
{
class CFuzzViewer : public CQorViewerLink
{
public:
    void EndOfFrame() override {}
    void Destroy() override { delete this; }
};

std::string g_path;
f32 g_loopEnd = 0.0f;

CQorViewerLink* MakeViewer(const SQorViewerStart& start)
{
    g_path = start.path;
    g_loopEnd = start.loopEnd;
    return new CFuzzViewer();
}

// Parses text into a cached database; null when it is not JSON.
CJson* Parse(const std::string& text)
{
    auto* json = new CJson();
    ErrCode parsed = json->ParseText(text.c_str(), text.size());
    if (parsed != kOk)
    {
        ReleaseError(&parsed);
        delete json;
        return nullptr;
    }
    return json;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzThreadErrorDb();
    static CQorvale* game = [] {
        auto* made = new CQorvale();
        SetApplication(made);
        static CRandom random(7);
        SetThreadRandom(&random);
        return made;
    }();
    (void)game;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string::size_type cut = input.find('\0');
    const std::string att = input.substr(0, cut);
    const std::string config = cut == std::string::npos ? std::string() : input.substr(cut + 1);

    SQorGameState& state = GetQorGameState();
    state.assetTable = Parse(att);
    if (state.assetTable != nullptr)
    {
        ErrCode cached = state.assetTable->BuildCache();
        ReleaseError(&cached);
    }
    for (const char* name : {"ui|ui_data", "game|synthetic_client", "", "init"})
    {
        const char* file = ResolveAssetPath(name);
        FuzzCheck(file != nullptr);
    }
    delete state.assetTable;
    state.assetTable = nullptr;

    state.graphics = 1;
    state.engineConfig = Parse(config);
    state.links.makeViewer = &MakeViewer;
    g_path.clear();
    CQorvale::StartMenuBackground();
    if (state.links.viewer != nullptr)
    {
        FuzzCheck(g_path.find("/game/replays/") != std::string::npos);
        FuzzCheck(g_path.size() >= 5 && g_path.compare(g_path.size() - 5, 5, ".qrpl") == 0);
        CQorvale::StepMenuBackground(1.0f / 60.0f);
        CQorvale::RequestMenuBackgroundClose();
        CQorvale::StepMenuBackground(1.0f / 60.0f);
        CQorvale::CloseMenuBackground();
    }
    FuzzCheck(state.links.viewer == nullptr);
    delete state.engineConfig;
    state.engineConfig = nullptr;
    return 0;
}
