// The chooser's form slots and their loading: one slot per loadout of the user (one in the awards phase, showing
// the selected loadout), filled one by one on a fiber that the chooser resumes 1/120 s per frame. Loading a slot
// (its configuration, its scene's archive, its form entity and attachments) is the spawner's; the loader keeps the
// order, the selection and the loaded state. Beginning the fall again lets a running load end, then loads every
// slot again from the start.
#pragma once

#include "base/types.h"
#include "game/qorvale/frontend/chooser_lineup.h"
#include "os/fiber.h"

#include <vector>

namespace NZyrEngine
{
// What loading a slot takes.
class IQorChooserSpawner
{
public:
    virtual ~IQorChooserSpawner() = default;
    // Fills slot (already reset with its index) from loadout loadoutIndex and spawns its form; runs on the load
    // fiber and may yield while archives load.
    virtual void LoadSlot(SQorChooserSlot* slot, u64 loadoutIndex) = 0;
    // Posts "events|player|chooser|enter_front" to the slot's form.
    virtual void PostEnterFront(const SQorChooserSlot& slot) = 0;
    // Plays the sound of an event ("events|chooser|fall_begin", ...).
    virtual void PlaySound(const char* event) = 0;
};

class CQorChooserFormLoader
{
public:
    explicit CQorChooserFormLoader(IQorChooserSpawner* spawner) : m_spawner(spawner) {}
    // Lets a running load end.
    ~CQorChooserFormLoader();
    CQorChooserFormLoader(const CQorChooserFormLoader&) = delete;
    CQorChooserFormLoader& operator=(const CQorChooserFormLoader&) = delete;

    // Makes loadoutCount default slots (1 in the awards phase), keeping the selection (0 when outside them).
    void ResetSlots(u64 loadoutCount, bool awards, u64 selected);
    // Starts loading the slots from the start (after a running load has ended).
    void BeginFall();
    // The chooser's frame: ends a finished load, else resumes it for 1/120 s. True while loading.
    bool Update();

    std::vector<SQorChooserSlot>& Slots() { return m_slots; }
    const std::vector<SQorChooserSlot>& Slots() const { return m_slots; }
    u64 GetSelected() const { return m_selected; }
    bool IsLoaded() const { return m_loaded; }
    bool IsLoading() const { return m_fiber.GetOsFiber() != nullptr; }

private:
    class CLoadFiber final : public CFiber
    {
    public:
        explicit CLoadFiber(CQorChooserFormLoader* owner) : m_owner(owner) {}
        void Run() override { m_owner->LoadSlots(); }

    private:
        CQorChooserFormLoader* m_owner;
    };

    void LoadSlots();
    // Runs a started load to its end and deletes its fiber.
    void FinishLoad();

    IQorChooserSpawner* m_spawner;
    std::vector<SQorChooserSlot> m_slots;
    CLoadFiber m_fiber{this};
    u64 m_selected = 0;
    bool m_awards = false;
    bool m_loaded = false;
};
} // namespace NZyrEngine
