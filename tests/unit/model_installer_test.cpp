/*
 * Runs ModelInstaller on real archives in a temporary folder and checks what is on disk
 * afterwards. The helpers write archives through libarchive, or a tar header by hand where the
 * declared size must be false. The fixture puts an old model in place before each test. An install
 * that is refused, cancelled, fails to load or runs out of space must leave that model whole and
 * nothing beside it, and one that succeeds must replace it and leave no scratch folder. The check
 * that a model loads is passed in by the test, so no speech engine runs.
 */
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <random>
#include <set>

#include "speech/models/model_installer.h"
#include "unit/onnx_bytes.h"
#include "unit/small_disk.h"
#include "unit/temp_dir.h"

using namespace qirelo;
using namespace qirelo::test;
namespace fs = std::filesystem;

namespace {

// For Folder, CharDevice and Fifo the contents are not used.
struct Entry {
    enum Kind { File, Folder, Symlink, HardLink, CharDevice, Fifo } kind;
    std::string path;
    std::string contents = {};  // a file's bytes; a link's target
};

enum class Packing { TarGz, TarBz2, Zip };

// Writes an archive with libarchive, as a model's publisher (or an
// attacker) would.
void writeArchive(const fs::path& file, const std::vector<Entry>& entries, Packing packing = Packing::TarGz)
{
    archive* a = archive_write_new();
    if (packing == Packing::Zip) {
        archive_write_set_format_zip(a);
    } else {
        archive_write_set_format_pax_restricted(a);
        if (packing == Packing::TarGz)
            archive_write_add_filter_gzip(a);
        else
            archive_write_add_filter_bzip2(a);
    }
    // In a helper, ASSERT leaves only the helper: the calling test goes on and has the failure
    // recorded.
    ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        // Folders get this mode too, without an execute bit, and the good archives below must
        // install all the same.
        archive_entry_set_perm(entry, 0644);
        switch (e.kind) {
        case Entry::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            // The size goes into the header, so it has to be known before the header is written,
            // and it must match the data that follows.
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.contents.size()));
            break;
        case Entry::Folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
        case Entry::Symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.contents.c_str());
            break;
        case Entry::HardLink:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.contents.c_str());
            break;
        case Entry::CharDevice:
            archive_entry_set_filetype(entry, AE_IFCHR);
            archive_entry_set_rdev(entry, makedev(1, 3));
            break;
        case Entry::Fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
        }
        // Header first, then data. Links, folders, devices and pipes consist of a header alone.
        archive_write_header(a, entry);
        if (e.kind == Entry::File)
            archive_write_data(a, e.contents.data(), e.contents.size());
        archive_entry_free(entry);
    }
    // Closing writes the end of the archive and flushes it to the file; without it a reader would
    // find the archive cut short.
    archive_write_close(a);
    archive_write_free(a);
}

// A tar whose one entry says it is 10 GiB and holds a few bytes: the
// size in the header's base-256 form, the checksum made as tar makes it.
std::string tenGibEntry()
{
    std::string header(512, '\0');
    // Overwrites the text's length in place, so the header stays at 512 bytes and the fields keep
    // their zero endings.
    const auto put = [&](std::size_t at, const std::string& text) { header.replace(at, text.size(), text); };
    put(0, "model/model.onnx");
    put(100, "0000644");
    put(108, "0000000");
    put(116, "0000000");
    const std::uint64_t size = 10ull << 30;
    // The top bit of the first byte marks the size as binary instead of octal digits. Eleven octal
    // digits reach only to just below 8 GiB.
    header[124] = static_cast<char>(0x80);
    // Fills the 12-byte field from its last byte, 135, backwards, most significant byte first. 10
    // GiB is 0x280000000, so byte 132 becomes 0x80, byte 131 becomes 0x02 and the others stay 0.
    for (int i = 0; i < 8; ++i)
        header[135 - i] = static_cast<char>((size >> (8 * i)) & 0xff);
    put(136, "00000000000");
    header[156] = '0';
    put(257, "ustar");
    put(263, "00");
    // The checksum is taken with its own field counted as eight spaces, so they must be in place
    // before the sum and be replaced after it.
    put(148, "        ");
    unsigned sum = 0;
    // Summed as unsigned bytes: the 0x80 of the size field must add 128, where a signed char would
    // subtract it.
    for (unsigned char c : header)
        sum += c;
    char checksum[8];
    std::snprintf(checksum, sizeof checksum, "%06o", sum);
    // Six octal digits, a zero byte and a space, the usual form of this field.
    put(148, std::string(checksum, 6) + '\0' + ' ');
    return header + std::string(4096, 'x');
}

