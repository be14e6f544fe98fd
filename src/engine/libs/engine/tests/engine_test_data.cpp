// The data tree and the small capacities that the engine tests run on.
#include "animation/anim_set_resource.h"
#include "animation/skeleton_resource.h"
#include "containers/fixed_string.h"
#include "containers/testing/test_support.h"
#include "engine/testing/engine_test_capacities.h"
#include "engine/tests/engine_test_support.h"
#include "os/path_db.h"
#include "physics/physics_resource.h"
#include "resource/passthrough_resource.h"
#include "resource/quantizer_resource.h"
#include "tools/anim_writer/anim_fixtures.h"
#include "tools/archive_writer/archive_writer.h"
#include "tools/physics_writer/physics_fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace NZyrEngineTest
{
namespace
{
// GoogleTest runs SetUp once before the first test and TearDown once after the last, so the tests
// of the binary share one data tree and one published path database.
class CEngineTestEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        ASSERT_TRUE(m_scratch.IsValid());
        data.root = m_scratch.Path();
        WriteEngineTestArchive(data.root, "engine_assets", true);
        WriteEngineTestArchive(data.root, "engine_test_extra", false);
        // The order matters: InitRoots runs first, and SetTestDataRoots then overwrites three of
        // the roots, so those three point into the scratch folder whatever InitRoots put there.
        m_pathDb = std::make_unique<CPathDb>();
        m_pathDb->InitRoots("_data");
        SetTestDataRoots(m_pathDb.get(), data.root);
        data.pathDb = m_pathDb.get();
        // TearDown publishes null and does not restore an earlier database, so none may be set at
        // this point.
        ASSERT_EQ(GetPathDb(), nullptr);
        SetPathDb(data.pathDb);
        data.capacities = SmallEngineCapacities();
        SetEngineCapacities(&data.capacities);
    }
    void TearDown() override
    {
        // The published pointers are cleared before the database is destroyed, so the global one
        // does not outlive its object.
        SetEngineCapacities(nullptr);
        SetPathDb(nullptr);
        m_pathDb.reset();
    }

    // Filled by SetUp. Until then root is empty and pathDb is null, so a static initializer must
    // not read it.
    SEngineTestData data;

private:
    CScratchFolder m_scratch;
    std::unique_ptr<CPathDb> m_pathDb;
};

// Registration happens during static initialization, ahead of the test run. GoogleTest takes
// ownership of the object and deletes it, so nothing here may do so.
CEngineTestEnvironment* const g_environment =
    static_cast<CEngineTestEnvironment*>(::testing::AddGlobalTestEnvironment(new CEngineTestEnvironment));

// Copies the object's memory as it lies, in the machine's byte order: on a little-endian machine
// Bytes<u32>(2) gives 02 00 00 00. T must be trivially copyable.
template <class T> std::vector<u8> Bytes(const T& value)
{
    std::vector<u8> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

// The range insert needs bytes to be a different vector from *out.
void Append(std::vector<u8>* out, const std::vector<u8>& bytes)
{
    out->insert(out->end(), bytes.begin(), bytes.end());
}
} // namespace

const SEngineTestData& EngineTestData()
{
    return g_environment->data;
}

// For a root of "/t" the three entries become "/t", "/t/win7" and "/t/netcache/win7".
void SetTestDataRoots(CPathDb* db, const std::string& root)
{
    CopyString512(db->roots[kRootDataBuild], root.c_str());
    CopyString512(db->roots[kRootDataWin7], (root + "/win7").c_str());
    CopyString512(db->roots[kRootNetCacheWin7], (root + "/netcache/win7").c_str());
}

