/*
 * Talks to the X server through Qt's XCB connection to answer two needs of frameless floating
 * windows: whether a compositing manager is running, and keeping a window on every workspace.
 * translucencyAvailable checks whether anyone owns the compositing-manager selection of the
 * DISPLAY screen. OutlineMask, installed by keepOutlineMask as a child of the window, asks that
 * question on each show and cuts the window to its outline when the answer is no.
 * setOnAllWorkspaces writes the sticky state into the window's own properties and also sends the
 * matching client messages to the root window, so it covers both unmapped and mapped windows.
 * Without an X11 connection the sticky request is skipped and translucency counts as available, so
 * no mask is cut.
 */
#include "Ui/Windows/DesktopWindowTraits.h"

#include <QEvent>
#include <QGuiApplication>
#include <QRegion>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

namespace tw::DesktopWindowTraits {

namespace {

// Null when the application runs on another platform or before a QGuiApplication exists; callers
// read that as not on X11.
xcb_connection_t* x11Connection()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// The screen number of DISPLAY (":0.1" is screen 1); 0 when it names none.
int displayScreen()
{
    const QByteArray display = qgetenv("DISPLAY");
    const int colon = display.lastIndexOf(':');
    // The dot is searched for only after the last colon, which keeps a dotted host name out of it.
    // For "host.lan:10.2" the colon is at 8 and the dot at 11, giving screen 2; "localhost:10" has
    // no dot after its colon and gives 0.
    const int dot = display.indexOf('.', colon < 0 ? 0 : colon);
    return dot < 0 ? 0 : display.mid(dot + 1).toInt();
}

// Interns name and waits for the reply. With onlyIfExists the server creates nothing and answers
// XCB_ATOM_NONE for a name no client has interned yet; a failed request also yields XCB_ATOM_NONE.
// xcb allocates the reply with malloc, hence std::free.
xcb_atom_t atom(xcb_connection_t* connection, const QByteArray& name, bool onlyIfExists)
{
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection, onlyIfExists ? 1 : 0, uint16_t(name.size()), name.constData());
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(connection, cookie, nullptr), &std::free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// Walks the setup's screen list to the given index; an index past the last screen gives
// XCB_WINDOW_NONE, which makes setOnAllWorkspaces skip its client messages.
xcb_window_t rootWindow(xcb_connection_t* connection, int screen)
{
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; it.rem; ++i, xcb_screen_next(&it))
        if (i == screen)
            return it.data->root;
    return XCB_WINDOW_NONE;
}

// A child of the window it watches, so it is deleted with it. m_masked keeps the last translucency
// answer between resizes.
class OutlineMask final : public QObject {
public:
    OutlineMask(QWidget* window, std::function<QPainterPath(QSize)> outline, std::function<bool()> translucency)
        : QObject(window), m_window(window), m_outline(std::move(outline)), m_translucency(std::move(translucency))
    {
        window->installEventFilter(this);
        if (window->isVisible())
            refresh(true);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Only Show asks about translucency again, since a compositor can start or stop between
        // shows; a Resize re-cuts the mask with the answer from the last show. Returning false
        // lets the window handle the event as usual.
        if (watched == m_window && (event->type() == QEvent::Show || event->type() == QEvent::Resize))
            refresh(event->type() == QEvent::Show);
        return false;
    }

private:
    void refresh(bool askAgain)
    {
        // askAgain is true on Show and when the window is already visible at the moment the mask
        // object is made.
        if (askAgain)
            m_masked = !(m_translucency ? m_translucency() : translucencyAvailable());
        if (!m_masked) {
            // The window is touched only when a mask is actually set.
            if (!m_window->mask().isEmpty())
                m_window->clearMask();
            return;
        }
        const QPainterPath path = m_outline(m_window->size());
        // The curved path is flattened to a polygon with integer points, and the region is
        // pixel-based, so the rounded corners get hard, unblended edges.
        m_window->setMask(QRegion(path.toFillPolygon().toPolygon()));
    }

    QWidget* m_window;
    std::function<QPainterPath(QSize)> m_outline;
    std::function<bool()> m_translucency;
    bool m_masked = false;
};

} // namespace

