// The core's plug-in loader against test-built libraries (real dlopen through the real path
// rules), and remote handles that reach the loopback server through the SSH plug-in.
#include <dlfcn.h>
#include <errno.h>
#include <string.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "fake_system.h"
#include "plugins.h"
#include "remote_server_fixture.h"
#include "signal_hold.h"

namespace {

using vexil_test::CapturedStream;
using remote_test::RemoteHandle;
using remote_test::ScopedEnv;

// Listed in slot order: entries[i] of a cable context must be the symbol named at index i, for
// slots 0 to 14.
const char* const kCableNames[] = {
    "mcables_open",        "mcables_close",      "mcables_read4",      "mcables_write4",
    "mcables_read4_block", "mcables_write4_block", "mcables_read_bytes", "mcables_write_bytes",
    "mcables_chip_open",   "mcables_chip_close", "mcables_chip_read4", "mcables_chip_write4",
    "mcables_chip_read4_block", "mcables_chip_write4_block", "cdb_maccess_reg"};

// A symbol of a test library (loaded once more; the loader's copy is the same object).
template <typename T>
T* symbol(const char* library, const char* name) {
  // A second dlopen of an already loaded library returns the same object, so these addresses equal
  // those the loader stored. The handle stays open so the pointer stays valid; nullptr comes back
  // when the library cannot be opened.
  void* lib = dlopen(library, RTLD_NOW);
  return lib ? static_cast<T*>(dlsym(lib, name)) : nullptr;
}

// Both cable indices load the same library named by MCABLES_PATH, and each must give back a
// context tagged with its own index.
TEST(PluginLoader, McablesPathLoadsEveryEntryInSlotOrder) {
  ScopedEnv path("MCABLES_PATH", TEST_CABLE_PLUGIN);
  for (int index : {PLUGIN_CABLES, PLUGIN_CABLES_ALT}) {
    tqcr_plugin_ctx* ctx = tqcr_utils_load_dl_ctx(index);
    ASSERT_NE(ctx, nullptr) << index;
    EXPECT_EQ(ctx->index, index);
    for (int slot = 0; slot < 15; ++slot)
      EXPECT_EQ(ctx->entries[slot], symbol<void>(TEST_CABLE_PLUGIN, kCableNames[slot])) << slot;
    EXPECT_EQ(ctx->entries[15], nullptr) << "slot 16 is not used";
    // Calling the stored open entry with port 3 shows the slot holds a callable function of the
    // plug-in and not merely an equal address.
    reinterpret_cast<f_mcables_open>(ctx->entries[CABLE_SLOT_OPEN])(nullptr, 3);
    EXPECT_EQ(*symbol<int>(TEST_CABLE_PLUGIN, "test_cable_port"), 3);
    EXPECT_EQ(tqcr_utils_free_dl_ctx(ctx), 0);
  }
  // Freeing nullptr returns 1, while a real context frees with 0.
  EXPECT_EQ(tqcr_utils_free_dl_ctx(nullptr), 1);
}

TEST(PluginLoader, IndexIsCheckedBeforeAnythingIsLoaded) {
  ScopedEnv path("MCABLES_PATH", TEST_CABLE_PLUGIN);
  // Each of these indices fails with EINVAL before any library is opened.
  for (int index : {-1, 5, 1000}) {
    errno = 0;
    EXPECT_EQ(tqcr_utils_load_dl_ctx(index), nullptr) << index;
    EXPECT_EQ(errno, EINVAL);
  }
}

TEST(PluginLoader, LibraryLackingAnEntryIsRefusedWhole) {
  ScopedEnv path("MCABLES_PATH", TEST_CABLE_PLUGIN_PARTIAL);
  // CapturedStream(2) collects standard error for the duration of the block.
  CapturedStream err(2);
  EXPECT_EQ(tqcr_utils_load_dl_ctx(PLUGIN_CABLES), nullptr);
  const std::string text = err.text();
  // rfind(prefix, 0) == 0 is a prefix test: the line names the first missing entry, and the
  // dlerror text follows it.
  EXPECT_EQ(text.rfind("Failed to load the function: mcables_write_bytes, error: ", 0), 0u) << text;

  // The SSH library offers none of the cable entries: the first slot already fails.
  ScopedEnv ssh("MCABLES_PATH", TEST_SSH_PLUGIN);
  CapturedStream err2(2);
  EXPECT_EQ(tqcr_utils_load_dl_ctx(PLUGIN_CABLES), nullptr);
  EXPECT_EQ(err2.text().rfind("Failed to load the function: mcables_open, error: ", 0), 0u);
}

// Index 3 has no library of its own: neither MCABLES_PATH nor the configured prefix (a library
// file here) is loaded for it.
TEST(PluginLoader, BridgeIndexNeverLoads) {
  {
    // With ZRV_DEBUG set the failure is printed, naming the MCABLES_PATH value even though that
    // library is never opened for the bridge index.
    ScopedEnv path("MCABLES_PATH", TEST_CABLE_PLUGIN);
    ScopedEnv debug("ZRV_DEBUG", "1");
    CapturedStream err(2);
    errno = 0;
    EXPECT_EQ(tqcr_utils_load_dl_ctx(PLUGIN_DEVICE_BRIDGE), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(err.text(), "-E- Failed to locate the shared library: " TEST_CABLE_PLUGIN "\n");
  }
  // The library bytes are read outside the namespace so the copy inside it can be written under
  // the private /tmp.
  std::ifstream src(TEST_CABLE_PLUGIN, std::ios::binary);
  const std::string library((std::istreambuf_iterator<char>(src)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(library.empty());
  // run_in_private_namespace runs the lambda with its own /etc and /tmp; write_zrv_conf writes
  // /etc/zrv/zrv.conf there.
  auto result = vexil_test::run_in_private_namespace([&library] {
    unsetenv("MCABLES_PATH");
    std::ofstream dst("/tmp/bridge.so", std::ios::binary);
    dst << library;
    dst.close();
    vexil_test::write_zrv_conf("zrv_lib_location=/tmp/bridge.so\n");
    char out[DEV_NAME_SZ];
    errno = 0;
    // Even with a prefix configured, the bridge index yields no path at all.
    EXPECT_EQ(plugin_library_path(PLUGIN_DEVICE_BRIDGE, out, sizeof(out)), -1);
    EXPECT_EQ(errno, ENOENT);
    CapturedStream err(2);
    EXPECT_EQ(tqcr_utils_load_dl_ctx(PLUGIN_DEVICE_BRIDGE), nullptr);
    EXPECT_EQ(err.text(), "") << "the library named by the prefix alone is not opened";
  });
  // Turns the namespaced run's outcome into this test's result.
  VEXIL_EXPECT_SCENARIO(result);
}

TEST(PluginLoader, MissingOrOverlongPathsLoadNothing) {
  {
    ScopedEnv path("MCABLES_PATH", "/nonexistent/mcables.so");
    ScopedEnv debug("ZRV_DEBUG", "1");
    CapturedStream err(2);
    errno = 0;
    EXPECT_EQ(tqcr_utils_load_dl_ctx(PLUGIN_SSH), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(err.text(), "-E- Failed to locate the shared library: /nonexistent/mcables.so\n");
  }
  // 511 characters still count as a path; 512 are refused rather than loaded cut short.
  const std::string fits = "/" + std::string(510, 'a');
  const std::string too_long = TEST_CABLE_PLUGIN + std::string("/") + std::string(511, 'a');
  char out[DEV_NAME_SZ];
  {
    ScopedEnv path("MCABLES_PATH", fits.c_str());
    // plugin_library_path returns the MCABLES_PATH value unchanged, without checking that the file
    // exists.
    ASSERT_EQ(plugin_library_path(PLUGIN_CABLES, out, sizeof(out)), 0);
    EXPECT_EQ(out, fits);
  }
  ScopedEnv path("MCABLES_PATH", too_long.c_str());
  ScopedEnv debug("ZRV_DEBUG", "1");
  CapturedStream err(2);
  errno = 0;
  EXPECT_EQ(tqcr_utils_load_dl_ctx(PLUGIN_CABLES), nullptr);
  // ENAMETOOLONG, not ENOENT, tells the caller the path was refused for its length rather than
  // tried and missed.
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(err.text(), "-E- Failed to locate the shared library: " + too_long + "\n")
      << "a path that does not fit is reported like one that does not load";
}

TEST(PluginLoader, RegisterAccessPluginGoesIntoTheHandle) {
  ScopedEnv path("MCABLES_PATH", TEST_REG_ACCESS_PLUGIN);
  RemoteHandle handle;
  // reg_access_lib_load stores the context it loads in handle->plugin_ctx.
  tqcr_plugin_ctx* ctx = reg_access_lib_load(handle.get());
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(handle->plugin_ctx, ctx);
  EXPECT_EQ(ctx->entries[REG_ACCESS_SLOT_MDDT], symbol<void>(TEST_REG_ACCESS_PLUGIN, "reg_access_mddt"));
  // Slot 1 stays empty, while the slots on either side are filled from the library.
  EXPECT_EQ(ctx->entries[1], nullptr);
  EXPECT_EQ(ctx->entries[REG_ACCESS_SLOT_MGIR], symbol<void>(TEST_REG_ACCESS_PLUGIN, "reg_access_mgir"));
  EXPECT_EQ(reg_access_lib_load(handle.get()), ctx) << "loaded once per handle";
  // Retagging the stored context as a cable plug-in makes the next load fail with EBUSY instead of
  // replacing it.
  handle->plugin_ctx->index = PLUGIN_CABLES;
  errno = 0;
  EXPECT_EQ(reg_access_lib_load(handle.get()), nullptr) << "the handle holds another plug-in";
  EXPECT_EQ(errno, EBUSY);
  // The test frees the context itself and clears the field before the handle goes out of scope.
  tqcr_utils_free_dl_ctx(handle->plugin_ctx);
  handle->plugin_ctx = nullptr;
}

TEST(PluginLoader, ServerSideCableBytesGoThroughTheByteEntries) {
  ScopedEnv path("MCABLES_PATH", TEST_CABLE_PLUGIN);
  uint8_t* memory = symbol<uint8_t>(TEST_CABLE_PLUGIN, "test_cable_memory");
  ASSERT_NE(memory, nullptr);
  RemoteHandle handle;
  uint8_t data[4] = {1, 2, 3, 4};
  // The last argument selects the operation: 1 writes the four bytes at offset 8 of the plug-in's
  // test memory, 0 reads them back, and 2 is refused with -1.
  EXPECT_EQ(mcables_remote_operation_server_side(handle.get(), 8, 4, data, 1), 0);
  EXPECT_EQ(memcmp(memory + 8, data, 4), 0);
  uint8_t back[4] = {};
  EXPECT_EQ(mcables_remote_operation_server_side(handle.get(), 8, 4, back, 0), 0);
  EXPECT_EQ(memcmp(back, data, 4), 0);
  EXPECT_EQ(*symbol<void*>(TEST_CABLE_PLUGIN, "test_cable_last_callback"),
            symbol<void>(TEST_CABLE_PLUGIN, "mcables_write_bytes"))
      << "the read entry gets the write entry as its callback";
  EXPECT_EQ(mcables_remote_operation_server_side(handle.get(), 8, 4, back, 2), -1);
  tqcr_utils_free_dl_ctx(handle->plugin_ctx);
  handle->plugin_ctx = nullptr;

  // With the context freed and cleared, the next call loads again, and the partial library fails
  // that load; quiet holds the error line it prints.
  ScopedEnv partial("MCABLES_PATH", TEST_CABLE_PLUGIN_PARTIAL);
  CapturedStream quiet(2);
  EXPECT_EQ(mcables_remote_operation_server_side(handle.get(), 8, 4, back, 0), -1);
}

// The configuration file's prefix, in a private mount namespace with its own /etc and /tmp.
TEST(PluginLoader, ConfigurationFileNamesTheLibraryLocation) {
  // Read before the namespace hides /tmp, where a build tree may live.
  std::ifstream src(TEST_SSH_PLUGIN, std::ios::binary);
  const std::string library((std::istreambuf_iterator<char>(src)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(library.empty());
  auto result = vexil_test::run_in_private_namespace([&library] {
    unsetenv("MCABLES_PATH");
    char out[DEV_NAME_SZ];
    ASSERT_EQ(plugin_library_path(PLUGIN_SSH, out, sizeof(out)), 0);
    // With no file, the prefix is /usr and "/zrv/tqcr_plugins/ssh_utility.so" is appended to it.
    EXPECT_STREQ(out, "/usr/zrv/tqcr_plugins/ssh_utility.so") << "no configuration file";

    vexil_test::make_dirs("/tmp/zrvlib/zrv/tqcr_plugins");
    std::ofstream dst("/tmp/zrvlib/zrv/tqcr_plugins/ssh_utility.so", std::ios::binary);
    dst << library;
    dst.close();
    // Every line with the key counts, the last one wins, and its value ends at the next '='.
    vexil_test::write_zrv_conf("# zrv_lib_location=/nowhere\nzrv_lib_location = /nowhere\n"
                               "zrv_lib_location =\t/tmp/zrvlib  = extra\nZRV_LOG_DIR=/tmp\n");
    ASSERT_EQ(plugin_library_path(PLUGIN_SSH, out, sizeof(out)), 0);
    // The last key's value "\t/tmp/zrvlib  " loses its surrounding blanks and everything from the
    // next '=' on.
    EXPECT_STREQ(out, "/tmp/zrvlib/zrv/tqcr_plugins/ssh_utility.so");
    tqcr_plugin_ctx* ctx = tqcr_utils_load_dl_ctx(PLUGIN_SSH);
    ASSERT_NE(ctx, nullptr);
    // A loaded SSH context fills its first six slots.
    for (int slot = 0; slot < 6; ++slot) EXPECT_NE(ctx->entries[slot], nullptr) << slot;
    tqcr_utils_free_dl_ctx(ctx);

    // A prefix of 501 characters plus the 32-character "/zrv/tqcr_plugins/ssh_utility.so" is 533,
    // past the 511 that fit.
    vexil_test::write_zrv_conf("zrv_lib_location=/" + std::string(500, 'p') + "\n");
    errno = 0;
    EXPECT_EQ(tqcr_utils_load_dl_ctx(PLUGIN_SSH), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG) << "prefix and path do not fit together";
  });
  VEXIL_EXPECT_SCENARIO(result);
}

// A plug-in runs as root: one that a user other than root could have placed or changed (the file,
// a directory above it, or a link on the way) is refused with one line saying why. A sticky
// directory protects what root has in it; a link to an absolute path is walked from the root.
TEST(PluginLoader, APluginOthersCouldChangeIsRefused) {
  // chown to another uid needs root, so the test is skipped when run as another user.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  std::ifstream src(TEST_SSH_PLUGIN, std::ios::binary);
  const std::string library((std::istreambuf_iterator<char>(src)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(library.empty());
  auto result = vexil_test::run_in_private_namespace([&library] {
    unsetenv("MCABLES_PATH");
    const uid_t other = 65534;
    const std::string lib = "/tmp/lib", dir = lib + "/zrv/tqcr_plugins", file = dir + "/ssh_utility.so";
    // One row per tree layout: the change made after a fresh tree is built, and the exact reason
    // the refusal must print.
    const struct {
      const char* what;
      std::function<void()> change;
      std::string why;  // empty: the plug-in loads
    } cases[] = {
        {"root's, in root's directories", [] {}, ""},
        {"others may write the file", [&] { ASSERT_EQ(chmod(file.c_str(), 0646), 0); },
         file + " may be written by users other than its owner"},
        {"its group may write the file", [&] { ASSERT_EQ(chmod(file.c_str(), 0664), 0); },
         file + " may be written by users other than its owner"},
        {"the file is another user's", [&] { ASSERT_EQ(chown(file.c_str(), other, 0), 0); },
         file + " belongs to another user (uid 65534)"},
        {"others may write a directory above", [&] { ASSERT_EQ(chmod(lib.c_str(), 0777), 0); },
         lib + " may be written by users other than its owner"},
        {"its group may write a directory above", [&] { ASSERT_EQ(chmod(lib.c_str(), 0775), 0); },
         lib + " may be written by users other than its owner"},
        {"a directory above is another user's", [&] { ASSERT_EQ(chown(dir.c_str(), other, 0), 0); },
         dir + " belongs to another user (uid 65534)"},
        {"a sticky directory keeps root's entries", [&] { ASSERT_EQ(chmod(lib.c_str(), 01777), 0); }, ""},
        {"a sticky directory keeps no other user's entries",
         [&] {
           // The sticky bit on /tmp/lib does not cover /tmp/lib/zrv once that directory belongs to
           // another user, so the walk refuses it.
           ASSERT_EQ(chmod(lib.c_str(), 01777), 0);
           ASSERT_EQ(chown((lib + "/zrv").c_str(), other, 0), 0);
         },
         lib + "/zrv belongs to another user (uid 65534)"},
        {"a link into another user's directory",
         [&] {
           // The relative link in /tmp/lib/zrv/tqcr_plugins climbs three levels to /tmp and
           // resolves to /tmp/theirs/ssh.so, inside a directory another user owns.
           vexil_test::make_dirs("/tmp/theirs");
           ASSERT_EQ(rename(file.c_str(), "/tmp/theirs/ssh.so"), 0);
           ASSERT_EQ(chown("/tmp/theirs", other, 0), 0);
           ASSERT_EQ(symlink("../../../theirs/ssh.so", file.c_str()), 0);
         },
         "/tmp/theirs belongs to another user (uid 65534)"},
        {"an absolute link to root's directory elsewhere",
         [&] {
           // The absolute link is walked from /, through root's /srv/x, to a root-owned 0644 file,
           // so this case loads.
           vexil_test::add_file("/srv/x/tqcr_plugins/ssh_utility.so", library, 0644);
           std::filesystem::remove_all(lib + "/zrv");
           ASSERT_EQ(symlink("/srv/x", (lib + "/zrv").c_str()), 0);
         },
         ""},
    };
    vexil_test::write_zrv_conf("zrv_lib_location=" + lib + "\n");
    // Lets the absolute-link case create /srv/x inside the namespace.
    vexil_test::make_writable("/srv");
    // Each row starts from the same tree: root's directories holding the library with mode 0644,
    // before that row's change.
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      std::filesystem::remove_all(lib);
      std::filesystem::remove_all("/tmp/theirs");
      std::filesystem::remove_all("/srv/x");
      vexil_test::make_dirs(dir);
      vexil_test::add_file(file, library, 0644);
      c.change();
      CapturedStream err(2);
      tqcr_plugin_ctx* ctx = tqcr_utils_load_dl_ctx(PLUGIN_SSH);
      if (c.why.empty()) {
        EXPECT_NE(ctx, nullptr);
        tqcr_utils_free_dl_ctx(ctx);
        EXPECT_EQ(err.text(), "");
        continue;
      }
      EXPECT_EQ(ctx, nullptr);
      // A refused plug-in sets errno to EPERM and prints a single line, naming the file and then
      // the first offending path with its reason.
      EXPECT_EQ(errno, EPERM);
      EXPECT_EQ(err.text(), "-E- Refusing to load the plug-in " + file + ": " + c.why + "\n");
    }
  });
  VEXIL_EXPECT_SCENARIO(result);
}

// A prefix that is not an absolute path would make the loader look in the current directory: it
// is refused, and the library is looked for under "/usr" alone.
TEST(PluginLoader, RelativeLibraryLocationIsRefused) {
  std::ifstream src(TEST_SSH_PLUGIN, std::ios::binary);
  const std::string library((std::istreambuf_iterator<char>(src)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(library.empty());
  auto result = vexil_test::run_in_private_namespace([&library] {
    unsetenv("MCABLES_PATH");
    // The library exists only under /tmp/cwd/lib, so it is reachable through the relative prefix
    // "lib" alone.
    vexil_test::make_dirs("/tmp/cwd/lib/zrv/tqcr_plugins");
    std::ofstream dst("/tmp/cwd/lib/zrv/tqcr_plugins/ssh_utility.so", std::ios::binary);
    dst << library;
    dst.close();
    ASSERT_EQ(chdir("/tmp/cwd"), 0);
    // The relative value is last, so it wins over the absolute one before it and is then rejected.
    vexil_test::write_zrv_conf("zrv_lib_location=/tmp/cwd/lib\nzrv_lib_location = lib\n");
    char out[DEV_NAME_SZ];
    {
      // Without ZRV_DEBUG the path lookup stays silent and falls back to the /usr prefix.
      ScopedEnv debug("ZRV_DEBUG", nullptr);
      EXPECT_EQ(vexil_test::written_to(2, [&] {
                  ASSERT_EQ(plugin_library_path(PLUGIN_SSH, out, sizeof(out)), 0);
                }),
                "");
      EXPECT_STREQ(out, "/usr/zrv/tqcr_plugins/ssh_utility.so");
    }
    ScopedEnv debug("ZRV_DEBUG", "1");
    CapturedStream err(2);
    // The load returns nullptr rather than the copy reachable from the current directory.
    EXPECT_EQ(tqcr_utils_load_dl_ctx(PLUGIN_SSH), nullptr) << "nothing loads from the current directory";
    // The warning is the first text on standard error and names the rejected value and the file it
    // came from.
    EXPECT_EQ(err.text().rfind("-W- Bad zrv_lib_location value (lib) in /etc/zrv/zrv.conf: not an "
                               "absolute path. Using /usr.\n",
                               0),
              0u);
  });
  VEXIL_EXPECT_SCENARIO(result);
}

// The prefix lookup reads lines up to 4096 characters, skipping the rest of a longer line: a key
// past the bound does not count, and an endless file costs no more memory than one line.
TEST(PluginLoader, LongConfigurationLinesAreCutAtTheBound) {
  auto result = vexil_test::run_in_private_namespace([] {
    unsetenv("MCABLES_PATH");
    // The key starts at character 5001 of a single line, past the 4096 read, so it is ignored and
    // the /usr default stays.
    vexil_test::write_zrv_conf(std::string(5000, '#') + "zrv_lib_location=/tmp/past\n");
    char out[DEV_NAME_SZ];
    ASSERT_EQ(plugin_library_path(PLUGIN_SSH, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "/usr/zrv/tqcr_plugins/ssh_utility.so");
    vexil_test::write_zrv_conf(std::string(5000, '#') + "\nzrv_lib_location=/tmp/next\n");
    ASSERT_EQ(plugin_library_path(PLUGIN_SSH, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "/tmp/next/zrv/tqcr_plugins/ssh_utility.so") << "the next line is read whole";
    // The first MiB ends inside the last line: that line is no shorter prefix, it is not read.
    const std::string whole = "zrv_lib_location=/tmp/whole\n", cut = "zrv_lib_location=/o";
    // 28 + 1048528 '#' + 1 newline + 19 = 1048576, so the first MiB ends right after "/o" and the
    // rest of the last line lies beyond it.
    vexil_test::write_zrv_conf(whole + std::string((1u << 20) - whole.size() - cut.size() - 1, '#') +
                               "\n" + cut + "pt/longprefix/x\n");
    ASSERT_EQ(plugin_library_path(PLUGIN_SSH, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "/tmp/whole/zrv/tqcr_plugins/ssh_utility.so");

    vexil_test::write_zrv_conf("");
    // truncate extends the empty file to 64 MiB of zero bytes with no newline, a single line far
    // longer than the bound.
    ASSERT_EQ(truncate("/etc/zrv/zrv.conf", 64 << 20), 0);
    const long growth = vexil_test::peak_memory_growth_kib(
        [&] { EXPECT_EQ(plugin_library_path(PLUGIN_SSH, out, sizeof(out)), 0); });
    // The lookup's peak memory growth must stay under 16 MiB.
    EXPECT_LT(growth, 16 * 1024);

    // A link to an endless device is not read at all (a hang fails by the scenario's time-out).
    ASSERT_EQ(unlink("/etc/zrv/zrv.conf"), 0);
    ASSERT_EQ(symlink("/dev/zero", "/etc/zrv/zrv.conf"), 0);
    ASSERT_EQ(plugin_library_path(PLUGIN_SSH, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "/usr/zrv/tqcr_plugins/ssh_utility.so");
  });
  VEXIL_EXPECT_SCENARIO(result);
}

// ---- remote handles over the SSH plug-in ----

class RemoteOverSsh : public ::testing::Test {
 protected:
  // test_ssh_calls holds one counter for each of the plug-in's six slots; they are zeroed so each
  // test counts only its own calls.
  void SetUp() override {
    calls = symbol<int>(TEST_SSH_PLUGIN, "test_ssh_calls");
    ASSERT_NE(calls, nullptr);
    memset(calls, 0, 6 * sizeof(int));
  }
  int open(const std::string& device = "qdx0") {
    // Opens the named device on the loopback server into the handle, with 0 as the flag argument.
    return remote_open(server.device_name(device).c_str(), handle.get(), 0);
  }

  // These members are built before the adapter and server, so the environment is in place when the
  // server starts; a nullptr value unsets the variable.
  ScopedEnv path{"MCABLES_PATH", TEST_SSH_PLUGIN};
  ScopedEnv timeout{"SSH_TIMEOUT", nullptr};
  ScopedEnv result{"TEST_SSH_RESULT", nullptr};
  vexil_sim::SimulatedAdapter adapter;
  vexil_sim::RemoteServer server{adapter};
  RemoteHandle handle;
  int* calls = nullptr;
};

TEST_F(RemoteOverSsh, MessagesTravelThroughThePlugin) {
  ASSERT_EQ(open(), 0);
  EXPECT_EQ(handle->remote.over_ssh, 1);
  // Over SSH no TCP socket is opened.
  EXPECT_EQ(handle->sock_fd, -1);
  EXPECT_EQ(calls[SSH_SLOT_SET_UP], 1);
  uint32_t value = 0;
  ASSERT_EQ(remote_read4(handle.get(), vexil_sim::CrSpace::kHwIdAddress, &value), 4);
  EXPECT_EQ(value & 0xFFFF, adapter.config().hw_id);
  // "V" and "O" are sent during the open and "R" during the read: three writes through the plug-in
  // and three reads.
  EXPECT_EQ(calls[SSH_SLOT_WRITE], 3) << "V, O, R";
  EXPECT_EQ(calls[SSH_SLOT_READ], 3);
  EXPECT_EQ(add_remote_host(handle.get(), "peer"), 7) << "the plug-in's own result";
  EXPECT_EQ(remove_remote_host(handle.get(), "peer"), 0);
  EXPECT_EQ(mclose_remote(handle.get()), 0);
  EXPECT_EQ(calls[SSH_SLOT_SHUT_DOWN], 1);
  EXPECT_EQ(handle->remote.ssh_ctx, nullptr);
  // The full request order seen by the server: version query, open of qdx0, one read, close.
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"V", "O 0x00000000 qdx0", "R 0x000f0014", "C"}));
}

// A far end that has gone raises SIGPIPE in the plug-in's write: the access fails and the run goes
// on without the signal. A SIGPIPE that was already waiting behind a hold (standard output
// closed) is no connection's: it still ends the run when the hold is given back.
TEST_F(RemoteOverSsh, AFarEndThatHasGoneFailsTheWriteAndOnlyItsSigpipeIsTakenBack) {
  ASSERT_EQ(open(), 0);
  for (const bool already_waiting : {false, true}) {
    // The signal work runs in a child process, so a SIGPIPE that ends a run ends only the child.
    const pid_t pid = fork();
    if (pid == 0) {
      signal_hold hold{};
      signal_hold_take(&hold);
      // Raised while held, the signal stays pending until the hold is given back.
      if (already_waiting) raise(SIGPIPE);
      // Makes the test plug-in's write behave as if the far end had gone.
      setenv("TEST_SSH_GONE", "1", 1);
      uint32_t value = 0;
      const bool failed = remote_read4(handle.get(), 0x100, &value) == -1 && !handle->remote.connected;
      signal_hold_give(&hold);
      // _exit reports the result without running the child's copy of the test framework's exit
      // handlers.
      _exit(failed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (already_waiting)
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
    else
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

TEST_F(RemoteOverSsh, OldServersLongRefusalOfTheVersionQueryStillOpens) {
  // The scripted reply refuses "V" with a long error line in place of a version.
  server.inject('V', vexil_sim::ScriptedReply{"E unknown command V", true, false});
  ASSERT_EQ(open(), 0) << "only the refusal's first letter counts, over SSH as over TCP";
  EXPECT_EQ(handle->remote.over_ssh, 1);
  // A refused version query leaves the server's version at 1.0.
  EXPECT_EQ(handle->remote.server_major, 1);
  EXPECT_EQ(handle->remote.server_minor, 0);
  uint32_t value = 0;
  EXPECT_EQ(remote_read4(handle.get(), vexil_sim::CrSpace::kHwIdAddress, &value), 4)
      << "the link is still in step";
}

TEST_F(RemoteOverSsh, TooManyLoginAttemptsFailWithoutTcp) {
  ScopedEnv fail("TEST_SSH_RESULT", "1");
  // Result 1 from the plug-in fails the open outright: no TCP connection is made, and no SSH
  // context is kept.
  EXPECT_EQ(open(), -1);
  EXPECT_EQ(server.connections(), 0);
  EXPECT_EQ(handle->remote.ssh_ctx, nullptr);
}

TEST_F(RemoteOverSsh, OtherSshFailuresFallBackToTcp) {
  // Any other failing result, such as 2, falls back to TCP: a socket is opened and the plug-in
  // gets no writes.
  ScopedEnv fail("TEST_SSH_RESULT", "2");
  ASSERT_EQ(open(), 0);
  EXPECT_EQ(handle->remote.over_ssh, 0);
  EXPECT_GE(handle->sock_fd, 0);
  EXPECT_EQ(calls[SSH_SLOT_WRITE], 0);
}

TEST_F(RemoteOverSsh, TimeoutZeroOrAnEmulatorNameNeverTriesSsh) {
  {
    // A zero time-out opens over TCP without consulting the plug-in.
    ScopedEnv zero("SSH_TIMEOUT", "0");
    ASSERT_EQ(open(), 0);
    mclose_remote(handle.get());
  }
  ScopedEnv missing("MCABLES_PATH", "/nonexistent/ssh_utility.so");
  // An emulator device name opens without the plug-in, even though MCABLES_PATH names a missing
  // file.
  ASSERT_EQ(open("emu_virtual0"), 0) << "no plug-in needed";
  EXPECT_EQ(calls[SSH_SLOT_SET_UP], 0);
  mclose_remote(handle.get());
  // Counted before the failing open, to show that it added no TCP connection.
  const int connections = server.connections();
  CapturedStream err(2);
  EXPECT_EQ(open(), -1) << "SSH is wanted but the plug-in is missing";
  EXPECT_EQ(err.text(),
            "-E- The SSH plug-in (/nonexistent/ssh_utility.so) could not be loaded: set "
            "SSH_TIMEOUT=0 to reach the remote server over TCP.\n");
  EXPECT_EQ(server.connections(), connections) << "no fall-back to TCP";
}

TEST(RemoteSshCalls, HandleWithoutThePluginGetsEnotsup) {
  RemoteHandle handle;
  CapturedStream out(1);
  errno = 0;
  // A handle with no SSH context gets -1 and ENOTSUP, and the error line goes to standard output,
  // not standard error.
  EXPECT_EQ(write_ssh_dl(handle.get(), "V"), -1);
  EXPECT_EQ(errno, ENOTSUP);
  EXPECT_EQ(out.text(), "-E- Failed to load library: ssh_utility_wrapper\n");
}

}  // namespace
