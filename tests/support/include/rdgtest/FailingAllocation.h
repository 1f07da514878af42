// Allocation failure on demand, for the code paths that allocate with `new (std::nothrow)`.
//
// The support lies in a replacement of the program's nothrow operator new, which a program may
// define only once: it is the object library rdg_test_failing_allocation, linked only into the
// programs that use this header.
#pragma once

namespace rdgtest {

// While any object of this class lives, the nothrow operator new returns nullptr on every
// thread; otherwise it behaves as the default one.
class FailingNothrowNew {
 public:
  FailingNothrowNew();
  ~FailingNothrowNew();
  FailingNothrowNew(const FailingNothrowNew&) = delete;
  FailingNothrowNew& operator=(const FailingNothrowNew&) = delete;
};

}  // namespace rdgtest
