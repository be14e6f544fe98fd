/*
 * Reads an archive description line by line and turns it into files under the data root.
 * RunArchiveScript hands the text to CScriptRunner, whose Run splits each line into words and
 * passes them to RunCommand. Class lines fill a table that asset and loose lines look up, so a
 * class has to be declared before it is used. Lines about an archive collect in one open
 * SArchiveState, and the archive is built and written when the next archive line comes or the text
 * ends. The first error stops the run; files written before it stay on disk.
 */
#include "tools/archive_writer/archive_script.h"

#include "containers/error.h"
#include "containers/mem_block.h"
#include "io/file_stream.h"
#include "tools/archive_writer/archive_writer.h"

#include <map>
#include <memory>
#include <sstream>
#include <vector>

namespace NZyrEngine
{
namespace
{
inline constexpr const char* kScriptError = "ArchiveScript:";

const char* const kHelp =
    "zyr_archive_tool: writes asset archives and loose asset files into a data tree.\n"
    "\n"
    "Usage: zyr_archive_tool <description file> [--root <data root>]\n"
    "       zyr_archive_tool --help\n"
    "\n"
    "The data root is the folder that holds win7/ (the build's data folder). Files go to\n"
    "  <root>/win7/primary|gpu/<asset type, 16 hex digits>/v<version>/<asset, 16 hex digits>\n"
    "Archives are written at the archive class's types (CArchiveResourceWin7 and\n"
    "CArchiveResourceWin7GPU, version 11750561460); a GPU file is always written.\n"
    "\n"
    "The description has one command per line; '#' starts a comment. Names are hashed into\n"
    "symbols as the engine hashes them; 0x followed by hex digits gives a symbol's value.\n"
    "Data files are read relative to the description's folder.\n"
    "\n"
    "  root <folder>                        data root (--root replaces it)\n"
    "  class <class> <version> [gpu]        a resource class: its asset types are <class>Win7\n"
    "                                       and, with gpu, <class>Win7GPU, both of <version>\n"
    "  archive <name>                       starts an archive; it is written when the next one\n"
    "                                       starts or the description ends\n"
    "  asset <class> <name> <file> [<gpu file>]\n"
    "                                       adds an asset to the archive; a gpu class needs the\n"
    "                                       GPU file. The class's type versions are listed once.\n"
    "  dependency <archive>                 the archive depends on another\n"
    "  language <entry 0-21> <archive>      sets an entry of the language table\n"
    "  fixup <variant> <class> <name> <offset> <target variant> <target class> <target name>\n"
    "        <target offset>                a pointer at <offset> in the asset's data of <variant>\n"
    "                                       to <target offset> in the target's data (which may lie\n"
    "                                       in a dependency)\n"
    "  align <bytes>                        alignment of each asset's data (16 by default)\n"
    "  compress none|primary|gpu|both [chunked]\n"
    "                                       wraps the archive's files in COMPRESS (whole by default)\n"
    "  unsorted                             leaves the archive's entries in the order added\n"
    "  loose <class> <name> <file> [<gpu file>]\n"
    "                                       writes a plain loose asset (its GPU file gets the\n"
    "                                       4-byte field that readers skip)\n";

// What a class line declared. The gpu flag decides both how many files an asset or loose line must
// name and how many variants are written for it.
struct SClass
{
    std::string name;
    u64 version = 0;
    bool gpu = false;
};

// Everything gathered for the archive being described. Each archive line makes a fresh one, so
// alignment, compression and sorting set for one archive do not carry over to the next.
struct SArchiveState
{
    u64 symbol = 0;
    std::string name;
    CArchiveWriter writer;
    // Keyed by class name; true once AddAsset has given the class's type versions to the writer.
    std::map<std::string, bool> classesListed;
    // Indexed by variant: 0 is the primary file, 1 the GPU file.
    bool compress[kWriterVariantCount] = {false, false};
    ECompressedLayout layout = ECompressedLayout::kWhole;
};

// The detail is appended directly to what, so callers end what with its own space or colon.
ErrCode LineError(u64 line, const char* what, const std::string& detail)
{
    return ZYR_RAISE(kScriptError, "Line %llu: %s%s", static_cast<unsigned long long>(line), what, detail.c_str());
}

// Base 0 lets the prefix choose the base: "16" is 16, "0x10" is 16 and "010" is 8. On a false
// return *out may already have been changed, as with "12x", which stores 12 before the length test
// fails.
bool ParseNumber(const std::string& text, u64* out)
{
    // std::stoull accepts a sign and would wrap "-1" to the largest 64-bit value, so signed text
    // is refused first.
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    // std::stoull throws when there are no digits or the value passes 64 bits; both become a plain
    // false.
    try
    {
        size_t used = 0;
        *out = std::stoull(text, &used, 0);
        // The whole word has to be a number: for "12x" used is 2 while the size is 3.
        return used == text.size();
    }
    catch (...)
    {
        return false;
    }
}

// A symbol's value from 0x<hex digits>, else the hash of the name.
u64 ParseSymbol(const std::string& text)
{
    u64 value = 0;
    // Text that only looks like hex, such as "0xZZ", or that has too many digits for 64 bits,
    // fails ParseNumber and is hashed as a name instead of being reported.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && ParseNumber(text, &value))
        return value;
    return WriterSymbol(text.c_str());
}

ErrCode ReadDataFile(const std::string& baseFolder, const std::string& name, std::vector<u8>* out)
{
    // A name starting with '/' is taken as it is; with the folder "desc", "a.bin" becomes
    // "desc/a.bin".
    const std::string path = !name.empty() && name[0] == '/' ? name : baseFolder + "/" + name;
    CMemBlock block;
    if (const ErrCode code = LoadFileToMemBlock(&block, path.c_str(), 1); code != kOk)
        return code;
    const u8* bytes = static_cast<const u8*>(block.mem);
    // A block without storage gives an empty vector whatever its size field says, so nothing is
    // read through its pointer.
    out->assign(bytes, bytes + (block.HasStorage() ? block.size : 0));
    return kOk;
}

// Holds what has to outlive a single line: the data root, the declared classes and the open
// archive. Settings such as alignment and compression take effect when the archive is finished, so
// they may stand before or after the asset lines they apply to.
class CScriptRunner
{
public:
    // A root passed in by the caller is fixed, which makes later root lines have no effect.
    CScriptRunner(const std::string& baseFolder, const std::string& root, std::string* summary)
        : m_base(baseFolder), m_root(root), m_rootFixed(!root.empty()), m_summary(summary)
    {
    }

