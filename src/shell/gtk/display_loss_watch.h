#pragma once

#include <functional>

#include <glib.h>

#include "glib/gobject_ptr.h"

typedef struct _GdkDisplay GdkDisplay;
typedef struct _XDisplay Display;

namespace qirelo {

// Tells when the connection to the display server ends: the display closed
// through GDK, or the server gone (it quit, crashed, or the session ended).
// GDK ends the process as soon as it finds a server gone, without a word to
// the application; this watch sees the connection hang up first (its source
// on the main loop comes before GDK's own) or, on X11, where any call into
// Xlib may find it first, is called by Xlib before GDK's own handler for a
// broken connection, so that `lost` runs while the process still can save
// what it must. `lost` runs at most once.
// Made, called back and destroyed on the main thread.
class DisplayLossWatch {
public:
    DisplayLossWatch(GdkDisplay* display, std::function<void()> lost);
    ~DisplayLossWatch();

    DisplayLossWatch(const DisplayLossWatch&) = delete;
    DisplayLossWatch& operator=(const DisplayLossWatch&) = delete;

private:
    void report();
    static void onClosed(GdkDisplay*, gboolean, gpointer data);
    static gboolean onHangUp(gint, GIOCondition, gpointer data);
    static int onXConnectionBroken(Display* display);

    GObjectPtr<GdkDisplay> display_;
    std::function<void()> lost_;
    gulong closedHandler_ = 0;
    guint source_ = 0;
};

}  // namespace qirelo
