// Fuzz target for the in-place readers of scene data: any byte string is
// bound to a persistent memory stream and loaded as a box tree, and checked
// and walked as a Dyn data root. Every failure must be a clean error code,
// nothing may be read outside the input, a loaded tree's nodes must lie
// inside it and every record must be released.
#include "containers/error.h"
#include "containers/error_db.h"
#include "containers/testing/fuzz_error_db.h"
#include "io/binary_serializer.h"
#include "io/dyn_data_root.h"
#include "io/frustum_cull_box_tree.h"
#include "io/mem_stream.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace NZyrEngine;

namespace
{
void Release(ErrCode code)
{
    if (code != 0)
        ReleaseError(&code);
}

void LoadTree(std::vector<u8>& bytes)
{
    CMemStream stream;
    stream.Bind(bytes.data(), bytes.size(), true);
    CBinaryStreamSerializerAttach<1> attach(&stream);
    CFrustumCullBoxTree tree;
    const ErrCode code = tree.Load(&attach);
    if (code == kOk && tree.GetNodeCount() != 0)
    {
        const u8* first = tree.GetNode(0).bytes;
        FuzzCheck(tree.IsBorrowed());
        FuzzCheck(first == bytes.data() + 4);
        FuzzCheck(first + tree.GetNodeCount() * sizeof(SBoxTreeNode) <= bytes.data() + bytes.size());
    }
    if (code != kOk)
        FuzzCheck(tree.GetNodeCount() == 0);
    Release(code);
    FuzzCheck(stream.position <= stream.size);
}

void WalkRoot(std::vector<u8>& bytes)
{
    // The root sits at the start of the data, which is at least as large as the root's own field.
    std::vector<u8> data(bytes);
    const u64 size = data.size();
    data.resize(size < 8 ? 8 : size);
    auto* root = reinterpret_cast<CDynDataRoot*>(data.data());
    const ErrCode code = root->CheckBounds(data.data(), size);
    if (code != kOk)
    {
        Release(code);
        return;
    }
    i64 distance = 0;
    std::memcpy(&distance, data.data(), sizeof(distance));
    u16 count = 0;
    if (distance != 0)
        std::memcpy(&count, data.data() + distance, sizeof(count));
    for (u64 i = 0; i <= count; ++i)
    {
        const auto* payload = static_cast<const u8*>(root->GetElement(i, CSymbol64()));
        FuzzCheck((payload != nullptr) == (root->HasElement(i) != 0));
        if (payload != nullptr)
        {
            FuzzCheck(payload >= data.data() + 8 && payload <= data.data() + size);
            FuzzCheck(i < count);
        }
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CErrorDb* const database = FuzzThreadErrorDb();
    FuzzCheck(database != nullptr);

    std::vector<u8> bytes(data, data + size);
    LoadTree(bytes);
    WalkRoot(bytes);
    FuzzCheck(database->GetUsedCount() == 0);
    return 0;
}
