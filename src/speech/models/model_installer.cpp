/*
 * Replaces the installed speech model with a picked archive or folder, doing all the slow work in
 * a scratch folder beside the target. install() clears leftovers, resolves what was picked,
 * unpacks or copies it, descends to the folder that holds the model, has check_ load it and then
 * swaps by renames. The first problem ends the run with an Outcome, and the scratch folder's
 * destructor cleans up on each way out. The model folder is not touched before the first rename,
 * so a failure or a stop up to there leaves it as it was.
 */
#include "speech/models/model_installer.h"

#include <stdlib.h>

#include <system_error>
#include <vector>

namespace qirelo {
namespace fs = std::filesystem;

namespace {

// The name of the temporary folders beside `modelFolder`, without mkdtemp's
// six letters.
std::string scratchPrefix(const fs::path& modelFolder)
{
    // For a model folder named zh-CN this gives ".zh-CN.installing-". removeLeftovers() finds old
    // folders by the same string, so making and cleaning up must go on sharing this function.
    std::string name = ".";
    name += modelFolder.filename().string();
    name += ".installing-";
    return name;
}

// Removes a folder and everything in it when it goes.
class ScratchFolder {
public:
    explicit ScratchFolder(const fs::path& beside)
    {
        std::string pattern = (beside.parent_path() / scratchPrefix(beside)).string();
        pattern += "XXXXXX";
        // mkdtemp replaces the six X in place and creates the folder for its owner alone. When it
        // fails, path_ stays empty, which is how install() learns of it.
        if (::mkdtemp(pattern.data()))
            path_ = pattern;
    }
    ~ScratchFolder()
    {
        // The error_code overload is used because a filesystem_error must not leave a destructor.
        std::error_code ec;
        if (!path_.empty())
            fs::remove_all(path_, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Archives usually hold one folder named after the model; the model is in
// there (or one more level down).
fs::path modelRootIn(const fs::path& unpacked)
{
    fs::path at = unpacked;
    // At most three steps down, and only while exactly one entry is left after the macOS extras. A
    // folder with several files, or an empty one, is returned as it stands.
    for (int depth = 0; depth < 3; ++depth) {
        std::error_code ec;
        std::vector<fs::path> entries;
        for (fs::directory_iterator it(at, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name == "__MACOSX" || name == ".DS_Store")
                continue;
            entries.push_back(it->path());
        }
        if (entries.size() != 1 || !fs::is_directory(fs::symlink_status(entries[0], ec)))
            break;
        at = entries[0];
    }
    return at;
}

std::string copyProblem(const std::error_code& ec)
{
    if (ec == std::errc::no_space_on_device)
        return "磁盘空间不足";
    return "无法复制模型文件夹：" + ec.message();
}

}  // namespace

void ModelInstaller::removeLeftovers() const
{
    const auto prefix = scratchPrefix(modelFolder_);
    std::error_code ec;
    // Collected first and removed afterwards: whether an iterator notices entries deleted during
    // its walk is unspecified.
    std::vector<fs::path> leftovers;
    for (fs::directory_iterator it(modelFolder_.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        // Exactly six characters must follow the prefix, as mkdtemp makes them:
        // ".zh-CN.installing-a1B2c3" matches, ".zh-CN.installing-old" does not.
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0)
            leftovers.push_back(it->path());
    }
    for (const auto& leftover : leftovers)
        fs::remove_all(leftover, ec);  // a link goes, not what it points to
}

ModelInstaller::Outcome ModelInstaller::install(const fs::path& picked, const Progress& progress,
                                                std::stop_token stop) const
{
    removeLeftovers();
    const auto fail = [](std::string why) { return Outcome{false, std::move(why)}; };
    const Outcome cancelled{false, kUnpackCancelled, true};
    const auto report = [&](Stage stage, double fraction) {
        if (progress)
            progress(stage, fraction);
    };
    std::error_code ec;
    fs::path source = picked;
    const bool archive = fs::is_regular_file(source, ec) && looksLikeModelArchive(source);
    if (!archive && !fs::is_directory(source, ec))
        source = source.parent_path();
    if (!archive && !fs::is_directory(source, ec))
        return fail("找不到所选的文件或文件夹");

    // mkdtemp makes only the last folder of its path, so the parents have to exist first. If that
    // fails, the scratch folder cannot be made either and the check below reports it.
    fs::create_directories(modelFolder_.parent_path(), ec);
    ScratchFolder scratch(modelFolder_);
    if (scratch.path().empty())
        return fail("无法在 " + modelFolder_.parent_path().string() + " 里建立临时文件夹");
    const fs::path unpacked = scratch.path() / "unpacked";
    fs::create_directory(unpacked, ec);

    report(Stage::Unpacking, archive ? 0.0 : -1.0);
    if (archive) {
        // The text is also the signal: empty means success, and kUnpackCancelled is told apart so
        // that the outcome carries cancelled instead of a plain failure.
        if (auto problem = unpackModelArchive(source, unpacked, limits_,
                                              [&](double fraction) { report(Stage::Unpacking, fraction); }, stop);
            !problem.empty())
            return problem == kUnpackCancelled ? cancelled : fail(problem);
    } else {
        fs::copy(source, unpacked, fs::copy_options::recursive, ec);
        if (ec)
            return fail(copyProblem(ec));
    }
    // fs::copy does not watch the stop token, so a stop requested during a folder copy takes
    // effect here.
    if (stop.stop_requested())
        return cancelled;

    const fs::path root = modelRootIn(unpacked);
    std::string problem;
    const auto model = localeModelIn(root, &problem);
    if (!model)
        return fail(problem.empty() ? "所选内容里没有支持的语音模型" : problem);

    report(Stage::Loading, -1.0);
    const auto why = check_(*model, stop);
    // Asked before looking at `why`: a check that gave up because of the stop may return a text,
    // and that must count as cancelled, not as a model that does not load.
    if (stop.stop_requested())
        return cancelled;
    if (!why.empty())
        return fail(why);

    // The swap: the old model steps aside into the scratch folder (removed
    // with it), the new one takes its name. Should the second rename fail,
    // the old one comes back.
    const fs::path old = scratch.path() / "previous";
    // symlink_status sees a link itself, so even a dangling link in this place counts as the old
    // model and is moved aside.
    const bool hadOld = fs::exists(fs::symlink_status(modelFolder_, ec));
    if (hadOld) {
        fs::rename(modelFolder_, old, ec);
        if (ec)
            return fail("无法替换原有的语音模型：" + ec.message());
    }
    fs::rename(root, modelFolder_, ec);
    if (ec) {
        std::error_code back;
        if (hadOld)
            fs::rename(old, modelFolder_, back);
        return fail("无法放入新的语音模型：" + ec.message());
    }
    return Outcome{true, "已安装语音模型：" + displayName(*model)};
}

}  // namespace qirelo