// A model the installer tells as PocketSphinx by its files.
std::vector<Entry> sphinxModel(const std::string& top, const std::string& marker = "new")
{
    // The marker goes into dictionary.dict, which the tests read to tell which model is in place.
    // With "." as top the model lies at the archive's root.
    return {{Entry::Folder, top + "/"},
            {Entry::File, top + "/acoustic-model/mdef", "mdef"},
            {Entry::File, top + "/dictionary.dict", marker},
            {Entry::File, top + "/grammar.jsgf", "#JSGF V1.0;"}};
}

std::string readFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Gives each test its own folder with an old model in speech/zh-CN and a witness file in outside/,
// which no install may touch.
class ModelInstallerTest : public ::testing::Test {
protected:
    // Can run again within a test: folders that exist are accepted and the files are written anew.
    // The full disk test relies on this.
    void SetUp() override
    {
        fs::create_directories(target() / "acoustic-model");
        dir.write("speech/zh-CN/acoustic-model/mdef", "mdef");
        dir.write("speech/zh-CN/dictionary.dict", "old");
        dir.write("speech/zh-CN/grammar.jsgf", "#JSGF V1.0;");
        dir.write("outside/keep", "keep");
    }

    fs::path target() const { return dir.path() / "speech/zh-CN"; }
    ModelInstaller installer(std::string loadProblem = {}) const
    {
        // Takes the place of really loading the model: an empty text means that it loaded, any
        // other is the problem to report. The text is captured by value, as the installer outlives
        // this call.
        return ModelInstaller(target(), [loadProblem](const LocaleModel&, std::stop_token) { return loadProblem; });
    }
    // The old model is whole and nothing else is left in the speech folder
    // or was written beside it.
    void expectOldModelAndNothingElse() const
    {
        EXPECT_EQ(readFile(target() / "dictionary.dict"), "old");
        std::vector<std::string> names;
        // Catches both a scratch folder and an old model that was set aside but not put back. The
        // order of a directory listing is unspecified, which doesn't matter with one name
        // expected.
        for (const auto& e : fs::directory_iterator(target().parent_path()))
            names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"zh-CN"});
        std::vector<std::string> outside;
        for (const auto& e : fs::recursive_directory_iterator(dir.path() / "outside"))
            outside.push_back(e.path().filename().string());
        EXPECT_EQ(outside, std::vector<std::string>{"keep"});
        // The target of the absolute path entry below, which would land outside the temporary
        // folder and be missed by the listings above.
        EXPECT_FALSE(fs::exists("/tmp/qirelo-absolute-entry"));
    }

    TempDir dir;
};

