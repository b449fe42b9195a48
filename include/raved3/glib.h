/**
 * @file glib.h
 * @brief The control's host services over a GLib main context, for GLib and GTK programs in
 * C (libraved3-glib.so.1; pkg-config raved3-glib, CMake target raved3::glib).
 *
 *     raved3_glib_host* host = raved3_glib_host_new(NULL);   // GTK's context
 *     raved3_control* player = raved3_new_with_host(raved3_glib_host_services(host));
 *     raved3_on_finished(player, finished, window);
 *     raved3_play_mp3(player, "song.mp3");
 *     ...                                                    // g_application_run as usual
 *     raved3_free(player);
 *     raved3_glib_host_free(host);
 *
 * Timers are GLib timeout sources on the context; a tick does not run again inside itself.
 * Messages are modal GTK dialogs while the context is GTK's (the global default one) and a
 * display can be opened, otherwise "title: text" on standard error; so is the About box,
 * GTK's about dialog with the texts, links and version of the control's own About window
 * (which shows where GTK cannot). The dialogs are modal to the window that
 * raved3_glib_host_set_dialog_parent() names, else to the application's active window.
 * Addresses open with the desktop's default handler of their scheme (GIO).
 */
#ifndef RAVED3_GLIB_H
#define RAVED3_GLIB_H

#include <glib.h>

#include "raved3/raved3.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Marks the functions libraved3-glib exports. */
#define RAVED3_GLIB_API __attribute__((visibility("default")))

/** The control's host services over one GLib main context. */
typedef struct raved3_glib_host raved3_glib_host;

/** A host over context, which it keeps a reference to; NULL takes the calling thread's
 *  default context (g_main_context_ref_thread_default): the global default one, GTK's,
 *  unless the thread has pushed one of its own. NULL when out of memory. */
RAVED3_GLIB_API raved3_glib_host* raved3_glib_host_new(GMainContext* context);
/** Removes the timers the host still has from its context and frees it, after every control
 *  made on it. */
RAVED3_GLIB_API void raved3_glib_host_free(raved3_glib_host* host);
/** The host's services, for raved3_new_with_host() and the raved3_host_... functions; they
 *  belong to the host. */
RAVED3_GLIB_API raved3_host* raved3_glib_host_services(raved3_glib_host* host);
/** The context the host runs on (no new reference). */
RAVED3_GLIB_API GMainContext* raved3_glib_host_context(raved3_glib_host* host);

struct _GtkWindow;
/** The GtkWindow that the host's message boxes and About box are modal to from now on, and
 *  placed over; NULL: the GtkApplication's active window, as at first. The host keeps a weak
 *  reference: once the window is destroyed, the dialogs go back to the active window. */
RAVED3_GLIB_API void raved3_glib_host_set_dialog_parent(raved3_glib_host* host,
                                                        struct _GtkWindow* window);

#ifdef __cplusplus
}
#endif

#endif
