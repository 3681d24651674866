#pragma once
// The show/hide hot key where no X server grab is possible (Wayland): bound
// through the desktop portal's global shortcuts on the session bus. Every
// call is asynchronous; the portal answers each request with a Response
// signal on a request object of its own.
#include <QDBusConnection>
#include <QObject>
#include <QString>

class QDBusMessage;

namespace velumo {

class PortalShortcut : public QObject {
    Q_OBJECT
public:
    enum class State {
        Checking,     // asking the portal whether it has global shortcuts
        Unavailable,  // no portal, or one without global shortcuts
        Idle,         // there, nothing bound yet
        Binding,
        Bound,
        Refused,  // the portal or the user said no
    };

    explicit PortalShortcut(QDBusConnection bus, QObject* parent = nullptr);

    // Asks for Ctrl + the key of a Windows virtual-key code; replaces an
    // earlier binding of the same session.
    void bind(int virtualKey);
    State state() const { return state_; }

    // The portal's text for Ctrl + the key ("CTRL+q", "CTRL+F5"), or empty
    // when the key has none.
    static QString triggerOf(int virtualKey);

signals:
    void activated();
    void stateChanged(State state);

private slots:
    void onResponse(const QDBusMessage& message);
    void onActivated(const QDBusMessage& message);

private:
    enum class Step {
        None,
        Session,
        Bind
    };
    void setState(State state);
    void createSession();
    void bindShortcuts();
    // Sends a portal request whose answer comes as a Response on its
    // request object, for the step `step`.
    void request(const QDBusMessage& call, Step step, const QString& token);
    // A fresh token and the request path the portal will answer on.
    QString nextToken();
    QString requestPathOf(const QString& token) const;

    QDBusConnection bus_;
    State state_ = State::Checking;
    int key_ = 0;
    QString session_;
    QString pendingRequest_;
    Step step_ = Step::None;
    unsigned tokens_ = 0;
};

}  // namespace velumo
