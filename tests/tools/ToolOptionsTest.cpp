// Every shipped program answers the same options the same way: -h/-help/--help and
// -version/--version with exit 0, an unknown option named with exit 2, one and two dashes
// alike, and --name=value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rdgtest/ChildProcess.h"
#include "rdgtest/Ports.h"
#include "rdgtest/ScratchDir.h"

namespace {

struct Program {
  std::string command;  // the file name in the bin folder, which --version prints
  std::string prefix;   // what its messages start with, before ": "
  // Searched for as plain text in the usage, so the value's name counts as well: "-port N" also
  // matches "--port N", but not "-port PORT".
  std::vector<std::string> options;  // every option its usage must explain
};

// The tests below pick programs by index, so the order must stay and a new program goes at the
// end. The static list also keeps references to its entries valid.
const std::vector<Program>& Programs() {
  static const std::vector<Program> programs = {
      {"VELQelServer.exe", "VELQelServer",
       {"-v", "-cache DIR", "-out DIR", "-port N", "-bind ADDR", "-max-file-size BYTES",
        "-max-chunk-length BYTES", "-max-chunk-count N", "-max-unfinished-size BYTES",
        "-max-unfinished-uploads N", "-max-client-uploads N", "-idle-upload-seconds N",
        "-keep-unfinished-hours N", "-body-seconds N",
        "-min-body-rate BYTES", "-version"}},
      {"VELQelMonitor.exe", "VELQelMonitor",
       {"-host HOST", "-port N", "-interval MS", "-wait SECONDS", "-no-browser", "-version"}},
      {"lmnx-inspect", "lmnx-inspect", {"--brief", "--resolve", "--version"}},
      {"rdg-demo", "rdg-demo", {"--scene FILE", "--settings DIR", "--queue HOST:PORT", "--captures N", "--keep",
                                "--version"}},
      {"lmnx-render", "lmnx-render", {"--step N", "--samples N", "--threads N", "--seed N", "--output DIR",
                                      "--assets DIR", "--format F", "--quiet", "--version"}},
  };
  return programs;
}

std::string Path(const Program& program) { return std::string(RDG_BIN_DIR) + "/" + program.command; }

// The demo loads the client library, which makes its working folder when it loads: keep it in
// the test's scratch folder.
rdgtest::ChildResult RunProgram(const Program& program, const std::vector<std::string>& args,
                         const rdgtest::ScratchDir& scratch) {
  return rdgtest::RunChild(Path(program), args, {{"VELTemp", scratch.path()}, {"TMPDIR", scratch.path()},
                                                 {"WEX_TSR_IN", std::nullopt}, {"VELRdgDebug", std::nullopt}});
}

// The version output is compared whole, while the usage is checked for its start and for the
// pieces it must contain. Standard error has to stay empty in both cases.
TEST(ToolOptions, EveryProgramPrintsItsVersionAndFullUsage) {
  const rdgtest::ScratchDir scratch;
  for (const Program& program : Programs()) {
    SCOPED_TRACE(program.command);
    for (const char* option : {"--version", "-version"}) {
      const rdgtest::ChildResult run = RunProgram(program, {option}, scratch);
      EXPECT_EQ(run.exitCode, 0) << option << run.err;
      // RDG_VERSION must be a string literal, since it is joined with its neighbours at compile
      // time.
      EXPECT_EQ(run.out, program.command + " " RDG_VERSION "\n") << option;
      EXPECT_EQ(run.err, "") << option;
    }
    std::string first;
    for (const char* option : {"-h", "-help", "--help"}) {
      const rdgtest::ChildResult run = RunProgram(program, {option}, scratch);
      EXPECT_EQ(run.exitCode, 0) << option << run.err;
      EXPECT_EQ(run.err, "") << option;
      // Leaving out the first letter accepts "usage:" and "Usage:" alike; position 1 demands
      // exactly one character before it.
      EXPECT_EQ(run.out.find("sage: " + program.command), 1u) << option << run.out;
      // The first spelling's output becomes the reference for the other two.
      if (first.empty()) first = run.out;
      EXPECT_EQ(run.out, first) << option << ": every spelling prints the same usage";
    }
    for (const std::string& option : program.options) EXPECT_NE(first.find(option), std::string::npos) << option;
    EXPECT_NE(first.find("default"), std::string::npos);
    EXPECT_NE(first.find("Exit status"), std::string::npos);
  }
}

// The message goes to standard error alone: its first line names the option as typed, its last
// line points to the help.
TEST(ToolOptions, EveryProgramNamesAnUnknownOptionAndExitsWith2) {
  const rdgtest::ScratchDir scratch;
  for (const Program& program : Programs()) {
    SCOPED_TRACE(program.command);
    // The server knows "--port", but three dashes must not be stripped down to it.
    for (const char* option : {"--bogus", "-bogus", "--bogus=1", "---port"}) {
      const rdgtest::ChildResult run = RunProgram(program, {option}, scratch);
      EXPECT_EQ(run.exitCode, 2) << option;
      EXPECT_EQ(run.out, "") << option;
      // The message leaves out a joined value: "--bogus=1" is named "--bogus". Without '=' the
      // find gives npos and the whole option remains.
      const std::string named = std::string(option).substr(0, std::string(option).find('='));
      const std::vector<std::string> lines = rdgtest::Lines(run.err);
      ASSERT_FALSE(lines.empty()) << option;
      EXPECT_EQ(lines.front(), program.prefix + ": unknown option '" + named + "'") << run.err;
      EXPECT_EQ(lines.back(), "Run '" + program.command + " --help' for every option.") << run.err;
    }
    // The version or the help after a bad option is not reached: the first fault decides.
    EXPECT_EQ(RunProgram(program, {"--bogus", "--version"}, scratch).exitCode, 2);
  }
}

// Other usage errors, worded alike whatever the program.
TEST(ToolOptions, ValuesAreCheckedInBothSpellings) {
  const rdgtest::ScratchDir scratch;
  // The indexes follow the order of the list in Programs().
  const Program& server = Programs()[0];
  const Program& monitor = Programs()[1];
  const Program& inspect = Programs()[2];
  const Program& demo = Programs()[3];
  const Program& render = Programs()[4];
  struct Case {
    // A reference is enough, because the static list outlives the cases.
    const Program& program;
    std::vector<std::string> args;
    std::string says;
  };
  // The numbers sit just outside their ranges, such as 0 and 101 for 1 to 100, or 5 for a minimum
  // of 10. Messages about a missing or needless value repeat the option as typed, while the range
  // message says "--captures" even when "-captures" was given.
  const std::vector<Case> cases = {
      {server, {"--port"}, "VELQelServer: the option '--port' needs a value"},
      {server, {"--port=http"}, "VELQelServer: the port must be a number from 0 to 65535"},
      {server, {"--v=1"}, "VELQelServer: the option '--v' takes no value"},
      {server, {"--help=all"}, "VELQelServer: the option '--help' takes no value"},
      {server, {"stray"}, "VELQelServer: unexpected argument 'stray'"},
      {monitor, {"--interval=5"}, "VELQelMonitor: the interval must be 10 to 3600000 ms"},
      {monitor, {"--no-browser=yes"}, "VELQelMonitor: the option '--no-browser' takes no value"},
      {inspect, {"a.lmnx", "b.lmnx"}, "lmnx-inspect: one FILE only, not also 'b.lmnx'"},
      {inspect, {"--brief"}, "lmnx-inspect: no FILE given"},
      {demo, {"-captures", "0"}, "rdg-demo: --captures takes a number from 1 to 100"},
      {demo, {"--captures=101"}, "rdg-demo: --captures takes a number from 1 to 100"},
      {demo, {"--keep=yes"}, "rdg-demo: the option '--keep' takes no value"},
      {demo, {"--queue"}, "rdg-demo: the option '--queue' needs a value"},
      {render, {"--samples=0", "a.lmnx"}, "lmnx-render: the sample count '0' is not 1 to 1000000"},
      {render, {"-threads", "many"}, "lmnx-render: the thread count 'many' is not 0 to 256"},
      {render, {"--format=tiff"}, "lmnx-render: the format 'tiff' is not recorded, png, jpeg or exr"},
      {render, {"--quiet"}, "lmnx-render: no FILE given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program.command + " " + c.args[0]);
    const rdgtest::ChildResult run = RunProgram(c.program, c.args, scratch);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    // rfind from position 0 tests for a prefix, so more text may follow the expected words.
    EXPECT_EQ(run.err.rfind(c.says, 0), 0u) << run.err;
    // Unlike an unknown option, these errors must also show the usage on standard error.
    EXPECT_NE(run.err.find("sage: " + c.program.command), std::string::npos) << run.err;
  }
}

// Options given with two dashes, joined with '=' or not, and with one dash reach the program.
TEST(ToolOptions, OneAndTwoDashesAndJoinedValuesAreTheSameOption) {
  const rdgtest::ScratchDir scratch;
  // Nothing should listen on this port, so the monitor gets as far as looking for a server and
  // fails there.
  const int port = rdgtest::UnusedPort();
  const std::string where = "http://127.0.0.1:" + std::to_string(port);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-host", "127.0.0.1", "-port", std::to_string(port), "-wait", "0", "-no-browser"},
           {"--host", "127.0.0.1", "--port=" + std::to_string(port), "--wait=0", "--no-browser"}}) {
    SCOPED_TRACE(args[2]);
    const rdgtest::ChildResult run = RunProgram(Programs()[1], args, scratch);
    // Exit status 1 tells a missing server from the 2 of a usage error; the address in the message
    // shows that host and port were both understood.
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find("no queue server answers at " + where), std::string::npos) << run.err;
  }
  // A file whose name starts with a dash, after "--"; the options before it still count.
  const std::string missing = scratch.Join("-gone.lmnx");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-brief", "--", missing}, {"--resolve", "--", missing}}) {
    SCOPED_TRACE(args[0]);
    // The error must begin with the file's path. That shows the name was taken as a file after
    // "--", as an option error would exit with 2 as well.
    const rdgtest::ChildResult run = RunProgram(Programs()[2], args, scratch);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err.rfind("lmnx-inspect: " + missing + ": ", 0), 0u) << run.err;
  }
}

}  // namespace
