/**
 * @file raved3.h
 * @brief The raved3 control's C interface: the whole interface of libraved3.so.1.
 *
 * A host creates a loop (or a host of its own, see ::raved3_host_interface) and a control on
 * its user-interface thread, sets the events it wants, and calls the methods; the control
 * polls its engine every 100 ms on a timer of that host and raises its events there, inside
 * the control's calls. Drive a loop with raved3_loop_run() (until raved3_loop_quit()) or
 * with raved3_loop_process_events() from the host's own loop.
 *
 * Every method answers 0, or the number of the error that failed it: 5001 when the engine
 * cannot be extracted, -1 for a null control or another failure; raved3_error_text() then
 * says what failed. Texts are UTF-8. Text results are copied into the caller's buffer, cut to
 * fit and always terminated. Free every control before the host it was made on.
 *
 * The C++ classes of raved3/raved3.hpp are an inline layer over these functions.
 */
#ifndef RAVED3_H
#define RAVED3_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Marks the functions the library exports; everything else in it is hidden. */
#define RAVED3_C_API __attribute__((visibility("default")))

/** The component's title, as raved3_control_name() answers it. */
#define RAVED3_COMPONENT_TITLE "ZIR AD3 Udidor ERI 1.2.0"

/** A single-threaded event loop: timers and posted work, on the thread that runs it. */
typedef struct raved3_loop raved3_loop;
/** The services a control needs from its host's user-interface thread (a loop's, or the
 *  host's own through ::raved3_host_interface). */
typedef struct raved3_host raved3_host;
/** One control: one place a host plays or converts from. */
typedef struct raved3_control raved3_control;

/** The Finished event: a session of the control ended (played or converted to the end,
 *  closed, or failed). */
typedef void (*raved3_finished_fn)(void* user);
/** The ErrorCode event: a start refused its file names (3 no input named, 5 an input that
 *  cannot be read or a name too long, 8 no destination named); raised after Finished. */
typedef void (*raved3_error_code_fn)(void* user, int32_t number, const char* description);
/** The Log event: each complete line the engine writes for this control's sessions, without
 *  its newline, at the next tick and always before the Finished of its session. */
typedef void (*raved3_log_fn)(void* user, const char* line);
/** The FileStarted event: a file of this control's session starts to be heard (written, in a
 *  conversion): number 0 for the file the start named, else the number raved3_queue_mp3() gave
 *  it; filename as the host named it. Raised at the control's tick, so up to 100 ms after the
 *  file's first sound; Finished follows the last file. */
typedef void (*raved3_file_started_fn)(void* user, int32_t number, const char* filename);
/** The FileFailed event: a queued file could not be played (it could not be opened or read,
 *  held no MPEG audio, or the output failed); outcome is one of RAVED3_OUTCOME_... and text the
 *  engine's line about it, as raved3_get_queue_result() answers them. The queue goes on with
 *  the next file; Finished follows the last. */
typedef void (*raved3_file_failed_fn)(void* user, int32_t number, const char* filename,
                                      int32_t outcome, const char* text);

/** A timer's tick, or a piece of posted work: called with the data it was given. */
typedef void (*raved3_callback_fn)(void* data);
/** Releases the data of a timer or of posted work once it can no longer be called. */
typedef void (*raved3_free_fn)(void* data);

/** How a playback or conversion ended (raved3_get_last_result()). */
enum {
  RAVED3_OUTCOME_NONE = 0,          /**< no session of this control has ended yet */
  RAVED3_OUTCOME_FINISHED = 1,      /**< played or converted to the end of the file */
  RAVED3_OUTCOME_CLOSED = 2,        /**< closed by the host */
  RAVED3_OUTCOME_ABORTED = 3,       /**< ended because its control was freed */
  RAVED3_OUTCOME_INPUT_FAILED = 4,  /**< the file could not be opened or read */
  RAVED3_OUTCOME_NO_AUDIO = 5,      /**< the file holds no MPEG audio frame */
  RAVED3_OUTCOME_OUTPUT_FAILED = 6, /**< the sound device or the destination file failed */
  RAVED3_OUTCOME_ENGINE_FAILED = 7  /**< the engine could not run the session */
};

