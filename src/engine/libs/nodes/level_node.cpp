/*
 * Runs a level as a node that wraps one inner CModel and one effects instance. LoadStep is a
 * resumable state machine: it unloads what was held, loads the inner model over as many calls as
 * it needs, then loads the effects, and Load repeats it until the state is kLoadDone. The renderer
 * is read once, at construction, so the effects instance goes back to the renderer that made it.
 * Per-frame calls are forwarded to the inner model once its scene is loaded.
 */
#include "nodes/level_node.h"

#include "containers/error.h"
#include "memory/allocator_set.h"
#include "memory/object_new.h"
#include "nodes/model_node.h"

#include <atomic>

namespace NZyrEngine
{
namespace
{
constinit std::atomic<ILevelRenderer*> g_levelRenderer{nullptr};

// The source file the level's own error records name.
constexpr const char* kLevelSource = "src/engine/libs/nodes/clevel";

// The effects of a level without a renderer: nothing can be loaded.
class CUnavailableLevelEffects final : public ILevelEffects
{
public:
    ErrCode Load(CSymbol64 asset) override
    {
        return ZYR_RAISE(kCodeError, "Full-screen effects %s are not available without graphics",
                         CSymbol64::ToString(asset));
    }
    ErrCode Unload() override { return kOk; }
    bool IsLoaded() const override { return false; }
};

// One instance serves every level without effects of its own. It has no state, so sharing it is
// harmless, and it must not reach DestroyEffects.
CUnavailableLevelEffects g_unavailableEffects;
} // namespace

ILevelRenderer* GetLevelRenderer()
{
    // The acquire load pairs with the release store in SetLevelRenderer, so a thread that sees the
    // pointer also sees the writes made before it was installed.
    return g_levelRenderer.load(std::memory_order_acquire);
}

void SetLevelRenderer(ILevelRenderer* renderer)
{
    g_levelRenderer.store(renderer, std::memory_order_release);
}

CLevel::CLevel(const CPresenceInit& init) : CPhysicsNode(init), m_renderer(GetLevelRenderer())
{
    if (m_renderer != nullptr)
        m_effects = m_renderer->CreateEffects();
    // Covers both a missing renderer and a CreateEffects that returned null. Clearing m_renderer
    // keeps the rule the destructor relies on: it is non-null only when m_effects came from it.
    // m_effects itself is never null after this, so later calls do not test it.
    if (m_effects == nullptr)
    {
        m_renderer = nullptr;
        m_effects = &g_unavailableEffects;
    }
    m_model = NewFromCurrent<CModel>(1u);
    // The inner model's scene is the level's: it brings the level's lights, probes and static instances.
    if (m_model != nullptr && m_model->GetScene() != nullptr)
        m_model->GetScene()->SetLevelMode(true);
}

CLevel::~CLevel()
{
    if (m_model != nullptr)
    {
        // A destructor cannot return the code, so it is only reported and the inner model is
        // destroyed all the same.
        ReportError(Unload());
        // Freed through the allocator that made it, whatever the thread's current one is now.
        DestroyPresence(m_model);
        m_model = nullptr;
    }
    if (m_renderer != nullptr)
        m_renderer->DestroyEffects(m_effects);
    m_effects = nullptr;
}

SSceneSlot CLevel::AcquireSceneSlot()
{
    CSceneNodeTables* tables = GetContainer() != nullptr ? GetContainer()->GetNodeTables() : nullptr;
    return tables != nullptr ? tables->AcquireLevel(this) : SSceneSlot{};
}

ErrCode CLevel::Load(CSymbol64 asset, const CLevelLoadOptions& options)
{
    while (m_loadState != kLoadDone)
    {
        // A step that returns kOk may have left the state at kLoadModel, so the loop goes on until
        // kLoadDone. A level already loaded returns kOk without comparing asset; call Unload first
        // to load another one.
        if (const ErrCode code = LoadStep(asset, options); code != kOk)
            return code;
    }
    return kOk;
}

ErrCode CLevel::Load(CSymbol64, const CModelLoadOptions&)
{
    return RaiseError(kLevelSource, __LINE__, "Level: ",
                      "Loading level node with the wrong options, use CLevelLoadOptions instead");
}

ErrCode CLevel::Unload()
{
    if (m_model == nullptr)
        return kOk;
    // An error from either unload returns before the asset and state are reset. A second call then
    // starts again with the effects, which accept being unloaded twice.
    if (const ErrCode code = m_effects->Unload(); code != kOk)
        return code;
    if (const ErrCode code = m_model->Unload(); code != kOk)
        return code;
    m_asset = CSymbol64();
    m_loadState = kLoadIdle;
    return kOk;
}

ErrCode CLevel::LoadStep(CSymbol64 asset, const CLevelLoadOptions& options)
{
    switch (m_loadState)
    {
    case kLoadIdle:
        m_loadState = kLoadUnloading;
        [[fallthrough]];
    case kLoadUnloading:
        // A successful Unload puts the state back to kLoadIdle and empties m_asset, so both are
        // written after it.
        if (const ErrCode code = Unload(); code != kOk)
        {
            m_loadState = kLoadFailed;
            return code;
        }
        if (m_model == nullptr)
        {
            m_loadState = kLoadFailed;
            return ZYR_RAISE(kCodeError, "Level %s has no inner model", CSymbol64::ToString(asset));
        }
        m_asset = asset;
        // The model gets its parent before its first load step; a failing step takes the parent
        // away again.
        m_model->SetParent(this);
        m_loadState = kLoadModel;
        [[fallthrough]];
    case kLoadModel:
        if (const ErrCode code = m_model->LoadStep(asset, options); code != kOk)
        {
            m_loadState = kLoadFailed;
            m_model->SetParent(nullptr);
            return code;
        }
        // The model needs more steps: the state stays kLoadModel, and the next call comes straight
        // back to this case.
        if (!m_model->IsLoaded())
            return kOk;
        m_loadState = kLoadEffects;
        [[fallthrough]];
    case kLoadEffects:
        if ((options.optionBits & CModelLoadOptions::kOptionNoEffects) == 0)
        {
            // A level without effects settings loads without them.
            ErrCode code = m_effects->Load(asset);
            ReleaseError(&code);
        }
        // Clears bit 0x10 alone: flags 0x13 become 0x03, so the loaded and suspended bits survive.
        // It has to follow the model's load, which is what creates the feature.
        if (CModelFeature* physics = m_model->GetPhysicsFeature())
            physics->ClearFeatureFlags(kPhysicsFeatureInViewMarking);
        m_loadState = kLoadDone;
        return kOk;
    case kLoadDone:
        return kOk;
    // kLoadFailed ends up here, so a failed level keeps returning an error until a successful
    // Unload resets its state.
    default:
        return ZYR_RAISE(kDataError, "Error while loading level %s", CSymbol64::ToString(asset));
    }
}

void CLevel::ApplyRenderParams()
{
    // An instance is passed only to the renderer that made it, and only while loaded. A level
    // without a renderer of its own still asks the current one for the defaults, so parameters
    // applied by an earlier level do not linger.
    if (m_renderer != nullptr)
        m_renderer->ApplyRenderParams(m_effects->IsLoaded() ? m_effects : nullptr);
    else if (ILevelRenderer* renderer = GetLevelRenderer())
        renderer->ApplyRenderParams(nullptr);
}

void CLevel::SimulationBefore()
{
    // The inner model is a plain node without a table entry, so its step is forwarded from here.
    // The test is on the model's scene flag, not on the level's load state.
    if (m_model != nullptr && (m_model->GetFlags() & CModel::kFlagSceneLoaded) != 0)
        m_model->SimulationBefore();
}

void CLevel::Simulation(f32 dt)
{
    if (m_model != nullptr && (m_model->GetFlags() & CModel::kFlagSceneLoaded) != 0)
        m_model->Simulation(dt);
}

ISceneModel* CLevel::GetInnerModel()
{
    return m_model;
}

ZYR_PRESENCE_TYPE_DEFINE(CLevel)
} // namespace NZyrEngine
