#pragma once

#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/hierarchy/modulator_instance.h"
#include "engine/soundengine/hierarchy/modulator_subscriptions.h"

#include <vector>

namespace NZyrEngine
{
// Stands for the voices' modulator lists in tests and benchmarks: each instance a play attaches gains a user and
// a reference here until LetGo.
class CAuModulatorUsers : public IAuModulatorTarget
{
public:
    ~CAuModulatorUsers() { LetGo(); }
    AuResult AttachModulator(const IAuGameParamSubscriber*, u32, CAuModulatorInstance* instance) override
    {
        instance->SetUsers(instance->Users() + 1);
        ++instance->references;
        held.push_back(instance);
        uses.push_back(AuModulatorUse{instance});
        uses.back().KeepPlace();
        return kAuSuccess;
    }
    // What the voices' lists do after their frame: each held instance is stepped past once.
    void AdvanceFrame()
    {
        KeepPlaces();
        for (AuModulatorUse& use : uses)
            use.StepPast();
    }
    // Keeps the uses' places anew once they may have moved (before a frame's steps, as the lists do).
    void KeepPlaces()
    {
        if (!AuModulatorUse::PlacesHold(generation))
            for (AuModulatorUse& use : uses)
                use.KeepPlace();
    }
    void LetGo()
    {
        for (CAuModulatorInstance* instance : held)
        {
            instance->SetUsers(instance->Users() - 1);
            if (--instance->references == 0)
                AuDelete(instance);
        }
        held.clear();
        uses.clear();
    }
    std::vector<CAuModulatorInstance*> held;
    std::vector<AuModulatorUse> uses; // one per held instance, in order
    u32 generation = 0;               // the lanes' generation the uses' places were kept under
};
} // namespace NZyrEngine
