#pragma once
// Start-up of the desktop program.
class QApplication;

namespace velumo {

// Settings of the application object every window of the program relies
// on: closing the last window does not quit, the style, fonts and icon.
void configureApplication(QApplication& app);

// The program: the start-up sequence of runEntry() (elevated modes, socket
// library, product settings, first-run integration, single instance and
// hand-off), then the main window with its hand-off receiver and the event
// loop. Returns the exit code.
int startApplication(int argc, char** argv);

}  // namespace velumo
