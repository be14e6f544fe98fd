/*
 * Builds small particle graph assets as byte strings and checks what loading them does to the
 * resource. One stream carries the counts and blocks, the other the GPU data, and the loaded
 * arrays point straight into those bytes. The strings handed to the fixture must therefore outlive
 * every use of the graph. The tests cover attaching and reloading, zero counts, and stream errors
 * that must leave the graph empty.
 */
#include "containers/testing/test_support.h"
#include "gs/particle_graph_resource.h"
#include "io/mem_stream.h"
#include "io/stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace NZyrEngine;

namespace
{
// The stored form of a graph, written field by field.
struct SGraphImage
{
    std::string bytes;

    SGraphImage& U32(u32 value) { return Raw(&value, 4); }
    SGraphImage& U64(u64 value) { return Raw(&value, 8); }
    SGraphImage& Fill(u64 count, char first)
    {
        // Values run upward from first, so every byte tells its own position: Fill(3, 'r') appends
        // "rst".
        for (u64 i = 0; i < count; ++i)
            bytes.push_back(static_cast<char>(first + i));
        return *this;
    }
    SGraphImage& Raw(const void* data, u64 size)
    {
        bytes.append(static_cast<const char*>(data), size);
        return *this;
    }
};

// Nodes, links, bytes and raw data of the given counts, then the GPU size.
SGraphImage Graph(u32 nodes, u32 links, u32 bytes, u32 raw, u64 gpu)
{
    SGraphImage image;
    // Each count comes right before its block, with no padding. Graph(2, 1, 1, 3, 5) puts the
    // nodes at 4, the links at 56, the single byte at 76 and the raw data at 81, for 92 bytes in
    // all.
    image.U32(nodes).Fill(nodes * 24ull, 'a').U32(links).Fill(links * 16ull, 'A').U32(bytes).Fill(bytes, '0');
    image.U32(raw).Fill(raw, 'r').U64(gpu);
    return image;
}

class ParticleGraphTest : public CErrorDbTest
{
protected:
    // The strings come in by reference because the graph keeps pointers into them; a by-value
    // parameter would dangle once this returns.
    ErrCode Load(std::string& primary, std::string& gpu, bool persistent = true)
    {
        m_streams[0].Bind(primary.data(), primary.size(), persistent);
        m_streams[1].Bind(gpu.data(), gpu.size(), persistent);
        return m_graph.Load(m_streams);
    }
    void ExpectEmpty()
    {
        // Counts are summed and flags are OR-ed, so one leftover in any array is enough to fail.
        EXPECT_EQ(m_graph.nodes.Count() + m_graph.links.Count() + m_graph.bytes.Count(), 0u);
        EXPECT_EQ(m_graph.nodes.flags | m_graph.links.flags | m_graph.bytes.flags, 0u);
        EXPECT_EQ(m_graph.raw.mem, nullptr);
        EXPECT_EQ(m_graph.gpu.mem, nullptr);
        EXPECT_EQ(m_graph.attached, 0u);
    }

    CMemStream m_streams[kAssetVariantCount];
    CGParticleGraphResource m_graph;
};

TEST_F(ParticleGraphTest, AttachesEveryBlockInPlaceAtAnyBytePosition)
{
    // One byte of bytes puts every later block off any alignment.
    std::string primary = Graph(2, 1, 1, 3, 5).bytes;
    std::string gpu = "0123456789";
    ASSERT_EQ(Load(primary, gpu), kOk);
    EXPECT_EQ(m_graph.attached, 1u);
    ASSERT_EQ(m_graph.nodes.Count(), 2u);
    EXPECT_EQ(reinterpret_cast<const char*>(m_graph.nodes.Data()), primary.data() + 4) << "not copied";
    // A node takes 24 bytes, so the second starts 24 letters into the fill, at 'y'.
    EXPECT_EQ(m_graph.nodes[1].bytes[0], 'a' + 24);
    EXPECT_EQ(m_graph.nodes.flags & kArrayExternalView, kArrayExternalView);
    ASSERT_EQ(m_graph.links.Count(), 1u);
    EXPECT_EQ(m_graph.links[0].bytes[15], 'A' + 15);
    ASSERT_EQ(m_graph.bytes.Count(), 1u);
    EXPECT_EQ(m_graph.raw.size, 3u);
    EXPECT_EQ(std::memcmp(m_graph.raw.mem, "rst", 3), 0);
    EXPECT_EQ(m_graph.gpu.mem, gpu.data());
    EXPECT_EQ(m_graph.gpu.size, 5u);
    // Only the 5 bytes the graph asks for are taken, although the GPU stream holds 10.
    EXPECT_EQ(m_streams[1].Tell(), 5u);
    m_graph.Unload();
    ExpectEmpty();
    // Loaded again from the same pair after the unload.
    ASSERT_EQ(Load(primary, gpu), kOk);
    EXPECT_EQ(m_graph.links.Count(), 1u);
}

TEST_F(ParticleGraphTest, ZeroCountsLeaveTheArraysAsMade)
{
    std::string primary = Graph(0, 0, 0, 0, 0).bytes;
    // One byte is needed even for GPU size 0, as an empty stream is an error of its own.
    std::string gpu = "x";
    ASSERT_EQ(Load(primary, gpu), kOk);
    EXPECT_EQ(m_graph.nodes.Data(), CArray<SGParticleGraphNode>().Data()) << "the storage of a new array";
    EXPECT_EQ(m_graph.nodes.flags, 0u);
    EXPECT_EQ(m_graph.raw.mem, nullptr);
    EXPECT_EQ(m_graph.raw.size, 0u);
    EXPECT_EQ(m_graph.gpu.size, 0u);
    EXPECT_EQ(m_streams[1].Tell(), 0u) << "0 GPU bytes are mapped";
}

TEST_F(ParticleGraphTest, StreamErrorsEndTheLoadAndKeepNothing)
{
    struct SCase
    {
        const char* what;
        std::string primary;
        std::string gpu;
        bool persistent;
        const char* message;
    };
    std::string oneTooMany = Graph(1, 0, 0, 0, 0).bytes;
    // The image is 48 bytes long, while two nodes would need 4 + 48 = 52. The low byte of the
    // count comes first in memory on a little-endian machine.
    oneTooMany[0] = 2; // the count claims a second node that is not there
    const SCase cases[] = {
        {"a count past the end", oneTooMany, "g", true, "Offset is past the end of the stream"},
        {"a GPU block past the end", Graph(1, 1, 1, 1, 4).bytes, "123", true, "Offset is past the end of the stream"},
        {"size 0 over an empty GPU stream", Graph(1, 0, 0, 0, 0).bytes, "", true, "Stream is empty"},
        {"a cut primary stream", Graph(1, 0, 0, 0, 0).bytes.substr(0, 30), "g", true,
         "Offset is past the end of the stream"},
        {"an empty primary stream", "", "g", true, "Stream is empty"},
        {"a stream that lends nothing", Graph(1, 0, 0, 0, 0).bytes, "g", false,
         "IO: Stream is not persistent - can't attach"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The cases are const, and Load wants strings it can modify, so each round works on copies
        // that live until its checks are done.
        std::string primary = c.primary;
        std::string gpu = c.gpu;
        // The same graph serves every case without an unload between them, so each failed load
        // must clean up after itself.
        ErrCode code = Load(primary, gpu, c.persistent);
        if (c.persistent)
            EXPECT_TRUE(IsError(code, kCodeError, c.message));
        else
            EXPECT_TRUE(IsError(code, c.message));
        ReleaseError(&code);
        ExpectEmpty();
    }
}
} // namespace
