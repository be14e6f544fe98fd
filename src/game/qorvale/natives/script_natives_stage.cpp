// The entity namespace's natives of the front end's stages: the lab's form count and editing, and the credits'
// orbiting camera handed to scripts.
#include "game/qorvale/frontend/lab_session.h"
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
    if (std::strcmp(name, "credits_camera") == 0)
        return &CreditsCamera;
    return nullptr;
}
} // namespace NZyrEngine
