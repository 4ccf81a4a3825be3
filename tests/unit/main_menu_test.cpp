/*
 * Checks the menus that mainMenu() builds, with no window or shell. One test flattens each menu to
 * a line of text and compares titles, order, separators and shortcuts in one go, another compares
 * the commands behind the view items, and the last checks that access keys don't clash. Each test
 * calls mainMenu() afresh, so they share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <set>

#include "app/main_menu.h"

using namespace qirelo;

namespace {

// An item without a shortcut still prints its brackets, so "[]" in an expected line asserts that
// there is none. A separator prints as " |", which pins its place too.
std::string describe(const Menu& menu)
{
    std::string out = menu.title + ":";
    for (const auto& item : menu.items)
        out += item.separator ? std::string(" |") : " " + item.title + "[" + item.accelerator + "]";
    return out;
}

}  // namespace

TEST(MainMenu, FiveMenusInOrderWithTheirItemsAccessKeysAndShortcuts)
{
    const auto menus = mainMenu();
    // ASSERT, as the lines below index up to menus[4].
    ASSERT_EQ(menus.size(), 5u);
    EXPECT_EQ(describe(menus[0]), ": 关于 QireloAI(_A)[] | 安装语音模型(_S)…[] | 隐藏 QireloAI(_H)[<Primary>h] 退出 QireloAI(_Q)[<Primary>q]");
    // Separators count as items: 0 is the about item, 1 a separator, 2 the install item.
    EXPECT_EQ(menus[0].items[2].command, MenuCommand::InstallSpeechModel);
    EXPECT_EQ(describe(menus[1]), "文件(_F): 关闭窗口(_C)[<Primary>w]");
    EXPECT_EQ(describe(menus[2]),
              "编辑(_E): 撤销(_U)[<Primary>z] 重做(_R)[<Primary><Shift>z] | 剪切(_T)[<Primary>x] 复制(_C)[<Primary>c] "
              "粘贴(_P)[<Primary>v] 全选(_A)[<Primary>a]");
    EXPECT_EQ(describe(menus[3]),
              "视图(_V): 重新加载(_R)[<Primary>r] 放大(_I)[<Primary>equal] 缩小(_O)[<Primary>minus] "
              "实际大小(_A)[<Primary>0] | 显示 Web 检查器(_W)[<Primary><Alt>i] 打开数据目录(_D)[]");
    EXPECT_EQ(describe(menus[4]), "窗口(_W): 最小化(_M)[<Primary>m] 缩放(_Z)[]");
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

namespace {

// The letter after the one "_" of a title, or 0 where there is not exactly one.
char accessKey(const std::string& title)
{
    const auto at = title.find('_');
    if (at == std::string::npos || at + 1 >= title.size() || title.find('_', at + 1) != std::string::npos)
        return 0;
    return title[at + 1];
}

}  // namespace

TEST(MainMenu, EveryMenuAndItemHasAnAccessKeyOfItsOwn)
{
    // The application menu's title is the application's name, given by the
    // shell: its key is its first letter, Q.
    std::set<char> menuKeys = {'Q'};
    for (const auto& menu : mainMenu()) {
        if (!menu.title.empty()) {
            EXPECT_TRUE(menuKeys.insert(accessKey(menu.title)).second) << menu.title;
        }
        std::set<char> itemKeys;
        for (const auto& item : menu.items) {
            if (item.separator)
                continue;
            const char key = accessKey(item.title);
            // This also refuses the 0 that accessKey returns for a title without exactly one "_".
            EXPECT_TRUE(key >= 'A' && key <= 'Z') << item.title;
            EXPECT_TRUE(itemKeys.insert(key).second) << item.title << " shares its key in " << menu.title;
        }
    }
    // Q and one key for each of the four titled menus. A single missing key would still be
    // inserted, as 0, and make up the count, hence the next check.
    EXPECT_EQ(menuKeys.size(), 5u);
    EXPECT_FALSE(menuKeys.contains(0));
}
