#pragma once

#include "webhost/web_engine.h"

typedef struct _GtkWidget GtkWidget;

namespace qirelo {

// The share panel: a popover at the bottom edge of `anchor` offering to copy
// the text, copy the link, send them by e-mail (a mailto: address through
// the default handler) and open the link. Returns the popover, shown; it
// destroys itself when it closes.
GtkWidget* showSharePanel(GtkWidget* anchor, const ShareItems& items);

}  // namespace qirelo
