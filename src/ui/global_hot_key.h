#pragma once
// The show/hide hot key: Ctrl + one key, grabbed on the X server's root
// window so that it works whichever window has the focus. Other display
// servers (Wayland) offer no such grab; there the desktop portal's global
// shortcuts bind it where the session has them, else the key is not
// available and the program says so once on standard error.
#include <QAbstractNativeEventFilter>
#include <QObject>
#include <cstdint>
#include <vector>

namespace velumo {

class PortalShortcut;

class GlobalHotKey : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    explicit GlobalHotKey(QObject* parent = nullptr);
    ~GlobalHotKey() override;

    // Ctrl + the key of a Windows virtual-key code as the settings store it
    // (letters 'A'-'Z', digits '0'-'9', F1-F12). Releases the previous key
    // first. False when the key is unknown, no X server is there, or another
    // program holds the combination.
    // Through the portal the binding completes later: true then means that
    // it was asked for.
    bool registerKey(int virtualKey);
    void unregisterKey();
    bool isRegistered() const;
    // False when this session has no way to bind a hot key at all.
    bool isAvailable() const;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

signals:
    void activated();

private:
    bool grabKey(int virtualKey);
    bool bindThroughPortal(int virtualKey);

    PortalShortcut* portal_ = nullptr;
    void* connection_ = nullptr;  // xcb_connection_t
    std::uint32_t root_ = 0;
    std::uint16_t lockMasks_[4] = {};
    std::vector<std::uint8_t> keycodes_;
};

// The X keysym of a Windows virtual-key code, or 0 when there is none.
std::uint32_t keysymOfVirtualKey(int virtualKey);

}  // namespace velumo
