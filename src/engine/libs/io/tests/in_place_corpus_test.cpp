// Writes the seed inputs of the box tree and Dyn data root fuzz target with the test-side image writers. Run it
// by hand after the layouts change: ZYR_IN_PLACE_CORPUS_DIR=<io/fuzz/corpus/box_tree_dyn_root> io_tests
// --gtest_also_run_disabled_tests --gtest_filter='InPlaceCorpus.*'
#include "containers/testing/test_support.h"
#include "io/tests/in_place_writers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace NZyrEngine
{
namespace
{
TEST(InPlaceCorpus, DISABLED_WriteSeeds)
{
    const char* folder = std::getenv("ZYR_IN_PLACE_CORPUS_DIR");
    ASSERT_NE(folder, nullptr) << "set ZYR_IN_PLACE_CORPUS_DIR to the corpus folder";
    using namespace NInPlaceImages;

    WriteCorpusSeed(folder, "tree", BoxTreeImage(3, 3));
    WriteCorpusSeed(folder, "tree_empty", BoxTreeImage(0, 0));
    WriteCorpusSeed(folder, "tree_lying_count", BoxTreeImage(2, 5));
    WriteCorpusSeed(folder, "root", DynRootImage({std::vector<u8>{1, 2, 3, 4}, std::nullopt, std::vector<u8>{5, 6}}));
    WriteCorpusSeed(folder, "root_empty", std::vector<u8>(8, 0));
    std::vector<u8> cut = DynRootImage({std::vector<u8>{1, 2, 3, 4}, std::vector<u8>{9}});
    cut.resize(cut.size() - 4);
    WriteCorpusSeed(folder, "root_cut", cut);
}
} // namespace
} // namespace NZyrEngine
