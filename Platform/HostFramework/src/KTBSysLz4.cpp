/*
 * Forwards block compression and its size bound to liblz4.
 */
#include "HostFramework/KTBSysLz4.h"

#include <lz4.h>

int KTBSysLZ4CompressBound(int size) { return LZ4_compressBound(size); }

int KTBSysLz4Compress(const char* source, char* destination, int size) {
  if (!source || !destination || size < 0) return 0;
  // Above LZ4's input limit the bound is 0 and the call returns 0.
  return LZ4_compress_default(source, destination, size, LZ4_compressBound(size));
}
