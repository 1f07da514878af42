// A host that includes only the public headers and links only the installed library.
#include <cstdio>

#include "HostFramework/VELUnicodeString.h"
#include "VELRdgBatchDefs.h"

int main() {
  lre::utilities::client::ResetTsr();
  VELUnicodeString text("consumer");
  text += " ok";
  std::printf("%s\n", text.CastToCharPtr());
  return S_OK == 0 && E_FAIL != 0 ? 0 : 1;
}
