// The device files as the tool meets them, with the default lookup of the device database pointed
// at a directory of device files (in a private namespace): commands that reach no device read none,
// and a refused file is said once per run.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_files.h"
#include "e2e_support.h"
#include "fake_system.h"
#include "test_process.h"

namespace {

TEST(DeviceFiles, VersionAndHelpReadNone) {
  auto result = vexil_test::run_in_private_namespace([] {
    vexil_test::DeviceFileDir dir;
    dir.add("0xf00", vexil_test::device_object("fixture adapter"));
    dir.make_default();
    vexil_test::ReadWatch files(dir.path());
    vexil_test::ReadWatch config("/etc/zrv");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"version"}, {"help"}}) {
      const test_process::result r = test_process::run(VEXILCTL_PATH, args);
      EXPECT_EQ(r.exit_status, 0) << args[0] << ": " << r.err;
    }
    EXPECT_EQ(files.reads(), 0);
    EXPECT_EQ(config.reads(), 0) << "not even the configuration file";
    std::ifstream(dir.path() + "/0xf00.json").get();
    EXPECT_EQ(files.reads("0xf00.json"), 1) << "the watch sees a read";
  });
  VEXIL_EXPECT_SCENARIO(result);
}

// A device file that is refused (a link to an endless device, a FIFO, a file past the bound) is said
// once per run, however many of the tool's device objects look it up; the run does what it does
// with no file.
TEST(DeviceFiles, ARefusedFileIsSaidOncePerRun) {
  const auto body = [](vexil_sim::FuseFunctionServer&) {
    vexil_test::DeviceFileDir dir;
    dir.make_default();
    const std::string path = dir.path() + "/0x212.json";
    const std::string not_regular = "-E- not a regular file: " + path + "\n";
    const struct {
      const char* what;
      std::function<int()> make;
      std::string refusal;
    } refused[] = {
        {"a link to an endless device", [&] { return symlink("/dev/zero", path.c_str()); }, not_regular},
        {"a FIFO", [&] { return mkfifo(path.c_str(), 0644); }, not_regular},
        {"a file past the bound", [&] {
           dir.add_raw("0x212.json", "");
           return truncate(path.c_str(), 1 << 21);
         },
         "-E- file larger than 1048576 bytes: " + path + "\n"},
    };
    const std::string device = e2e::device;
    const std::vector<std::vector<std::string>> commands = {
        {"eu_group", "info", "-d", device}, {"eu_group", "query", "-d", device},
        {"eu_group", "create", "-d", device, "-n", "g", "-r", "1"},
        {"eu_group", "destroy", "-d", device, "-n", "g"}};
    std::vector<test_process::result> without;
    for (const auto& args : commands) without.push_back(e2e::tool(args));
    for (const auto& file : refused) {
      SCOPED_TRACE(file.what);
      ASSERT_EQ(file.make(), 0);
      for (size_t i = 0; i < commands.size(); ++i) {
        const test_process::result r = e2e::tool(commands[i]);
        EXPECT_EQ(r.err, file.refusal) << e2e::joined(commands[i]);
        EXPECT_EQ(r.out, without[i].out) << e2e::joined(commands[i]);
        EXPECT_EQ(r.exit_status, without[i].exit_status) << e2e::joined(commands[i]);
      }
      unlink(path.c_str());
    }
  };
  RUN_WITH_ACCELERATOR(e2e::small_adapter(), body);
}

}  // namespace
