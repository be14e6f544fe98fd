// Reading a 64-particle body's rigid motion (GetBodyRigidState) against the same sums in a plain double-precision
// loop: mean velocity, angular momentum and inertia tensor about the centroid, and the tensor's inverse.
#include "game/qorvale/body_helpers.h"
#include "physics/ph_body.h"

#include <benchmark/benchmark.h>

#include <cmath>

using namespace NZyrEngine;

namespace
{
// The particle count is shared by the body's setup and the plain loop, so both sum over the same
// 64 points.
constexpr u32 kParticles = 64;

struct SBody
{
    SBody()
    {
        // Every velocity is Cross(spin, r) plus the constant (1, 0, -0.5), so the particles move
        // as one rigid body turning at (0.1, 2.0, -0.3). The heights run from -1.0 to 1.1 in steps
        // of 0.3, and the points spread over all three axes, which keeps the inertia tensor
        // invertible.
        for (u32 i = 0; i < kParticles; ++i)
        {
            const f32 a = static_cast<f32>(i) * 0.7f;
            const CVector3 r = {std::cos(a) * 2.0f, static_cast<f32>(i % 8) * 0.3f - 1.0f, std::sin(a * 1.3f)};
            body.positions.Add(r);
            const CVector3 spin = Cross(CVector3{0.1f, 2.0f, -0.3f}, r);
            body.velocities.Add(CVector3{spin.x + 1.0f, spin.y, spin.z - 0.5f});
        }
    }
    CPhBody body;
};

SBody& Body()
{
    // Built on the first call, which both benchmarks make before their timed loop, so the setup is
    // not measured.
    static SBody body;
    return body;
}

void BodyRigidState(benchmark::State& state)
{
    const CPhBody& body = Body().body;
    for (auto _ : state)
    {
        CVector3 centre, linear, angular;
        GetBodyRigidState(body, &centre, &linear, &angular);
        benchmark::DoNotOptimize(angular);
    }
}

void PlainDoubleLoop(benchmark::State& state)
{
    const CPhBody& body = Body().body;
    for (auto _ : state)
    {
        const u32 n = kParticles;
        f64 c[3] = {0, 0, 0}, v[3] = {0, 0, 0};
        for (u32 i = 0; i < n; ++i)
        {
            c[0] += body.positions[i].x, c[1] += body.positions[i].y, c[2] += body.positions[i].z;
            v[0] += body.velocities[i].x, v[1] += body.velocities[i].y, v[2] += body.velocities[i].z;
        }
        // The centroid has to be finished before the second pass, because each offset there is
        // taken from it.
        for (f64& x : c)
            x /= n;
        f64 l[3] = {0, 0, 0}, xx = 0, yy = 0, zz = 0, xy = 0, xz = 0, yz = 0;
        for (u32 i = 0; i < n; ++i)
        {
            // Only the positions are centred. The offsets sum to zero, so a velocity common to all
            // particles cancels out of the angular momentum and need not be subtracted first.
            const f64 rx = body.positions[i].x - c[0], ry = body.positions[i].y - c[1], rz = body.positions[i].z - c[2];
            const f64 vx = body.velocities[i].x, vy = body.velocities[i].y, vz = body.velocities[i].z;
            l[0] += ry * vz - rz * vy, l[1] += rz * vx - rx * vz, l[2] += rx * vy - ry * vx;
            xx += ry * ry + rz * rz, yy += rx * rx + rz * rz, zz += rx * rx + ry * ry;
            xy -= rx * ry, xz -= rx * rz, yz -= ry * rz;
        }
        // The tensor is symmetric, so six cofactors are enough for its inverse, and the first
        // row's three also give the determinant. Points on one line would make that determinant
        // zero.
        const f64 c00 = yy * zz - yz * yz, c01 = xz * yz - xy * zz, c02 = xy * yz - xz * yy;
        const f64 c11 = xx * zz - xz * xz, c12 = xy * xz - xx * yz, c22 = xx * yy - xy * xy;
        const f64 inv = 1.0 / (xx * c00 + xy * c01 + xz * c02);
        // Inverse tensor times angular momentum: for this body the result is the spin of the
        // setup, (0.1, 2.0, -0.3), up to rounding.
        const f64 w[3] = {(c00 * l[0] + c01 * l[1] + c02 * l[2]) * inv, (c01 * l[0] + c11 * l[1] + c12 * l[2]) * inv,
                          (c02 * l[0] + c12 * l[1] + c22 * l[2]) * inv};
        benchmark::DoNotOptimize(w);
        benchmark::DoNotOptimize(v);
    }
}
} // namespace

BENCHMARK(BodyRigidState);
BENCHMARK(PlainDoubleLoop);
BENCHMARK_MAIN();
