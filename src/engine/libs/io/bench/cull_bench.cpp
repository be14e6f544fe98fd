// The box-tree frustum walk over 100,000 leaves against testing every leaf's box with CFrustum::TestBox, with
// none, a quarter and all of the leaves visible.
#include "io/frustum_cull_box_tree.h"
#include "io/tests/box_tree_builder.h"
#include "numerics/frustum.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr u32 kSide = 50;
// The 40 is the number of z layers in Boxes; both must change together, or the bit arrays sized
// from kLeaves no longer fit the boxes.
constexpr u32 kLeaves = kSide * kSide * 40;

// Unit boxes on a grid over [0, 100) × [0, 100) × [0, 80).
const std::vector<CAabb>& Boxes()
{
    static const std::vector<CAabb> boxes = []
    {
        std::vector<CAabb> out;
        for (u32 z = 0; z < 40; ++z)
            for (u32 y = 0; y < kSide; ++y)
                for (u32 x = 0; x < kSide; ++x)
                {
                    // x runs fastest, so box i is x + 50y + 2500z. Each unit box sits in the
                    // middle of a 2-unit cell, which keeps it clear of the planes at 50 and 100.
                    const CVector3 p = {2.0f * x + 0.5f, 2.0f * y + 0.5f, 2.0f * z + 0.5f};
                    out.push_back({p, {p.x + 1, p.y + 1, p.z + 1}});
                }
        return out;
    }();
    return boxes;
}

const CFrustumCullBoxTree& Tree()
{
    // The tree refers to this array instead of owning nodes, so the array is static too and is
    // attached just once, on the first call.
    static const std::vector<SBoxTreeNode> nodes = NBoxTreeBuilder::BuildTreeOf(Boxes());
    static CFrustumCullBoxTree tree;
    if (tree.GetNodeCount() == 0)
        tree.nodes.AttachExternal(const_cast<SBoxTreeNode*>(nodes.data()), nodes.size());
    return tree;
}

// An orthographic volume over x in [x0, x1), y in [y0, y1) and all of z. Visible share: 0 → none, 1 → a quarter,
// 2 → all.
CFrustum View(i64 share)
{
    // Share 0 starts at x = 200, beyond the last box, which ends at 99.5. Share 1 holds 25 × 25 ×
    // 40 = 25,000 boxes.
    const f32 x0 = share == 0 ? 200.0f : 0.0f;
    const f32 x1 = share == 0 ? 300.0f : share == 1 ? 50.0f : 100.0f;
    const f32 y0 = 0.0f;
    const f32 y1 = share == 1 ? 50.0f : 100.0f;
    const f32 w = x1 - x0;
    const f32 h = y1 - y0;
    CFrustum frustum;
    // The translation is in the last four values. For share 1, x = 0 maps to -1 and x = 50 to 1; z
    // from 0 to 80 maps to 0.5 to 0.9.
    frustum.SetFromMatrix(
        CMatrix44{{2 / w, 0, 0, 0, 0, 2 / h, 0, 0, 0, 0, 1.0f / 200, 0, -(x0 + x1) / w, -(y0 + y1) / h, 0.5f, 1}},
        false);
    return frustum;
}

void BM_CullFrustum(benchmark::State& state)
{
    const CFrustumCullBoxTree& tree = Tree();
    const CFrustum frustum = View(state.range(0));
    // One bit per leaf, rounded up to whole words: 3125 words for 100,000 leaves.
    std::vector<u32> words((kLeaves + 31) / 32);
    SGVisibilityBits bits{words.data(), words.size()};
    for (auto _ : state)
    {
        tree.CullFrustum(frustum, bits);
        benchmark::DoNotOptimize(words.data());
    }
    // Counted after the loop, so it costs no measured time; the counter lets the two methods'
    // results be compared.
    u64 visible = 0;
    for (u32 w : words)
        visible += static_cast<u64>(__builtin_popcount(w));
    state.counters["visible"] = static_cast<f64>(visible);
}
BENCHMARK(BM_CullFrustum)->Arg(0)->Arg(1)->Arg(2);

void BM_TestBoxLoop(benchmark::State& state)
{
    const std::vector<CAabb>& boxes = Boxes();
    const CFrustum frustum = View(state.range(0));
    std::vector<u32> words((kLeaves + 31) / 32);
    for (auto _ : state)
    {
        // The loop below only sets bits, so old ones must be cleared on each pass; that cost is
        // part of the measured time.
        std::fill(words.begin(), words.end(), 0u);
        for (u32 i = 0; i < boxes.size(); ++i)
            if (frustum.TestBox(boxes[i]) != 0)
                words[i / 32] |= 1u << (i % 32);
        benchmark::DoNotOptimize(words.data());
    }
    u64 visible = 0;
    for (u32 w : words)
        visible += static_cast<u64>(__builtin_popcount(w));
    state.counters["visible"] = static_cast<f64>(visible);
}
BENCHMARK(BM_TestBoxLoop)->Arg(0)->Arg(1)->Arg(2);
} // namespace
