#pragma once
// What the dictation tests share: a PulseAudio daemon of their own as the
// microphone, a page that records what dictation pushes into it, and the
// ONNX test model.

#include <glib.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "integration/desktop_rig.h"

namespace qirelo::dictation {

GPid spawn(const std::vector<std::string>& argv);
// Runs a shell command line and waits; its wait status.
int runSync(const std::string& command);
bool finished(GPid pid);
void end(GPid& pid);

// Writes an ONNX test model into `folder`: by default the non-streaming
// NeMo CTC one (model.onnx, tokens.txt); `kind` names another, `fault` one
// of the malformed ones (see sherpa/make_test_model.py). The script's exit
// status.
int makeTestModel(const std::filesystem::path& folder, const std::string& kind = "nemo-ctc",
                  const std::string& fault = "");

// A page that keeps every partial and final text it is given.
inline constexpr const char* kRecordingPage =
    "<!doctype html><title>Dictation</title><script>"
    "window.partials = []; window.finals = [];"
    "window.__VXN_SPEECH_PARTIAL = t => partials.push(t);"
    "window.__VXN_SPEECH_FINAL = t => finals.push(t);</script>";

// The microphone: a PulseAudio daemon whose default source is the monitor
// of a 16 kHz mono null sink, with silence always playing into the sink so
// that audio flows at once.
class Microphone {
public:
    Microphone()
    {
        const std::string socket = (rig::home() / "pulse/native").string();
        daemon_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                         "--log-target=stderr", "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket,
                         "-L", "module-null-sink sink_name=mic_sink rate=16000 channels=1 format=s16le", "-L",
                         "module-remap-source source_name=mic master=mic_sink.monitor"});
        ready_ = rig::waitUntil([&] { return runSync("pactl set-default-source mic") == 0; }, std::chrono::seconds(10));
        silence_ = spawn({"pacat", "--playback", "-d", "mic_sink", "--raw", "--format=s16le", "--rate=16000",
                          "--channels=1", "/dev/zero"});
    }
    ~Microphone()
    {
        end(silence_);
        end(daemon_);
    }

    bool ready() const { return ready_; }

    // Plays a clip into the microphone and waits until it has been played.
    void say(const std::filesystem::path& clip)
    {
        GPid player = spawn({"paplay", "-d", "mic_sink", clip.string()});
        rig::waitUntil([&] { return finished(player); }, std::chrono::seconds(20));
    }

    void kill()
    {
        end(silence_);
        end(daemon_);
    }
    // A sound server that does not answer for a while: stopped, then let go.
    void freeze() const { ::kill(daemon_, SIGSTOP); }
    void thaw() const { ::kill(daemon_, SIGCONT); }

private:
    GPid daemon_ = 0;
    GPid silence_ = 0;
    bool ready_ = false;
};


}  // namespace qirelo::dictation
