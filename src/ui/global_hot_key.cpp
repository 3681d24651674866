/*
 * Binds Ctrl plus one key for the whole session and emits activated() when it is pressed. On X11
 * the key is grabbed on the root window and its presses are picked out of Qt's native event
 * stream; elsewhere a PortalShortcut does the work and its signal is passed on. A non-empty
 * keycodes_ means that an X grab is held. It governs the event filter and the release, and
 * connection_, root_ and lockMasks_ must stay as they were at the grab until then.
 */
#include "ui/global_hot_key.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/debug_output.h"
#include "ui/portal_shortcut.h"

#ifdef VELUMO_HAVE_XCB
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#endif

namespace velumo {
namespace {

constexpr std::uint32_t kKeysymLowerA = 0x61;
constexpr std::uint32_t kKeysymZero = 0x30;
constexpr std::uint32_t kKeysymF1 = 0xffbe;
constexpr std::uint32_t kKeysymNumLock = 0xff7f;
// Shift, Lock, Control and Mod1 to Mod5.
constexpr int kModifierCount = 8;

// The native interface is null unless Qt runs on its xcb platform, so this tests the platform in
// use and not merely whether DISPLAY is set.
bool onX11() {
#ifdef VELUMO_HAVE_XCB
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 && x11->connection();
#else
    return false;
#endif
}

void sayNotAvailableOnce() {
    // The exchange lets just the first caller print, however many state changes report the portal
    // unavailable.
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        std::fprintf(stderr, "velumo: the global hot key is not available on this display (%s)\n",
                     qPrintable(QGuiApplication::platformName()));
}

}  // namespace

// Letters, digits and function keys are consecutive in both numberings, so an offset is enough:
// 'H' (0x48) gives 0x61 + 7 = 0x68, and F5 (0x74) gives 0xffbe + 4 = 0xffc2.
std::uint32_t keysymOfVirtualKey(int vk) {
    if (vk >= 'A' && vk <= 'Z')
        return kKeysymLowerA + static_cast<std::uint32_t>(vk - 'A');
    if (vk >= '0' && vk <= '9')
        return kKeysymZero + static_cast<std::uint32_t>(vk - '0');
    if (vk >= 0x70 && vk <= 0x7b)  // VK_F1 .. VK_F12
        return kKeysymF1 + static_cast<std::uint32_t>(vk - 0x70);
    return 0;
}

GlobalHotKey::GlobalHotKey(QObject* parent) : QObject(parent) {}

GlobalHotKey::~GlobalHotKey() { unregisterKey(); }

bool GlobalHotKey::registerKey(int virtualKey) {
    // An old X grab is dropped first and is not restored if the new key is refused.
    unregisterKey();
    return onX11() ? grabKey(virtualKey) : bindThroughPortal(virtualKey);
}

bool GlobalHotKey::bindThroughPortal(int virtualKey) {
    if (!portal_) {
        portal_ = new PortalShortcut(QDBusConnection::sessionBus(), this);
        connect(portal_, &PortalShortcut::activated, this, &GlobalHotKey::activated);
        connect(portal_, &PortalShortcut::stateChanged, this, [](PortalShortcut::State state) {
            if (state == PortalShortcut::State::Unavailable)
                sayNotAvailableOnce();
        });
        // A state reached while the portal object was being constructed came before the connection
        // above, so it is checked here once.
        if (portal_->state() == PortalShortcut::State::Unavailable)
            sayNotAvailableOnce();
    }
    portal_->bind(virtualKey);
    return portal_->state() != PortalShortcut::State::Unavailable && !PortalShortcut::triggerOf(virtualKey).isEmpty();
}

bool GlobalHotKey::isRegistered() const {
    return !keycodes_.empty() || (portal_ && portal_->state() == PortalShortcut::State::Bound);
}

// Off X11 the portal object is created by the first registration; until then the hot key counts as
// available.
bool GlobalHotKey::isAvailable() const {
    if (onX11())
        return true;
    return !portal_ || portal_->state() != PortalShortcut::State::Unavailable;
}

#ifdef VELUMO_HAVE_XCB

bool GlobalHotKey::grabKey(int virtualKey) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    const std::uint32_t keysym = keysymOfVirtualKey(virtualKey);
    if (!keysym)
        return false;
    auto* c = x11->connection();
    connection_ = c;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;

    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(c);
    if (!symbols)
        return false;
    // Num Lock sits on whichever modifier the server maps it to.
    std::uint16_t numLock = 0;
    // The mapping is a table of eight rows, one per modifier, with perModifier keycodes in each;
    // zero marks an unused slot. With four per row, Num Lock at index 17 lies in row 4, so the
    // mask is 1 << 4 = 0x10, which is Mod2.
    if (xcb_keycode_t* numCodes = xcb_key_symbols_get_keycode(symbols, kKeysymNumLock)) {
        auto cookie = xcb_get_modifier_mapping(c);
        if (auto* mapping = xcb_get_modifier_mapping_reply(c, cookie, nullptr)) {
            const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mapping);
            const int perModifier = mapping->keycodes_per_modifier;
            for (int mod = 0; mod < kModifierCount && !numLock; ++mod) {
                for (int k = 0; k < perModifier; ++k) {
                    const xcb_keycode_t code = codes[mod * perModifier + k];
                    for (const xcb_keycode_t* n = numCodes; code && *n != XCB_NO_SYMBOL; ++n) {
                        if (*n == code)
                            numLock = static_cast<std::uint16_t>(1u << mod);
                    }
                }
            }
            std::free(mapping);
        }
        std::free(numCodes);
    }
    // Mod2 is the customary place for Num Lock and serves when the lookup finds none.
    if (!numLock)
        numLock = XCB_MOD_MASK_2;
    // An X grab matches the exact modifier state, so Ctrl alone would fail while Caps Lock or Num
    // Lock is on. With Num Lock on 0x10 the masks are 0, 0x02, 0x10 and 0x12.
    lockMasks_[0] = 0;
    lockMasks_[1] = XCB_MOD_MASK_LOCK;
    lockMasks_[2] = numLock;
    lockMasks_[3] = static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | numLock);

    // One keysym can sit on several keycodes; the list ends with XCB_NO_SYMBOL and belongs to the
    // caller.
    xcb_keycode_t* keycodes = xcb_key_symbols_get_keycode(symbols, keysym);
    xcb_key_symbols_free(symbols);
    if (!keycodes)
        return false;
    bool refused = false;
    for (const xcb_keycode_t* k = keycodes; *k != XCB_NO_SYMBOL; ++k) {
        for (std::uint16_t lock : lockMasks_) {
            // The checked form lets xcb_request_check wait for the server's answer, so a
            // combination held by another client shows up here. The asynchronous modes keep
            // keyboard and pointer events flowing during the grab.
            auto cookie = xcb_grab_key_checked(c, 1, root_, static_cast<std::uint16_t>(XCB_MOD_MASK_CONTROL | lock),
                                               *k, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
            if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
                refused = true;
                std::free(error);
            }
        }
        // Recorded even after a refusal, so that unregisterKey also releases those combinations
        // that were granted.
        keycodes_.push_back(*k);
    }
    std::free(keycodes);
    if (refused) {
        debugOutput("hot key: another program holds Ctrl + the key");
        unregisterKey();
        return false;
    }
    if (!keycodes_.empty())
        QCoreApplication::instance()->installNativeEventFilter(this);
    return !keycodes_.empty();
}

