// A child program for the upload tests whose setting is read once per process:
//   rdg-httpclient-probe upload <port> <path> [times] [extension]
// uploads the file to 127.0.0.1:<port> `times` times (default 1), with the upload extension's
// mode `extension` when given (SetUploadExtension), and prints, after the log lines of each
// upload, "result=<S_OK or E_FAIL as 0 or 1> link=<link>".
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "VELRdgBatchHttpClient.h"

int main(int argc, char** argv) {
  if (argc < 4 || std::string(argv[1]) != "upload") return 2;
  const unsigned port = static_cast<unsigned>(std::atoi(argv[2]));
  const int times = argc >= 5 ? std::atoi(argv[4]) : 1;
  lre::VELRdgBatchHttpClient client("127.0.0.1", port);
  if (argc >= 6) client.SetUploadExtension(std::atoi(argv[5]));
  for (int i = 0; i < times; ++i) {
    VELUnicodeString link = "none";
    const long result = client.UploadFile(VELUnicodeString(argv[3]), link);
    std::cout << "result=" << (result == S_OK ? 0 : 1) << " link=" << link.CastToCharPtr() << std::endl;
  }
  return 0;
}
