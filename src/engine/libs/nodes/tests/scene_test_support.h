#pragma once

#include "containers/presence.h"
#include "containers/shared_registry.h"
#include "memory/ring_buffer.h"
#include "nodes/node3d.h"
#include "nodes/scene_container.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace NZyrEngine
{
// Destroys a presence the way its owner does.
struct SPresenceDeleter
{
    void operator()(CPresence* presence) const { DestroyPresence(presence); }
};
template <class T> using TPresencePtr = std::unique_ptr<T, SPresenceDeleter>;

template <class T, class... TArgs> TPresencePtr<T> MakeNode(TArgs&&... args)
{
    return TPresencePtr<T>(NewPresence<T>(std::forward<TArgs>(args)...));
}

// A scene container made current for the test; nodes made in the test body are gone before it shuts down.
class CSceneTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(GetSceneContainer(), nullptr) << "an earlier test left a current scene container";
        ASSERT_EQ(m_container.Init(), kOk);
        SetSceneContainer(&m_container);
    }
    void TearDown() override
    {
        SetSceneContainer(nullptr);
        m_container.Shutdown();
    }
    CSceneNodeTables& Tables() { return *m_container.GetNodeTables(); }

    CSceneContainer m_container;
};

// The class symbols of the fake node kinds.
inline constexpr CSymbol64 kFakeModelSymbol = ZYR_SYM("CFakeModel");
inline constexpr CSymbol64 kFakeLevelSymbol = ZYR_SYM("CFakeLevel");

// What a fake entry notes about its calls: how many of each and the last step handed in.
struct SCallLog
{
    std::atomic<int> before{0};
    std::atomic<int> simulation{0};
    std::atomic<int> after{0};
    std::atomic<int> listenerAfter{0};
    std::atomic<int> endEffect{0};
    std::atomic<f32> lastDt{0.0f};
};

// A model feature that counts its after-steps; an optional hook runs inside the step.
class CFakeFeature final : public ISceneModelFeature
{
public:
    void SimulationAfter() override
    {
        if (hook)
            hook(this);
        calls.fetch_add(1);
    }
    u32 GetFeatureFlags() const override { return flags; }

    std::atomic<int> calls{0};
    u32 flags = 0;
    void (*hook)(CFakeFeature*) = nullptr;
    void* user = nullptr;
};

// A 3-D node that registers in the model table.
class CFakeModel : public CNode3D, public ISceneModel
{
public:
    static const CPresenceTaggedInit& TypeRecord()
    {
        static const CPresenceTaggedInit init(CNode3D::kTypeSymbol, kFakeModelSymbol);
        return init;
    }
    CFakeModel() : CNode3D(TypeRecord()) {}

    SSceneSlot AcquireSceneSlot() override
    {
        CSceneNodeTables* tables = GetContainer() != nullptr ? GetContainer()->GetNodeTables() : nullptr;
        return tables != nullptr ? tables->AcquireModel(this) : SSceneSlot{};
    }
    CNode3D* GetSceneNode() override { return this; }
    void SimulationBefore() override { log.before.fetch_add(1); }
    void Simulation(f32 dt) override
    {
        log.simulation.fetch_add(1);
        log.lastDt.store(dt);
    }
    void SimulationAfter(f32 dt) override
    {
        log.after.fetch_add(1);
        log.lastDt.store(dt);
    }
    u32 GetLoadState() const override { return loadState; }
    ISceneModelFeature* GetAnimationFeature() override { return animation; }
    ISceneModelFeature* GetSkinningFeature() override { return skinning; }
    ISceneModelFeature* GetPhysicsFeature() override { return physics; }

    // Marks the model's scene loaded (flag 0x100 and load state 8).
    void MarkLoaded()
    {
        SetFlags(kSceneModelFlagLoaded);
        loadState = kSceneModelLoaded;
    }

    SCallLog log;
    u32 loadState = 0;
    ISceneModelFeature* animation = nullptr;
    ISceneModelFeature* skinning = nullptr;
    ISceneModelFeature* physics = nullptr;
};

// A 3-D node that registers in the level table, with an inner model of its own.
class CFakeLevel : public CNode3D, public ISceneLevel
{
public:
    static const CPresenceTaggedInit& TypeRecord()
    {
        static const CPresenceTaggedInit init(CNode3D::kTypeSymbol, kFakeLevelSymbol);
        return init;
    }
    CFakeLevel() : CNode3D(TypeRecord()) {}

    SSceneSlot AcquireSceneSlot() override
    {
        CSceneNodeTables* tables = GetContainer() != nullptr ? GetContainer()->GetNodeTables() : nullptr;
        return tables != nullptr ? tables->AcquireLevel(this) : SSceneSlot{};
    }
    CNode3D* GetSceneNode() override { return this; }
    void SimulationBefore() override { log.before.fetch_add(1); }
    void Simulation(f32 dt) override
    {
        log.simulation.fetch_add(1);
        log.lastDt.store(dt);
    }
    ISceneModel* GetInnerModel() override { return inner; }

    SCallLog log;
    ISceneModel* inner = nullptr;
};

// Gives the test's thread a ring buffer through the per-thread slot shared under "CRingBuffer", and takes it
// back at the end.
class CThreadRingScope
{
public:
    explicit CThreadRingScope(u64 size = 0xC0000)
    {
        static SSharedTlsSlot record = {0, 0, 0};
        m_record = &record;
        ok = ring.Init(size, 0) && PublishSharedTlsSlot(ZYR_SYM("CRingBuffer"), m_record, &ring);
    }
    ~CThreadRingScope()
    {
        SetSharedTlsValue(*m_record, nullptr);
        ring.Release();
    }
    CThreadRingScope(const CThreadRingScope&) = delete;
    CThreadRingScope& operator=(const CThreadRingScope&) = delete;

    CRingBuffer ring;
    bool ok = false;

private:
    SSharedTlsSlot* m_record = nullptr;
};
} // namespace NZyrEngine
