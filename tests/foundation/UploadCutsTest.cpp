// The cuts a chunk in pieces announces in its query: position:output pairs in order, and none at
// all once their text would pass the length the query allows them. And how the refusal of such a
// chunk is read: by its code, or by its status from a server that names no code.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "VELRdgBatchUploadExtension.h"

namespace {

using lre::utilities::client::BlockCut;
using lre::utilities::client::CutsParameter;
using lre::utilities::client::kMostCutsText;

// 255 cuts of 15 characters and their commas, then one of `lastOutput`: 4080 characters and
// the last cut's.
std::vector<BlockCut> ManyCuts(uint64_t lastOutput) {
  std::vector<BlockCut> cuts;
  for (uint64_t i = 0; i < 255; ++i) cuts.push_back(BlockCut{1000000 + i, 2000000 + i});
  cuts.push_back(BlockCut{1000255, lastOutput});
  return cuts;
}

TEST(UploadCuts, TheParameterListsTheCutsInOrderWithinTheLimit) {
  EXPECT_EQ(CutsParameter({}), "");
  EXPECT_EQ(CutsParameter({BlockCut{1, 0}}), "&cuts=1:0");
  EXPECT_EQ(CutsParameter({BlockCut{8731022, 16777203}, BlockCut{17460811, 33554421}}),
            "&cuts=8731022:16777203,17460811:33554421");
  EXPECT_EQ(CutsParameter({BlockCut{UINT64_MAX, UINT64_MAX}}), "&cuts=18446744073709551615:18446744073709551615");

  const std::string full = CutsParameter(ManyCuts(20000000));  // "1000255:20000000" ends it at the limit
  EXPECT_EQ(full.size(), 6 + kMostCutsText);
  EXPECT_EQ(full.substr(0, 38), "&cuts=1000000:2000000,1000001:2000001,");
  EXPECT_EQ(full.substr(full.size() - 17), ",1000255:20000000");
  EXPECT_EQ(CutsParameter(ManyCuts(200000000)), "");  // one character past it
}

TEST(UploadCuts, AChunkRefusalIsReadByItsCodeBeforeItsStatus) {
  using lre::utilities::client::ChunkRefusal;
  using lre::utilities::client::ReadChunkRefusal;
  struct Case {
    int status;
    const char* code;
    ChunkRefusal kind;
  };
  const Case cases[] = {
      {422, "hash-mismatch", ChunkRefusal::kHashMismatch},
      {404, "upload-unknown", ChunkRefusal::kAskAgain},
      {409, "upload-complete", ChunkRefusal::kAskAgain},
      {409, "upload-busy", ChunkRefusal::kAskAgain},
      {409, "chunk-out-of-order", ChunkRefusal::kAskAgain},
      // The code decides: a 409 or 404 for another reason is no cause to ask again.
      {409, "some-new-refusal", ChunkRefusal::kFailed},
      {404, "file-unknown", ChunkRefusal::kFailed},
      {422, "block-invalid", ChunkRefusal::kFailed},
      {507, "disk-full", ChunkRefusal::kFailed},
      // Without a code, the status as before.
      {422, "", ChunkRefusal::kHashMismatch},
      {404, "", ChunkRefusal::kAskAgain},
      {409, "", ChunkRefusal::kAskAgain},
      {400, "", ChunkRefusal::kFailed},
      {0, "", ChunkRefusal::kFailed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadChunkRefusal(c.status, c.code), c.kind) << c.status << " " << c.code;
  }
}

}  // namespace
