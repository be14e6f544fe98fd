// The decal ring of a contact trail: settings from a "game_data" script, the ring's size, order and fading, the
// guards of laying a decal, and the trail the post-physics update lays with it. Textures are a stand-in resource
// instance type; the renderer records what it is handed.
#include "game/qorvale/deformation/qor_decals.h"
#include "game/qorvale/environment/tests/qorenv_test_support.h"
#include "memory/object_new.h"
#include "resource/resource_instance.h"
#include "script/squirrel_heap.h"
#include "script/squirrel_host.h"
#include "script/squirrel_script.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace NZyrQorTest
{
namespace
{
CSymbol64 DecalSymbol(const char* text)
{
    return CSymbol64(CSymbol64::HashString(text));
}

// A texture that loads unless its asset is "broken".
class CStandInTexture final : public CResourceInstance
{
public:
    // The error path lets a test see how SQorDecals::Load passes on a texture that fails; other
    // assets finish loading at once.
    ErrCode Load(CSymbol64 asset, u32) override
    {
        if (asset == DecalSymbol("broken"))
            return ZYR_RAISE(kCodeError, "no texture %s", "broken");
        return FinishLoad();
    }
};

struct SDrawn
{
    CMatrix44 world;
    f32 focus;
    f32 intensity;
    i32 shape;
};

class CRecordingDecalRenderer final : public IQorDecalRenderer
{
public:
    // Each call adds one entry to both vectors, so masks[k] belongs to drawn[k]. The two textures
    // are not recorded.
    void AddDecal(const CMatrix44& world, f32 focus, f32 intensity, i32 shape, CResource*, CResource*,
                  u16 mask) override
    {
        drawn.push_back({world, focus, intensity, shape});
        masks.push_back(mask);
    }
    std::vector<SDrawn> drawn;
    std::vector<u16> masks;
};

// The game's script host as far as the decals ask it: its scripts by name.
class CTestScriptHostLink final : public CQorScriptHostLink
{
public:
    explicit CTestScriptHostLink(CSquirrelHost* host) : m_host(host) {}
    u32 GetFlags() override { return 0; }
    // The name is hashed the same way as in DecalSymbol, so scripts loaded into the host under a
    // plain name are found here.
    CSquirrelScript* FindScript(const char* name) override
    {
        return m_host->FindScript(CSymbol64(CSymbol64::HashString(name)), true);
    }
    bool GetDebuggerSwitch() override { return false; }
    void Update(f32, bool*) override {}
    bool LoadScript(const char*, const char*, u32) override { return false; }
    void QueueScript(const char*) override {}
    void UnloadScript(const char*) override {}
    bool HasScript(const char*) override { return false; }
    void SetScriptString(const char*, const char*, const char*) override {}
    void ReleaseHold() override {}
    void Destroy() override {}

private:
    // Not owned: the fixture deletes the host after this link.
    CSquirrelHost* m_host;
};

// A platform symbol given by its raw value. The script path writes it as "#4242", so both have to
// use the same number.
constexpr u64 kPlatform = 4242;

// GameData fills a script with decal settings, SQorDecals::Load reads them through the script host
// link and sizes its ring, AddDecal lays records and Render hands them to the recording renderer,
// where the tests read them back. The link and the decal services are process-wide, so SetUp and
// TearDown install and clear them around each test. GameData has to run before anything that loads
// decals from the script.
class QorDecals : public CQorEnvTest
{
protected:
    void SetUp() override
    {
        CQorEnvTest::SetUp();
        // The script heap has to exist before the host is created, because the host allocates from
        // it.
        ASSERT_TRUE(InitSquirrelFastHeap(5, 11, kSquirrelHeapBlockCounts));
        m_host = new CSquirrelHost("", 0);
        m_link = std::make_unique<CTestScriptHostLink>(m_host);
        // The three services are the renderer, the function that makes a texture and the one that
        // deletes it.
        GetDecalServices() = {&m_renderer, [] { return static_cast<CResourceInstance*>(new CStandInTexture()); },
                              [](CResourceInstance* texture) { delete texture; }};
    }
    void TearDown() override
    {
        // Taken down in reverse: the global pointers are cleared before the objects behind them
        // go, and the host is deleted while its heap still exists.
        GetDecalServices() = {};
        CQorvale::GetLinks().scriptHost = nullptr;
        m_link.reset();
        delete m_host;
        ShutdownSquirrelFastHeap();
        CQorEnvTest::TearDown();
    }
    // A "game_data" script whose platform entry holds the given settings (-1: key absent).
    void GameData(i64 fadeStart, i64 fadeEnd, const char* heightmap = "height", const char* blendMask = "mask")
    {
        const char* text = "";
        ASSERT_TRUE(m_host->LoadScriptFromBuffer("game_data", text, 0, 1));
        CSquirrelScript* script = m_host->FindScript(DecalSymbol("game_data"), true);
        ASSERT_NE(script, nullptr);
        char path[128];
        // Returns the one shared buffer, so a path is valid only until the next call and is used
        // up at once.
        auto key = [&](const char* suffix)
        {
            std::snprintf(path, sizeof(path), "platforms|#%llu|decals|%s", static_cast<unsigned long long>(kPlatform),
                          suffix);
            return path;
        };
        if (heightmap != nullptr)
        {
            ASSERT_TRUE(script->SetString(key("heightmap"), heightmap));
        }
        if (blendMask != nullptr)
        {
            ASSERT_TRUE(script->SetString(key("blendmask"), blendMask));
        }
        if (fadeStart != -1)
        {
            ASSERT_TRUE(script->SetInteger(key("fadeout[0]"), fadeStart));
        }
        if (fadeEnd != -1)
        {
            ASSERT_TRUE(script->SetInteger(key("fadeout[1]"), fadeEnd));
        }
        ASSERT_TRUE(script->SetFloat(key("intensity"), 2.0f));
        ASSERT_TRUE(script->SetInteger(key("shapecount"), 3));
        CQorvale::GetLinks().scriptHost = m_link.get();
    }
    static SQorDecalPlacement At(f32 x, f32 scale = 1.0f)
    {
        SQorDecalPlacement p;
        p.position = {x, 0.0f, 0.0f};
        p.scale = scale;
        return p;
    }

    CSquirrelHost* m_host = nullptr;
    std::unique_ptr<CTestScriptHostLink> m_link;
    CRecordingDecalRenderer m_renderer;
};

TEST_F(QorDecals, TheDefaultsHoldTwoDecalsAtFullIntensityInARingOfThree)
{
    GameData(-1, -1);
    SQorDecals decals;
    ASSERT_EQ(decals.Load(CSymbol64(kPlatform)), kOk);
    // One record more than the fade end of 2: the ring holds one decal fewer than it has records.
    EXPECT_EQ(decals.ring.Count(), 3u);
    EXPECT_EQ(decals.shapeCount, 3u);
    EXPECT_EQ(decals.GetLastPlacement().position.x, SQorEntity::kInfinity) << "an empty ring is infinitely far";
    for (f32 x : {1.0f, 2.0f, 3.0f})
        decals.AddDecal(At(x), 0.5f, 0.25f);
    EXPECT_EQ(decals.Count(), 2u) << "the oldest went";
    EXPECT_EQ(decals.GetLastPlacement().position.x, 3.0f);
    // Identity axes with a zero translation, so the drawn positions are those of the placements.
    decals.Render({{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}});
    ASSERT_EQ(m_renderer.drawn.size(), 2u);
    EXPECT_EQ(m_renderer.drawn[0].world.m[12], 3.0f) << "newest first";
    EXPECT_EQ(m_renderer.drawn[1].world.m[12], 2.0f);
    for (const SDrawn& d : m_renderer.drawn)
    {
        EXPECT_EQ(d.intensity, 0.5f) << "0.25 x the intensity scale 2, unfaded";
        EXPECT_EQ(d.focus, 0.5f);
        EXPECT_GE(d.shape, 0);
        EXPECT_LT(d.shape, 3);
    }
    EXPECT_EQ(m_renderer.masks[0], 0xFFFF);
}

TEST_F(QorDecals, RanksPastTheFadeStartFadeSmoothlyTowardTheFadeEnd)
{
    // Fading starts at rank 2 and would reach zero at rank 6. Nine decals at x = 0 to 8 go into a
    // ring that keeps six, so x = 8 down to 3 remain.
    GameData(2, 6);
    SQorDecals decals;
    ASSERT_EQ(decals.Load(CSymbol64(kPlatform)), kOk);
    EXPECT_EQ(decals.ring.Count(), 7u);
    for (u32 i = 0; i < 9; ++i)
        decals.AddDecal(At(static_cast<f32>(i)), 1.0f, 0.5f);
    EXPECT_EQ(decals.Count(), 6u);
    const CMatrix34 shift = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 5, 0}};
    decals.Render(shift);
    ASSERT_EQ(m_renderer.drawn.size(), 6u);
    // 0.5 times the scale 2 is 1 before fading. Past the start, t = (6 - rank) / 4 goes through
    // 3t² - 2t³: rank 3 has t = 0.75 and gives 0.84375, rank 4 gives 0.5, and rank 5 has t = 0.25
    // and gives 0.15625.
    const f32 expected[6] = {1.0f, 1.0f, 1.0f, 0.84375f, 0.5f, 0.15625f};
    for (u32 k = 0; k < 6; ++k)
    {
        EXPECT_FLOAT_EQ(m_renderer.drawn[k].intensity, expected[k]) << "rank " << k;
        EXPECT_EQ(m_renderer.drawn[k].world.m[12], static_cast<f32>(8 - k));
        EXPECT_EQ(m_renderer.drawn[k].world.m[13], 5.0f) << "the transform is applied";
    }
}

