#pragma once

#include "containers/logging.h"
#include "containers/testing/test_support.h"
#include "netservice/plugin_loader.h"
#include "os/path_db.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace NZyrEngine
{
// An error database, a path database whose "CPlugin" alias names the program's module folder (or a test
// module folder), and every log line kept for the test to read.
class CNetServiceTest : public CErrorDbTest
{
protected:
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        m_previousDb = GetPathDb();
        m_pathDb.InitRoots("");
        SetPathDb(&m_pathDb);
        UsePluginFolder(ZYR_PROGRAM_MODULES_DIR);
        Lines().clear();
        m_logging = AttachLoggingData(0, nullptr);
        if (m_logging != nullptr)
            m_logging->AddSink(&Sink, kLogDebug | kLogInfo | kLogWarning | kLogError);
    }
    void TearDown() override
    {
        if (m_logging != nullptr)
            ReleaseLoggingData();
        m_pathDb.ReleaseAlias(ZYR_SYM("CPlugin"));
        SetPathDb(m_previousDb);
        CErrorDbTest::TearDown();
    }

    // Points the "CPlugin" alias at folder.
    void UsePluginFolder(const std::string& folder)
    {
        if (m_pathDb.FindAlias(ZYR_SYM("CPlugin")) != nullptr)
            m_pathDb.ReleaseAlias(ZYR_SYM("CPlugin"));
        m_pathDb.AddAlias(ZYR_SYM("CPlugin"), (folder + "/").c_str(), nullptr, ~0ull, kPluginExtension);
    }

    // Lines logged at level that contain text.
    static u64 Logged(u32 level, const std::string& text)
    {
        u64 count = 0;
        for (const auto& [lineLevel, line] : Lines())
            if (lineLevel == level && line.find(text) != std::string::npos)
                ++count;
        return count;
    }
    static std::string AllLogged(u32 level)
    {
        std::string all;
        for (const auto& [lineLevel, line] : Lines())
            if (lineLevel == level)
                all += line + "\n";
        return all;
    }

    CPathDb m_pathDb;

private:
    static std::vector<std::pair<u32, std::string>>& Lines()
    {
        static std::vector<std::pair<u32, std::string>> lines;
        return lines;
    }
    static void Sink(u32 level, u64, const char* text) { Lines().emplace_back(level, text); }

    CPathDb* m_previousDb = nullptr;
    CLoggingData* m_logging = nullptr;
};
} // namespace NZyrEngine
