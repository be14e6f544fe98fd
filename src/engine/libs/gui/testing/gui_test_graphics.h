/*
 * Test doubles for the GUI's two graphics interfaces. One answers display queries from public
 * fields that a test sets and counts the textures and draw data still held; the other lends its
 * own vectors as vertex and index memory and logs each draw. The uploaded bytes and the log
 * outlive the frame, so a test can read them back afterwards.
 */
#pragma once

#include "gui/gui_graphics.h"
#include "memory/allocator_set.h"

#include <cstring>
#include <vector>

// A stand-in display of a chosen size and a render target that records what the GUI uploads and draws.
namespace NZyrGui
{
class CTestGuiGraphics : public CGuiGraphics
{
public:
    u32 width = 1920;
    u32 height = 1080;
    bool display = true;
    int texturesLive = 0;
    int drawDataLive = 0;
    bool cursorHidden = false;
    u32 textureWidth = 0;
    u32 textureFormat = 0;

    bool GetDisplaySize(u32* w, u32* h) override
    {
        *w = width;
        *h = height;
        // The size is written even when display is false, so only the result tells the caller that
        // there is no display.
        return display;
    }
    i32 GetDisplayMode() override { return 0; }
    void GetResolutionRatio(f32* x, f32* y) override { *x = *y = 1.0f; }
    void* CreateTexture(u32 w, u32, u32 format, const u8*, const char*) override
    {
        ++texturesLive;
        textureWidth = w;
        textureFormat = format;
        // Every texture gets this same non-null address, so tests can count textures but not tell
        // them apart.
        return &m_texture;
    }
    void ReleaseTexture(void* texture) override { texturesLive -= texture != nullptr ? 1 : 0; }
    void SetGlobalTexture(const char*, void*) override {}
    // The handle is the new live count, so the first is 1 and a number can come back after a
    // release.
    i64 AcquireDrawData(const char*) override { return ++drawDataLive; }
    void ReleaseDrawData(i64) override { --drawDataLive; }
    void SetHideCursorInClient(bool hide) override { cursorHidden = hide; }
    bool IsVrEnabled() override { return false; }

private:
    int m_texture = 0;
};

class CRecordingTarget : public CGuiRenderTarget
{
public:
    struct SDraw
    {
        u32 count;
        u32 startIndex;
        i32 baseVertex;
        i32 scissor[4];
    };
    // Capacities count elements, not bytes: the defaults map 20 MiB of vertices (20 bytes each)
    // and 8 MiB of indices.
    u64 vertexCapacity = 1u << 20;
    u64 indexCapacity = 1u << 21;
    u32 indexSize = 4;
    std::vector<u8> vertices;
    std::vector<u8> indices;
    std::vector<SDraw> draws;
    i32 scissor[4] = {};
    // The thread's current allocator while the buffers were mapped.
    NZyrEngine::CAllocator* allocatorWhileMapped = nullptr;

    u64 GetVertexCapacity() override { return vertexCapacity; }
    u64 GetIndexCapacity() override { return indexCapacity; }
    u32 GetIndexSize() override { return indexSize; }
    bool MapBuffers(void** v, void** i) override
    {
        allocatorWhileMapped = NZyrEngine::GetCurrentAllocator();
        // Each mapping zeroes the buffers and may move them, so earlier contents and pointers do
        // not survive it.
        vertices.assign(vertexCapacity * 20, 0);
        indices.assign(indexCapacity * indexSize, 0);
        *v = vertices.data();
        *i = indices.data();
        return true;
    }
    void UnmapBuffers() override {}
    void SetTransform(const f32 (&)[16]) override {}
    void SetVertexOffset(u32) override {}
    // The log holds only the draws since the latest pipeline began; the scissor is not reset here.
    void BeginPipeline() override { draws.clear(); }
    void SetTexture(void*) override {}
    void SetScissor(i32 x, i32 y, i32 w, i32 h) override
    {
        scissor[0] = x;
        scissor[1] = y;
        scissor[2] = w;
        scissor[3] = h;
    }
    void DrawIndexed(u32 count, u32 start, i32 base, u32) override
    {
        // Copies the scissor in force now, since a later SetScissor overwrites the shared array.
        draws.push_back({count, start, base, {scissor[0], scissor[1], scissor[2], scissor[3]}});
    }
    void SetViewport(f32, f32, f32, f32) override {}
    void EndPipeline() override {}

    // Vertex n's position as uploaded.
    void VertexPosition(u64 n, f32* x, f32* y) const
    {
        std::memcpy(x, vertices.data() + 20 * n, 4);
        std::memcpy(y, vertices.data() + 20 * n + 4, 4);
    }
    u32 Index(u64 n) const
    {
        u32 value = 0;
        // Copies 2 or 4 bytes into a zeroed value, which on a little-endian machine widens a
        // 16-bit index correctly; indexSize must not exceed 4.
        std::memcpy(&value, indices.data() + indexSize * n, indexSize);
        return value;
    }
};
} // namespace NZyrGui
