// Fuzz target for the culling walk over scene box trees and the scene's culling cells: the input gives a
// view-projection matrix, the size of the visibility bit set and the tree's nodes, which are loaded in place
// through the tree's own reader and then walked with and without the near plane; what follows the tree is read as
// a culling-cell section. The walk must never read past the nodes or write past the bit set, a refused tree must
// show everything, and the cell arrays must lie inside the input (or be empty after a failure).
#include "containers/error.h"
#include "containers/error_db.h"
#include "containers/testing/fuzz_error_db.h"
#include "io/binary_serializer.h"
#include "io/frustum_cull_box_tree.h"
#include "io/mem_stream.h"
#include "io/scene_cull_cells.h"
#include "numerics/frustum.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr std::size_t kMatrixBytes = sizeof(CMatrix44);
constexpr u32 kGuard = 0x5A5A5A5Au;

void Walk(const CFrustumCullBoxTree& tree, const CFrustum& frustum, u64 wordCount, bool cascade)
{
    // The bit set sits between guard words, so a stray write shows even where the sanitizer would not see one.
    std::vector<u32> words(wordCount + 2, kGuard);
    SGVisibilityBits bits{words.data() + 1, wordCount};
    const bool accepted = cascade ? tree.CullCascadeFrustum(frustum, bits) : tree.CullFrustum(frustum, bits);
    FuzzCheck(words.front() == kGuard && words.back() == kGuard);
    if (!accepted)
        for (u64 i = 0; i < wordCount; ++i)
            FuzzCheck(bits.words[i] == ~0u);
}
// Reads the bytes from offset on as a culling-cell section.
void LoadCells(std::vector<u8>& bytes, u64 offset)
{
    CMemStream memory;
    memory.Bind(bytes.data() + offset, bytes.size() - offset, true);
    CBinaryStreamSerializerAttach<1> attach(&memory);
    SGSceneCullCells cells;
    ErrCode code = cells.AttachLoad(&attach);
    const u8* begin = bytes.data() + offset;
    const u8* end = bytes.data() + bytes.size();
    auto inside = [begin, end](const auto& array)
    {
        const u8* first = reinterpret_cast<const u8*>(array.Data());
        return array.Count() == 0 || (first >= begin && first + array.Count() * sizeof(array[0]) <= end);
    };
    FuzzCheck(inside(cells.cells) && inside(cells.firstTable) && inside(cells.records) && inside(cells.secondTable));
    if (code != kOk)
    {
        FuzzCheck(cells.cells.Count() + cells.firstTable.Count() + cells.records.Count() + cells.secondTable.Count() ==
                  0);
        ReleaseError(&code);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CErrorDb* const database = FuzzThreadErrorDb();
    FuzzCheck(database != nullptr);
    if (size < kMatrixBytes + 1)
        return 0;

    CMatrix44 matrix;
    std::memcpy(matrix.m, data, kMatrixBytes);
    const u64 wordCount = data[kMatrixBytes] % 64;
    // The rest is the tree's stream: a u32 node count and the nodes.
    std::vector<u8> stream(data + kMatrixBytes + 1, data + size);
    CMemStream memory;
    memory.Bind(stream.data(), stream.size(), true);
    CBinaryStreamSerializerAttach<1> attach(&memory);
    CFrustumCullBoxTree tree;
    ErrCode code = tree.Load(&attach);
    if (code != kOk)
    {
        ReleaseError(&code);
        return 0;
    }
    LoadCells(stream, memory.position);
    CFrustum frustum;
    frustum.SetFromMatrix(matrix, (data[kMatrixBytes] & 0x80) != 0);
    Walk(tree, frustum, wordCount, false);
    Walk(tree, frustum, wordCount, true);
    // Refusals are reported and released at once.
    FuzzCheck(database->GetUsedCount() == 0);
    return 0;
}
