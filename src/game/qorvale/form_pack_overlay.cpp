// Forms built from their "derived_from" chains of parents and pack files.
#include "game/qorvale/form_pack_overlay.h"

#include "containers/error.h"
#include "containers/fixed_string.h"
#include "game/qorvale/qorvale.h"
#include "json/json.h"
#include "json/json_traversal.h"
#include "os/fiber.h"

namespace NZyrEngine
{
namespace
{
// path + "|" + member, or member alone for the root path.
void MemberPath(char (&out)[512], const char* path, const char* member)
{
    if (path == nullptr || path[0] == '\0')
        FormatString512(out, "%s", member);
    else
        FormatString512(out, "%s|%s", path, member);
}

// Builds the chain depth first: the parent's whole chain is written to destination before this
// form's own keys. A failure part-way returns at once and leaves the ancestors already applied in
// place.
bool Overlay(CJson* destination, CJson* source, const char* path, const char* parent, const char* pack, bool yield,
             u32 depth)
{
    // The requested form runs at depth 0, so sixteen parents above it pass and a seventeenth, at
    // depth 17, is refused. This bound is what ends a form that names itself.
    if (depth > kFormPackMaxDepth)
    {
        ReportError(ZYR_RAISE(kDataError, "Form \"%s\": the derived_from chain is deeper than %u forms",
                              path != nullptr ? path : "", kFormPackMaxDepth),
                    kLogError);
        return false;
    }
    // Reached at every level of the chain, so a form with two parents above it yields three times
    // here.
    if (yield)
        CFiber::Yield(false);
    char parentName[512] = {};
    char packName[512] = {};
    if (parent != nullptr && parent[0] != '\0')
    {
        // A parent given by the caller replaces the form's own "derived_from". The recursive calls
        // pass none, so each parent reads its own.
        CopyString512(parentName, parent);
        if (pack != nullptr)
            CopyString512(packName, pack);
    }
    else
    {
        char derived[512];
        MemberPath(derived, path, "derived_from");
        const i32 kind = source->GetType(derived);
        // An array of any other length leaves both names empty, which means no parent. An empty
        // pack name beside a parent name makes the parent a member of source.
        if (kind == kJsonArray && source->GetCount(derived) == 2)
        {
            char element[512];
            FormatString512(element, "%s[0]", derived);
            CopyString512(packName, source->GetString(element, ""));
            FormatString512(element, "%s[1]", derived);
            CopyString512(parentName, source->GetString(element, ""));
        }
        else if (kind == kJsonString)
            CopyString512(parentName, source->GetString(derived, ""));
    }

    if (parentName[0] != '\0')
    {
        if (packName[0] != '\0')
        {
            char file[512];
            FormatString512(file, "formpacks|%s.json", packName);
            char filePath[512];
            CJson packDb;
            if (const ErrCode code = packDb.LoadFile(MakeGameJsonPath(filePath, file), 1); code != kOk)
            {
                ReportError(code, kLogError);
                return false;
            }
            // The pack becomes the source for the rest of this branch, so a plain string
            // "derived_from" inside it names another member of the same pack. packDb lives on this
            // frame until the recursion returns.
            if (!Overlay(destination, &packDb, parentName, nullptr, nullptr, yield, depth + 1))
                return false;
        }
        else if (!Overlay(destination, source, parentName, nullptr, nullptr, yield, depth + 1))
            return false;
    }

    CJsonOverwriteTraversal traversal;
    traversal.SetYield(yield ? 1 : 0);
    traversal.Traverse(destination, source, "", path != nullptr ? path : "");
    return true;
}
} // namespace

bool LoadFormPackOverlay(CJson* destination, CJson* source, const char* path, const char* parent, const char* pack,
                         bool yield)
{
    return Overlay(destination, source, path, parent, pack, yield, 0);
}
} // namespace NZyrEngine
