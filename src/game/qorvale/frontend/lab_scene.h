// The lab's scene: an environment of its own on which the lab's forms stand, its physics stepping as a front-end
// stage's under the "lab" screen's gravity. Without that screen the scene stays idle (no physics, no steps).
#pragma once

#include "base/types.h"
#include "game/qorvale/environment/qor_environment.h"

namespace NZyrEngine
{
class CQorScreenValues;

class CQorLabScene final : public SQorEnvironment
{
public:
    // engine may be null; screens is not owned. Sets the stage up from the "lab" screen when it exists.
    CQorLabScene(CQorvale* engine, CQorScreenValues* screens);

    // The simulation step of seconds: the entities, the physics and their post update; nothing while idle.
    void Step(f32 seconds);
    // Applies the level's render settings and ambience.
    void ApplySettings() { ApplyLevelSettings(); }
    // True when an entity of the scene has id and is not being released.
    bool IsEntityAlive(u64 id);
    // True when that entity has a root body.
    bool HasRootBody(u64 id);
    // True once the stage was set up from its screen.
    bool IsSetUp() const { return m_setUp; }

private:
    bool m_setUp = false;
};
} // namespace NZyrEngine
