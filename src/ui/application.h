#pragma once
// Start-up of the desktop program.
class QApplication;
class QLocale;

namespace velumo {

// Settings of the application object every window of the program relies
// on: closing the last window does not quit, the style, fonts and icon.
void configureApplication(QApplication& app);

// Qt's own texts (dialog buttons, the file dialog) in the language of
// `locale`, from Qt's translations on this system. False when there are none
// for it (then they stay English).
bool loadQtTranslations(QApplication& app, const QLocale& locale);

// The program: the start-up sequence of runEntry() (elevated modes, socket
// library, product settings, first-run integration, single instance and
// hand-off), then the main window with its hand-off receiver and the event
// loop. Returns the exit code.
int startApplication(int argc, char** argv);

}  // namespace velumo
