#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "speech/recognizer/sherpa/sherpa_onnx_library.h"
#include "base/log.h"
#include "speech/models/speech_model.h"

namespace qirelo::sherpa {

// A neural model loaded into the engine, used by one run at a time.
class LoadedNeuralModel {
public:
    LoadedNeuralModel(std::shared_ptr<const SherpaOnnxLibrary> library, NeuralModelKind kind)
        : library(std::move(library)), kind(kind) {}
    ~LoadedNeuralModel();
    LoadedNeuralModel(const LoadedNeuralModel&) = delete;
    LoadedNeuralModel& operator=(const LoadedNeuralModel&) = delete;

    const std::shared_ptr<const SherpaOnnxLibrary> library;
    const NeuralModelKind kind;
    const OfflineRecognizer* offline = nullptr;  // the non-streaming kinds
    const OnlineRecognizer* online = nullptr;    // the streaming kinds

    std::mutex inUse;
};

// The ONNX engine: its library, opened once by whoever first needs it, and
// the models it loads. Opening and loading block; they run on decoding and
// installing threads, never on the main thread.
class NeuralEngine {
public:
    // A library that is missing or of another version is logged to `log`
    // once, when a model first needs it.
    NeuralEngine(std::filesystem::path libraryFolder, Log& log) : libraryFolder_(std::move(libraryFolder)), log_(log) {}

    ~NeuralEngine();
    NeuralEngine(const NeuralEngine&) = delete;
    NeuralEngine& operator=(const NeuralEngine&) = delete;

    // Why the library cannot be used, for the user: its file is missing, or
    // opening it failed; none while it may work. A stat, cheap enough for
    // the main thread: it never waits for an opening.
    std::optional<std::string> whyMissing() const;

    // Opens the library on a thread of its own unless that was done: asked
    // for when a model for the engine is found, so that a library of another
    // version shows before the first run, and the first run does not wait
    // for it. Returns at once.
    void openInBackground();

    // Loads `model`; on failure the reason, for the user. Any thread but the
    // main one.
    std::shared_ptr<LoadedNeuralModel> load(const NeuralSpeechModel& model, std::string& problem);

    // How many models were loaded so far; any thread.
    int modelsLoaded() const { return loads_; }

private:
    std::shared_ptr<const SherpaOnnxLibrary> library(std::string& problem);
    // The user's words for a library that cannot be used, and why.
    static std::string missing(const std::string& why);

    const std::filesystem::path libraryFolder_;
    Log& log_;
    std::mutex opening_;
    bool opened_ = false;  // under opening_
    std::shared_ptr<const SherpaOnnxLibrary> library_;  // under opening_
    std::string problem_;  // under opening_; never changes once failed_ is set
    std::atomic<bool> failed_{false};
    std::atomic<int> loads_{0};
    std::thread opener_;  // main thread only
};

// One model folder's model, loaded the first time a run or an installation
// asks for it; who asks while it loads waits for that load.
class NeuralModelSlot {
public:
    NeuralModelSlot(NeuralSpeechModel model, NeuralEngine& engine) : model_(std::move(model)), engine_(engine) {}

    const NeuralSpeechModel& model() const { return model_; }
    // Why loading failed, once it was tried and failed; none before or when
    // it loaded. Any thread; it never waits for a load.
    std::optional<std::string> failure() const;
    std::shared_ptr<LoadedNeuralModel> get(std::string& problem);

private:
    const NeuralSpeechModel model_;
    NeuralEngine& engine_;
    std::mutex loading_;
    bool tried_ = false;  // under loading_
    std::shared_ptr<LoadedNeuralModel> loaded_;  // under loading_
    std::string problem_;  // under loading_; never changes once failed_ is set
    std::atomic<bool> failed_{false};
};

}  // namespace qirelo::sherpa