TEST_F(QorDecals, AFadeEndBelowOneOrVeryLargeIsClampedAsRead)
{
    // 0 would hold nothing, -1 a ring of 0 records (then a division by 0), -2 about 2^64 records.
    struct SCase
    {
        i64 fadeEnd;
        u64 ring;
    };
    // Anything below 1 becomes 1, which makes a ring of 2 that holds one decal; 5000 is cut to
    // kMaxFadeEnd.
    const SCase cases[] = {{0, 2}, {-2, 2}, {-100, 2}, {5000, SQorDecals::kMaxFadeEnd + 1}};
    for (const SCase& c : cases)
    {
        GameData(1, c.fadeEnd);
        SQorDecals decals;
        ASSERT_EQ(decals.Load(CSymbol64(kPlatform)), kOk);
        EXPECT_EQ(decals.ring.Count(), c.ring) << c.fadeEnd;
        decals.AddDecal(At(1.0f), 1.0f, 1.0f);
        decals.AddDecal(At(2.0f), 1.0f, 1.0f);
        // Two decals are laid, so the count is the smaller of 2 and the ring's capacity.
        EXPECT_EQ(decals.Count(), c.ring - 1 < 2 ? c.ring - 1 : 2u) << c.fadeEnd;
        m_host->UnloadScript("game_data");
    }
}

