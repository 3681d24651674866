#pragma once
// Start-up of the desktop program.
class QApplication;

namespace velumo {

// Settings of the application object every window of the program relies
// on: closing the last window does not quit, the style, fonts and icon.
void configureApplication(QApplication& app);

// The program: settings, socket library and product settings, then the main
// window and the event loop. Returns the exit code.
int startApplication(int argc, char** argv);

}  // namespace velumo
