/*
 * Checks that particle positions survive being packed as cells of a grid laid around their
 * predicted places. Most cases build a frame, a reference shape and captured positions, write a
 * record, then read its header and indices raw or decode it against the same frame and reference.
 * A record does not carry the reference, so both directions must be given the same one. Hand-built
 * bad records, the rotation vector conversion and the player shade are checked on their own.
 */
#include "game/qorvale/replay/replay_format.h"
#include "game/qorvale/replay/replay_particles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace
{
using namespace NZyrEngine;

// Copies the header out with memcpy, since the bytes of a vector are not an object of the header's
// type. The record must hold at least a whole header.
SQorReplayParticleHeader HeaderOf(const std::vector<u8>& record)
{
    SQorReplayParticleHeader header;
    std::memcpy(&header, record.data(), sizeof(header));
    return header;
}

// The 4-byte cell indices follow the header directly. Nothing checks i against the record: with an
// even particle count, i equal to that count reads the padding.
u32 IndexOf(const std::vector<u8>& record, u64 i)
{
    u32 index;
    std::memcpy(&index, record.data() + sizeof(SQorReplayParticleHeader) + 4 * i, 4);
    return index;
}

// Positions and reference are paired by index and must be equally long, as the writer is told just
// one count. The 0xCD fill makes a byte the writer leaves untouched show up as non-zero.
std::vector<u8> Encode(const SQorParticleFrame& frame, const std::vector<CVector3>& positions,
                       const std::vector<CVector3>& reference)
{
    std::vector<u8> record(8 * GetParticleRecordUnits(positions.size()), 0xCD);
    WriteParticleRecord(record.data(), frame, positions.data(), reference.data(), positions.size());
    return record;
}

// A record is a 20-byte header plus 4 bytes per particle, rounded up to 8-byte units: 2 particles
// need 28 bytes and take 32, 14 need 76 and take 80.
TEST(ReplayParticles, RecordSizesFollowTheParticleCount)
{
    const struct
    {
        u64 particles;
        u64 bytes;
    } cases[] = {{1, 24}, {2, 32}, {3, 32}, {4, 40}, {14, 80}};
    for (const auto& c : cases)
        EXPECT_EQ(8 * GetParticleRecordUnits(c.particles), c.bytes) << c.particles;
}

// The deviations, 0.005 on x and 0.008 on y, stay below the smallest half extent of 0.01, so each
// axis spans 0.02.
TEST(ReplayParticles, SmallDeviationsGiveTheMinimumGrid)
{
    const SQorParticleFrame frame = {1.0f, {0.0f, 0.0f, 0.0f}, kQuatIdentity};
    const std::vector<CVector3> reference = {{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}};
    const std::vector<CVector3> positions = {{1.005f, 0.0f, 0.0f}, {0.0f, 0.992f, 0.0f}, {0.0f, 0.0f, 1.0f}};
    const std::vector<u8> record = Encode(frame, positions, reference);
    const SQorReplayParticleHeader header = HeaderOf(record);
    // (0.02^3)^(1/3) x 0.00061519584, worked out by hand.
    EXPECT_NEAR(header.cell, 1.2303917e-05f, 1e-10f);
    // 0.02 / 1.2303917e-05 is about 1625.5, cut to 1625 whole cells. Cubed that is 4,291,015,625,
    // just under the 2^32 a 32-bit index can tell apart.
    EXPECT_EQ(header.counts[0], 1625u);
    EXPECT_EQ(header.counts[1], 1625u);
    EXPECT_EQ(header.counts[2], 1625u);
    EXPECT_EQ(header.scale, 1.0f);
}

TEST(ReplayParticles, AParticleOnItsPredictionSitsInTheMiddleCellAndDecodesOntoIt)
{
    const SQorParticleFrame frame = {1.0f, {3.0f, -2.0f, 0.5f}, kQuatIdentity};
    const std::vector<CVector3> reference = {{0.25f, 0.5f, -0.75f}};
    const std::vector<CVector3> positions = {{3.25f, -1.5f, -0.25f}};
    const std::vector<u8> record = Encode(frame, positions, reference);
    // An odd count has a middle cell, 812 of 0 to 1624, centred on the prediction. The index is
    // 812 x (1 + 1625 + 1625^2) = 2,145,507,812.
    EXPECT_EQ(IndexOf(record, 0), 2145507812u); // cell (812, 812, 812) of 1625^3
    std::vector<CVector3> decoded = {{100.0f, 100.0f, 100.0f}};
    // Full weight replaces the 100s entirely. Exact comparison works because the coordinates are
    // binary fractions and the middle cell adds no offset.
    ASSERT_TRUE(DecodeParticleRecord(record.data(), record.size(), frame, reference.data(), decoded.data(), 1, 1.0f));
    EXPECT_EQ(decoded[0].x, positions[0].x);
    EXPECT_EQ(decoded[0].y, positions[0].y);
    EXPECT_EQ(decoded[0].z, positions[0].z);
}

// The extents are 0.1, 0.02 and 0.02. The cube root of their product, about 0.0342, gives a cell
// of about 2.104e-05, hence 4752 cells on x and 950 on the other two.
TEST(ReplayParticles, LargerDeviationsWidenTheirAxis)
{
    const SQorParticleFrame frame = {1.0f, {0.0f, 0.0f, 0.0f}, kQuatIdentity};
    const std::vector<CVector3> reference = {{0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}};
    const std::vector<CVector3> positions = {{0.05f, 0.01f, -0.01f}, {1.0f, 1.0f, 1.0f}};
    const std::vector<u8> record = Encode(frame, positions, reference);
    const SQorReplayParticleHeader header = HeaderOf(record);
    // The padding after an even count is zeroed.
    EXPECT_EQ(IndexOf(record, 2), 0u);
    EXPECT_EQ(header.counts[0], 4752u);
    EXPECT_EQ(header.counts[1], 950u);
    EXPECT_EQ(header.counts[2], 950u);
}

// A 14-particle body, rotated and scaled, with random deviations: every particle comes back within 1.5 E per axis,
// and a half weight lands half way.
TEST(ReplayParticles, DecodingLandsWithinACellOfTheCapture)
{
    std::mt19937 random(7);
    std::uniform_real_distribution<f32> spread(-0.3f, 0.3f);
    CVector4 orientation;
    QuatFromRotationVector(&orientation, {0.3f, -1.1f, 0.4f});
    const SQorParticleFrame frame = {1.7f, {10.0f, 2.0f, -4.0f}, orientation};
    std::vector<CVector3> reference(14), positions(14);
    for (u64 i = 0; i < 14; ++i)
    {
        reference[i] = {spread(random), spread(random), spread(random)};
        const CVector3 predicted = PredictParticle(frame, reference[i]);
        // The scaling spreads the deviations unevenly, up to 0.06, 0.03 and 0.015 per axis, so the
        // three counts differ and mixed-up axes would show.
        positions[i] = predicted + CVector3{spread(random) * 0.2f, spread(random) * 0.1f, spread(random) * 0.05f};
    }
    const std::vector<u8> record = Encode(frame, positions, reference);
    ASSERT_EQ(record.size(), 80u);
    const f32 e = HeaderOf(record).cell;
    std::vector<CVector3> decoded(14, CVector3{0.0f, 0.0f, 0.0f});
    ASSERT_TRUE(
        DecodeParticleRecord(record.data(), record.size(), frame, reference.data(), decoded.data(), 14, 1.0f));
    for (u64 i = 0; i < 14; ++i)
    {
        EXPECT_NEAR(decoded[i].x, positions[i].x, 1.5f * e) << i;
        EXPECT_NEAR(decoded[i].y, positions[i].y, 1.5f * e) << i;
        EXPECT_NEAR(decoded[i].z, positions[i].z, 1.5f * e) << i;
    }
    // The output starts at zero, so blending half way towards the decoded position must give half
    // of it.
    std::vector<CVector3> halfway(14, CVector3{0.0f, 0.0f, 0.0f});
    ASSERT_TRUE(
        DecodeParticleRecord(record.data(), record.size(), frame, reference.data(), halfway.data(), 14, 0.5f));
    for (u64 i = 0; i < 14; ++i)
        EXPECT_NEAR(halfway[i].x, decoded[i].x * 0.5f, 1e-4f) << i;
}

// A NaN or infinity let into the extents would spoil the cell size for the whole body; here the
// grid stays at its minimum of 1625.
TEST(ReplayParticles, NonFiniteParticlesCountAsOnTheirPrediction)
{
    const SQorParticleFrame frame = {1.0f, {0.0f, 0.0f, 0.0f}, kQuatIdentity};
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    const f32 inf = std::numeric_limits<f32>::infinity();
    const std::vector<CVector3> reference = {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}};
    const std::vector<CVector3> positions = {{nan, 0.0f, 0.0f}, {0.0f, inf, 0.0f}};
    const SQorReplayParticleHeader header = HeaderOf(Encode(frame, positions, reference));
    EXPECT_TRUE(std::isfinite(header.cell));
    EXPECT_EQ(header.counts[0], 1625u);
    EXPECT_EQ(header.counts[1], 1625u);
}