TEST_F(ModelInstallerTest, HostileArchivesChangeNothing)
{
    const auto model = sphinxModel("m");
    // Adds the bad entries to a complete model, after its own files, so the refusal can't come
    // from a missing model and has to undo files already unpacked.
    const auto with = [&](std::vector<Entry> extra) {
        auto all = model;
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    };
    // The problem is a part of the message, so each archive must be refused for its own reason.
    // The link m/sub points down into the model, which is allowed by itself; it is the file
    // written through it that conflicts.
    const struct {
        const char* name;
        std::vector<Entry> entries;
        const char* problem;
    } cases[] = {
        {"a .. path", with({{Entry::File, "m/../../outside/evil", "x"}}), "之外的路径"},
        {"an absolute path", with({{Entry::File, "/tmp/qirelo-absolute-entry", "x"}}), "之外的路径"},
        {"a symlink up and out", with({{Entry::Symlink, "m/up", "../../outside"}}), "符号链接"},
        {"a symlink to an absolute path", with({{Entry::Symlink, "m/etc", "/etc"}}), "符号链接"},
        {"a file written through a symlink", with({{Entry::Symlink, "m/sub", "acoustic-model"},
                                                    {Entry::File, "m/sub/evil", "x"}}),
         "冲突"},
        {"a hard link out", with({{Entry::HardLink, "m/hl", "../outside/keep"}}), "硬链接"},
        {"a hard link to something not unpacked", with({{Entry::HardLink, "m/hl", "etc/passwd"}}), "硬链接"},
        {"a device", with({{Entry::CharDevice, "m/null"}}), "设备文件"},
        {"a pipe", with({{Entry::Fifo, "m/pipe"}}), "设备文件"},
        {"no model in it", {{Entry::File, "readme.txt", "hello"}}, "没有"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path archive = dir.path() / "hostile.tar.gz";
        // All cases use the same file name, so the previous archive is cleared first.
        fs::remove(archive);
        writeArchive(archive, c.entries);
        const auto outcome = installer().install(archive);
        EXPECT_FALSE(outcome.installed);
        EXPECT_NE(outcome.message.find(c.problem), std::string::npos) << outcome.message;
        expectOldModelAndNothingElse();
    }
}

TEST_F(ModelInstallerTest, BrokenAndOversizedArchivesAreRefusedCheaply)
{
    const fs::path good = dir.path() / "good.tar.gz";
    writeArchive(good, sphinxModel("m"));
    const std::string bytes = readFile(good);

    const fs::path tenGib = dir.path() / "big.tar";
    // Only about 4.5 KB on disk, so the refusal must come from the declared size and not from
    // running out of space or data.
    std::ofstream(tenGib, std::ios::binary) << tenGibEntry();
    const fs::path truncated = dir.path() / "truncated.tar.gz";
    // The first half still begins as a gzip file, so it opens and fails while being read. The
    // plain text below can't even be opened, and the two get different messages.
    std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    const fs::path text = dir.path() / "text.tar.gz";
    std::ofstream(text, std::ios::binary) << "this is no archive";

    for (const auto& [archive, problem] : std::vector<std::pair<fs::path, const char*>>{
             {tenGib, "太大"}, {truncated, "不完整或已损坏"}, {text, "无法打开压缩包"}}) {
        SCOPED_TRACE(archive.filename().string());
        const auto outcome = installer().install(archive);
        EXPECT_FALSE(outcome.installed);
        EXPECT_NE(outcome.message.find(problem), std::string::npos) << outcome.message;
        expectOldModelAndNothingElse();
    }
}

// What an install killed halfway left goes at the next start and before the
// next install; nothing else beside the model folder does.
TEST_F(ModelInstallerTest, LeftoversOfAnInstallThatNeverEndedAreRemoved)
{
    // A leftover is told by the locale's name, ".installing-" and six characters. "short" has
    // five, and the en-US folder belongs to another locale, so both stay.
    dir.write("speech/.zh-CN.installing-Ab12Cd/m/dictionary.dict", "half");
    dir.write("speech/.zh-CN.installing-Zz99Yy/model.onnx", "half");
    dir.write("speech/.zh-CN.installing-short", "not ours");
    dir.write("speech/.en-US.installing-Ab12Cd/x", "another locale's");
    dir.write("speech/notes.txt", "the user's");
    // Its name fits the pattern, so the link has to go, but removing it must not follow it into
    // outside/.
    fs::create_directory_symlink(dir.path() / "outside", dir.path() / "speech/.zh-CN.installing-Link00");

    installer().removeLeftovers();
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(target().parent_path()))
        names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"zh-CN", ".zh-CN.installing-short", ".en-US.installing-Ab12Cd", "notes.txt"}));
    EXPECT_EQ(readFile(dir.path() / "outside/keep"), "keep") << "a link's target is not touched";

    // A new leftover for the second half. What rightly survived the first is cleared by hand,
    // since the check at the end accepts nothing but the model folder.
    dir.write("speech/.zh-CN.installing-Qq11Rr/x", "half");
    fs::remove(dir.path() / "speech/.zh-CN.installing-short");
    fs::remove_all(dir.path() / "speech/.en-US.installing-Ab12Cd");
    fs::remove(dir.path() / "speech/notes.txt");
    const fs::path archive = dir.path() / "model.tar.gz";
    writeArchive(archive, sphinxModel("m"));
    // This install fails on loading, so a missing leftover shows that the cleanup doesn't depend
    // on success.
    EXPECT_FALSE(installer("模型无法加载（文件损坏）").install(archive).installed);
    expectOldModelAndNothingElse();
}

