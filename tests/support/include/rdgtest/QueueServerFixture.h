// A test fixture that runs the queue server of this build on its own folders: start, restart, a
// clean stop at the end, and the few questions the server suites ask of it. Part of
// rdg_test_queue_server.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "rdgtest/CodeUnits.h"
#include "rdgtest/QueueServer.h"
#include "rdgtest/ScratchDir.h"

namespace rdgtest {

class QueueServerFixture : public ::testing::Test {
 protected:
  // Starts the server on a port of its choice with the fixture's folders and `extra` options.
  void Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-port", "0", "-cache", cache(), "-out", out()};
    args.insert(args.end(), extra.begin(), extra.end());
    server_ = std::make_unique<QueueServerProcess>(args);
    ASSERT_TRUE(server_->started()) << server_->Stderr();
  }
  // Stops the server cleanly and starts it again on the same folders.
  void Restart(std::vector<std::string> extra = {}) {
    ASSERT_EQ(server_->Stop(SIGTERM), 0) << server_->Stderr();
    Start(std::move(extra));
  }
  // A clean stop also shows that the server hit no sanitizer error or leak on the way.
  void TearDown() override {
    if (server_ && server_->started()) {
      EXPECT_EQ(server_->Stop(SIGTERM), 0) << server_->Stderr();
    }
  }
  int port() const { return server_->port(); }
  std::string cache() const { return dir_.Join("Cache"); }
  std::string out() const { return dir_.Join("Images"); }
  // The stored jobs' folders.
  std::vector<std::string> JobFolders() const {
    std::vector<std::string> names;
    for (const auto& name : List(out())) {
      if (name[0] != '.') names.push_back(name);  // .lock, the farm's .farm
    }
    return names;
  }
  // Uploads `content` as the file `name` the way the client does; the link of the stored file.
  std::string Uploaded(const std::string& name, const std::string& content) {
    const Upload upload = UploadLikeClient(port(), name, content, 1 << 20);
    EXPECT_EQ(upload.answers.at(0).status, 200) << upload.answers.at(0).body;
    return upload.link;
  }
  static nlohmann::json Units(const std::string& ascii) {
    return UnitsOf(std::u16string(ascii.begin(), ascii.end()));
  }

  ScratchDir dir_;
  std::unique_ptr<QueueServerProcess> server_;
};

}  // namespace rdgtest
