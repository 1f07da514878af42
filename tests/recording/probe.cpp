// A child program for the recording suites. Test mode, the working directory and the logger's
// threshold are fixed when the library loads, so every scenario runs in a process of its own,
// started with VELTemp pointing at a scratch folder.
//
//   probe <step> <step> ...    runs the steps in order; each prints "> " and its result on
//                              standard output, between the log lines the library writes
//   probe fatal <what>         makes the object named by <what> with allocation failing
//
// Steps (A, B: handle names; a handle is a recording on the probe's one drawing support):
//   new:A  copy:B:A  assign:B:A  self:A  drop:A        handles
//   start:A  stop:A  isnull:A                          lifecycle, results printed
//   manifest:A[:width]                                 the manifest written with that width,
//                                                      then the stream's width afterwards
//   mark                                               prints "> mark"
//   paths:A                                            the three paths of the state
//   thumb:A                                            names a thumbnail ("jpg") and writes it
//   block:A                                            puts a folder where the overloads
//                                                      document is to be written
//   doc:A:TAG:SIZE                                     gives A the overloads document
//                                                      {"frames": [{"tag": TAG, "pad": SIZE x's}]}
//   baddoc:A                                           an overloads document holding text that
//                                                      is not UTF-8 (stop then prints
//                                                      "type_error" when the JSON library raises)
//   fsize:N  fsize:inf                                 limits the size of every file this
//                                                      process writes (SIGXFSZ ignored, so a
//                                                      write beyond it fails as on a full disk)
//   link:PATH:TARGET                                   replaces PATH by a symbolic link to TARGET
//   await:PATH                                         waits (up to 20 s) until PATH exists
//   keep                                               ends the process at once: no handle is
//                                                      destroyed, so every file stays
//   unique:EXT  unique:-                               MakeUniquePath (- : no extension)
//   discard:PATH  touch:PATH  mkdir:PATH               files (PATH relative to the working
//                                                      directory unless it starts with /)
//   reset                                              ResetTsr
//   refuse  allow                                      the renderer refuses recorders or not
//   noversion                                          the renderer tells no version
//   ls                                                 the working directory's entries
//   read:PATH                                          a file's content
//   threads:A:N                                        N threads copy, assign and drop
//                                                      handles of A, then join
//   send:A:PORT                                        a job with a render task of A sent
//                                                      to 127.0.0.1:PORT
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VELRdgBatchJob.h"
#include "VELRdgBatchRecording.h"
#include "VELRdgBatchRecordingImpl.h"
#include "VELRdgBatchRenderTask.h"
#include "VELRdgBatchUploader.h"
#include "VELRdgBatchUtilities.h"
#include "VELRdgBatchWorkingFiles.h"
#include "Visualization/VELSupport.h"
#include "lmnx/Testing.h"
#include "rdgtest/FailingAllocation.h"

namespace {

using lre::VELRdgBatchRecording;

class ExposedRecording : public VELRdgBatchRecording {
 public:
  explicit ExposedRecording(const VELRdgBatchRecording& other) : VELRdgBatchRecording(other) {}
  using VELRdgBatchRecording::Serialize;
};

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

std::string Result(long result) { return result == S_OK ? "S_OK" : result == E_FAIL ? "E_FAIL" : "other"; }

std::string WorkingPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  VELUnicodeString full = lre::utilities::client::WorkingDirectory();
  VELMakePath(full, path.c_str());
  return full.str();
}

class Script {
 public:
  Script() : support_(VELSupport::Create()) {}
  ~Script() {
    handles_.clear();
    support_->Release();
  }

