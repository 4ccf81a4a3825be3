#include <gtest/gtest.h>

#include "app/main_menu.h"

using namespace qirelo;

namespace {

std::string describe(const Menu& menu)
{
    std::string out = menu.title + ":";
    for (const auto& item : menu.items)
        out += item.separator ? std::string(" |") : " " + item.title + "[" + item.accelerator + "]";
    return out;
}

}  // namespace

TEST(MainMenu, FiveMenusInOrderWithTheirItemsAndShortcuts)
{
    const auto menus = mainMenu();
    ASSERT_EQ(menus.size(), 5u);
    EXPECT_EQ(describe(menus[0]), ": 关于 QireloAI[] | 安装语音模型…[] | 隐藏 QireloAI[<Primary>h] 退出 QireloAI[<Primary>q]");
    EXPECT_EQ(menus[0].items[2].command, MenuCommand::InstallSpeechModel);
    EXPECT_EQ(describe(menus[1]), "文件: 关闭窗口[<Primary>w]");
    EXPECT_EQ(describe(menus[2]),
              "编辑: 撤销[<Primary>z] 重做[<Primary><Shift>z] | 剪切[<Primary>x] 复制[<Primary>c] "
              "粘贴[<Primary>v] 全选[<Primary>a]");
    EXPECT_EQ(describe(menus[3]),
              "视图: 重新加载[<Primary>r] 放大[<Primary>equal] 缩小[<Primary>minus] 实际大小[<Primary>0] | "
              "显示 Web 检查器[<Primary><Alt>i] 打开数据目录[]");
    EXPECT_EQ(describe(menus[4]), "窗口: 最小化[<Primary>m] 缩放[]");
    EXPECT_TRUE(menus[4].windowsMenu);
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(menus[i].windowsMenu);
}

TEST(MainMenu, ViewItemsSendTheViewCommands)
{
    const auto menus = mainMenu();
    const auto& view = menus[3].items;
    const MenuCommand expected[] = {MenuCommand::Reload, MenuCommand::ZoomIn, MenuCommand::ZoomOut,
                                    MenuCommand::ZoomReset, MenuCommand::ShowInspector,
                                    MenuCommand::OpenDataDirectory};
    std::vector<MenuCommand> commands;
    for (const auto& item : view) {
        if (!item.separator)
            commands.push_back(item.command);
    }
    EXPECT_EQ(commands, std::vector<MenuCommand>(std::begin(expected), std::end(expected)));
}
