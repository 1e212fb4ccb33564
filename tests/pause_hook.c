/* Preloaded into the player by tests/fault_test.py: holds it at chosen
 * points until the test lets it go. The points are the start of the
 * first thread after the PulseAudio stream is open, the command reader's
 * ("thread", with "thread" in $KST_PAUSE_AT), and every timing update the
 * player asks for ("timing", with "timing" in $KST_PAUSE_AT: one after a
 * clip starts, to learn where the server put it, then one each to place a
 * Stop's fade and to see the clip played out). At each point the hook
 * writes the point's name to $KST_PAUSE_DIR/notify and waits for a byte on
 * $KST_PAUSE_DIR/go.
 *
 * With "no-timer" in $KST_PAUSE_AT it also makes every timer libpulse is
 * asked for once the stream is open fail (pa_context_rttime_new returns
 * NULL), without pausing. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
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
typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*),
                         void*);
typedef void* (*timing_fn)(void*, void*, void*);
typedef void* (*rttime_fn)(void*, uint64_t, void*, void*);

/* Set once libpulse has said the stream is ready: the threads started
 * before it (a sound server library's own) are not the reader. */
static int stream_ready = 0;

int pa_stream_get_state(void* s) {
  state_fn real;
  NEXT(real, "pa_stream_get_state");
  const int state = real(s);
  if (state == kStreamReady) stream_ready = 1;
  return state;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                   void* (*start)(void*), void* arg) {
  static int paused = 0;
  create_fn real;
  NEXT(real, "pthread_create");
  if (stream_ready && !paused) {
    paused = 1;
    pause_at("thread", "thread\n");
  }
  return real(thread, attr, start, arg);
}

void* pa_stream_update_timing_info(void* s, void* callback, void* userdata) {
  timing_fn real;
  NEXT(real, "pa_stream_update_timing_info");
  pause_at("timing", "timing\n");
  return real(s, callback, userdata);
}

void* pa_context_rttime_new(void* c, uint64_t usec, void* callback,
                            void* userdata) {
  const char* at = getenv("KST_PAUSE_AT");
  rttime_fn real;
  if (stream_ready && at != NULL && strstr(at, "no-timer") != NULL) {
    return NULL;
  }
  NEXT(real, "pa_context_rttime_new");
  return real(c, usec, callback, userdata);
}