    // An error returns before FinishArchive is reached, so the archive that was open at that point
    // is not written.
    ErrCode Run(const std::string& text)
    {
        std::istringstream lines(text);
        std::string line;
        u64 number = 0;
        while (std::getline(lines, line))
        {
            // Counted before blank and comment lines are skipped, so error messages give the
            // line's place in the text.
            ++number;
            // Cuts at the first '#' wherever it stands, so a name or path cannot contain one.
            const size_t comment = line.find('#');
            if (comment != std::string::npos)
                line.resize(comment);
            // Splitting is on whitespace alone, without quoting: a path with a space in it becomes
            // two arguments.
            std::istringstream words(line);
            std::vector<std::string> tokens;
            for (std::string word; words >> word;)
                tokens.push_back(word);
            if (tokens.empty())
                continue;
            if (const ErrCode code = RunCommand(number, tokens); code != kOk)
                return code;
        }
        // The last archive has no following archive line to close it.
        return FinishArchive();
    }

private:
    // Picks the command by its word and argument count together. Commands that work without an
    // archive come first, then the test for an open one, then those that need m_archive. A known
    // word with the wrong number of arguments matches no branch and ends in the error at the
    // bottom.
    ErrCode RunCommand(u64 line, const std::vector<std::string>& t)
    {
        const std::string& command = t[0];
        const u64 args = t.size() - 1;
        if (command == "root" && args == 1)
        {
            // An archive looks the root up when it is finished, so a root line placed after an
            // archive line still applies to that archive.
            if (!m_rootFixed)
                m_root = t[1];
            return kOk;
        }
        if (command == "class" && (args == 2 || (args == 3 && t[3] == "gpu")))
            return DeclareClass(line, t);
        if (command == "archive" && args == 1)
        {
            // The previous archive must be written before m_archive is replaced below, or its
            // contents would be lost.
            if (const ErrCode code = FinishArchive(); code != kOk)
                return code;
            m_archive = std::make_unique<SArchiveState>();
            m_archive->name = t[1];
            m_archive->symbol = ParseSymbol(t[1]);
            return kOk;
        }
        // Loose assets are written at once and leave an open archive untouched, so they may stand
        // between its lines.
        if (command == "loose" && (args == 3 || args == 4))
            return WriteLoose(line, t);
        if (m_archive == nullptr)
        {
            // Separates a valid command given too early from a word that is unknown.
            if (command == "asset" || command == "dependency" || command == "language" || command == "fixup" ||
                command == "align" || command == "compress" || command == "unsorted")
                return LineError(line, "no archive started for ", command);
            return LineError(line, "unknown command or wrong arguments: ", command);
        }
        CArchiveWriter& writer = m_archive->writer;
        if (command == "asset" && (args == 3 || args == 4))
            return AddAsset(line, t);
        if (command == "dependency" && args == 1)
        {
            writer.AddDependency(ParseSymbol(t[1]));
            return kOk;
        }
        u64 value = 0;
        // The range is tested on the 64-bit value before it is narrowed to u32. An entry that is
        // not a number or is out of range falls through to the last error of this method.
        if (command == "language" && args == 2 && ParseNumber(t[1], &value) && value < kWriterLanguageCount)
            return writer.SetLanguage(static_cast<u32>(value), ParseSymbol(t[2]));
        if (command == "fixup" && args == 8)
            return AddFixup(line, t);
        if (command == "align" && args == 1 && ParseNumber(t[1], &value))
            return writer.SetDataAlignment(value);
        if (command == "compress" && (args == 1 || (args == 2 && t[2] == "chunked")))
        {
            const std::string& which = t[1];
            if (which != "none" && which != "primary" && which != "gpu" && which != "both")
                return LineError(line, "compress takes none, primary, gpu or both, not ", which);
            // Each compress line replaces the earlier one completely: "gpu chunked" after "both"
            // leaves the primary file plain and the GPU file chunked.
            m_archive->compress[0] = which == "primary" || which == "both";
            m_archive->compress[1] = which == "gpu" || which == "both";
            m_archive->layout = args == 2 ? ECompressedLayout::kChunked : ECompressedLayout::kWhole;
            return kOk;
        }
        if (command == "unsorted" && args == 0)
        {
            writer.SetSortEntries(false);
            return kOk;
        }
        return LineError(line, "unknown command or wrong arguments: ", command);
    }

