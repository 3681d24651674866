/*
 * Turns a command line into either a short printed answer or a running desktop program.
 * startApplication() leaves the start-up to runEntry() and gives it a hook that builds the
 * QApplication, the main window, its extras and the hand-off receiver, then runs the event loop.
 * SIGINT and SIGTERM reach that loop through a socket pair, because a signal handler may not call
 * Qt. The QApplication has to exist before the signal set-up and before any widget.
 */
#include "ui/application.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <QSocketNotifier>
#include <QStyleFactory>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "app/settings_store.h"
#include "app/program_entry.h"
#include "app/handoff.h"
#include "app/runtime_notice.h"
#include "server/session.h"
#include "ui/main_window.h"
#include "ui/tray_icon.h"
#include "ui/desktop_extras.h"
#include "ui/desktop_options.h"
#include "ui/display_platform.h"
#include "ui/message_boxes.h"
#include "ui/web_side.h"
#include "ui/pictures.h"
#include "ui/shown_texts.h"
#include "ui/ui_style.h"

namespace velumo {
namespace {

int signalPipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls such as write() are allowed. The byte
// wakes the notifier on the other end, signalPipe[1], and the real work happens there.
void onStopSignal(int) {
    const char c = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[0], &c, 1);
}

// SIGINT and SIGTERM end the event loop, so the window's tear-down runs.
void quitOnStopSignals(QApplication& app) {
    // Without the pair no handler is installed, and both signals keep the effect they had.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char c;
        [[maybe_unused]] auto n = ::read(signalPipe[1], &c, 1);
        QCoreApplication::exit(0);  // quit() would ask every window first, and ours only hide
    });
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // System calls that a signal interrupts are resumed where possible instead of failing with
    // EINTR in unrelated code.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

bool loadQtTranslations(QApplication& app, const QLocale& locale) {
    auto* translator = new QTranslator(&app);
    if (!translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        // The application is its parent and would otherwise keep the empty translator until exit.
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

void configureApplication(QApplication& app) {
    // The window can hide while the program goes on, so the loop has to be ended by an explicit
    // exit().
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QStringLiteral("velumo"));
    QApplication::setDesktopFileName(QStringLiteral("velumo"));
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion")))
        QApplication::setStyle(fusion);
    QApplication::setFont(yaheiFont(9));
    QApplication::setWindowIcon(programIcon());
    loadQtTranslations(app, QLocale::system());
    installTranslation(app);
}

int startApplication(int argc, char** argv) {
    // Before anything starts: the settings, the first-run entries and the
    // network all wait for a command line that asks for them.
    const DesktopCommandLine line = parseDesktopCommandLine({argv + 1, argv + argc});
    switch (line.action) {
    case DesktopCommandLine::Action::kHelp:
        std::fputs(desktopUsage().c_str(), stdout);
        return 0;
    case DesktopCommandLine::Action::kVersion:
        std::printf("velumo %s\n", VELUMO_VERSION);
        return 0;
    case DesktopCommandLine::Action::kUsageError:
        // An error goes to stderr with exit code 2, while requested help goes to stdout with 0, so
        // scripts can tell them apart.
        std::fprintf(stderr, "velumo: %s\n%s", line.error.c_str(), desktopUsage().c_str());
        return 2;
    case DesktopCommandLine::Action::kRun:
        break;
    }
    EntryHooks hooks;
    hooks.runWindow = [&](ProgramEntry& module) {
        // Only here, after the elevated modes: under pkexec there is no
        // display to connect to.
        chooseDisplayPlatform();
        // Declared before the window and the receiver, so it is destroyed after both. It keeps a
        // reference to argc, which is startApplication()'s own parameter and outlives it.
        QApplication app(argc, argv);
        reportOffscreenFallback(QGuiApplication::platformName().toStdString());
        configureApplication(app);
        quitOnStopSignals(app);

        MainWindow::Services services;
        services.options = &settingsStore();
        services.session = std::make_shared<Session>(settingsStore());
        services.startNetwork = true;
        services.registerHotKey = true;
        services.startupPaths = module.startupPathText();
        if (const char* report = std::getenv("VELUMO_UI_REPORT"))
            services.reportFile = report;
        MainWindow window(std::move(services));

        DesktopServices desktop;
        desktop.options = &settingsStore();
        installDesktopExtras(window, std::move(desktop));
        installWebSide(window);

        // An empty text only brings the window forward; otherwise its paths are added as well.
        HandOffReceiver receiver(
            module.instanceFolder(),
            [&window](const std::string& text) {
                window.activate();
                if (!text.empty())
                    window.addPaths(QString::fromStdString(text));
            },
            [&window](std::function<void()> task) {
                // Queued on the window: the task runs in the window's thread from the event loop,
                // and is dropped if the window is destroyed first.
                QMetaObject::invokeMethod(&window, std::move(task), Qt::QueuedConnection);
            });
        if (!receiver.start())
            std::fprintf(stderr, "velumo: no hand-off socket in %s: later instances cannot reach this one\n",
                         module.instanceFolder().c_str());

        // Said before the window's own work starts, like the start-up checks
        // of the settings; the answer changes nothing.
        if (!settingsStore().dataFolderReady())
            showMessageLater(coreText(kNoDataFolderText), QStringLiteral("Error"),
                             QMessageBox::Ok | QMessageBox::Cancel);
        if (module.instanceFolder().empty())
            showMessageLater(coreText(kNoRuntimeFolderText), QStringLiteral("Error"));

        // When started hidden, the window still exists and the loop still runs, so the tray icon
        // or a hand-off can show it later. Otherwise it appears without taking the focus.
        if (module.showCommand() != kShowHidden) {
            window.setAttribute(Qt::WA_ShowWithoutActivating);
            window.show();
        }
        const int rc = app.exec();
        // Before the window goes: a hand-off must not reach a dead window.
        receiver.stop();
        return rc;
    };
    return runEntry(line.arguments, hooks);
}

}  // namespace velumo
