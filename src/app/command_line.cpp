/*
 * Turns the arguments into text and an exit status without printing or exiting itself, so the
 * caller does both. An empty result means there is nothing to answer.
 */
#include "app/command_line.h"

#include <algorithm>

namespace qirelo {

std::optional<CommandLineAnswer> answerCommandLine(std::string_view program,
                                                   const std::vector<std::string_view>& arguments,
                                                   std::string_view version)
{
    if (arguments.empty())
        return std::nullopt;
    // "/usr/bin/app" becomes "app" in the messages; a name without a slash is kept whole.
    const auto slash = program.rfind('/');
    const std::string name(slash == std::string_view::npos ? program : program.substr(slash + 1));
    const auto isHelp = [](std::string_view argument) { return argument == "-h" || argument == "--help"; };
    // Unknown options are looked for before any is answered, so "--help --foo" is refused with
    // status 1, naming the first unknown one.
    for (const auto argument : arguments) {
        if (!isHelp(argument) && argument != "--version")
            return CommandLineAnswer{
                "",
                "未知选项 " + std::string(argument) + "\n运行“" + name + " --help”以查看可用命令行选项的完整列表。\n",
                1};
    }
    // Help wins over the version in either order: "--version --help" prints the help.
    if (std::any_of(arguments.begin(), arguments.end(), isHelp))
        return CommandLineAnswer{"用法：\n"
                                 "  " + name + " [选项…]\n"
                                 "\n"
                                 "QireloAI 助手的桌面客户端：QireloAI 网页应用的独立窗口。\n"
                                 "\n"
                                 "帮助选项：\n"
                                 "  -h, --help     显示帮助选项\n"
                                 "\n"
                                 "应用程序选项：\n"
                                 "  --version      显示版本信息并退出\n"
                                 "\n"
                                 "不带选项运行时打开应用窗口；应用已在运行时，将其窗口带到前面。\n",
                                 "", 0};
    // Only one or more "--version" can reach this point.
    return CommandLineAnswer{name + " " + std::string(version) + "\n", "", 0};
}

}  // namespace qirelo