TEST_F(QorDecals, DegeneratePlacementsAndInertDecalsLayNothing)
{
    GameData(-1, -1);
    SQorDecals decals;
    ASSERT_EQ(decals.Load(CSymbol64(kPlatform)), kOk);
    decals.AddDecal(At(1.0f, 0.0f), 1.0f, 1.0f);
    EXPECT_EQ(decals.Count(), 0u) << "scale 0";
    // 0.001 cubed is 1e-9, below 2^-23 or about 1.2e-7, while the 0.01 used next gives 1e-6 and
    // passes.
    decals.AddDecal(At(1.0f, 1e-3f), 1.0f, 1.0f);
    EXPECT_EQ(decals.Count(), 0u) << "a scale whose cube is below 2^-23";
    decals.AddDecal(At(1.0f, 0.01f), 1.0f, 1.0f);
    EXPECT_EQ(decals.Count(), 1u);

    // No script, no texture symbols, or a texture that fails: inert.
    SQorDecals other;
    // Missing settings are no error: the load succeeds and AddDecal does nothing. A texture that
    // fails, as further below, does return one, and the decals stay just as inert.
    ASSERT_EQ(other.Load(CSymbol64(999)), kOk) << "a platform the script does not hold";
    other.AddDecal(At(1.0f), 1.0f, 1.0f);
    EXPECT_EQ(other.Count(), 0u);
    m_host->UnloadScript("game_data");
    SQorDecals noScript;
    EXPECT_EQ(noScript.Load(CSymbol64(kPlatform)), kOk);
    EXPECT_TRUE(noScript.ring.IsEmpty());
    GameData(-1, -1, "broken");
    SQorDecals broken;
    ErrCode code = broken.Load(CSymbol64(kPlatform));
    EXPECT_NE(code, kOk);
    ReleaseError(&code);
    broken.AddDecal(At(1.0f), 1.0f, 1.0f);
    EXPECT_EQ(broken.Count(), 0u);
}