// Twice 3.0e38 is already beyond the largest f32, about 3.4e38, so the full extent overflows if
// doubled in that type.
TEST(ReplayParticles, HugeDeviationsKeepTheGridBelowTwoToThe32Cells)
{
    const SQorParticleFrame frame = {1.0f, {0.0f, 0.0f, 0.0f}, kQuatIdentity};
    const std::vector<CVector3> reference = {{0.0f, 0.0f, 0.0f}};
    const std::vector<CVector3> positions = {{3.0e38f, 0.0f, 0.0f}};
    const SQorReplayParticleHeader header = HeaderOf(Encode(frame, positions, reference));
    // The first factor is widened to f64 so that the product cannot wrap at 2^32 and pass by
    // accident.
    const f64 cells = static_cast<f64>(header.counts[0]) * header.counts[1] * header.counts[2];
    EXPECT_LT(cells, 4294967296.0);
    EXPECT_GE(header.counts[1], 1u);
}

// Each case breaks one rule: a grid with no cells, index 8 where 2 x 2 x 2 allows 0 to 7, and 16
// bytes where the header alone takes 20. The particle must keep its old value.
TEST(ReplayParticles, BadRecordsChangeNothing)
{
    const SQorParticleFrame frame = {1.0f, {0.0f, 0.0f, 0.0f}, kQuatIdentity};
    const CVector3 reference = {0.0f, 0.0f, 0.0f};
    struct
    {
        const char* what;
        SQorReplayParticleHeader header;
        u32 index;
        u64 bytes;
    } cases[] = {
        {"zero count", {1.0f, 0.01f, {0, 4, 4}}, 0, 24},
        {"index outside the grid", {1.0f, 0.01f, {2, 2, 2}}, 8, 24},
        {"short record", {1.0f, 0.01f, {2, 2, 2}}, 0, 16},
    };
    for (const auto& c : cases)
    {
        // The buffer is 24 bytes in every case; the short record is short just by the size passed
        // to the decoder.
        u8 record[24] = {};
        std::memcpy(record, &c.header, sizeof(c.header));
        std::memcpy(record + 20, &c.index, 4);
        CVector3 particle = {5.0f, 5.0f, 5.0f};
        EXPECT_FALSE(DecodeParticleRecord(record, c.bytes, frame, &reference, &particle, 1, 1.0f)) << c.what;
        EXPECT_EQ(particle.x, 5.0f) << c.what;
    }
}

