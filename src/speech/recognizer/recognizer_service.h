#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/log.h"
#include "speech/recognizer/offline_speech.h"
#include "speech/recognizer/serial_queue.h"
#include "speech/protocol/recognizer_protocol.h"

namespace qirelo {

// What the recogniser process does with the app's frames: runs on the
// models it is pointed to (loaded once and kept while their files stay the
// same), and checks of a model. Its calls run on the queue's thread; the
// frames it writes back go out whole, from any thread.
class RecognizerService {
public:
    RecognizerService(int socket, std::filesystem::path engineFolder, SerialQueue& queue, Log& log);
    ~RecognizerService();

    void sayHello();
    void handle(recognizer::Frame frame);

private:
    void start(std::uint32_t run, const std::filesystem::path& folder);
    void check(const std::filesystem::path& folder);
    void write(recognizer::FrameType type, std::string_view payload);
    // The recognisers of the models in `parent`'s subfolders.
    OfflineSpeech& speechFor(const std::filesystem::path& parent);

    const int socket_;
    const std::filesystem::path engineFolder_;
    SerialQueue& queue_;
    Log& log_;
    std::mutex writing_;
    struct Run {
        std::shared_ptr<RecognitionRequest> request;
        std::shared_ptr<RecognitionTask> task;
    };
    std::map<std::uint32_t, Run> runs_;
    std::map<std::filesystem::path, std::unique_ptr<OfflineSpeech>> speech_;
};

}  // namespace qirelo
