/* Preloaded into the player by tests/fault_test.py: holds it at chosen
 * points until the test lets it go. The points are after the stream has
 * opened ("opened", with "open" in $KST_PAUSE_AT) and before and after the
 * latency query that opens every drain ("query", "answered", with "latency"
 * in $KST_PAUSE_AT). That query is the one right after a block with sound:
 * the player also reads the latency while idle, never while playing. At each
 * point the hook writes the point's name to $KST_PAUSE_DIR/notify and waits
 * for a byte on $KST_PAUSE_DIR/go. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int notify_fd = -1, go_fd = -1;
static int last_block_sounded = 0;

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

typedef void* (*new_fn)(const char*, const char*, int, const char*, const char*,
                        const void*, const void*, const void*, int*);
typedef int (*write_fn)(void*, const void*, size_t, int*);
typedef uint64_t (*latency_fn)(void*, int*);

void* pa_simple_new(const char* server, const char* name, int dir,
                    const char* dev, const char* stream, const void* format,
                    const void* map, const void* attr, int* error) {
  new_fn real;
  NEXT(real, "pa_simple_new");
  void* s = real(server, name, dir, dev, stream, format, map, attr, error);
  pause_at("open", "opened\n");
  return s;
}

int pa_simple_write(void* s, const void* data, size_t bytes, int* error) {
  write_fn real;
  NEXT(real, "pa_simple_write");
  last_block_sounded = 0;
  for (size_t i = 0; i < bytes; ++i) {
    last_block_sounded |= ((const char*)data)[i] != 0;
  }
  return real(s, data, bytes, error);
}

uint64_t pa_simple_get_latency(void* s, int* error) {
  latency_fn real;
  NEXT(real, "pa_simple_get_latency");
  const int drain = last_block_sounded;
  if (drain) pause_at("latency", "query\n");
  uint64_t latency = real(s, error);
  if (drain) pause_at("latency", "answered\n");
  return latency;
}