class QorContactTrail : public QorDecals
{
protected:
    // A standing ground-filtered entity whose trail's last stamp lies at the origin; the contact moves along x.
    SQorEntity* Standing(CTestScene* scene)
    {
        SQorEntity* entity = AddBodyEntity(scene, m_cubes.Make(scene->GetZone(), {0.0f, 5.0f, 0.0f}));
        entity->flags |= SQorEntity::kFlagStanding | SQorEntity::kFlagStoodBefore;
        entity->SetShockwave(true, CSymbol64(kPlatform));
        SQorDecals* made = entity->shockwave;
        entity->SetShockwave(true, CSymbol64(kPlatform));
        EXPECT_EQ(entity->shockwave, made) << "the trail is made once";
        entity->groundNormal = {0.0f, 1.0f, 0.0f};
        return entity;
    }
    CCubeMaker m_cubes;
};

TEST_F(QorContactTrail, AMoveLaysAStampPerStepOnlyTheNewestTheRingKeeps)
{
    // The cube's reach is its bounding radius (about 0.87), so size 0.87 and the default step dist x size.
    for (const i64 fadeEnd : {6, 2})
    {
        GameData(1, fadeEnd);
        CTestScene scene;
        SQorEntity* entity = Standing(&scene);
        SQorDecals& decals = *entity->shockwave;
        const CPhBody* root = PhGetBody(entity->GetRootBodyHandle());
        CVector3 c;
        f32 reach = 0.0f;
        root->GetBoundingSphere(&c, &reach);
        const f32 size = reach;
        // The first stamp lands at the contact, the next ones every size along the move.
        entity->groundPoint = {0.0f, 0.0f, 0.0f};
        // Without the stood-before flag the contact counts as new, so a single stamp is laid right
        // at the ground point and the trail starts there.
        entity->flags &= ~SQorEntity::kFlagStoodBefore;
        entity->LayContactTrail(root, {1.0f, 0.0f, 0.0f});
        ASSERT_EQ(decals.Count(), 1u);
        entity->flags |= SQorEntity::kFlagStoodBefore;
        // Four whole steps fit into 4.5 sizes and the remaining half lays nothing, so the newest
        // stamp is at 4 sizes, about 3.46, and not at the contact.
        entity->groundPoint = {4.5f * size, 0.0f, 0.0f};
        entity->LayContactTrail(root, {1.0f, 0.0f, 0.0f});
        // One stamp from the first contact and four from the move make 5, which a fade end of 6
        // can hold; a fade end of 2 keeps only the last two.
        const u64 laid = fadeEnd == 6 ? 5u : 2u;
        EXPECT_EQ(decals.Count(), laid) << "4 stamps at 1, 2, 3, 4 steps; the ring keeps " << fadeEnd;
        EXPECT_NEAR(decals.GetLastPlacement().position.x, 4.0f * size, 1e-4f);
        EXPECT_NEAR(decals.GetLastPlacement().position.y, size * 0.5f, 1e-5f) << "half a size above the ground";
        EXPECT_NEAR(decals.GetLastPlacement().scale, 2.0f * size, 1e-5f);
        m_host->UnloadScript("game_data");
    }
}

TEST_F(QorContactTrail, ATeleportFarAwayLaysOnlyWhatTheRingCanKeep)
{
    GameData(1, 2);
    CTestScene scene;
    SQorEntity* entity = Standing(&scene);
    const CPhBody* root = PhGetBody(entity->GetRootBodyHandle());
    entity->groundPoint = {0.0f, 0.0f, 0.0f};
    entity->flags &= ~SQorEntity::kFlagStoodBefore;
    entity->LayContactTrail(root, {1.0f, 0.0f, 0.0f});
    entity->flags |= SQorEntity::kFlagStoodBefore;
    // A million steps away: without the cut this would lay a million stamps in one update.
    entity->groundPoint = {1.0e6f, 0.0f, 0.0f};
    entity->LayContactTrail(root, {1.0f, 0.0f, 0.0f});
    const SQorDecals& decals = *entity->shockwave;
    EXPECT_EQ(decals.Count(), 2u);
    m_renderer.drawn.clear();
    decals.Render({{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}});
    ASSERT_EQ(m_renderer.drawn.size(), 2u);
    // Drawing goes from newest to oldest, so entry 1 is the older of the two and entry 0 lies
    // further along still.
    EXPECT_GT(m_renderer.drawn[1].world.m[12], 0.99e6f) << "both kept stamps are the last ones of the way";
}
} // namespace
} // namespace NZyrQorTest
