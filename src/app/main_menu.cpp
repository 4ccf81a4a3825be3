#include "app/main_menu.h"

#include "speech/models/speech_model_setup.h"

namespace qirelo {
namespace {

MenuItem item(const char* title, MenuCommand command, const char* accelerator = "")
{
    return MenuItem{false, title, command, accelerator};
}

MenuItem separator()
{
    MenuItem s;
    s.separator = true;
    return s;
}

}  // namespace

std::vector<Menu> mainMenu()
{
    using C = MenuCommand;
    return {
        Menu{"", {
            item("关于 QireloAI", C::About),
            separator(),
            item(kInstallSpeechModelTitle, C::InstallSpeechModel),
            separator(),
            item("隐藏 QireloAI", C::Hide, "<Primary>h"),
            item("退出 QireloAI", C::Quit, "<Primary>q"),
        }, false},
        Menu{"文件", {
            item("关闭窗口", C::CloseWindow, "<Primary>w"),
        }, false},
        Menu{"编辑", {
            item("撤销", C::Undo, "<Primary>z"),
            item("重做", C::Redo, "<Primary><Shift>z"),
            separator(),
            item("剪切", C::Cut, "<Primary>x"),
            item("复制", C::Copy, "<Primary>c"),
            item("粘贴", C::Paste, "<Primary>v"),
            item("全选", C::SelectAll, "<Primary>a"),
        }, false},
        Menu{"视图", {
            item("重新加载", C::Reload, "<Primary>r"),
            item("放大", C::ZoomIn, "<Primary>equal"),
            item("缩小", C::ZoomOut, "<Primary>minus"),
            item("实际大小", C::ZoomReset, "<Primary>0"),
            separator(),
            item("显示 Web 检查器", C::ShowInspector, "<Primary><Alt>i"),
            item("打开数据目录", C::OpenDataDirectory),
        }, false},
        Menu{"窗口", {
            item("最小化", C::Minimize, "<Primary>m"),
            item("缩放", C::Zoom),
        }, true},
    };
}

}  // namespace qirelo
