#!/usr/bin/env bash
# The graphics tool writes a texture, a shader set of our GLSL, a material and a quad mesh list; the archive tool
# packs them (and the texture's raw packfile as a loose file) into a data tree.
set -euo pipefail
gfx="$1"
archive="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
head -c $((16 * 16 * 4)) /dev/urandom > texels.rgba
cat > mesh.vert <<'GLSL'
#version 450
layout(location = 0) in vec3 position;
layout(location = 1) in vec2 texcoord;
layout(location = 0) out vec2 uv;
void main() { uv = texcoord; gl_Position = vec4(position, 1.0); }
GLSL
cat > mesh.frag <<'GLSL'
#version 450
layout(binding = 0) uniform sampler2D image;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 colour;
void main() { colour = texture(image, uv); }
GLSL
"$gfx" texture texels.rgba 16 16 5 2 tex
"$gfx" texture texels.rgba 16 16 5 5 texbc1 bc1
"$gfx" shader-set mesh.vert mesh.frag 7 textures/scene set
"$gfx" material sets/textured mat
"$gfx" quad quad
[ "$(stat -c %s tex.primary)" -eq 288 ] || { echo "the texture's primary data is not 288 bytes"; exit 1; }
echo 'void main() { undeclared(); }' > broken.frag
if "$gfx" shader-set mesh.vert broken.frag 7 textures/scene bad 2> broken.txt; then
    echo "a shader that does not compile was written"
    exit 1
fi
[ ! -e bad.primary ] || { echo "a refused shader set left a file"; exit 1; }
cat > scene.txt <<'DESC'
root data
class CGTextureResource 4440421228 gpu
class CGShaderSetResource 5865511717 gpu
class CGMaterialResource 4421411735
class CGMeshListResource 1475884277 gpu
class RawTexturePackfile 4440421228
archive gfx_scene
asset CGTextureResource textures/scene tex.primary tex.gpu
asset CGShaderSetResource sets/textured set.primary set.gpu
asset CGMaterialResource materials/scene mat.primary
asset CGMeshListResource meshes/quad quad.primary quad.gpu
loose RawTexturePackfile textures/scene tex.packfile
DESC
"$archive" scene.txt > summary.txt
[ "$(find data -type f | wc -l)" -eq 3 ] || { echo "expected the archive's two files and the packfile"; cat summary.txt; exit 1; }
# The engine's pass assets come out as committed under data/engine_assets/pass.
mkdir pass
"$gfx" engine-pass-assets pass
committed="$(dirname "$0")/../../../data/engine_assets/pass"
diff -r pass "$committed" > /dev/null || { echo "the engine pass assets differ from $committed"; exit 1; }
printf '%s\n' "" "nothing" "texture" "texture texels.rgba 16 16 6 2 x" "texture texels.rgba 16 16 5 6 x" \
    "texture texels.rgba 0 16 5 2 x" "texture texels.rgba 16 16 5 2 x bc7" "shader-set mesh.vert mesh.frag -1 t x" \
    "material" "quad" "engine-pass-assets" | "$(dirname "$0")/../tool_args/expect_refused_args.sh" "$gfx"
echo "graphics assets written and packed"
