/* COUNT mapkit_decode calls of a MAP file, then COUNT mapkit_encode calls of its picture,
 * each series timed whole by the monotonic clock after a tenth as many calls to warm up:
 * the native side of bench/web_bench.mjs, which makes the same calls in the page.
 * Usage: mapkit_calls FILE.MAP COUNT */
#include <mapkit.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now_ms(void) {
  struct timespec time;
  clock_gettime(CLOCK_MONOTONIC, &time);
  return (double)time.tv_sec * 1e3 + (double)time.tv_nsec / 1e6;
}

static unsigned char input[1 << 20];
static unsigned char output[1 << 18];
static mapkit_picture picture;

static int decode_series(size_t size, long count) {
  for (long i = 0; i < count; ++i) {
    if (mapkit_decode(input, size, &picture) < 0) return 0;
  }
  return 1;
}

static int encode_series(long count) {
  size_t written = 0;
  for (long i = 0; i < count; ++i) {
    if (mapkit_encode(&picture, output, sizeof output, &written) != MAPKIT_OK) return 0;
  }
  return 1;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fputs("usage: mapkit_calls FILE.MAP COUNT\n", stderr);
    return 1;
  }
  FILE *file = fopen(argv[1], "rb");
  if (file == NULL) {
    perror(argv[1]);
    return 2;
  }
  const size_t size = fread(input, 1, sizeof input, file);
  fclose(file);
  const long count = strtol(argv[2], NULL, 10);
  if (!decode_series(size, count / 10 + 1) || !encode_series(count / 10 + 1)) {
    fputs("mapkit_calls: the file does not decode and encode\n", stderr);
    return 2;
  }
  double start = now_ms();
  decode_series(size, count);
  const double decode_ms = now_ms() - start;
  start = now_ms();
  encode_series(count);
  const double encode_ms = now_ms() - start;
  printf("{\"decodeMs\": %.3f, \"encodeMs\": %.3f}\n", decode_ms, encode_ms);
  return 0;
}