/** @name Event loop */
/** @{ */
/** A new loop for the calling thread; NULL when out of memory. */
RAVED3_C_API raved3_loop* raved3_loop_new(void);
/** Frees the loop, its timers and the work still posted (their data is released). */
RAVED3_C_API void raved3_loop_free(raved3_loop* loop);
/** Runs the loop until raved3_loop_quit(); answers the code given to it (-1 for NULL). */
RAVED3_C_API int raved3_loop_run(raved3_loop* loop);
/** Makes raved3_loop_run() return code. Thread-safe. */
RAVED3_C_API void raved3_loop_quit(raved3_loop* loop, int code);
/** Runs whatever is due (posted work, then timers) once, without blocking. */
RAVED3_C_API void raved3_loop_process_events(raved3_loop* loop);
/** Queues work(data) for the loop's thread; free_data(data), when given, follows it (or the
 *  loop's end). Thread-safe. Answers 0, or -1 when out of memory (data is then released). */
RAVED3_C_API int raved3_loop_post(raved3_loop* loop, raved3_callback_fn work, void* data,
                                  raved3_free_fn free_data);
/** The loop as a host for controls (raved3_new_with_host()); it belongs to the loop. */
RAVED3_C_API raved3_host* raved3_loop_host(raved3_loop* loop);
/** @} */

/** @name Hosts of the application's own
 *  A GUI toolkit's loop serves the control through these functions; each runs on the host's
 *  user-interface thread, except wake. */
/** @{ */
/** The functions a host of the application's own gives the control (raved3_host_new()); each
 *  takes the host's self pointer first. */
typedef struct raved3_host_interface {
  /** sizeof(raved3_host_interface), so that later versions can add members at the end. */
  size_t size;
  /** Required: calls tick(data) every interval_ms on this thread until stop_timer; answers a
   *  positive id, or 0 when no timer could be made. A tick must not run again inside itself
   *  (when it runs the loop through process_events or a modal dialog). */
  int (*start_timer)(void* self, int interval_ms, raved3_callback_fn tick, void* data);
  /** Required: stops a timer; an unknown id does nothing. It may be called from the timer's
   *  own tick, which then finishes. */
  void (*stop_timer)(void* self, int timer);
  /** Required: runs whatever is due once, without blocking (the control calls it while it
   *  waits for the engine, so that the application stays responsive). */
  void (*process_events)(void* self);
  /** A modal message with an OK button; NULL writes "title: text" to standard error. */
  void (*message_box)(void* self, const char* title, const char* text);
  /** Opens a web or mailto address with the user's programs; nonzero when it did. NULL opens
   *  it with the desktop's handler (xdg-open). */
  int (*open_url)(void* self, const char* url);
  /** Shows the About box modally; NULL shows the control's own About window
   *  (raved3_show_about_window()). */
  void (*show_about)(void* self);
  /** Any thread: runs the timer's tick soon on the host's thread, as if it had fallen due;
   *  nothing for a timer stopped meanwhile. The control calls it from a session's thread
   *  when the session ends, so that Finished comes at once. NULL: the tick comes in time. */
  void (*wake)(void* self, int timer);
} raved3_host_interface;

/** A host over the application's own loop: the control calls the functions of iface (copied)
 *  with self. NULL when a required function is missing or when out of memory. */
RAVED3_C_API raved3_host* raved3_host_new(const raved3_host_interface* iface, void* self);
/** Frees a host made by raved3_host_new(), after every control made on it. It calls none of
 *  the host's functions: the timers still running on it must be stopped first, or go with the
 *  application's loop. */
RAVED3_C_API void raved3_host_free(raved3_host* host);
/** A timer of the host: tick(data) every interval_ms until raved3_host_stop_timer();
 *  free_data(data), when given, once the timer is stopped and its tick has returned (or the
 *  host is freed). Answers a positive id, or 0 (data is then released). */