// Off X11 it answers true. Otherwise the selection atom is looked up without creating it, and a
// missing owner reply (a failed request) counts as no compositor.
bool translucencyAvailable()
{
    xcb_connection_t* connection = x11Connection();
    if (!connection)
        return true;
    const xcb_atom_t selection =
        atom(connection, "_NET_WM_CM_S" + QByteArray::number(displayScreen()), true);
    // Nobody ever took the selection on this display.
    if (selection == XCB_ATOM_NONE)
        return false;
    std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr), &std::free);
    return owner && owner->owner != XCB_WINDOW_NONE;
}

void setOnAllWorkspaces(QWidget* window)
{
    xcb_connection_t* connection = x11Connection();
    if (!connection || !window)
        return;
    const auto id = xcb_window_t(window->winId());
    const xcb_atom_t state = atom(connection, "_NET_WM_STATE", false);
    const xcb_atom_t sticky = atom(connection, "_NET_WM_STATE_STICKY", false);
    const xcb_atom_t desktop = atom(connection, "_NET_WM_DESKTOP", false);
    if (state == XCB_ATOM_NONE || sticky == XCB_ATOM_NONE || desktop == XCB_ATOM_NONE)
        return;
    // The EWMH standard defines this _NET_WM_DESKTOP value as all desktops.
    constexpr uint32_t allDesktops = 0xFFFFFFFF;

    // A window that is not mapped yet carries the state in its own properties
    // (Qt adds its states to the list when it maps the window)...
    std::vector<xcb_atom_t> states;
    // Reads up to 64 atoms of the current state list (the length argument counts 32-bit units), so
    // states already placed there are kept when the list is rewritten.
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> current(
        xcb_get_property_reply(connection, xcb_get_property(connection, 0, id, state, XCB_ATOM_ATOM, 0, 64), nullptr),
        &std::free);
    if (current && current->format == 32 && current->type == XCB_ATOM_ATOM) {
        const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(current.get()));
        // The value length is in bytes, and each 32-bit atom takes four of them: 12 bytes are 3
        // atoms.
        states.assign(values, values + xcb_get_property_value_length(current.get()) / 4);
    }
    // Sticky is added only when it is absent, so a second call does not list it twice.
    if (std::find(states.begin(), states.end(), sticky) == states.end())
        states.push_back(sticky);
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, state, XCB_ATOM_ATOM, 32, uint32_t(states.size()),
                        states.data());
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, desktop, XCB_ATOM_CARDINAL, 32, 1, &allDesktops);

    // ...a mapped one asks the window manager, which owns the properties then.
    const xcb_window_t root = rootWindow(connection, displayScreen());
    if (root != XCB_WINDOW_NONE) {
        // Builds a 32-bit-format client message about this window and sends it to the root window
        // with the substructure masks, which is how EWMH addresses requests to the window manager.
        const auto send = [&](xcb_atom_t type, uint32_t d0, uint32_t d1, uint32_t d2, uint32_t d3) {
            xcb_client_message_event_t message{};
            message.response_type = XCB_CLIENT_MESSAGE;
            message.format = 32;
            message.window = id;
            message.type = type;
            message.data.data32[0] = d0;
            message.data.data32[1] = d1;
            message.data.data32[2] = d2;
            message.data.data32[3] = d3;
            xcb_send_event(connection, 0, root,
                           XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                           reinterpret_cast<const char*>(&message));
        };
        constexpr uint32_t add = 1;
        constexpr uint32_t fromApplication = 1;
        // For _NET_WM_STATE the fields are the action (1 adds), the first and second property, and
        // the source indication (1 is an ordinary application).
        send(state, add, sticky, 0, fromApplication);
        // For _NET_WM_DESKTOP the fields are the desktop number and the source indication.
        send(desktop, allDesktops, fromApplication, 0, 0);
    }
    // Sends the buffered requests now instead of leaving them in xcb's output buffer.
    xcb_flush(connection);
}

void keepOutlineMask(QWidget* window, std::function<QPainterPath(QSize)> outline, std::function<bool()> translucency)
{
    // Each call adds another mask object to the window; a null window gets none.
    if (window)
        new OutlineMask(window, std::move(outline), std::move(translucency));
}

} // namespace tw::DesktopWindowTraits
