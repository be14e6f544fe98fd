#pragma once

#include "containers/testing/test_support.h"
#include "nodes/scene_container.h"
#include "nodes/tests/scene_test_support.h"
#include "os/frame_clock.h"

#include <gtest/gtest.h>

namespace NZyrEngine
{
// A current scene container and an error database on the test's thread, and a process clock the test may set
// the time scale of; all are gone after the test.
class CNodeKindTest : public CErrorDbTest
{
protected:
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        ASSERT_EQ(GetSceneContainer(), nullptr) << "an earlier test left a current scene container";
        ASSERT_EQ(m_container.Init(), kOk);
        SetSceneContainer(&m_container);
        m_previousClock = GetProcessClock();
        SetProcessClock(&m_clock);
    }
    void TearDown() override
    {
        SetProcessClock(m_previousClock);
        SetSceneContainer(nullptr);
        m_container.Shutdown();
        CErrorDbTest::TearDown();
    }
    CSceneNodeTables& Tables() { return *m_container.GetNodeTables(); }

    CSceneContainer m_container;
    CClock m_clock;
    CClock* m_previousClock = nullptr;
};

// Expects two vectors to agree within a small tolerance.
inline void ExpectNear3(const CVector3& actual, const CVector3& expected, f32 tolerance = 1e-4f)
{
    EXPECT_NEAR(actual.x, expected.x, tolerance);
    EXPECT_NEAR(actual.y, expected.y, tolerance);
    EXPECT_NEAR(actual.z, expected.z, tolerance);
}

// Expects two rotations to agree up to the sign of the quaternion.
inline void ExpectSameRotation(const CVector4& actual, const CVector4& expected, f32 tolerance = 1e-4f)
{
    const f32 dot = actual.x * expected.x + actual.y * expected.y + actual.z * expected.z + actual.w * expected.w;
    EXPECT_NEAR(dot * dot, 1.0f, tolerance)
        << "rotations (" << actual.x << ", " << actual.y << ", " << actual.z << ", " << actual.w << ") and ("
        << expected.x << ", " << expected.y << ", " << expected.z << ", " << expected.w << ") differ";
}
} // namespace NZyrEngine