void GlobalHotKey::unregisterKey() {
    // Does nothing without a grab, so repeated calls and the one from the destructor are harmless.
    if (connection_ && !keycodes_.empty()) {
        auto* c = static_cast<xcb_connection_t*>(connection_);
        for (xcb_keycode_t k : keycodes_) {
            for (std::uint16_t lock : lockMasks_)
                xcb_ungrab_key(c, k, root_, static_cast<std::uint16_t>(XCB_MOD_MASK_CONTROL | lock));
        }
        // Ungrab requests are only buffered; without the flush the key could stay held until some
        // later request.
        xcb_flush(c);
        // The application object may already be gone when this runs from the destructor.
        if (QCoreApplication::instance())
            QCoreApplication::instance()->removeNativeEventFilter(this);
    }
    keycodes_.clear();
}

bool GlobalHotKey::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (keycodes_.empty() || eventType != "xcb_generic_event_t")
        return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    // The top bit marks events sent by another client and is not part of the event type.
    if ((event->response_type & ~0x80) != XCB_KEY_PRESS)
        return false;
    auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
    // Lock bits are left out of the comparison: Ctrl with Num Lock, 0x14, reduces to 0x04 and
    // matches, while Ctrl+Shift, 0x05, does not.
    const std::uint16_t relevant = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;
    if ((press->state & relevant) != XCB_MOD_MASK_CONTROL)
        return false;
    for (xcb_keycode_t k : keycodes_) {
        if (k == press->detail) {
            emit activated();
            // Not taken from Qt: it keeps the press's time as the time of the
            // latest user action, which the window's activation must carry
            // for the X server (and window managers) to let it take the focus.
            return false;
        }
    }
    return false;
}

#else

// Without XCB onX11() is false, so registerKey takes the portal route and keycodes_ stays empty.
bool GlobalHotKey::grabKey(int) { return false; }

void GlobalHotKey::unregisterKey() { keycodes_.clear(); }

bool GlobalHotKey::nativeEventFilter(const QByteArray&, void*, qintptr*) { return false; }

#endif

}  // namespace velumo
