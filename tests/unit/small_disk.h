#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace qirelo::test {

namespace fs = std::filesystem;

// A small tmpfs mounted over a folder for as long as it lives (root only).
class SmallDisk {
public:
    SmallDisk(const fs::path& at, const char* size) : at_(at)
    {
        fs::create_directories(at);
        const std::string options = std::string("size=") + size;
        mounted_ = mount("qirelo-test", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (!mounted_)
            why_ = std::strerror(errno);
    }
    ~SmallDisk()
    {
        if (mounted_)
            umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

    // Writes filler files until nothing more fits.
    void fill()
    {
        const std::string chunk(64 * 1024, 'f');
        for (int i = 0;; ++i) {
            std::ofstream out(at_ / ("filler-" + std::to_string(i)), std::ios::binary);
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            out.flush();
            if (!out)
                return;
        }
    }
    void makeRoom()
    {
        for (const auto& entry : fs::directory_iterator(at_))
            if (entry.path().filename().string().rfind("filler-", 0) == 0)
                fs::remove(entry.path());
    }

private:
    fs::path at_;
    bool mounted_ = false;
    std::string why_;
};


}  // namespace qirelo::test
