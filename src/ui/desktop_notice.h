#pragma once
// Finished receives told through the desktop's notification service
// (org.freedesktop.Notifications on the session bus): the name, who sent
// it, and an action that shows the item in the file manager. Where no
// service answers, the caller's own popup takes over.
#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <string>

namespace velumo {

struct Notice {
    QString title;
    QString text;    // the file or folder's name, for a receive
    QString sender;  // the peer's name; empty: none
    // What the notice's action shows; empty: no action.
    std::string path;
    bool failed = false;
    int seconds = 7;

    // A receive that ended.
    static Notice received(const QString& name, const QString& sender, const std::string& path, bool folder,
                           bool failed, int seconds);
    // The text under the title, as the service shows it.
    QString body() const;
};

class DesktopNotifier : public QObject {
    Q_OBJECT
public:
    static constexpr int kCallTimeoutMs = 2000;
    // The key of the action that shows the item ("default" is a click on
    // the notice itself).
    static constexpr const char* kShowAction = "show";

    // `fallback` runs when the service cannot be reached or refuses; `open`
    // shows a path in the file manager.
    DesktopNotifier(QDBusConnection bus, std::function<void(const Notice&)> fallback,
                    std::function<void(const std::string& path)> open, QObject* parent = nullptr);

    // Whether a notification service is on the bus or can be started there.
    bool serviceAvailable() const;
    // Sends the notice without waiting; the fallback runs when that fails.
    void notify(const Notice& notice);

signals:
    // The service took the notice and gave it this id.
    void delivered(uint id);

private slots:
    void actionInvoked(uint id, const QString& key);
    void closed(uint id, uint reason);

private:
    // Whether the service reads markup in the body (asked once).
    bool bodyMarkup();

    QDBusConnection bus_;
    bool capabilitiesAsked_ = false;
    bool markup_ = false;
    std::function<void(const Notice&)> fallback_;
    std::function<void(const std::string&)> open_;
    std::map<uint, std::string> paths_;  // notices with an action, by id
};

}  // namespace velumo