RAVED3_C_API int raved3_host_start_timer(raved3_host* host, int interval_ms,
                                         raved3_callback_fn tick, void* data,
                                         raved3_free_fn free_data);
/** Stops a timer of the host; it may be called from the timer's own tick. */
RAVED3_C_API void raved3_host_stop_timer(raved3_host* host, int timer);
/** Runs whatever is due on the host once, without blocking. */
RAVED3_C_API void raved3_host_process_events(raved3_host* host);
/** Shows a modal message through the host. */
RAVED3_C_API void raved3_host_message_box(raved3_host* host, const char* title,
                                          const char* text);
/** Opens an address through the host; nonzero when it did. */
RAVED3_C_API int raved3_host_open_url(raved3_host* host, const char* url);
/** Shows the host's About box. */
RAVED3_C_API void raved3_host_show_about(raved3_host* host);
/** Runs a timer's tick soon, as if it had fallen due. Thread-safe. */
RAVED3_C_API void raved3_host_wake(raved3_host* host, int timer);
/** The control's own About window (SDL), modal until Exit: the host's timers keep running
 *  meanwhile through its process_events, and its two addresses open through its open_url.
 *  Without a display its texts go to standard output. */
RAVED3_C_API void raved3_show_about_window(raved3_host* host);
/** @} */

/** @name Controls and events */
/** @{ */
/** A control on the loop's host; NULL for a NULL loop or when out of memory. */
RAVED3_C_API raved3_control* raved3_new(raved3_loop* loop);
/** A control on any host; NULL for a NULL host or when out of memory. */
RAVED3_C_API raved3_control* raved3_new_with_host(raved3_host* host);
/** Frees the control. It ends the session this control started, a conversion too, before it
 *  returns; a session another control started plays on. An event callback may free its own
 *  control. */
RAVED3_C_API void raved3_free(raved3_control* control);
/** Sets (or, with NULL, clears) the Finished event. */
RAVED3_C_API void raved3_on_finished(raved3_control* control, raved3_finished_fn fn, void* user);
/** Sets (or, with NULL, clears) the ErrorCode event. */
RAVED3_C_API void raved3_on_error_code(raved3_control* control, raved3_error_code_fn fn,
                                       void* user);
/** Sets (or, with NULL, clears) the Log event. */
RAVED3_C_API void raved3_on_log(raved3_control* control, raved3_log_fn fn, void* user);
/** Sets (or, with NULL, clears) the FileStarted event. */
RAVED3_C_API void raved3_on_file_started(raved3_control* control, raved3_file_started_fn fn,
                                         void* user);
/** Sets (or, with NULL, clears) the FileFailed event. */
RAVED3_C_API void raved3_on_file_failed(raved3_control* control, raved3_file_failed_fn fn,
                                        void* user);
/** The text of the last failed call on this control ("" after a success): the description,
 *  then its cause in parentheses. */
RAVED3_C_API const char* raved3_error_text(const raved3_control* control);
/** The description of the last failed call alone ("" after a success). */
RAVED3_C_API const char* raved3_error_description(const raved3_control* control);
/** What failed, and where, in the last failed call ("" when it did not say). */
RAVED3_C_API const char* raved3_error_cause(const raved3_control* control);
/** "none", "finished", "closed", "aborted", "input failed", "no audio", "output failed",
 *  "engine failed" for the RAVED3_OUTCOME_... values; "unknown" for any other. */
RAVED3_C_API const char* raved3_outcome_name(int32_t outcome);
/** @} */

/** @name Playing, converting and the transport */
/** @{ */
/** Opens a file held: its facts can be read, and raved3_resume_mp3() plays it. */
RAVED3_C_API int32_t raved3_open_mp3(raved3_control* c, const char* filename);
/** Plays a file on the chosen sound device (SDL's default one at first). */
RAVED3_C_API int32_t raved3_play_mp3(raved3_control* c, const char* filename);
/** Converts a file into a 16-bit WAV file; Finished tells the end, raved3_get_last_result()
 *  whether it is complete. */
RAVED3_C_API int32_t raved3_convert_mp3_to_wav(raved3_control* c, const char* filename,
                                               const char* destination_wav_file);