// Records carry rotations as rotation vectors: small rotations must survive the trip, or every particle decoded
// against a slightly turned body lands cells away from where it was.
TEST(ReplayParticles, RotationVectorsKeepSmallAngles)
{
    // The second case turns by about 0.00022 radians; the cosine of half that rounds to 1 in f32,
    // so the angle has to come from the quaternion's vector part. The last, 3.0, stays below pi,
    // beyond which a shorter vector describes the same rotation.
    const CVector3 cases[] = {{0.0033f, 0.0f, -0.005f}, {1e-4f, 2e-4f, 0.0f}, {0.3f, -1.1f, 0.4f}, {0.0f, 3.0f, 0.0f}};
    for (const CVector3& v : cases)
    {
        CVector4 q;
        QuatFromRotationVector(&q, v);
        const CVector3 back = GetReplayRotationVector(q);
        const f32 tolerance = 1e-6f * (1.0f + Length(v));
        EXPECT_NEAR(back.x, v.x, tolerance);
        EXPECT_NEAR(back.y, v.y, tolerance);
        EXPECT_NEAR(back.z, v.z, tolerance);
    }
    // The identity has no axis; dividing by its zero length would give NaN, which fails this
    // comparison.
    const CVector3 none = GetReplayRotationVector(kQuatIdentity);
    EXPECT_EQ(LengthSquared(none), 0.0f);
}

// The shade falls as the level rises from 0 to 63. The middle value fits a straight line, rounded:
// 255 x 32 / 63 is about 129.5, giving 130.
TEST(ReplayParticles, PlayerShadeFollowsTheLevel)
{
    EXPECT_EQ(GetReplayPlayerShade(31), 130u);
    EXPECT_EQ(GetReplayPlayerShade(0), 255u);
    EXPECT_EQ(GetReplayPlayerShade(63), 0u);
}
} // namespace
