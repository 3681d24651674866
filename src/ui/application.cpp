#include "ui/application.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QStyleFactory>
#include <csignal>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "app/CFtsOption.h"
#include "platform/socket_errors.h"
#include "ui/CVL_Trans.h"
#include "ui/pictures.h"
#include "ui/ui_style.h"

namespace velumo {
namespace {

int signalPipe[2] = {-1, -1};

void onStopSignal(int) {
    const char c = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[0], &c, 1);
}

// SIGINT and SIGTERM end the event loop, so the window's tear-down runs.
void quitOnStopSignals(QApplication& app) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char c;
        [[maybe_unused]] auto n = ::read(signalPipe[1], &c, 1);
        QApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

void configureApplication(QApplication& app) {
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QStringLiteral("velumo"));
    QApplication::setDesktopFileName(QStringLiteral("velumo"));
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion")))
        QApplication::setStyle(fusion);
    QApplication::setFont(yaheiFont(9));
    QApplication::setWindowIcon(programIcon());
}

int startApplication(int argc, char** argv) {
    CFtsOption& options = ftsOption();
    sockerr::startSocketLibrary();
    options.applyStartupOverrides();

    QApplication app(argc, argv);
    configureApplication(app);
    quitOnStopSignals(app);

    // The command line: "-h" starts hidden; otherwise the arguments are the
    // paths to send, joined into one path list. Single instance, hand-off
    // and the elevated modes sit in front of this.
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            commandLine += '|';
        commandLine += argv[i];
    }
    const bool hidden = commandLine.compare(0, 2, "-h") == 0;

    CVL_Trans::Services services;
    services.options = &options;
    services.startNetwork = true;
    services.registerHotKey = true;
    if (!hidden && commandLine.size() > 4)
        services.startupPaths = commandLine;
    CVL_Trans window(std::move(services));
    if (!hidden) {
        window.setAttribute(Qt::WA_ShowWithoutActivating);
        window.show();
    }
    app.exec();
    return 0;
}

}  // namespace velumo
