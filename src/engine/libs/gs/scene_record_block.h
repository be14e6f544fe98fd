#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/mem_block.h"
#include "gs/stored_fields.h"
#include "io/stream.h"

namespace NZyrEngine
{
// A section of the scene's data: 112-byte records, three lists of u64 and three raw blocks, all borrowed from the
// stream in place. Stored form, without padding: u32 count + count × 112 bytes; three times u32 count + count × 8
// bytes; three times u32 byte count b + b bytes; a u64 (not used). A count of 0 leaves its array as it was and a
// size of 0 leaves its block's address as it was.
struct SGSceneRecordBlock
{
    CArray<SStoredRecord<112>> records;
    CArray<SStoredRecord<8>> list1;
    CArray<SStoredRecord<8>> list2;
    CArray<SStoredRecord<8>> list3;
    CMemBlock blocks[3];
    // 1 while the arrays and blocks point into the stream.
    u64 attached = 0;

    SGSceneRecordBlock() = default;
    SGSceneRecordBlock(const SGSceneRecordBlock&) = delete;
    SGSceneRecordBlock& operator=(const SGSceneRecordBlock&) = delete;
    // Forgets borrowed storage, never freeing it.
    ~SGSceneRecordBlock();

    // Reads the section at the stream's position; the first stream error ends the read (the flag is set only when
    // everything was read).
    static ErrCode Read(SGSceneRecordBlock& block, CStream& stream);
    // Forgets every array and block without freeing anything and clears the flag; a second call changes nothing.
    static void Forget(SGSceneRecordBlock& block);
};
} // namespace NZyrEngine
