#pragma once

#include <vector>

#include "shell/shell.h"

namespace qirelo {

// The menu bar: application, 文件, 编辑, 视图 and 窗口 menus, in that order.
std::vector<Menu> mainMenu();

}  // namespace qirelo
