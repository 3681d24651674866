#pragma once
// A plain-text account of the main window, one fact per line, for tests
// that drive the program from outside (they cannot look into its widgets):
//   window <shown 0|1> <active 0|1> <view transfer|selection|options>
//   button <id> <shown 0|1> <x> <y>            centre on the screen
//   pending <number> <path> <size text>
//   user <key> <name> <ticked 0|1> <x> <y>      centre of the row on the screen
//   log <state> <name> <peer> <size> <progress> <speed>   speed "中断": failed
//   tray <x> <y>                                centre of the icon, while it is in a tray
//   menu <item text> <x> <y>                    centre of an item of an open menu
//   box <caption> <text>                        a message box on the screen
// Fields are separated by tabs; screen positions are in device pixels.
#include <string>

namespace velumo {

class MainWindow;

std::string windowReport(const MainWindow& window);

}  // namespace velumo
