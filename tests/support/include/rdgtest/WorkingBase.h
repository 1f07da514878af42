// A working folder of its own for a test program whose tests run in the process itself.
//
// The library takes its snapshot of VELTemp while it is loaded, so a program sets it from a
// function marked __attribute__((constructor(101))), which runs ahead of every ordinary static
// initialiser; tests run in parallel, and unique file names are not reserved on disk, so every
// process needs a folder of its own.
#pragma once

namespace rdgtest {

// Makes a fresh folder "<TMPDIR, else /tmp>/rdg-<name>-XXXXXX", removed with everything in it
// when the program exits, and sets VELTemp to it. Returns the folder, or nullptr (VELTemp left
// alone) when it could not be made. Needs no static initialiser of its own, so that such a
// constructor may call it; call it once per program.
const char* MakeWorkingBase(const char* name);

}  // namespace rdgtest
