/*
 * Allocates sound nodes and turns bank records into their media descriptor and node settings. One
 * cursor runs through a record, so the source block has to be consumed exactly before the node
 * block can be read. A rejected source block ends the load there, and the node block is not
 * touched.
 */
#include "engine/soundengine/hierarchy/sound_node.h"

#include "engine/soundengine/core/au_new.h"

namespace NZyrEngine
{
namespace
{
// Plug-in types: the low 4 bits of a plug-in id.
constexpr u32 kPluginNone = 0;
constexpr u32 kPluginCodec = 1;
constexpr u32 kPluginSource = 2;
constexpr u32 kPluginSourceWithParams = 5;
} // namespace

CAuSound* CAuSound::Create(u32 id)
{
    void* memory = AU::MemoryMgr::Malloc(AuDefaultPool(), sizeof(CAuSound));
    if (!memory)
        return nullptr;
    auto* sound = new (memory) CAuSound(id);
    sound->Register();
    return sound;
}

AuResult CAuSound::ReadSourceBlock(CAuItemCursor& cursor, AuMediaSource& source)
{
    const u32 pluginId = cursor.U32();
    const u8 bankStream = cursor.U8();
    const u32 sourceId = cursor.U32();
    const u32 size = cursor.U32();
    const u8 bits = cursor.U8();
    const u32 pluginType = pluginId & 0xF;
    bool hasParams = false;
    if (pluginType == kPluginSource || pluginType == kPluginSourceWithParams)
    {
        const u32 paramSize = cursor.U32();
        cursor.Skip(paramSize);
        hasParams = true;
    }
    // One check covers the reads above. This and the type checks below come before source is
    // written, so a rejected block leaves the caller's descriptor as it was.
    if (cursor.Failed())
        return kAuInvalidFile;
    u32 streamType = bankStream;
    if (pluginType == kPluginCodec)
    {
        if (bankStream >= 3)
            return kAuFail;
        // For a codec, 0 becomes stream type 3, while 1 and 2 both become 1; only 1 also sets
        // kAuSourceBankStreamed below.
        streamType = bankStream == 0 ? 3 : 1;
    }
    else if (pluginType != kPluginNone && pluginType != kPluginSource && pluginType != kPluginSourceWithParams)
    {
        return kAuFail;
    }
    source = AuMediaSource{};
    if (hasParams)
    {
        // A source plug-in made from its parameters: the voice creates it by its plug-in key.
        source.sourceId = sourceId;
        source.pluginId = pluginId;
        source.flags = 2u << 2;
        return kAuSuccess;
    }
    source.sourceId = sourceId;
    source.fileId = sourceId;
    source.inMemorySize = size;
    source.pluginId = pluginId;
    // Example: a codec with bankStream 0 and bits 1 gives 1 | 3 << 2 | 0x80 = 0x8D, from which
    // StreamType() returns 3.
    source.flags = (bits & 1u) | (bankStream == 1 ? kAuSourceBankStreamed : 0u) | ((streamType & 0x1F) << 2) |
                     ((bits & 2u) ? 1u << 9 : 0u) | ((bits & 8u) ? 1u << 11 : 0u) | kAuSourcePluginSet;
    return kAuSuccess;
}

AuResult CAuSound::ReadBankRecord(const u8* record, u32 size, bool exists, bool feedback)
{
    CAuItemCursor cursor(record, size);
    // The value is not used, but reading it moves the cursor to the source block.
    cursor.U32();
    const AuResult result = ReadSourceBlock(cursor, m_source);
    if (result != kAuSuccess)
        return result;
    return ReadNodeBlock(cursor, exists, feedback);
}
} // namespace NZyrEngine
