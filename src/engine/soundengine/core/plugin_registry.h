#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_types.h"

namespace NZyrEngine
{
// Makes a plug-in object with the engine's plug-in allocator; null on failure.
using AuPluginCreate = void* (*)(void* allocator);
// Makes a codec source for a playback context; null on failure.
using AuCodecCreate = void* (*)(void* context);

// Plug-in types: codecs are type 1, devices type 4.
constexpr u32 kAuPluginTypeCodec = 1;
constexpr u32 kAuPluginTypeDevice = 4;

// The key of a plug-in: (plug-in id << 16) + (company id << 4) + type (low four bits).
constexpr u32 AuPluginKey(u32 type, u32 companyId, u32 pluginId)
{
    return (pluginId << 16) + (companyId << 4) + (type & 0xF);
}

// The plug-in and codec registry: tables of keys and their create functions, grown one entry at a time from the
// default pool. Lookups scan in registration order. It has no lock: registration happens before sounds play.
namespace AuPluginRegistry
{
// 2 when the key is registered already or the table can't grow; 31 for a null create function; 1.
AuResult RegisterPlugin(u32 type, u32 companyId, u32 pluginId, AuPluginCreate create, AuPluginCreate createParams);
// The same for codecs (type 1); 31 when either function is null.
AuResult RegisterCodec(u32 companyId, u32 codecId, AuCodecCreate createFile, AuCodecCreate createBank);
// *out = create(allocator): 2 for an unknown key or a null object; 1.
AuResult CreatePluginInstance(void* allocator, u32 key, void** out);
// *out = createParams(allocator): 2 for an unknown key or a null object; 1 with null without a parameter creator.
AuResult CreatePluginParams(void* allocator, u32 key, void** out);
// A codec source (kind 1 from a file, else from a bank); null for an unknown codec.
void* CreateCodecSource(void* context, u32 kind, u32 key);
// Frees the tables. 1.
AuResult Term();
} // namespace AuPluginRegistry
} // namespace NZyrEngine
