// Entity scripts of a compiled test graph module (qorenv_test_graph, built beside the test program) that logs, per
// instance context, every event, parameter and update it receives. Install serves its script asset from loose
// files under a scratch data root and copies the module beside the program under the asset's name; Log reads the
// lines back with each instance's context replaced by a given name.
#pragma once

#include "containers/symbol64.h"
#include "os/asset_selection.h"
#include "os/path_db.h"
#include "os/sys_module.h"
#include "resource/factory_registry.h"
#include "resource/file_resource_table.h"
#include "script/resource/script_instance.h"
#include "script/resource/script_resource.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace NZyrQorTest
{
using namespace NZyrEngine;

class CTestGraphScripts
{
public:
    // The script asset the entities add (SQorEntity::AddScript).
    static constexpr const char* kGraph = "qorenv_graph";
    using TNames = std::vector<std::pair<const CScriptInstance*, std::string>>;

    static CSymbol64 Symbol(const char* text) { return CSymbol64(CSymbol64::HashString(text)); }
    static std::string Hex(u64 value)
    {
        char text[24];
        std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(value));
        return text;
    }
    // The log line tail of an event, and of a real or symbol parameter.
    static std::string Event(const char* name) { return "|event|" + Hex(Symbol(name).Value()) + "|"; }
    static std::string Real(const char* name, const char* value)
    {
        return "|real|" + Hex(Symbol(name).Value()) + "|" + value;
    }
    static std::string SymbolParm(const char* name, const char* value)
    {
        return "|symbol|" + Hex(Symbol(name).Value()) + "|" + Hex(Symbol(value).Value());
    }

    // Serves the script asset from scratch/win7 (pathDb's data root) and puts the module in place.
    void Install(const std::string& scratch, CPathDb* pathDb)
    {
        const std::string win7 = scratch + "/win7";
        CopyString512(pathDb->roots[kRootDataWin7], win7.c_str());
        m_registry = std::make_unique<CFactoryRegistry>();
        SetFactoryRegistry(m_registry.get());
        ASSERT_TRUE(InstallScriptResourceFactory());
        m_table = std::make_unique<CFileResourceTable>();
        SetCurrentResourceTable(m_table.get());
        const std::string asset = win7 + "/primary/" +
                                  Hex(CScriptResource::GetFileTypeOf(kAssetVariantPrimary).Value()) + "/v" +
                                  std::to_string(kScriptResourceVersion) + "/" + Hex(Symbol(kGraph).Value());
        std::filesystem::create_directories(std::filesystem::path(asset).parent_path());
        std::ofstream(asset) << "graph";
        char directory[kSysPathCapacity];
        CSysModule::GetExecutableDirectory(directory);
        const std::string module = std::string(directory) + "/" + Hex(Symbol(kGraph).Value()) + ".so";
        const std::string built = std::string(directory) + "/qorenv_test_graph.so";
        if (!std::filesystem::exists(module) ||
            std::filesystem::last_write_time(module) < std::filesystem::last_write_time(built))
        {
            // Copied to a unique name first, so that tests running side by side never see half a module.
            const std::string part = module + "." + std::to_string(::getpid());
            std::filesystem::copy_file(built, part, std::filesystem::copy_options::overwrite_existing);
            std::filesystem::rename(part, module);
        }
    }
    void Remove()
    {
        SetCurrentResourceTable(nullptr);
        m_table.reset();
        RemoveScriptResourceFactory();
        SetFactoryRegistry(nullptr);
        m_registry.reset();
    }

    // The module's log lines since the last reset, with each instance's context replaced by its name.
    static std::vector<std::string> Log(const TNames& names)
    {
        auto* resource = static_cast<const CScriptResource*>(names.front().first->GetResource());
        auto log =
            reinterpret_cast<const char* (*)()>(CSysModule::GetProcAddress(resource->GetModule(), "qorenv_graph_log"));
        std::vector<std::string> lines;
        std::istringstream in(log());
        for (std::string line; std::getline(in, line);)
        {
            const std::string context = line.substr(0, line.find('|'));
            std::string name = "?";
            for (const auto& [instance, text] : names)
            {
                char address[32];
                std::snprintf(address, sizeof(address), "%p",
                              static_cast<const void*>(const_cast<CScriptInstance*>(instance)->GetContext()));
                if (context == address)
                    name = text;
            }
            lines.push_back(name + line.substr(line.find('|')));
        }
        return lines;
    }
    static void ResetLog(const CScriptInstance* any)
    {
        auto* resource = static_cast<const CScriptResource*>(any->GetResource());
        reinterpret_cast<void (*)()>(CSysModule::GetProcAddress(resource->GetModule(), "qorenv_graph_reset"))();
    }

private:
    std::unique_ptr<CFactoryRegistry> m_registry;
    std::unique_ptr<CFileResourceTable> m_table;
};
} // namespace NZyrQorTest
