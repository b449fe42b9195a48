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

/** @name MPRIS
 *  A control published on the session bus as an MPRIS player (the org.mpris.MediaPlayer2
 *  and org.mpris.MediaPlayer2.Player interfaces at /org/mpris/MediaPlayer2), so that media
 *  keys, the desktop's sound menu and `playerctl` reach it:
 *
 *      raved3_glib_mpris* mpris = raved3_glib_mpris_new(host, player, "myplayer",
 *                                                       "My Player", "myplayer");
 *      raved3_glib_mpris_on_next(mpris, next_file, window);   // optional
 *      ...
 *      raved3_glib_mpris_free(mpris);                         // before the control
 *
 *  The object watches the control every 100 ms on the host's context, through the queries
 *  of raved3_get_playback_state() and its kin: the control's events stay the application's.
 *  Play, Pause, PlayPause, Stop, Seek, SetPosition and Volume act on the control; Play while
 *  stopped plays the last file heard again from its start. Next, Previous, OpenUri, Raise
 *  and Quit are the application's callbacks: without one, CanGoNext, CanGoPrevious, CanRaise
 *  or CanQuit is false and the call does nothing (OpenUri answers NotSupported). Metadata
 *  comes from the file heard and its tag; its cover is written to a file of the user's
 *  runtime folder (else the cache folder), removed with the object. */
/** @{ */
/** An MPRIS player object for one control. */
typedef struct raved3_glib_mpris raved3_glib_mpris;
/** Next, Previous, Raise or Quit, asked over the bus: called on the host's context. */
typedef void (*raved3_glib_mpris_fn)(void* user);
/** OpenUri, asked over the bus with a file:// address (the only scheme offered). */
typedef void (*raved3_glib_mpris_uri_fn)(void* user, const char* uri);

/** Publishes control on the session bus as "org.mpris.MediaPlayer2." bus_name_suffix (the
 *  suffix made a valid bus name: other characters than letters, digits, '_' and '-' become
 *  '_'; NULL or "" is "raved3"). When another player has that name, the object takes the
 *  name with ".instance" and the process id after it, as MPRIS players do. identity is the
 *  Identity property (the application's name for people), desktop_entry the DesktopEntry
 *  (its .desktop file's name without ".desktop"); NULL is "". A missing session bus is no
 *  failure: the object is made, is not published (raved3_glib_mpris_is_published()) and
 *  says why (raved3_glib_mpris_error()). NULL only for a NULL host or control, or when out
 *  of memory. Made on the host's thread; free it before the control and the host. */
RAVED3_GLIB_API raved3_glib_mpris* raved3_glib_mpris_new(raved3_glib_host* host,
                                                         raved3_control* control,
                                                         const char* bus_name_suffix,
                                                         const char* identity,
                                                         const char* desktop_entry);
/** Takes the object and its name off the bus, removes its cover file and frees it. It may
 *  be called from one of its own callbacks (Quit's). */
RAVED3_GLIB_API void raved3_glib_mpris_free(raved3_glib_mpris* mpris);
/** Nonzero when the object is on the session bus under its name. */
RAVED3_GLIB_API int raved3_glib_mpris_is_published(const raved3_glib_mpris* mpris);
/** Why the object is not published ("no session bus: ..."); "" when it is. */
RAVED3_GLIB_API const char* raved3_glib_mpris_error(const raved3_glib_mpris* mpris);
/** The bus name the object holds; "" when it is not published. */
RAVED3_GLIB_API const char* raved3_glib_mpris_bus_name(const raved3_glib_mpris* mpris);
/** Sets (or, with NULL, clears) the answer to Next; CanGoNext tells whether there is one. */
RAVED3_GLIB_API void raved3_glib_mpris_on_next(raved3_glib_mpris* mpris, raved3_glib_mpris_fn fn,
                                               void* user);
/** Sets (or clears) the answer to Previous; CanGoPrevious tells whether there is one. */
RAVED3_GLIB_API void raved3_glib_mpris_on_previous(raved3_glib_mpris* mpris,
                                                   raved3_glib_mpris_fn fn, void* user);
/** Sets (or clears) the answer to Raise (show the application's window); CanRaise. */
RAVED3_GLIB_API void raved3_glib_mpris_on_raise(raved3_glib_mpris* mpris, raved3_glib_mpris_fn fn,
                                                void* user);
/** Sets (or clears) the answer to Quit (end the application); CanQuit. */
RAVED3_GLIB_API void raved3_glib_mpris_on_quit(raved3_glib_mpris* mpris, raved3_glib_mpris_fn fn,
                                               void* user);
/** Sets (or clears) the answer to OpenUri: fn gets the file:// address to play. */
RAVED3_GLIB_API void raved3_glib_mpris_on_open_uri(raved3_glib_mpris* mpris,
                                                   raved3_glib_mpris_uri_fn fn, void* user);
/** @} */

#ifdef __cplusplus
}
#endif

#endif