/** Pauses the playback (heard within one device period). */
RAVED3_C_API int32_t raved3_pause_mp3(raved3_control* c);
/** Resumes a paused playback, or plays a file opened held. */
RAVED3_C_API int32_t raved3_resume_mp3(raved3_control* c);
/** Ends the playback; Finished follows. */
RAVED3_C_API int32_t raved3_close_mp3(raved3_control* c);
/** Moves the playback to a byte offset in the file, at the decoder's next read. */
RAVED3_C_API int32_t raved3_seek_mp3(raved3_control* c, int32_t byte_offset);
/** Moves the playback to a position in milliseconds of the file heard, exact to the sample
 *  and heard at once: what the device still holds fades out over 10 ms, and the sound from
 *  the target fades in over 10 ms, sample for sample what a playback from the start plays
 *  there. Paused or opened held, it is heard on the resume; a target past the end ends the
 *  file as played to its end (the queue goes on); a negative one is the start. With no
 *  session running, the engine's next session starts there. */
RAVED3_C_API int32_t raved3_seek_mp3_milliseconds(raved3_control* c, int32_t milliseconds);
/** As raved3_seek_mp3_milliseconds(), to a sample of the file (per channel, at the file's
 *  rate); with gapless playback (raved3_set_gapless()) a sample of the encoded audio. */
RAVED3_C_API int32_t raved3_seek_mp3_samples(raved3_control* c, int64_t samples);
/** Moves the playback to a percentage of the file's bytes; out receives the engine's answer. */
RAVED3_C_API int32_t raved3_set_playback_percent_position(raved3_control* c, int32_t percent,
                                                          int32_t* out);
/** Chooses the sound device of the later playbacks: -1 SDL's default, n SDL's device n. */
RAVED3_C_API int32_t raved3_set_wave_out_device(raved3_control* c, int32_t device, int32_t* out);
/** Shows the About box through the control's host. */
RAVED3_C_API int32_t raved3_about(raved3_control* c);
/** Opens the maker's home page through the control's host. */
RAVED3_C_API int32_t raved3_goto_davevevuded(raved3_control* c);
/** @} */

/** @name The stream's facts and the position
 *  Each answers through out (which may be NULL); the facts are those of the session that
 *  runs or was opened. */
/** @{ */
/** Nonzero while a session runs (or is held). */
RAVED3_C_API int32_t raved3_get_status_mp3(raved3_control* c, int* out);
/** Nonzero when the stream's bit rate varies. */
RAVED3_C_API int32_t raved3_is_vbr(raved3_control* c, int* out);
/** The seconds played. */
RAVED3_C_API int32_t raved3_get_seconds(raved3_control* c, int32_t* out);
/** The bit rate in kbit/s. */
RAVED3_C_API int32_t raved3_get_bitrate(raved3_control* c, int32_t* out);
/** The sample rate in Hz. */
RAVED3_C_API int32_t raved3_get_sample_rate(raved3_control* c, int32_t* out);
/** The size of the audio in bytes, without the tag. */
RAVED3_C_API int32_t raved3_get_length(raved3_control* c, int32_t* out);
/** The length in milliseconds (exact for a gapless session of a file with a LAME tag). */
RAVED3_C_API int32_t raved3_get_mp3_length_time(raved3_control* c, int32_t* out);
/** The input's position in seconds. */
RAVED3_C_API int32_t raved3_get_seconds_position_in_file(raved3_control* c, int32_t* out);
/** The length in whole seconds. */
RAVED3_C_API int32_t raved3_get_mp3_length_seconds(raved3_control* c, int32_t* out);
/** How far the playback is, in percent. */
RAVED3_C_API int32_t raved3_get_percent_position(raved3_control* c, int32_t* out);
/** The position of what is heard now, in milliseconds of the file heard: what was handed to
 *  the sound device less what it still holds (the sound server's own report on PulseAudio).
 *  It rises steadily while playing, stands still while paused, is the target at once after
 *  raved3_seek_mp3_milliseconds(), and never passes the file's length; 0 without a session.
 *  In a conversion, the position of what was written. */
