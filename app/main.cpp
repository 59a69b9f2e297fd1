#include "app/cli.h"

#include <cstdlib>  // defines __GLIBC__ on glibc
#ifdef __GLIBC__
#  include <malloc.h>
#endif

int main(int argc, char **argv) {
#ifdef __GLIBC__
  // glibc raises its threshold for mapping a large block each time it frees
  // one, so the analysis's big scratch buffers end up in heap that is never
  // given back, and count in every later phase's peak.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
#endif
  return tessarin::app::tessarin_main(argc, argv);
}
