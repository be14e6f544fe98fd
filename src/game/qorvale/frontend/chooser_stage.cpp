#include "game/qorvale/frontend/chooser_stage.h"

#include "containers/error.h"
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/frontend/chooser.h"
#include "game/qorvale/frontend/chooser_ring.h"
#include "game/qorvale/frontend/chooser_solver.h"
#include "os/task_kernel.h"
#include "json/json.h"

#include <cstdio>
#include <vector>

namespace NZyrEngine
{
namespace
{
constexpr f32 kStageLoadSlice = 1.0f / 120.0f;
// Resumes of a cancelled load before it is cut off.
constexpr u32 kStageFinishResumes = 100000;
} // namespace

bool RemoveEntityTree(SQorEnvironment* environment, u64 id)
{
    SQorEntity* entity = environment->FindEntity(id);
    if (entity == nullptr)
        return false;
    // Taken out first: removing a child must not touch the list being walked.
    std::vector<u64> children;
    for (u64 i = 0; i < entity->children.Count(); ++i)
        children.push_back(entity->children[i]);
    entity->children.Clear();
    for (u64 child : children)
        RemoveEntityTree(environment, child);
    return environment->SQorEnvironment::RemoveEntity(id);
}

std::string ChooserStageName(const CJson* gameData, u64 levelId)
{
    if (gameData == nullptr)
        return "default";
    char path[96];
    std::snprintf(path, sizeof(path), "platforms|#%llu|chooser", static_cast<unsigned long long>(levelId));
    const char* stage = gameData->GetString(path, nullptr);
    return stage != nullptr && stage[0] != '\0' ? stage : "default";
}

std::string ChooserEnvironmentName(const char* stage)
{
    std::string name = std::string("chooser|") + stage;
    if (name.size() > 31)
        name.resize(31);
    return name;
}

CVector3 ChooserStageGravity(const CJson* clientConfig, const char* environmentName)
{
    char path[64];
    std::snprintf(path, sizeof(path), "%s|gravity", environmentName);
    return {0.0f, -ReadJsonNumber(clientConfig, path), 0.0f};
}

CQorChooserEnv::CQorChooserEnv(CQorvale* engine, int ownNode, const char* stage)
    : SQorEnvironment(engine, ownNode, CSymbol64(CSymbol64::HashString("qor_chooser")), ~0u, nullptr),
      m_name(ChooserEnvironmentName(stage))
{
    if (m_fiber.Create() != 0)
        m_fiber.Finish();
}

CQorChooserEnv::~CQorChooserEnv()
{
    if (m_fiber.GetOsFiber() == nullptr)
        return;
    m_fiber.cancel = true;
    for (u32 i = 0; i < kStageFinishResumes && m_fiber.IsContextSaved() && !m_fiber.IsFinished(); ++i)
        m_fiber.ResumeFor(kStageLoadSlice);
    m_fiber.Finish();
}

void CQorChooserEnv::RunCustomShapeJob(const void* record)
{
    SQorEnvironment::RunCustomShapeJob(record);
    RunChooserSolver(GetTaskScheduler(), static_cast<u32>(m_choosers.size()),
                     [this](u32 i)
                     {
                         if (m_choosers[i] != nullptr)
                             m_choosers[i]->SolveSlots();
                     });
}

bool CQorChooserEnv::UpdateLoad()
{
    if (m_fiber.GetOsFiber() != nullptr)
    {
        if (!m_fiber.IsFinished())
        {
            m_fiber.ResumeFor(kStageLoadSlice);
            if (!m_fiber.IsFinished())
                return false;
        }
        m_fiber.Finish();
        ApplyLevelSettings();
        m_loaded = true;
    }
    return m_loaded;
}

void CQorChooserEnv::LoadStage()
{
    const std::string list = (m_name + "|environment").substr(0, 127);
    const u64 count = clientConfig.GetCount(list.c_str());
    for (u64 i = 0; i < count && !m_fiber.cancel; ++i)
    {
        char path[160];
        std::snprintf(path, sizeof(path), "%s[%llu]", list.c_str(), static_cast<unsigned long long>(i));
        const CSymbol64 archive = clientConfig.GetSymbol(path, CSymbol64());
        for (SQorEnvironment* environment = this; environment != nullptr; environment = environment->parent)
            environment->archives.RequestArchive(archive);
        if (m_fiber.cancel)
            break;
        ErrCode error = 0;
        SQorEntity* level = CreateEntity(~0ull, &error);
        if (level == nullptr)
        {
            ReportError(error);
            continue;
        }
        level->SetEnvironment(this);
        level->SetActive(true);
        const ErrCode created =
            level->CreateLevel(level->id, archive, "", {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 1.0f});
        if (created != 0)
            ReportError(created);
        else
            ++m_levels;
    }
}

bool CQorChooserEnv::RemoveEntity(u64 id)
{
    return RemoveEntityTree(this, id);
}
} // namespace NZyrEngine
