// LZ4 block compression of the host framework (the LZ4 block format, no frame).
#pragma once

// The largest compressed size of `size` bytes (size below 2^31), 0 when size is too large.
int KTBSysLZ4CompressBound(int size);

// Compresses `size` bytes of `source` into `destination`, which holds at least
// KTBSysLZ4CompressBound(size) bytes. Returns the compressed size, 0 on failure.
int KTBSysLz4Compress(const char* source, char* destination, int size);
