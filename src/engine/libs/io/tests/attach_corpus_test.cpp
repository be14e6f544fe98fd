// Writes the seed inputs of the attach fuzz target with the test writer. Run it by hand after the
// images change: ZYR_ATTACH_CORPUS_DIR=<io/fuzz/corpus/attach> io_tests
// --gtest_also_run_disabled_tests --gtest_filter='AttachCorpus.*'
#include "io/error_serialization.h"
#include "io/fuzz/attach_fuzz_sample.h"
#include "io/tests/io_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace NZyrEngine
{
namespace
{
// The DISABLED_ prefix makes gtest skip this test by default, so an ordinary run leaves the corpus
// untouched and only the explicit flag rewrites it.
TEST(AttachCorpus, DISABLED_WriteSeeds)
{
    const char* folder = std::getenv("ZYR_ATTACH_CORPUS_DIR");
    ASSERT_NE(folder, nullptr) << "set ZYR_ATTACH_CORPUS_DIR to the corpus folder";

    CErrMsg message("src/engine/libs/io/sample.cpp", 42, CSymbol64(0x1234), "a message of %d words", 5);
    CBasicErr basic("basic.cpp", 7, CSymbol64(0x99));
    // The records go in by pointer because one serialize function handles both directions, which
    // is why message and basic are named locals.
    WriteCorpusSeed(folder, "errmsg", WriteImage([&](CSerializer* s) { return SerializeErrorRecord(s, &message); }));
    WriteCorpusSeed(folder, "basicerr", WriteImage([&](CSerializer* s) { return SerializeErrorRecord(s, &basic); }));

    SAttachFuzzSample sample;
    sample.text.Assign("seed text");
    sample.small = 3;
    sample.half = -2;
    sample.u24[2] = 1;
    sample.word = 77;
    sample.wide = -5;
    sample.sound = 0xABCD;
    sample.symbol = ZYR_SYM("seed");
    sample.count = 3;
    std::strcpy(sample.name, "seed name");
    sample.sphere = {{1.0f, 2.0f, 3.0f}, 4.0f};
    sample.reals[1] = 1.5f;
    const std::vector<u8> image = WriteImage([&](CSerializer* s) { return InspectAttachFuzzSample(s, &sample); });
    WriteCorpusSeed(folder, "sample", image);
    // Keeps only the first 40 bytes, so this seed ends early; the full image must stay at least
    // that long or the iterator runs past its end.
    WriteCorpusSeed(folder, "sample_cut", std::vector<u8>(image.begin(), image.begin() + 40));

    std::vector<u8> table = {2, 0, 0, 0};
    for (u8 i = 0; i < 16 + 16; ++i)
        table.push_back(i);
    WriteCorpusSeed(folder, "table", table);

    // An array header of 56 bytes: byte 24 is the low byte of expand (4) and byte 40 that of used
    // (3). The 12 bytes after it suffice for three 4-byte elements.
    std::vector<u8> array(56, 0);
    array[24] = 4;
    array[40] = 3;
    for (u8 i = 0; i < 12; ++i)
        array.push_back(i);
    WriteCorpusSeed(folder, "array", array);
}
} // namespace
} // namespace NZyrEngine