    ErrCode DeclareClass(u64 line, const std::vector<std::string>& t)
    {
        SClass declared;
        declared.name = t[1];
        if (!ParseNumber(t[2], &declared.version))
            return LineError(line, "a class version must be a number: ", t[2]);
        // RunCommand lets a fourth word through only when it is "gpu", so the word count is enough
        // here.
        declared.gpu = t.size() == 4;
        // Declaring a name again replaces the earlier declaration.
        m_classes[declared.name] = declared;
        return kOk;
    }

    // On success *out points into m_classes. Map nodes do not move when others are inserted, and
    // the callers use the pointer only while handling their own line.
    ErrCode FindClass(u64 line, const std::string& name, const SClass** out)
    {
        const auto found = m_classes.find(name);
        if (found == m_classes.end())
            return LineError(line, "class not declared: ", name);
        *out = &found->second;
        return kOk;
    }

    // Finds the class of an asset line (<command> <class> <name> <file> [<gpu file>]) and reads its files.
    ErrCode ReadAssetFiles(u64 line, const std::vector<std::string>& t, const SClass** outClass,
                           std::vector<u8> (&data)[2])
    {
        if (const ErrCode code = FindClass(line, t[1], outClass); code != kOk)
            return code;
        const SClass& cls = **outClass;
        // Five words mean that a GPU file was named. Too few files for a gpu class and one too
        // many for a plain class are both errors.
        if (cls.gpu != (t.size() == 5))
            return LineError(line, cls.gpu ? "a GPU file is needed for class " : "no GPU file is taken by class ",
                             cls.name);
        // Word 3 is the primary file and word 4 the GPU file. A plain class has four words, so the
        // loop ends after variant 0 and data[1] stays empty.
        for (u32 variant = 0; variant < kWriterVariantCount && 3 + variant < t.size(); ++variant)
            if (const ErrCode code = ReadDataFile(m_base, t[3 + variant], &data[variant]); code != kOk)
                return code;
        return kOk;
    }