RAVED3_C_API int32_t raved3_get_position_milliseconds(raved3_control* c, int32_t* out);
/** The number of output devices. */
RAVED3_C_API int32_t raved3_get_number_of_wave_out_devices(raved3_control* c, int32_t* out);
/** "I", "II" or "III" ("" without a session). */
RAVED3_C_API int32_t raved3_get_mp3_layer(raved3_control* c, char* buffer, size_t size);
/** "single channel", "dual channel", "joint stereo" or "stereo" ("" without a session). */
RAVED3_C_API int32_t raved3_get_stereo_mode(raved3_control* c, char* buffer, size_t size);
/** The time played, "hh:mm:ss". */
RAVED3_C_API int32_t raved3_get_time_played_string(raved3_control* c, char* buffer, size_t size);
/** The length, "hh:mm:ss". */
RAVED3_C_API int32_t raved3_get_time_mp3_string(raved3_control* c, char* buffer, size_t size);
/** The name of output device n (at most 31 bytes). */
RAVED3_C_API int32_t raved3_get_wave_out_devices_name(raved3_control* c, int32_t device,
                                                      char* buffer, size_t size);
/** The component's title, RAVED3_COMPONENT_TITLE. */
RAVED3_C_API int32_t raved3_control_name(raved3_control* c, char* buffer, size_t size);
/** @} */

/** @name The queue
 *  Files that follow the playing one in the same device stream, with no gap between them:
 *  with gapless playback on, the device plays the files' encoded audio end to end. A file of
 *  another sample rate or channel count reopens the device, which leaves a short gap. */
/** @{ */
/** Queues a file to follow this control's playback (after the files queued before it), and
 *  answers in number the number FileStarted, FileFailed and raved3_get_queue_result() name it
 *  by (1 and up). While nothing of this control plays (or its last sound is ending), the file
 *  plays at once instead, as raved3_play_mp3() plays it, and number is 0. Names are refused as
 *  a start refuses them (ErrorCode 3 or 5; and Finished, when it would have started), and
 *  when 256 files wait already: number is then -1. A file queued during a conversion is
 *  converted after it, into the same file. */
RAVED3_C_API int32_t raved3_queue_mp3(raved3_control* c, const char* filename, int32_t* number);
/** Takes every waiting file off the queue (each ends as closed, without an event); removed
 *  receives how many. The file heard plays on. */
RAVED3_C_API int32_t raved3_clear_queue_mp3(raved3_control* c, int32_t* removed);
/** How a queued file ended: RAVED3_OUTCOME_NONE while it waits or plays (or for a number
 *  unknown), FINISHED when played to its end, CLOSED when taken off the queue or when the
 *  playback was closed before it, or the failure FileFailed told; and the engine's line about
 *  it in text. The latest 256 queued files are kept. */
RAVED3_C_API int32_t raved3_get_queue_result(raved3_control* c, int32_t number, int32_t* outcome,
                                             char* text, size_t size);
/** @} */

/** @name Observing the playback
 *  What the control's events tell, as queries: for a part of the application (a desktop
 *  service, a status display) that watches the control beside the application, which keeps
 *  the events. They answer what the control saw at its latest tick, or at the call that
 *  changed it, and never load the engine. */
/** @{ */
/** What this control's playback does (raved3_get_playback_state()). */
enum {
  RAVED3_PLAYBACK_STOPPED = 0,   /**< no session of this control runs (or another's does) */
  RAVED3_PLAYBACK_PLAYING = 1,   /**< playing, or resumed */
  RAVED3_PLAYBACK_PAUSED = 2,    /**< paused, or a file opened held (raved3_open_mp3()) */
  RAVED3_PLAYBACK_CONVERTING = 3 /**< converting to a file */
};
/** What this control's playback does now: one of RAVED3_PLAYBACK_..., from the control's own
 *  requests (a start, raved3_pause_mp3(), raved3_resume_mp3()) while its session runs;
 *  STOPPED as soon as the session has ended, before its Finished. */
