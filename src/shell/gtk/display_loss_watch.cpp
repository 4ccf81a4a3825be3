#include "shell/gtk/display_loss_watch.h"

#include <utility>

#include <glib-unix.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#include <wayland-client.h>
#endif

namespace qirelo {

namespace {

// The socket of the connection to the display server; -1 for a backend
// this does not know.
int connectionSocket(GdkDisplay* display)
{
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display))
        return ConnectionNumber(gdk_x11_display_get_xdisplay(display));
#endif
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(display))
        return wl_display_get_fd(gdk_wayland_display_get_wl_display(display));
#endif
    return -1;
}

#ifdef GDK_WINDOWING_X11
// Xlib's handler for a broken connection is one for the process and takes no
// data: the watch it reports to, and GDK's handler it hands on to, are kept
// here while a watch of an X11 display lives. Main thread only.
DisplayLossWatch* xWatch = nullptr;
XIOErrorHandler gdkXHandler = nullptr;
#endif

}  // namespace

DisplayLossWatch::DisplayLossWatch(GdkDisplay* display, std::function<void()> lost)
    : display_(retain(display)), lost_(std::move(lost))
{
    closedHandler_ = g_signal_connect(display, "closed", G_CALLBACK(onClosed), this);
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display) && !xWatch) {
        xWatch = this;
        gdkXHandler = XSetIOErrorHandler(onXConnectionBroken);
    }
#endif
    if (const int fd = connectionSocket(display); fd >= 0) {
        // Checked before GDK's event source, which would end the process on
        // the same hang-up.
        source_ = g_unix_fd_add_full(G_PRIORITY_HIGH, fd, static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR),
                                     onHangUp, this, nullptr);
    }
}

DisplayLossWatch::~DisplayLossWatch()
{
#ifdef GDK_WINDOWING_X11
    if (xWatch == this) {
        XSetIOErrorHandler(gdkXHandler);
        xWatch = nullptr;
    }
#endif
    if (source_)
        g_source_remove(source_);
    g_signal_handler_disconnect(display_.get(), closedHandler_);
}

void DisplayLossWatch::report()
{
    if (auto lost = std::exchange(lost_, nullptr))
        lost();
}

void DisplayLossWatch::onClosed(GdkDisplay*, gboolean, gpointer data)
{
    static_cast<DisplayLossWatch*>(data)->report();
}

gboolean DisplayLossWatch::onHangUp(gint, GIOCondition, gpointer data)
{
    auto* self = static_cast<DisplayLossWatch*>(data);
    self->source_ = 0;
    self->report();
    return G_SOURCE_REMOVE;
}

int DisplayLossWatch::onXConnectionBroken(Display* display)
{
#ifdef GDK_WINDOWING_X11
    if (xWatch)
        xWatch->report();
    if (gdkXHandler)
        return gdkXHandler(display);  // ends the process
#endif
    (void)display;
    return 0;
}

}  // namespace qirelo