    // Reads the files first, then lists the class's versions if this is its first asset in the
    // archive, then adds one asset per variant under the same symbol.
    ErrCode AddAsset(u64 line, const std::vector<std::string>& t)
    {
        const SClass* cls = nullptr;
        std::vector<u8> data[kWriterVariantCount];
        if (const ErrCode code = ReadAssetFiles(line, t, &cls, data); code != kOk)
            return code;
        CArchiveWriter& writer = m_archive->writer;
        const u64 symbol = ParseSymbol(t[2]);
        const u32 variants = cls->gpu ? 2 : 1;
        // Looking up a class that is not in the map yet inserts false, so only its first asset in
        // this archive goes in here.
        if (!m_archive->classesListed[cls->name])
        {
            m_archive->classesListed[cls->name] = true;
            for (u32 variant = 0; variant < variants; ++variant)
            {
                const u64 type = WriterAssetType(cls->name.c_str(), variant);
                if (const ErrCode code = writer.AddTypeVersion(0, type, cls->version); code != kOk)
                    return code;
                // The primary table lists both types of a gpu class, the GPU table just the GPU
                // type. A gpu class thus gives three rows, two in variant 0 and one in variant 1;
                // a plain class gives one.
                if (variant == 1)
                    if (const ErrCode code = writer.AddTypeVersion(1, type, cls->version); code != kOk)
                        return code;
            }
        }
        for (u32 variant = 0; variant < variants; ++variant)
        {
            const u64 type = WriterAssetType(cls->name.c_str(), variant);
            if (const ErrCode code = writer.AddAsset(variant, type, symbol, data[variant].data(), data[variant].size());
                code != kOk)
                return code;
        }
        return kOk;
    }

    // Checks the numbers only. The writer stores the fix-up and looks for its source asset during
    // Build, so a fixup line may come before the asset line it refers to, and a missing source is
    // reported without a line number.
    ErrCode AddFixup(u64 line, const std::vector<std::string>& t)
    {
        u64 variant = 0;
        u64 offset = 0;
        u64 targetVariant = 0;
        u64 targetOffset = 0;
        // Offsets are limited to 32 bits here because the casts below would otherwise drop their
        // high bits.
        if (!ParseNumber(t[1], &variant) || !ParseNumber(t[4], &offset) || !ParseNumber(t[5], &targetVariant) ||
            !ParseNumber(t[8], &targetOffset) || variant > 1 || targetVariant > 1 || offset > 0xFFFFFFFFull ||
            targetOffset > 0xFFFFFFFFull)
            return LineError(line, "fixup takes <0|1> <class> <name> <offset> <0|1> <class> <name> <offset>", "");
        SWriterAssetFixup fixup;
        fixup.variant = static_cast<u32>(variant);
        // The class name is hashed directly rather than looked up in m_classes, so a target class
        // that exists only in a dependency needs no class line.
        fixup.sourceType = WriterAssetType(t[2].c_str(), fixup.variant);
        fixup.sourceSymbol = ParseSymbol(t[3]);
        fixup.sourceOffset = static_cast<u32>(offset);
        fixup.targetVariant = static_cast<u32>(targetVariant);
        fixup.targetType = WriterAssetType(t[6].c_str(), fixup.targetVariant);
        fixup.targetSymbol = ParseSymbol(t[7]);
        fixup.targetOffset = static_cast<u32>(targetOffset);
        m_archive->writer.AddFixup(fixup);
        return kOk;
    }

