#pragma once

// GLSL 4.50 stages shared by the OpenGL tests and benchmarks.
namespace NZyrEngine
{
// A triangle over the whole viewport from three vertices without input.
inline constexpr const char* kFullscreenTriangleVertex = R"(#version 450
out gl_PerVertex { vec4 gl_Position; };
void main()
{
    vec2 corner = vec2((gl_VertexID << 1) & 2, gl_VertexID & 2);
    gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
}
)";

// Opaque red everywhere.
inline constexpr const char* kRedPixel = R"(#version 450
layout(location = 0) out vec4 colour;
void main() { colour = vec4(1.0, 0.0, 0.0, 1.0); }
)";
// Red at a fifth of full alpha, for blending.
inline constexpr const char* kFaintRedPixel = R"(#version 450
layout(location = 0) out vec4 colour;
void main() { colour = vec4(1.0, 0.0, 0.0, 0.2); }
)";
} // namespace NZyrEngine
