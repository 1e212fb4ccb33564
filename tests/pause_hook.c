/* Preloaded into the player by tests/fault_test.py: holds it at chosen
 * points until the test lets it go. The points are the moment the stream
 * has opened ("opened", with "open" in $KST_PAUSE_AT: the first time
 * libpulse reports it ready) and every timing update the player asks for
 * ("timing", with "timing" in $KST_PAUSE_AT: one after a clip starts, to
 * learn where the server put it, then one each to place a Stop's fade and to
 * see the clip played out). At each point the hook writes the point's name
 * to $KST_PAUSE_DIR/notify and waits for a byte on $KST_PAUSE_DIR/go. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int notify_fd = -1, go_fd = -1;

static void pause_at(const char* group, const char* step) {
  const char* dir = getenv("KST_PAUSE_DIR");
  const char* at = getenv("KST_PAUSE_AT");
  char path[4096], go;
  if (dir == NULL || at == NULL || strstr(at, group) == NULL) return;
  if (notify_fd < 0) {
    snprintf(path, sizeof path, "%s/notify", dir);
    notify_fd = open(path, O_WRONLY);
    snprintf(path, sizeof path, "%s/go", dir);
    go_fd = open(path, O_RDONLY);
  }
  if (write(notify_fd, step, strlen(step)) < 0 || read(go_fd, &go, 1) != 1) {
    abort();
  }
}

/* Sets `real` to the next definition of `name` after this library. POSIX
 * allows turning dlsym's pointer into a function pointer; ISO C does not,
 * hence the copy. */
#define NEXT(real, name)                 \
  do {                                   \
    void* sym = dlsym(RTLD_NEXT, name);  \
    memcpy(&(real), &sym, sizeof(real)); \
  } while (0)

/* libpulse's enum value for a stream that is ready. */
enum { kStreamReady = 2 };

typedef int (*state_fn)(void*);
typedef void* (*timing_fn)(void*, void*, void*);

int pa_stream_get_state(void* s) {
  static int opened = 0;
  state_fn real;
  NEXT(real, "pa_stream_get_state");
  const int state = real(s);
  if (state == kStreamReady && !opened) {
    opened = 1;
    pause_at("open", "opened\n");
  }
  return state;
}

void* pa_stream_update_timing_info(void* s, void* callback, void* userdata) {
  timing_fn real;
  NEXT(real, "pa_stream_update_timing_info");
  pause_at("timing", "timing\n");
  return real(s, callback, userdata);
}