RAVED3_C_API int32_t raved3_get_playback_state(raved3_control* c, int32_t* out);
/** The file of this control's session that is heard now, as FileStarted names it (before the
 *  first sound, the file the start named): its number into *number (0 for the start's file,
 *  else its number from raved3_queue_mp3(); -1 without a session) and its name, as the host
 *  gave it, into buffer ("" without a session). *serial rises by one each time the file
 *  changes (each start, each queued file heard), so that the same file played again is told
 *  apart. Any out parameter may be NULL. */
RAVED3_C_API int32_t raved3_get_file_heard(raved3_control* c, int32_t* number, uint32_t* serial,
                                           char* buffer, size_t size);
/** How many seeks this control was asked for, of every kind (bytes, percent, milliseconds,
 *  samples), since it was made: a rise tells a watcher that the position jumped. */
RAVED3_C_API int32_t raved3_get_seek_count(raved3_control* c, uint32_t* out);
/** @} */

/** @name Settings of the control, kept for its later sessions */
/** @{ */
/** The volume of this control's playbacks, 0 to 100 percent of the amplitude (clamped; 100 at
 *  first): heard at once in a playback that runs, and kept for the later ones; conversions
 *  are not affected. */
RAVED3_C_API int32_t raved3_set_volume(raved3_control* c, int32_t percent);
/** The volume in force. */
RAVED3_C_API int32_t raved3_get_volume(raved3_control* c, int32_t* out);
/** Gapless playback and conversion (1) for this control's later starts, or not (0, at first):
 *  the encoder's delay and padding recorded in a LAME tag are dropped with the decoder's own
 *  delay, so exactly the samples that were encoded are heard or written, and the length is
 *  exact. */
RAVED3_C_API int32_t raved3_set_gapless(raved3_control* c, int enabled);
/** Whether gapless playback is asked for. */
RAVED3_C_API int32_t raved3_get_gapless(raved3_control* c, int* out);
/** How this control's latest start ended: one of RAVED3_OUTCOME_... (NONE while its session
 *  runs), and what the engine said about it, naming the file and the cause, in text (for a
 *  finished file its summary line). */
RAVED3_C_API int32_t raved3_get_last_result(raved3_control* c, int32_t* outcome, char* text,
                                            size_t size);
/** The size a host asks the control's face to take, in twips; it stays 560 x 560. */
RAVED3_C_API int32_t raved3_resize(raved3_control* c, int32_t width_twips, int32_t height_twips);
/** The control's face, in twips. */
RAVED3_C_API int32_t raved3_get_size(raved3_control* c, int32_t* width_twips,
                                     int32_t* height_twips);
/** @} */

/** @name ReplayGain
 *  Levelling by the loudness a file was measured at, a setting of the control kept for its
 *  later playbacks as the volume and gapless are. */
/** @{ */
/** ReplayGain modes (raved3_set_replaygain()); also which of a file's two values
 *  raved3_tag_replaygain() answers. */
enum {
  RAVED3_REPLAYGAIN_OFF = 0,   /**< every file plays as it is (at first) */
  RAVED3_REPLAYGAIN_TRACK = 1, /**< each file at its own loudness: its track gain */
  RAVED3_REPLAYGAIN_ALBUM = 2  /**< an album's files at the album's loudness: the album gain */
};
/** ReplayGain for this control's later playbacks: mode is one of RAVED3_REPLAYGAIN_...; each
 *  file plays at the gain its tag (ID3v2 TXXX REPLAYGAIN_... frames, else RVA2) or its
 *  encoder (LAME's record) measured, the album gain in album mode (a file with only the
 *  other value gets that one), lowered where the file's peak would clip. preamp_db is the
 *  gain of files without values, -175 to +18 dB (clamped, kept to a hundredth of a dB; 0 at
 *  first): files without values and a pre-amplification of 0 play bit for bit as without
 *  ReplayGain. It applies from the next start on, not to a playback that runs; conversions
 *  are never levelled (a converted file keeps the file's own loudness). A mode outside the
 *  three, or a preamp_db that is not a number, fails the call (-1). */
