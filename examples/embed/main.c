/* The same host in C, through raved3.h: converts an MP3 file into a WAV file. */
#include <raved3/raved3.h>

#include <stdio.h>

/* A normal end quits the loop with status 0, and an error quits it with status 1. */
static void finished(void* user) { raved3_loop_quit((raved3_loop*)user, 0); }

static void error_code(void* user, int32_t number, const char* description) {
  fprintf(stderr, "error %d: %s\n", (int)number, description);
  raved3_loop_quit((raved3_loop*)user, 1);
}

/* The engine's own lines come here, never to this program's streams. */
static void log_line(void* user, const char* line) {
  (void)user;
  fprintf(stderr, "engine: %s\n", line);
}

int main(int argc, char* argv[]) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s FILE.mp3 OUT.wav\n", argv[0]);
    return 2;
  }
  raved3_loop* loop = raved3_loop_new();
  raved3_control* control = raved3_new(loop);
  raved3_on_finished(control, finished, loop);
  raved3_on_error_code(control, error_code, loop);
  raved3_on_log(control, log_line, NULL);

  char title[64];
  raved3_control_name(control, title, sizeof title);
  printf("%s\n", title);

  int status = 1;
  /* The loop runs only if the conversion started. Otherwise the control's error text is printed. */
  if (raved3_convert_mp3_to_wav(control, argv[1], argv[2]) == 0)
    status = raved3_loop_run(loop);
  else
    fprintf(stderr, "%s\n", raved3_error_text(control));

  /* Starts as NONE, which the check below counts as a failure unless the call sets another
     outcome. */
  int32_t outcome = RAVED3_OUTCOME_NONE;
  char text[1024];
  raved3_get_last_result(control, &outcome, text, sizeof text);
  /* Any outcome other than FINISHED exits with 1, even when the loop returned 0. */
  if (outcome != RAVED3_OUTCOME_FINISHED) {
    fprintf(stderr, "the conversion failed: %s\n", text);
    status = 1;
  }
  raved3_free(control);
  raved3_loop_free(loop);
  return status;
}
