/*
 * Builds the whole menu bar as plain data: a list of menus, each with a title, its items and a
 * closing flag that only the last menu sets. An item carries a MenuCommand and perhaps an
 * accelerator, so nothing here acts on a choice. Titles pass through withAccessKey, except for the
 * first menu, whose title is empty. The result is built afresh on every call and keeps no state.
 */
#include "app/main_menu.h"

#include <string>
#include <string_view>

#include "speech/models/speech_model_setup.h"

namespace qirelo {
namespace {

// A title with its access key as GTK's own Chinese labels show one, "视图(_V)"
// (before a closing "…": "安装语音模型(_S)…"); Alt and the key open a menu,
// the key alone chooses an item of an open menu.
std::string withAccessKey(std::string_view title, char key)
{
    constexpr std::string_view kEllipsis = "…";
    const std::string mark = std::string("(_") + key + ")";
    // The mark goes in front of a closing ellipsis, which is cut off by its own byte length, as
    // sizes here count UTF-8 bytes, not characters.
    if (title.ends_with(kEllipsis))
        return std::string(title.substr(0, title.size() - kEllipsis.size())) + mark + std::string(kEllipsis);
    return std::string(title) + mark;
}

MenuItem item(std::string_view title, char key, MenuCommand command, const char* accelerator = "")
{
    return MenuItem{false, withAccessKey(title, key), command, accelerator};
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
    // Access keys differ among the menu titles and within each menu, so that a key picks one
    // entry; 'A' can serve 关于, 全选 and 实际大小 because they sit in different menus. Accelerators work
    // across the whole window and differ throughout.
    return {
        Menu{"", {
            item("关于 QireloAI", 'A', C::About),
            separator(),
            item(kInstallSpeechModelTitle, 'S', C::InstallSpeechModel),
            separator(),
            item("隐藏 QireloAI", 'H', C::Hide, "<Primary>h"),
            item("退出 QireloAI", 'Q', C::Quit, "<Primary>q"),
        }, false},
        Menu{withAccessKey("文件", 'F'), {
            item("关闭窗口", 'C', C::CloseWindow, "<Primary>w"),
        }, false},
        Menu{withAccessKey("编辑", 'E'), {
            item("撤销", 'U', C::Undo, "<Primary>z"),
            item("重做", 'R', C::Redo, "<Primary><Shift>z"),
            separator(),
            item("剪切", 'T', C::Cut, "<Primary>x"),
            item("复制", 'C', C::Copy, "<Primary>c"),
            item("粘贴", 'P', C::Paste, "<Primary>v"),
            item("全选", 'A', C::SelectAll, "<Primary>a"),
        }, false},
        Menu{withAccessKey("视图", 'V'), {
            item("重新加载", 'R', C::Reload, "<Primary>r"),
            item("放大", 'I', C::ZoomIn, "<Primary>equal"),
            item("缩小", 'O', C::ZoomOut, "<Primary>minus"),
            item("实际大小", 'A', C::ZoomReset, "<Primary>0"),
            separator(),
            item("显示 Web 检查器", 'W', C::ShowInspector, "<Primary><Alt>i"),
            item("打开数据目录", 'D', C::OpenDataDirectory),
        }, false},
        Menu{withAccessKey("窗口", 'W'), {
            item("最小化", 'M', C::Minimize, "<Primary>m"),
            item("缩放", 'Z', C::Zoom),
        }, true},
    };
}

}  // namespace qirelo
