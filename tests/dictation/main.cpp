// Dictation end to end: a PulseAudio daemon of the test's own stands in for
// the microphone, festival speaks into it, and the page receives the text.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>

#include "integration/desktop_rig.h"

namespace fs = std::filesystem;

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    qirelo::rig::setUpDesktop();
    const fs::path home = qirelo::rig::home();

    // The zh-CN test model, where the app looks for a user's model.
    const fs::path model = home / ".local/share/ai.qirelo.Desktop/speech/zh-CN";
    fs::create_directories(model);
    fs::copy_file(QIRELO_DICTATION_FIXTURES "/zh-CN/dictionary.dict", model / "dictionary.dict");
    fs::copy_file(QIRELO_DICTATION_FIXTURES "/zh-CN/grammar.jsgf", model / "grammar.jsgf");
    fs::create_directory_symlink("/usr/share/pocketsphinx/model/en-us/en-us", model / "acoustic-model");

    // Sound clients talk to the tests' own daemon and never start one.
    const fs::path pulse = home / "pulse";
    fs::create_directories(pulse / "run");
    std::ofstream(pulse / "client.conf") << "autospawn = no\n";
    setenv("PULSE_RUNTIME_PATH", (pulse / "run").c_str(), 1);
    setenv("PULSE_STATE_PATH", (pulse / "run").c_str(), 1);
    setenv("PULSE_CLIENTCONFIG", (pulse / "client.conf").c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + (pulse / "native").string()).c_str(), 1);

    if (!gtk_init_check(&argc, &argv)) {
        fprintf(stderr, "The dictation tests need a display (run them through scripts/test).\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