    ErrCode WriteLoose(u64 line, const std::vector<std::string>& t)
    {
        // Unlike an archive, a loose asset is written immediately, so the root has to be known by
        // this line.
        if (m_root.empty())
            return LineError(line, "no data root given", "");
        const SClass* cls = nullptr;
        std::vector<u8> data[kWriterVariantCount];
        if (const ErrCode code = ReadAssetFiles(line, t, &cls, data); code != kOk)
            return code;
        const u64 symbol = ParseSymbol(t[2]);
        for (u32 variant = 0; variant < (cls->gpu ? 2u : 1u); ++variant)
        {
            const u64 type = WriterAssetType(cls->name.c_str(), variant);
            if (const ErrCode code = WriteLooseAsset(m_root, variant, type, cls->version, symbol, data[variant].data(),
                                                     data[variant].size());
                code != kOk)
                return code;
            Note(LooseAssetPath(m_root, variant, type, cls->version, symbol));
        }
        return kOk;
    }

    // Builds, compresses and writes the open archive, in that order. Compression wraps the
    // finished file bytes, so the offsets stored inside an archive refer to its uncompressed form.
    ErrCode FinishArchive()
    {
        // Happens at the first archive line and for descriptions that hold only loose assets.
        if (m_archive == nullptr)
            return kOk;
        // Taking the state out first leaves m_archive null on every path, including the error
        // returns.
        std::unique_ptr<SArchiveState> archive = std::move(m_archive);
        if (m_root.empty())
            return ZYR_RAISE(kScriptError, "No data root for archive %s", archive->name.c_str());
        std::vector<u8> files[kWriterVariantCount];
        if (const ErrCode code = archive->writer.Build(&files[0], &files[1]); code != kOk)
            return code;
        for (u32 variant = 0; variant < kWriterVariantCount; ++variant)
            if (archive->compress[variant])
                if (const ErrCode code = CompressFileBytes(&files[variant], archive->layout); code != kOk)
                    return code;
        if (const ErrCode code = WriteArchiveFiles(m_root, archive->symbol, files[0], files[1]); code != kOk)
            return code;
        // Both files are noted, even when the GPU file has no data, since both are written.
        for (u32 variant = 0; variant < kWriterVariantCount; ++variant)
            Note(LooseAssetPath(m_root, variant, WriterArchiveType(variant), kWriterArchiveVersion, archive->symbol) +
                 " (archive " + archive->name + ")");
        return kOk;
    }

    void Note(const std::string& text)
    {
        if (m_summary != nullptr)
            *m_summary += text + "\n";
    }

    std::string m_base;
    std::string m_root;
    bool m_rootFixed;
    // Not owned, and may be null when the caller wants no summary.
    std::string* m_summary;
    std::map<std::string, SClass> m_classes;
    // Null until the first archive line and again once FinishArchive has taken it.
    std::unique_ptr<SArchiveState> m_archive;
};
} // namespace

const char* ArchiveScriptHelp()
{
    return kHelp;
}

ErrCode RunArchiveScript(const std::string& text, const std::string& baseFolder, const std::string& root,
                         std::string* summary)
{
    // An empty folder has to become ".", because ReadDataFile would otherwise join it into
    // "/name", a path from the file system's root.
    CScriptRunner runner(baseFolder.empty() ? "." : baseFolder, root, summary);
    return runner.Run(text);
}
} // namespace NZyrEngine
