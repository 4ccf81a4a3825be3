// The recogniser process: loads speech models and decodes the app's audio,
// so that a model that makes the speech libraries exit or crash ends this
// process, never the app. It speaks the frames of
// speech/protocol/recognizer_protocol.h on descriptor kProtocolFd (3), a socket the app made, and
// ends when the app closes its end or ends itself.

#include <filesystem>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "speech/recognizer/recognizer_service.h"
#include "speech/recognizer/system_call_filter.h"

namespace {

using qirelo::recognizer::kProtocolFd;

// Its lines go to the app's standard error, marked as its own.
class ErrorLog : public qirelo::Log {
public:
    void write(std::string_view line) override { print("", line); }
    void warn(std::string_view message) override { print("警告：", message); }
    void debug(std::string_view) override {}

private:
    static void print(std::string_view level, std::string_view text)
    {
        std::string line = "[QireloAI 识别进程] ";
        line.append(level).append(text) += '\n';
        (void)!::write(2, line.data(), line.size());
    }
};

std::filesystem::path ownFolder()
{
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
}

}  // namespace

int main()
{
    // Ends with the app even while it decodes and reads nothing.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    signal(SIGPIPE, SIG_IGN);
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(kProtocolFd, SOL_SOCKET, SO_TYPE, &type, &length) != 0)
        return 2;  // not started by the app

    ErrorLog log;
    // Before the first frame, and with it the first model, is read.
    if (const auto why = qirelo::restrictSystemCalls(); !why.empty())
        log.warn(why);
    qirelo::SerialQueue queue(log);
    int status = 0;
    {
        // The engine's libraries lie beside this program.
        qirelo::RecognizerService service(kProtocolFd, ownFolder(), queue, log);
        service.sayHello();
        std::thread reader([&] {
            qirelo::recognizer::FrameReader frames;
            std::vector<qirelo::recognizer::Frame> received;
            while (frames.receive(kProtocolFd, received)) {
                for (auto& frame : received)
                    queue.post([&service, frame = std::move(frame)]() mutable { service.handle(std::move(frame)); });
                received.clear();
            }
            if (frames.broken())
                status = 3;
            queue.quit();
        });
        queue.run();
        shutdown(kProtocolFd, SHUT_RDWR);
        reader.join();
    }
    return status;
}
