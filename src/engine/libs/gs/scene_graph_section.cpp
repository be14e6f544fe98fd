/*
 * Reads a scene's directed graph section in one forward pass. Read wraps the stream in a
 * serializer and lets ReadBody take the graph itself, then goes on with the roots, lookup table,
 * types and names from where that stopped. The first error makes all later steps fall through.
 */
#include "gs/scene_graph_section.h"

#include "io/binary_serializer.h"

namespace NZyrEngine
{
namespace
{
void DecodeVertex(const u8* bytes, SGraphVertex& vertex)
{
    vertex.targethead = LoadStored<u32>(bytes, 0);
    vertex.sourcehead = LoadStored<u32>(bytes, 4);
    vertex.id = LoadStored<u32>(bytes, 8);
    vertex.flags = LoadStored<u32>(bytes, 12);
}

void DecodeEdge(const u8* bytes, SGraphEdge& edge)
{
    edge.vhandle = LoadStored<u32>(bytes, 0);
    edge.nextedge = LoadStored<u32>(bytes, 4);
}

ErrCode ReadBody(CStreamSerializer& walk, SSceneGraphBody& graph)
{
    // The stride must match what the decoder loads: DecodeVertex takes four u32 at 0 to 12, hence
    // 16, and DecodeEdge two, hence 8.
    ErrCode code = ReadSceneElementList(walk, graph.verts, 16, DecodeVertex);
    if (code == kOk)
        code = ReadSceneElementList(walk, graph.sedges, 8, DecodeEdge);
    if (code == kOk)
        code = ReadSceneElementList(walk, graph.tedges, 8, DecodeEdge);
    if (code == kOk)
        code = ReadSceneTable(walk, graph.sourceleafs);
    if (code == kOk)
        code = ReadSceneTable(walk, graph.targetleafs);
    if (code == kOk)
        code = ReadSceneAttachedArray(walk, graph.idxremap);
    if (code == kOk)
        code = ReadSceneAttachedArray(walk, graph.deadlist);
    // The order of these pointers is the stored order of the four closing words.
    for (u32* field : {&graph.unusedsedgeidx, &graph.unusedtedgeidx, &graph.sedgecount, &graph.tedgecount})
        if (code == kOk)
            code = walk.SerializeUInt32(field);
    return code;
}
} // namespace

ErrCode SSceneGraphSection::Read(SSceneGraphSection& section, CStream& stream)
{
    CBinaryStreamSerializerAttach<1> walk(&stream);
    ErrCode code = ReadBody(walk, section.graph);
    if (code == kOk)
        code = ReadSceneAttachedArray(walk, section.roots);
    if (code == kOk)
        code = ReadSceneTable(walk, section.lookup);
    if (code == kOk)
        code = ReadSceneAttachedArray(walk, section.types);
    if (code == kOk)
        code = ReadSceneAttachedArray(walk, section.names);
    return code;
}
} // namespace NZyrEngine
