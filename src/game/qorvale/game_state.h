#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/symbol_hash_table.h"
#include "engine/engine_memory.h"
#include "game/qorvale/game_links.h"
#include "game/qorvale/video_settings.h"

#include <limits>

namespace NZyrEngine
{
class CJson;
class CQorvale;
class CQorTrophyTable;
struct SQorEnvironment;

// Initial value of the forced fidelity and the frame-rate floor: not set.
constexpr f32 kQorNotSet = std::numeric_limits<f32>::infinity();
// The load phase from which the game runs.
constexpr i32 kQorLoadPhaseRunning = 3;

// One value slot of the provider update table (the slot with its 16-byte header is 32 bytes).
struct SQorProviderUpdateValue
{
    u64 first = 0;
    u64 second = 0;
};

// The table the game hands to the net-service provider plug-in every frame; what the plug-in keeps in it is
// the plug-in's business.
struct SQorProviderUpdateTable
{
    static constexpr u64 kArrayGrowStep = 32;

    CSymbolHashTable<SQorProviderUpdateValue> table;
    CArray<u64> array{kArrayGrowStep};
    u64 reserved = 0;
};

// The game-wide state: one of each per process, made by the game's start-up
// (and by the load phases and the front end), released by its shutdown.
struct SQorGameState
{
    CQorvale* game = nullptr;
    i32 client = 0;
    i32 graphics = 0;
    i32 synthetic = 0;
    i32 loadPhase = 0;

    // The configuration databases; null before they exist.
    CJson* config = nullptr;
    CJson* usersettings = nullptr;
    CJson* usercontrols = nullptr;
    CJson* engineConfig = nullptr;

    i32 demo = 0;
    char replaysDbPath[512] = {};
    char lobbySettingsDbPath[512] = {};
    char loadout[32] = {};

    // The user's graphics settings, the renderer record they feed while no renderer exists, and the engine's
    // window state that applying them sets.
    SQorVideoSettings graphicsSettings;
    SQorRendererVideoSettings rendererSettings;
    SQorEngineWindowState windowState;

    // Simulation fidelity in [0, 1], its smoothing velocity, the forced fidelity and the frame-rate floor.
    f32 fidelity = 1.0f;
    f32 fidelityVelocity = 0.0f;
    f32 forcedFidelity = kQorNotSet;
    f32 lodMinFps = kQorNotSet;

    // The asset table read from "att.json" by the load phases; null before it is read and after shutdown.
    CJson* assetTable = nullptr;

    // The menu background (its viewer is links.viewer): a close was requested; the UI has faded in over it.
    bool menuBackgroundClosing = false;
    bool menuBackgroundFadedIn = false;

    SQorProviderUpdateTable* providerUpdateTable = nullptr;
    // The environments by index, null before start-up made the registry; the next index to hand out.
    CSymbolHashTable<SQorEnvironment*>* environments = nullptr;
    u64 nextEnvironmentIndex = 0;
    CQorTrophyTable* trophies = nullptr;

    // The later subsystems; null where not available.
    SQorLinks links;
};

// The process's game state.
SQorGameState& GetQorGameState();

// Makes an object of the game state from the default allocator, which the start-up has current.
template <class T, class... TArgs> T* NewGameObject(TArgs&&... args)
{
    return NewWith<T>(GetStandardAllocator(0), static_cast<TArgs&&>(args)...);
}

// Destroys an object made by NewGameObject and clears the pointer; null is ignored.
template <class T> void DeleteGameObject(T*& object)
{
    DeleteWith(GetStandardAllocator(0), object);
    object = nullptr;
}
} // namespace NZyrEngine
