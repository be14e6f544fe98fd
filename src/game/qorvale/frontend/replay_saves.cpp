/*
 * Builds the names under which replays are saved and lists the saved ones. Date and time texts
 * become a file name, the online name or account id becomes a folder name, and the two are joined
 * under the replays folder. RefreshReplayList writes what it finds on disk into a JSON document,
 * and FindReplayListEntry turns a running index back into a path by probing the same keys. Both
 * must therefore agree on the key formats and on numbering without gaps.
 */
#include "game/qorvale/frontend/replay_saves.h"

#include "containers/array.h"
#include "containers/error.h"
#include "containers/fixed_string.h"
#include "json/json.h"
#include "os/path_db.h"
#include "os/sys_file.h"

#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u64 kNameCut = 64;

void CutTo(std::string* text, u64 length)
{
    // Without the test, resize would pad a shorter text with null characters.
    if (text->size() > length)
        text->resize(length);
}

bool IsSeparatorLike(char c)
{
    return c == '/' || c == '\\' || c == '|' || c == '~' || c == ':';
}
} // namespace

std::string FormatMatchDate(u16 month, u16 day, u16 year)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%hu/%hu/%hu", month, day, year);
    return text;
}

std::string FormatMatchTime(u16 hour, u16 minute, u16 second)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%02hu:%02hu:%02hu", hour, minute, second);
    return text;
}

// A date of "7/4/2024" and a time of "09:05:03" give "7_4_2024_09_05_03.qrpl".
std::string MakeReplayFileName(const char* date, const char* time)
{
    std::string name = date != nullptr ? date : "";
    CutTo(&name, 31);
    name += '_';
    name += time != nullptr ? time : "";
    CutTo(&name, kNameCut);
    name += ".qrpl";
    // The extension stays whole only while the name before it has at most 59 characters; texts
    // from the two formatters give at most 35.
    CutTo(&name, kNameCut);
    for (char& c : name)
        if (c == '/' || c == ':')
            c = '_';
    return name;
}

std::string MakeReplayFolderName(const char* onlineName, i64 accountId)
{
    std::string folder = onlineName != nullptr ? onlineName : "";
    // The search also gives npos for an empty text, so a null or empty name takes the account id
    // too. A folder called "." or ".." would lead to the current or parent directory.
    const bool onlyDots = folder.find_first_not_of('.') == std::string::npos;
    if (onlyDots)
        return std::to_string(accountId);
    for (char& c : folder)
        if (IsSeparatorLike(c))
            c = '_';
    return folder;
}

std::string MakeReplayDestination(const char* replaysFolder, const char* folder, const char* file)
{
    char path[kPathCapacity];
    std::snprintf(path, sizeof(path), "%s%s\\%s", replaysFolder != nullptr ? replaysFolder : "",
                  folder != nullptr ? folder : "", file != nullptr ? file : "");
    NormalizePath(path);
    return path;
}

u64 RefreshReplayList(const char* replaysFolder, CJson* list)
{
    (void)list->ParseText("{}", 2);
    if (replaysFolder == nullptr || !CSysFile::IsDirectory(replaysFolder))
        return 0;
    CArray<SFixedString512> folders;
    ErrCode error = CSysFile::FindInDirectory(replaysFolder, nullptr, &folders, "*");
    if (error != kOk)
    {
        (void)ReportError(error, kLogWarning);
        ReleaseError(&error);
    }
    u64 listed = 0;
    u64 folderIndex = 0;
    char key[96];
    for (u64 i = 0; i < folders.Count(); ++i)
    {
        const char* folderPath = folders[i].text;
        CArray<SFixedString512> files;
        error = CSysFile::FindInDirectory(folderPath, &files, nullptr, "*");
        if (error != kOk)
        {
            (void)ReportError(error, kLogWarning);
            ReleaseError(&error);
        }
        // folderIndex does not advance here, so the listed folders are numbered without gaps:
        // folders with 2, 0 and 1 files become dir[0] and dir[1], and 3 is returned. A gap would
        // end the walk in FindReplayListEntry early.
        if (files.Count() == 0)
            continue;
        const char* slash = std::strrchr(folderPath, '/');
        std::snprintf(key, sizeof(key), "dir[%llu]|name", static_cast<unsigned long long>(folderIndex));
        (void)list->SetString(key, slash != nullptr ? slash + 1 : folderPath);
        for (u64 j = 0; j < files.Count(); ++j)
        {
            std::snprintf(key, sizeof(key), "dir[%llu]|file[%llu]|path", static_cast<unsigned long long>(folderIndex),
                          static_cast<unsigned long long>(j));
            (void)list->SetString(key, files[j].text);
            ++listed;
        }
        ++folderIndex;
    }
    return listed;
}

bool FindReplayListEntry(const CJson& list, i64 view, std::string* path)
{
    if (view < 0)
        return false;
    char key[96];
    i64 entry = 0;
    for (u64 i = 0;; ++i)
    {
        std::snprintf(key, sizeof(key), "dir[%llu]|name", static_cast<unsigned long long>(i));
        if (list.GetString(key, nullptr) == nullptr)
            return false;
        for (u64 j = 0;; ++j, ++entry)
        {
            std::snprintf(key, sizeof(key), "dir[%llu]|file[%llu]|path", static_cast<unsigned long long>(i),
                          static_cast<unsigned long long>(j));
            const char* file = list.GetString(key, nullptr);
            // The break skips ++entry, so the count runs on across folders. With 2 files in dir[0]
            // and 1 in dir[1], view 2 finds no file[2], moves on with entry still 2 and matches
            // dir[1]|file[0].
            if (file == nullptr)
                break;
            if (entry == view)
            {
                *path = file;
                return true;
            }
        }
    }
}
} // namespace NZyrEngine
