/* raved3 control, C interface: for hosts in C and for other languages (Python ctypes, ...).
 *
 * Create a loop and a control on the host's user-interface thread; drive the loop with
 * raved3_loop_run (until raved3_loop_quit) or raved3_loop_process_events from the host's
 * own loop. Every method answers 0, or the number of the error that failed it (5001 when
 * the engine cannot be extracted); raved3_error_text then says what failed. Texts are UTF-8.
 * Text results are copied into the caller's buffer, cut to fit and always terminated.
 * Free every control before the loop it was made on. */
#ifndef RAVED3_H
#define RAVED3_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RAVED3_C_API __attribute__((visibility("default")))

typedef struct raved3_loop raved3_loop;
typedef struct raved3_control raved3_control;

typedef void (*raved3_finished_fn)(void* user);
typedef void (*raved3_error_code_fn)(void* user, int32_t number, const char* description);
/* Each complete line the engine writes for this control's sessions, without its newline. */
typedef void (*raved3_log_fn)(void* user, const char* line);

/* How a playback or conversion ended (raved3_get_last_result). */
enum {
  RAVED3_OUTCOME_NONE = 0,          /* no session of this control has ended yet */
  RAVED3_OUTCOME_FINISHED = 1,      /* played or converted to the end of the file */
  RAVED3_OUTCOME_CLOSED = 2,        /* closed by the host */
  RAVED3_OUTCOME_ABORTED = 3,       /* ended because its control was freed */
  RAVED3_OUTCOME_INPUT_FAILED = 4,  /* the file could not be opened or read */
  RAVED3_OUTCOME_NO_AUDIO = 5,      /* the file holds no MPEG audio frame */
  RAVED3_OUTCOME_OUTPUT_FAILED = 6, /* the sound device or the destination file failed */
  RAVED3_OUTCOME_ENGINE_FAILED = 7  /* the engine could not run the session */
};

RAVED3_C_API raved3_loop* raved3_loop_new(void);
RAVED3_C_API void raved3_loop_free(raved3_loop* loop);
RAVED3_C_API int raved3_loop_run(raved3_loop* loop);
RAVED3_C_API void raved3_loop_quit(raved3_loop* loop, int code);
RAVED3_C_API void raved3_loop_process_events(raved3_loop* loop);

RAVED3_C_API raved3_control* raved3_new(raved3_loop* loop);
RAVED3_C_API void raved3_free(raved3_control* control);
RAVED3_C_API void raved3_on_finished(raved3_control* control, raved3_finished_fn fn, void* user);
RAVED3_C_API void raved3_on_error_code(raved3_control* control, raved3_error_code_fn fn,
                                       void* user);
RAVED3_C_API void raved3_on_log(raved3_control* control, raved3_log_fn fn, void* user);
/* The text of the last failed call on this control ("" after a success). */
RAVED3_C_API const char* raved3_error_text(const raved3_control* control);

RAVED3_C_API int32_t raved3_open_mp3(raved3_control* c, const char* filename);
RAVED3_C_API int32_t raved3_play_mp3(raved3_control* c, const char* filename);
RAVED3_C_API int32_t raved3_convert_mp3_to_wav(raved3_control* c, const char* filename,
                                               const char* destination_wav_file);
RAVED3_C_API int32_t raved3_pause_mp3(raved3_control* c);
RAVED3_C_API int32_t raved3_resume_mp3(raved3_control* c);
RAVED3_C_API int32_t raved3_close_mp3(raved3_control* c);
RAVED3_C_API int32_t raved3_seek_mp3(raved3_control* c, int32_t byte_offset);
RAVED3_C_API int32_t raved3_about(raved3_control* c);
RAVED3_C_API int32_t raved3_goto_davevevuded(raved3_control* c);

RAVED3_C_API int32_t raved3_get_status_mp3(raved3_control* c, int* out);
RAVED3_C_API int32_t raved3_is_vbr(raved3_control* c, int* out);
RAVED3_C_API int32_t raved3_get_seconds(raved3_control* c, int32_t* out);
RAVED3_C_API int32_t raved3_get_bitrate(raved3_control* c, int32_t* out);
RAVED3_C_API int32_t raved3_get_sample_rate(raved3_control* c, int32_t* out);
RAVED3_C_API int32_t raved3_get_length(raved3_control* c, int32_t* out);
RAVED3_C_API int32_t raved3_get_mp3_length_time(raved3_control* c, int32_t* out);
RAVED3_C_API int32_t raved3_get_seconds_position_in_file(raved3_control* c, int32_t* out);
RAVED3_C_API int32_t raved3_get_mp3_length_seconds(raved3_control* c, int32_t* out);
RAVED3_C_API int32_t raved3_get_percent_position(raved3_control* c, int32_t* out);
RAVED3_C_API int32_t raved3_get_number_of_wave_out_devices(raved3_control* c, int32_t* out);
RAVED3_C_API int32_t raved3_set_playback_percent_position(raved3_control* c, int32_t percent,
                                                          int32_t* out);
RAVED3_C_API int32_t raved3_set_wave_out_device(raved3_control* c, int32_t device, int32_t* out);

RAVED3_C_API int32_t raved3_get_mp3_layer(raved3_control* c, char* buffer, size_t size);
RAVED3_C_API int32_t raved3_get_stereo_mode(raved3_control* c, char* buffer, size_t size);
RAVED3_C_API int32_t raved3_get_time_played_string(raved3_control* c, char* buffer, size_t size);
RAVED3_C_API int32_t raved3_get_time_mp3_string(raved3_control* c, char* buffer, size_t size);
RAVED3_C_API int32_t raved3_get_wave_out_devices_name(raved3_control* c, int32_t device,
                                                      char* buffer, size_t size);
RAVED3_C_API int32_t raved3_control_name(raved3_control* c, char* buffer, size_t size);
/* The volume of this control's playbacks, 0 to 100 percent (clamped); heard at once and kept
 * for its later playbacks; conversions are not affected. */
RAVED3_C_API int32_t raved3_set_volume(raved3_control* c, int32_t percent);
RAVED3_C_API int32_t raved3_get_volume(raved3_control* c, int32_t* out);
/* Gapless playback and conversion (1) for this control's later starts, or not (0, at first):
 * the encoder's delay and padding recorded in a LAME tag are dropped, and the length is
 * exact. */
RAVED3_C_API int32_t raved3_set_gapless(raved3_control* c, int enabled);
RAVED3_C_API int32_t raved3_get_gapless(raved3_control* c, int* out);
/* How this control's latest start ended: one of RAVED3_OUTCOME_..., and what the engine said
 * about it (the file and the cause) in text. */
RAVED3_C_API int32_t raved3_get_last_result(raved3_control* c, int32_t* outcome, char* text,
                                            size_t size);

#ifdef __cplusplus
}
#endif

#endif