RAVED3_C_API int32_t raved3_set_replaygain(raved3_control* c, int32_t mode, double preamp_db);
/** The ReplayGain setting in force: its mode and pre-amplification (either may be NULL). */
RAVED3_C_API int32_t raved3_get_replaygain(raved3_control* c, int32_t* mode, double* preamp_db);
/** @} */

/** @name The tag as data
 *  A file's ID3 tag (ID3v1, ID3v2.2 to 2.4) and ReplayGain values, read into an opaque
 *  ::raved3_tag that the caller owns, reads through the raved3_tag_...() functions, and frees
 *  with raved3_tag_free(). Texts are UTF-8 whatever the tag stored; a frame's several texts
 *  are on lines of their own. A tag that is damaged or hostile gives what can be read of it,
 *  never more than the file holds. */
/** @{ */
/** A file's tag data, read once: it keeps no link to the file or the control. */
typedef struct raved3_tag raved3_tag;
/** The text fields of a tag (raved3_tag_text()). */
enum {
  RAVED3_TAG_TITLE = 0,  /**< TIT2, or ID3v1's title */
  RAVED3_TAG_ARTIST = 1, /**< TPE1 */
  RAVED3_TAG_ALBUM = 2,  /**< TALB */
  RAVED3_TAG_YEAR = 3,   /**< TDRC (ID3v2.3's TYER), as written: "2004" or "2004-05-06" */
  RAVED3_TAG_TRACK = 4,  /**< TRCK, as written: "3" or "3/12" */
  RAVED3_TAG_GENRE = 5,  /**< TCON, a genre number named ("(17)" is "Rock") */
  RAVED3_TAG_COMMENT = 6 /**< the first comment without a description */
};
/** The tag of the file this control's session plays or holds (the file its latest start
 *  named, until its Finished): into *tag, to be freed with raved3_tag_free(). Without such a
 *  session *tag is an empty tag. Fails as raved3_read_mp3_tag() does when the file can no
 *  longer be read. */
RAVED3_C_API int32_t raved3_get_mp3_tag(raved3_control* c, raved3_tag** tag);
/** The tag of a file named without a session (nothing plays), into *tag, to be freed with
 *  raved3_tag_free(); a file without a tag gives an empty one. A name that cannot be read
 *  fails the call with 5 ("The input file or path is invalid"), the cause naming the file
 *  and the system's reason (raved3_error_cause(): "song.mp3: No such file or directory"); an
 *  empty name with 3; *tag is then NULL. Only regular files are read, without blocking. */
RAVED3_C_API int32_t raved3_read_mp3_tag(raved3_control* c, const char* filename, raved3_tag** tag);
/** Frees a tag (NULL does nothing); the pointers its functions answered go with it. */
RAVED3_C_API void raved3_tag_free(raved3_tag* tag);
/** A text field (RAVED3_TAG_...), "" when the tag lacks it (or for an unknown field). */
RAVED3_C_API const char* raved3_tag_text(const raved3_tag* tag, int32_t field);
/** The cover picture: the front cover, else the first picture (pictures that are only links
 *  are left out). Answers its bytes, whole (size into *size), or NULL when the tag holds none;
 *  its MIME type ("image/jpeg") into *mime and its ID3v2 picture type (3: the front cover)
 *  into *type. Any out parameter may be NULL. */
RAVED3_C_API const unsigned char* raved3_tag_picture(const raved3_tag* tag, const char** mime,
                                                     int32_t* type, size_t* size);
/** A ReplayGain value of the file: which is RAVED3_REPLAYGAIN_TRACK or _ALBUM. Answers 1 when
 *  the file has it, then its gain in dB into *gain_db, its peak as a share of full scale into
 *  *peak (0 when not known) and where it was found into *source ("TXXX", "RVA2" or "LAME");
 *  0 when the file lacks it. Any out parameter may be NULL. */
RAVED3_C_API int raved3_tag_replaygain(const raved3_tag* tag, int32_t which, double* gain_db,
                                       double* peak, const char** source);
/** @} */

#ifdef __cplusplus
}
#endif

#endif