// A stop asked for before the install, while it unpacks, or while the model
// loads ends it: the old model stays and nothing is left beside it.
TEST_F(ModelInstallerTest, ACancelledInstallChangesNothing)
{
    const fs::path archive = dir.path() / "model.tar.gz";
    writeArchive(archive, sphinxModel("m"));
    enum class When { Before, Unpacking, Loading };
    for (const When when : {When::Before, When::Unpacking, When::Loading}) {
        std::stop_source stop;
        // The token is already stopped when install() gets it.
        if (when == When::Before)
            stop.request_stop();
        bool loaded = false;
        const ModelInstaller installer(target(), [&](const LocaleModel&, std::stop_token) {
            loaded = true;
            // The loader asks for the stop and then reports success, so the installer has to look
            // at the token again after loading and before it replaces the old model.
            if (when == When::Loading)
                stop.request_stop();
            return std::string();
        });
        const auto outcome = installer.install(archive, [&](ModelInstaller::Stage stage, double fraction) {
            // A fraction above 0 means that unpacking is under way, so the stop arrives in the
            // middle of it and not at its start.
            if (when == When::Unpacking && stage == ModelInstaller::Stage::Unpacking && fraction > 0)
                stop.request_stop();
        }, stop.get_token());
        const int at = static_cast<int>(when);
        EXPECT_TRUE(outcome.cancelled) << at;
        EXPECT_FALSE(outcome.installed) << at;
        EXPECT_EQ(outcome.message, kUnpackCancelled) << at;
        // The two earlier stops must end the install before the model is loaded at all.
        EXPECT_EQ(loaded, when == When::Loading) << at;
        expectOldModelAndNothingElse();
    }
}

TEST_F(ModelInstallerTest, AModelThatDoesNotLoadLeavesTheOldOne)
{
    const fs::path archive = dir.path() / "model.tar.gz";
    writeArchive(archive, sphinxModel("m"));
    const auto outcome = installer("模型无法加载（文件损坏）").install(archive);
    EXPECT_FALSE(outcome.installed);
    // The loader's text must reach the user unchanged, with nothing added around it.
    EXPECT_EQ(outcome.message, "模型无法加载（文件损坏）");
    expectOldModelAndNothingElse();
}

