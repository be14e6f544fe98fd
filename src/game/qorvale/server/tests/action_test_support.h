// The fixture of the player action tests: the rules' fixture whose server makes every entity it creates as a
// unit cube, with a second match peer besides the watcher.
#pragma once

#include "game/qorvale/server/server_hooks.h"
#include "numerics/random.h"
#include "game/qorvale/server/tests/rules_test_support.h"

namespace NZyrQorTest
{
class CActionTest : public CRulesTest
{
protected:
    void SetUp() override
    {
        CRulesTest::SetUp();
        m_previousRandom = GetThreadRandom();
        ASSERT_TRUE(SetThreadRandom(&m_random));
        s_cubes = &m_cubes;
        GetServerHooks().createEntityLocal = &CreateCube;
    }
    void TearDown() override
    {
        ResetServerHooks();
        SetThreadRandom(m_previousRandom);
        s_cubes = nullptr;
        CRulesTest::TearDown();
    }
    // Frees every player record and the configurations their seats made (before seating the slots again).
    void Unseat()
    {
        server->ReleasePlayers();
        server->DropPlayerConfigs();
    }
    // Every entity whose category is exactly kind.
    std::vector<SQorEntity*> OfKind(const char* kind)
    {
        std::vector<SQorEntity*> out;
        server->GetRootEntityTable().ForEach(
            [&](u64, SQorEntity& entity)
            {
                if (std::strcmp(entity.category, kind) == 0 && server->FindEntity(entity.id) != nullptr)
                    out.push_back(&entity);
            });
        return out;
    }
    template <class T> static T At(const std::vector<u8>& bytes, u64 offset)
    {
        T value;
        std::memcpy(&value, bytes.data() + offset, sizeof(T));
        return value;
    }

private:
    CRandom m_random{7};
    CRandom* m_previousRandom = nullptr;
    static u64 CreateCube(CQorServer* server, const char*, CSymbol64 asset, const char* kind,
                          const CVector3& position, const CVector4&)
    {
        SQorEntity* entity = AddBodyEntity(server, s_cubes->Make(server->GetZone(), position, true));
        if (entity == nullptr)
            return ~0ull;
        entity->assetSymbol = asset;
        std::strncpy(entity->category, kind, sizeof(entity->category) - 1);
        entity->createdTime = server->clockMicros;
        entity->SetBodiesOwnerId(entity->id);
        return entity->id;
    }
    static inline CCubeMaker* s_cubes = nullptr;
};
} // namespace NZyrQorTest
