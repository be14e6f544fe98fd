// The entity namespace's natives of the front end's stages: the lab's form count, editing and form goals, the
// awards' form effects and the credits' orbiting camera handed to scripts.
#include "game/qorvale/client/local_player.h"
#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/frontend/lab_session.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/frontend/stage_flow.h"
#include "game/qorvale/natives/world_natives.h"

#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace
{
SQInteger LabSetFormCount(HSQUIRRELVM vm)
{
    return WithNativeScript(vm,
                            [](CSquirrelScript* s) -> SQInteger
                            {
                                const i64 count = s->GetInteger("$1", 0, false);
                                if (CQorLabSession* lab = GetActiveLabSession())
                                    lab->SetFormCount(count > 0 ? static_cast<u64>(count) : 0);
                                return 0;
                            });
}

SQInteger LabStartEditing(HSQUIRRELVM vm)
{
    return WithNativeScript(vm,
                            [](CSquirrelScript*) -> SQInteger
                            {
                                if (CQorLabSession* lab = GetActiveLabSession())
                                    lab->StartEditing();
                                return 0;
                            });
}

// Writes the goal of lab form "$2" (integer, default 0) into "$1[0]".."$1[2]": the script's own "spawn_offset",
// plus the form's ring place while the index is below the lab's form count. Nothing without a lab.
SQInteger LabFormGoal(HSQUIRRELVM vm)
{
    return WithNativeScript(vm,
                            [](CSquirrelScript* s) -> SQInteger
                            {
                                CQorLabSession* lab = GetActiveLabSession();
                                if (lab == nullptr)
                                    return 0;
                                const CVector3 offset = {s->GetFloat("spawn_offset[0]", 0.0f, false),
                                                         s->GetFloat("spawn_offset[1]", 0.0f, false),
                                                         s->GetFloat("spawn_offset[2]", 0.0f, false)};
                                const i64 index = s->GetInteger("$2", 0, false);
                                // A negative index is past every form: only the offset.
                                const CVector3 goal =
                                    lab->GetFormGoal(index >= 0 ? static_cast<u64>(index) : ~0ull, offset);
                                const f32 values[3] = {goal.x, goal.y, goal.z};
                                for (u32 i = 0; i < 3; ++i)
                                {
                                    char path[16];
                                    std::snprintf(path, sizeof(path), "$1[%u]", i);
                                    (void)s->SetFloat(path, values[i]);
                                }
                                return 0;
                            });
}

// Local player "$1" (integer, default 0) of the front end's match client sends event "$2" (text or symbol) to its
// chosen form during the awards; anything else does nothing. No result.
SQInteger AwardsFxEvent(HSQUIRRELVM vm)
{
    return WithNativeScript(vm,
                            [](CSquirrelScript* s) -> SQInteger
                            {
                                auto* environment = static_cast<SQorEnvironment*>(CQorvale::GetClientEnvironment());
                                auto* client = dynamic_cast<CQorClient*>(environment);
                                if (client == nullptr || client->phase != CQorClient::kPhaseAwards)
                                    return 0;
                                const u64 index = static_cast<u64>(s->GetInteger("$1", 0, false));
                                if (index >= client->localPlayers.size())
                                    return 0;
                                if (IQorChooser* chooser = client->localPlayers[index]->GetChooser())
                                    chooser->SendFormEvent(s->GetSymbol("$2", CSymbol64(), false));
                                return 0;
                            });
}

// Writes p, r, u and f into the table given first; nothing without credits.
SQInteger CreditsCamera(HSQUIRRELVM vm)
{
    return WithNativeScript(vm,
                            [](CSquirrelScript* s) -> SQInteger
                            {
                                const SQorCreditsCameraPose* pose = GetCreditsCameraPose();
                                if (pose == nullptr)
                                    return 0;
                                const struct
                                {
                                    const char* name;
                                    const f32* values;
                                } rows[4] = {{"p", pose->p}, {"r", pose->r}, {"u", pose->u}, {"f", pose->f}};
                                for (const auto& row : rows)
                                    for (u32 i = 0; i < 3; ++i)
                                    {
                                        char path[16];
                                        std::snprintf(path, sizeof(path), "$1|%s[%u]", row.name, i);
                                        (void)s->SetFloat(path, row.values[i]);
                                    }
                                return 0;
                            });
}
} // namespace

SQFUNCTION FindStageNativeBody(const char* name)
{
    if (std::strcmp(name, "lab_setformcount") == 0)
        return &LabSetFormCount;
    if (std::strcmp(name, "lab_startediting") == 0)
        return &LabStartEditing;
    if (std::strcmp(name, "lab_formgoal") == 0)
        return &LabFormGoal;
    if (std::strcmp(name, "awards_fxevent") == 0)
        return &AwardsFxEvent;
    if (std::strcmp(name, "credits_camera") == 0)
        return &CreditsCamera;
    return nullptr;
}
} // namespace NZyrEngine
