#include "gs/scene_record_block.h"

namespace NZyrEngine
{
SGSceneRecordBlock::~SGSceneRecordBlock()
{
    // Nothing here owns storage (a read that failed part-way leaves borrowed blocks with the flag clear).
    Forget(*this);
}

ErrCode SGSceneRecordBlock::Read(SGSceneRecordBlock& block, CStream& stream)
{
    ErrCode code = AttachCountedArray(stream, block.records);
    for (CArray<SStoredRecord<8>>* list : {&block.list1, &block.list2, &block.list3})
        if (code == kOk)
            code = AttachCountedArray(stream, *list);
    for (CMemBlock& mem : block.blocks)
    {
        if (code != kOk)
            return code;
        u32 size = 0;
        code = stream.Read(sizeof size, &size);
        if (code != kOk)
            return code;
        mem.size = size;
        if (size == 0)
            continue;
        void* mapped = nullptr;
        code = stream.Map(&mapped, size);
        if (code == kOk)
            mem.mem = mapped;
        else
            mem.size = 0;
    }
    if (code == kOk)
        code = stream.Read(sizeof block.attached, &block.attached);
    if (code == kOk)
        block.attached = 1;
    return code;
}

void SGSceneRecordBlock::Forget(SGSceneRecordBlock& block)
{
    // Every array here only ever borrows, so freeing one forgets its storage.
    block.records.Free();
    block.list1.Free();
    block.list2.Free();
    block.list3.Free();
    for (CMemBlock& mem : block.blocks)
    {
        mem.mem = nullptr;
        mem.size = 0;
    }
    block.attached = 0;
}
} // namespace NZyrEngine