void WriteEngineTestArchive(const std::string& root, const char* name, bool withAssets)
{
    CArchiveWriter writer;
    if (withAssets)
    {
        // A linear curve from (0, 0) to (1, 2): count, keys, first and last x, the spare word and the flags.
        std::vector<u8> curve = Bytes<u32>(2);
        // The six floats are the keys (0, 0) and (1, 2), then first x 0 and last x 1. With the
        // count before them and two words after, the curve takes 4 + 24 + 4 + 4 = 36 bytes.
        for (const f32 value : {0.0f, 0.0f, 1.0f, 2.0f, 0.0f, 1.0f})
            Append(&curve, Bytes(value));
        Append(&curve, Bytes<u32>(0));
        Append(&curve, Bytes<u32>(kQuantizerLinear));
        const std::string text = "engine test blob";
        // A length word and then the text without a terminator: 4 + 16 = 20 bytes.
        std::vector<u8> blob = Bytes(static_cast<u32>(text.size()));
        blob.insert(blob.end(), text.begin(), text.end());

        const u64 curveType = WriterAssetType("CQuantizerResource", 0);
        const u64 blobType = WriterAssetType("CPassthroughResource", 0);
        EXPECT_EQ(writer.AddAsset(0, curveType, WriterSymbol("engine_test_curve"), curve.data(), curve.size()), kOk);
        EXPECT_EQ(writer.AddAsset(0, blobType, WriterSymbol("engine_test_blob"), blob.data(), blob.size()), kOk);
        // The versions come from the resource classes themselves, so the archive follows when a
        // class changes its version.
        EXPECT_EQ(writer.AddTypeVersion(0, curveType, CQuantizerResource::GetVersionOf()), kOk);
        EXPECT_EQ(writer.AddTypeVersion(0, blobType, CPassthroughResource::GetVersionOf()), kOk);

        // A skeleton and an animation set of the animation writer.
        const u64 skeletonType = WriterAssetType("CSkeletonResource", 0);
        const u64 setType = WriterAssetType("CAnimSetResource", 0);
        const std::string skeleton = NAnimWriter::WriteSkeleton(NAnimWriter::MakeChain3());
        const std::string set = NAnimWriter::WriteAnimSet(NAnimWriter::MakeCurvesSet());
        EXPECT_EQ(writer.AddAsset(0, skeletonType, WriterSymbol("engine_test_chain3"), skeleton.data(), skeleton.size()),
                  kOk);
        EXPECT_EQ(writer.AddAsset(0, setType, WriterSymbol("engine_test_curves"), set.data(), set.size()), kOk);
        // A 40-joint skeleton and a set of two looping raw clips over it (30 frames each).
        const std::string j40 = NAnimWriter::WriteSkeleton(NAnimWriter::MakeJ40());
        NAnimWriter::SAnimSet loops = NAnimWriter::MakeBenchSet(40, 30, 0, 1);
        // Only the first clip of the second set is taken. It lands at index 1 provided the first
        // set holds exactly one clip, and both uses of 1 in the lookup entry below rely on that.
        loops.clips.push_back(NAnimWriter::MakeBenchSet(40, 30, 0, 2).clips[0]);
        loops.lookup.push_back({loops.clips[1].name + 1, 1});
        const std::string loopSet = NAnimWriter::WriteAnimSet(loops);
        EXPECT_EQ(writer.AddAsset(0, skeletonType, WriterSymbol("engine_test_j40"), j40.data(), j40.size()), kOk);
        EXPECT_EQ(writer.AddAsset(0, setType, WriterSymbol("engine_test_j40_loops"), loopSet.data(), loopSet.size()),
                  kOk);
        // A three-joint chain along y, one unit a bone, without rotations.
        NAnimWriter::SSkeleton chain = NAnimWriter::MakeChain3();
        // The fixture is reused for its joints; its links and curves are dropped.
        chain.links.clear();
        chain.curves.clear();
        // The offsets along y are 0, 1 and 1, each relative to the joint before, which puts the
        // joints at heights 0, 1 and 2.
        for (u32 i = 0; i < 3; ++i)
            chain.transforms[i] = {0.0f, 0.0f, 0.0f, 1.0f, 0.0f, i == 0 ? 0.0f : 1.0f, 0.0f, 1.0f};
        const std::string bendChain = NAnimWriter::WriteSkeleton(chain);
        EXPECT_EQ(
            writer.AddAsset(0, skeletonType, WriterSymbol("engine_test_bend_chain"), bendChain.data(), bendChain.size()),
            kOk);
        // The physics asset of the bending chain: a body at each joint.
        const u64 physicsType = WriterAssetType("CPhysicsResource", 0);
        const std::string chainBodies = NPhysicsWriter::WriteAsset(NPhysicsWriter::MakeChain3Asset());
        // Shares its symbol with the skeleton above; the asset type keeps the two apart.
        EXPECT_EQ(writer.AddAsset(0, physicsType, WriterSymbol("engine_test_bend_chain"), chainBodies.data(),
                                  chainBodies.size()),
                  kOk);
        EXPECT_EQ(writer.AddTypeVersion(0, physicsType, CPhysicsResource::GetVersionOf()), kOk);
        // One version per type is enough, though three skeletons and two sets were added.
        EXPECT_EQ(writer.AddTypeVersion(0, skeletonType, CSkeletonResource::GetVersionOf()), kOk);
        EXPECT_EQ(writer.AddTypeVersion(0, setType, CAnimSetResource::GetVersionOf()), kOk);
    }
    std::vector<u8> primary;
    std::vector<u8> gpu;
    // Without assets this still builds and writes an archive, an empty one. A failed build returns
    // here, before any file is written.
    ASSERT_EQ(writer.Build(&primary, &gpu), kOk);
    ASSERT_EQ(WriteArchiveFiles(root, WriterSymbol(name), primary, gpu), kOk);
}
} // namespace NZyrEngineTest
