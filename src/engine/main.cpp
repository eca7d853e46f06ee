#include <malloc.h>

#include "engine/entry.hpp"

int main(int argc, char** argv) {
  // A message body up to 8 MiB comes from the heap and its memory is kept
  // for the next one: by default each large body was a fresh mapping whose
  // every page faulted in again, a third of the engine's CPU time in a copy.
  // Bigger bodies still get their own mapping, returned when freed.
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  return tidewell::engine_startup(argc, argv);
}