  bool Run(const std::string& step) {
    const std::vector<std::string> p = Split(step, ':');
    if (p.empty()) return false;
    const std::string& op = p[0];
    auto arg = [&](size_t i) -> const std::string& {
      static const std::string kNone;
      return i < p.size() ? p[i] : kNone;
    };
    if (op == "new") {
      handles_[arg(1)] = std::make_unique<VELRdgBatchRecording>(*support_);
    } else if (op == "copy") {
      handles_[arg(1)] = std::make_unique<VELRdgBatchRecording>(Handle(arg(2)));
    } else if (op == "assign") {
      Handle(arg(1)) = Handle(arg(2));
    } else if (op == "self") {
      VELRdgBatchRecording& handle = Handle(arg(1));
      handle = handle;
    } else if (op == "drop") {
      handles_.erase(arg(1));
    } else if (op == "start") {
      Print("start " + arg(1) + " = " + Result(Handle(arg(1)).Start()));
    } else if (op == "stop") {
      std::string result;
      try {
        result = Result(Handle(arg(1)).Stop());
      } catch (const nlohmann::json::type_error&) {
        result = "type_error";
      }
      Print("stop " + arg(1) + " = " + result);
    } else if (op == "isnull") {
      Print("isnull " + arg(1) + " = " + (Handle(arg(1)).IsNull() ? "true" : "false"));
    } else if (op == "manifest") {
      const int width = p.size() > 2 ? std::atoi(arg(2).c_str()) : 0;
      std::ostringstream stream;
      stream.width(width);
      ExposedRecording(Handle(arg(1))).Serialize(stream);
      Print("manifest " + arg(1) + " " + std::to_string(width) + " = " + stream.str());
      Print("width " + arg(1) + " = " + std::to_string(stream.width()));
    } else if (op == "paths") {
      const auto& state = lre::VELRdgBatchRecordingAccess::State(Handle(arg(1)));
      Print("paths " + arg(1) + " = [" + state.recordingFile.str() + "] [" + state.overloadsFile.str() + "] [" +
            state.thumbnailFile.str() + "]");
    } else if (op == "thumb") {
      auto& state = lre::VELRdgBatchRecordingAccess::State(Handle(arg(1)));
      state.thumbnailFile = lre::utilities::client::MakeUniquePath("jpg");
      std::ofstream(state.thumbnailFile.str()) << "thumbnail";
      Print("thumb " + arg(1) + " = " + state.thumbnailFile.str());
    } else if (op == "block") {
      const auto& state = lre::VELRdgBatchRecordingAccess::State(Handle(arg(1)));
      std::filesystem::remove(state.overloadsFile.str());  // the empty file Start reserved
      std::filesystem::create_directories(state.overloadsFile.str() + "/inside");
    } else if (op == "doc") {
      auto& state = lre::VELRdgBatchRecordingAccess::State(Handle(arg(1)));
      const size_t size = static_cast<size_t>(std::atol(arg(3).c_str()));
      state.overloads = {{"frames", {{{"tag", arg(2)}, {"pad", std::string(size, 'x')}}}}};
    } else if (op == "baddoc") {
      auto& state = lre::VELRdgBatchRecordingAccess::State(Handle(arg(1)));
      state.overloads = {{"frames", {{{"tag", std::string(3000, 'x') + "\xff"}}}}};
    } else if (op == "fsize") {
      ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit {};
      ::getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = arg(1) == "inf" ? limit.rlim_max : static_cast<rlim_t>(std::atol(arg(1).c_str()));
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::exit(4);
    } else if (op == "link") {
      const std::filesystem::path path = WorkingPath(arg(1));
      std::filesystem::create_directories(path.parent_path());
      std::filesystem::remove(path);
      std::filesystem::create_symlink(arg(2), path);
    } else if (op == "await") {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!std::filesystem::exists(WorkingPath(arg(1))) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    } else if (op == "keep") {
      std::cout.flush();
      std::_Exit(0);
    } else if (op == "unique") {
      const VELUnicodeString path = lre::utilities::client::MakeUniquePath(arg(1) == "-" ? nullptr : arg(1).c_str());
      Print("unique = " + path.str());
    } else if (op == "discard") {
      lre::utilities::client::DiscardFile(WorkingPath(arg(1)).c_str());
    } else if (op == "touch") {
      const std::filesystem::path path = WorkingPath(arg(1));
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path) << "x";
    } else if (op == "mkdir") {
      std::filesystem::create_directories(WorkingPath(arg(1)));
    } else if (op == "mark") {
      Print("mark");
    } else if (op == "reset") {
      lre::utilities::client::ResetTsr();
    } else if (op == "refuse") {
      lmnx::testing::refuseRecorderCreation(lmnx::ErrorCode::AccessDenied);
    } else if (op == "allow") {
      lmnx::testing::reset();
    } else if (op == "noversion") {
      lmnx::testing::setVersionAvailable(false);
    } else if (op == "ls") {
      std::vector<std::string> names;
      std::error_code error;
      for (const auto& entry : std::filesystem::directory_iterator(WorkingPath(""), error)) {
        names.push_back(entry.path().filename().string());
      }
      std::sort(names.begin(), names.end());
      std::string line = "ls =";
      for (const auto& name : names) line += " " + name;
      Print(line);
    } else if (op == "read") {
      std::ifstream in(WorkingPath(arg(1)));
      std::stringstream content;
      content << in.rdbuf();
      Print("read = " + content.str());
    } else if (op == "threads") {
      Threads(Handle(arg(1)), std::atoi(arg(2).c_str()));
    } else if (op == "send") {
      Send(Handle(arg(1)), static_cast<unsigned>(std::atoi(arg(2).c_str())));
    } else {
      return false;
    }
    return true;
  }

 private:
  static void Print(const std::string& line) { std::cout << "> " << line << std::endl; }

  VELRdgBatchRecording& Handle(const std::string& name) {
    const auto found = handles_.find(name);
    if (found == handles_.end()) {
      std::cerr << "no handle " << name << "\n";
      std::exit(3);
    }
    return *found->second;
  }

  // Each thread makes copies of the shared handle, assigns them to one another and drops them;
  // the state must outlive every copy and end once, with the last handle.
  static void Threads(const VELRdgBatchRecording& shared, int count) {
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t) {
      threads.emplace_back([&shared, &go] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 2000; ++i) {
          VELRdgBatchRecording first(shared);
          VELRdgBatchRecording second(first);
          first = second;
          second = shared;
          if (first.IsNull() != second.IsNull()) std::abort();
        }
      });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    Print("threads = " + std::to_string(count));
  }

  static void Send(const VELRdgBatchRecording& recording, unsigned port) {
    lre::VELRdgBatchJob job("ann", "lab");
    job.AppendTask(lre::VELRdgBatchRenderTask(recording, lre::VELRdgBatchRenderTask::Cpu, nullptr, 0, nullptr));
    lre::VELRdgBatchUploader uploader(VELUnicodeString("127.0.0.1"), port);
    uploader.AddPayload(job);
    Print("send = " + Result(uploader.Send()));
  }

  VELSupport* support_;
  std::map<std::string, std::unique_ptr<VELRdgBatchRecording>> handles_;
};

int Fatal(const std::string& what) {
  VELSupport* support = VELSupport::Create();
  {
    const VELRdgBatchRecording recording(*support);
    const lre::VELRdgBatchRenderTask task(recording, lre::VELRdgBatchRenderTask::Cpu, "", 0, "");
    const rdgtest::FailingNothrowNew failing;  // ends first, before the task and the recording
    if (what == "recording") VELRdgBatchRecording made(*support);
    if (what == "task") lre::VELRdgBatchRenderTask made(recording, lre::VELRdgBatchRenderTask::Cuda, "h", 1, "t");
    if (what == "task-settings") lre::VELRdgBatchRenderTask made(recording, nullptr, nullptr);
    if (what == "task-clone") task.Clone();
  }
  support->Release();
  std::cout << "made" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "fatal") return Fatal(argv[2]);
  Script script;
  for (int i = 1; i < argc; ++i) {
    if (!script.Run(argv[i])) {
      std::cerr << "bad step " << argv[i] << "\n";
      return 2;
    }
  }
  return 0;
}