TEST_F(ModelInstallerTest, GoodArchivesAndFoldersReplaceTheModel)
{
    // The neural model is told by the metadata inside its .onnx file. The vocab_size of 2 agrees
    // with the two lines of tokens.txt.
    const std::map<std::string, std::string> nemo{{"vocab_size", "2"}, {"subsampling_factor", "1"}};
    const std::vector<Entry> neural{{Entry::File, "sherpa-onnx-nemo-ctc-zh/model.int8.onnx", modelWith(nemo)},
                                    {Entry::File, "sherpa-onnx-nemo-ctc-zh/tokens.txt", "<blk> 0\n好 1\n"},
                                    {Entry::File, "sherpa-onnx-nemo-ctc-zh/test_wavs/0.wav", "RIFF"}};
    // Each row installs over the model that the row before it left, so replacing is tested for
    // installed models as well as for the fixture's. The message names the kind that was
    // recognised, and the last column is a file that must be directly in the target folder,
    // without the archive's own top folder. For the alias, exists() follows the link, so the file
    // it points to must be there too.
    const struct {
        const char* name;
        std::vector<Entry> entries;
        Packing packing;
        const char* message;
        const char* file;
    } cases[] = {
        {"tar.gz, one folder in it", sphinxModel("pocketsphinx-zh"), Packing::TarGz, "已安装语音模型：PocketSphinx",
         "dictionary.dict"},
        {"tar.bz2, model at the top", sphinxModel("."), Packing::TarBz2, "已安装语音模型：PocketSphinx",
         "dictionary.dict"},
        {"zip of a NeMo CTC model", neural, Packing::Zip, "已安装语音模型：NeMo CTC（非流式）", "model.int8.onnx"},
        {"a symlink that points down stays", [] {
             auto e = sphinxModel("m");
             e.push_back({Entry::Symlink, "m/alias.dict", "dictionary.dict"});
             return e;
         }(), Packing::TarGz, "已安装语音模型：PocketSphinx", "alias.dict"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path archive = dir.path() / (c.packing == Packing::Zip ? "model.zip"
                                               : c.packing == Packing::TarGz ? "model.tar.gz" : "model.tar.bz2");
        fs::remove(archive);
        writeArchive(archive, c.entries, c.packing);
        const auto outcome = installer().install(archive);
        EXPECT_TRUE(outcome.installed) << outcome.message;
        EXPECT_EQ(outcome.message, c.message);
        EXPECT_TRUE(fs::exists(target() / c.file));
        EXPECT_FALSE(fs::exists(target() / "unpacked"));
        // Counts the entries of the speech folder: the model folder alone may be left.
        EXPECT_EQ(std::distance(fs::directory_iterator(target().parent_path()), fs::directory_iterator()), 1)
            << "the old model and the scratch folder are gone";
    }

    // A folder, picked by one of its files.
    dir.write("picked/m/acoustic-model/mdef", "mdef");
    dir.write("picked/m/dictionary.dict", "from a folder");
    dir.write("picked/m/grammar.jsgf", "#JSGF V1.0;");
    // Given a file that is no archive but part of a model, the installer takes the whole folder
    // around it.
    const auto outcome = installer().install(dir.path() / "picked/m/dictionary.dict");
    EXPECT_TRUE(outcome.installed) << outcome.message;
    EXPECT_EQ(readFile(target() / "dictionary.dict"), "from a folder");
    EXPECT_TRUE(fs::exists(dir.path() / "picked/m/dictionary.dict")) << "the picked folder is copied, not moved";
}

TEST_F(ModelInstallerTest, AFullDiskFailsAndKeepsTheOldModel)
{
    // Mounted over the speech folder, so it hides the model that SetUp wrote there. The temporary
    // folder around it, where the archive goes, stays on the normal disk.
    SmallDisk disk(dir.path() / "speech", "1m");
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << disk.why();
    SetUp();  // the old model, now on the small disk
    // 2 MiB of noise, more than the small disk holds. Random bytes hardly compress, so the archive
    // is about as large as what it unpacks to. The fixed seed gives the same bytes on each run.
    std::string noise(2 << 20, '\0');
    std::mt19937 random(7);
    for (auto& c : noise)
        c = static_cast<char>(random());
    auto entries = sphinxModel("m");
    entries.push_back({Entry::File, "m/language-model.lm.bin", noise});
    const fs::path archive = dir.path() / "big.tar.gz";
    writeArchive(archive, entries);

    const auto outcome = installer().install(archive);
    EXPECT_FALSE(outcome.installed);
    EXPECT_EQ(outcome.message, "磁盘空间不足");
    // The partly unpacked files must be gone as well, or they would keep the disk full.
    expectOldModelAndNothingElse();
}
