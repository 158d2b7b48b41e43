// The user-level path end to end against the simulated adapter served as a FUSE file in a private
// mount namespace: a PCI address opens through the function's sysfs configuration space (or the
// /proc/bus/pci forms), a mapped BAR takes that configuration space as its secondary, a block the
// driver refuses is read again through it, the legacy address/data window serves devices without
// a functional capability, and a semaphore left behind by a dead process is cleared.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_files.h"
#include "fake_system.h"
#include "fuse_function_server.h"
#include "ioctl_interposer.h"
#include "mtcr_int.h"
#include "pci_ul.h"
#include "simulated_driver.h"

namespace {

using vexil_sim::FunctionConfig;
using vexil_sim::FuseFunctionServer;
using vexil_sim::SimulatedAdapter;

constexpr const char* kAddress = "0000:03:00.0";
const std::string kDir = std::string("/sys/bus/pci/devices/") + kAddress;
constexpr uint32_t kMiB = 0x100000;
constexpr uint32_t kVsec = SimulatedAdapter::kVsecCapability;

vexil_test::ScenarioOptions timeout() {
  vexil_test::ScenarioOptions o;
  o.timeout_seconds = 50;  // below the ctest timeout, so a hang is reported by the fixture
  return o;
}

std::unique_ptr<FuseFunctionServer> serve(SimulatedAdapter& adapter, uint64_t resource0 = 0) {
  vexil_test::FakePciFunction fn;
  fn.address = kAddress;
  fn.resource0_size = resource0;
  return vexil_sim::serve_fake_function(adapter, fn);
}

// Whether the calling thread lets `sig` through.
bool lets_through(int sig) {
  sigset_t blocked;
  pthread_sigmask(SIG_SETMASK, nullptr, &blocked);
  return sigismember(&blocked, sig) == 0;
}

TEST(ConfigSpaceOpen, PciAddressOpensThroughSysfsConfigSpace) {
  SKIP_WITHOUT_FUSE_FUNCTION();
  auto result = vexil_test::run_in_private_namespace([] {
    FunctionConfig cfg;
    cfg.hw_rev = 1;
    SimulatedAdapter adapter(cfg);
    auto server = serve(adapter);

    mfile* mf = mopen("0000:03:00.0");
    ASSERT_NE(mf, nullptr) << strerror(errno);
    ASSERT_NE(mf->ul_ctx, nullptr) << "no driver nodes: the user-level path";
    EXPECT_EQ(mf->access_type, (uint32_t)ACCESS_PCICONF);
    EXPECT_EQ(mf->vsec_supported, 1u);
    EXPECT_EQ(mf->address_space, 2);
    EXPECT_EQ(mf->vsec_cap_mask & 0x107u, 0x107u);
    EXPECT_GE(mf->ul_ctx->lock_fd.run_fd, 0);
    EXPECT_GE(mf->ul_ctx->lock_fd.tmp_fd, 0);
    struct stat st;
    EXPECT_EQ(stat("/tmp/brasquet_lockfiles/0000:03:00.0_config", &st), 0);

    uint32_t id = 0;
    ASSERT_EQ(read_device_id(mf, &id), 4);
    EXPECT_EQ(id, 0x212u);
    EXPECT_EQ(mf->hw_rev_id, 1);
    ASSERT_EQ(mwrite4(mf, 0x700, 0xDEC0DE), 4);
    uint32_t v = 0;
    ASSERT_TRUE(server->read_space(2, 0x700, v));
    EXPECT_EQ(v, 0xDEC0DEu);
    for (uint32_t i = 0; i < 70; ++i) ASSERT_TRUE(server->write_space(2, 0x1000 + 4 * i, i + 1));
    std::vector<uint32_t> data(70);
    ASSERT_EQ(mread4_block(mf, 0x1000, data.data(), 280), 280);
    EXPECT_EQ(data[0], 1u);
    EXPECT_EQ(data[69], 70u);
    EXPECT_EQ(server->stats().unlocked_window_accesses, 0u) << "every access held the semaphore";
    EXPECT_EQ(mclose(mf), 0);
  }, timeout());
  VEXIL_EXPECT_SCENARIO(result);
}

TEST(ConfigSpaceOpen, ProcBusPciFormWithoutTheDomain) {
  SKIP_WITHOUT_FUSE_FUNCTION();
  auto result = vexil_test::run_in_private_namespace([] {
    SimulatedAdapter adapter;
    auto sysfs = serve(adapter);
    sysfs->stop();
    ASSERT_EQ(unlink((kDir + "/config").c_str()), 0) << "no sysfs configuration space";
    ASSERT_EQ(mount("tmpfs", "/proc/bus/pci", "tmpfs", 0, nullptr), 0) << strerror(errno);
    vexil_test::add_file("/proc/bus/pci/03/00.0", "");
    FuseFunctionServer proc(adapter, "/proc/bus/pci/03/00.0");

    mfile* mf = mopen_ul(kAddress);
    ASSERT_NE(mf, nullptr) << strerror(errno);
    uint32_t v = 0;
    ASSERT_EQ(mread4(mf, 0xF0014, &v), 4);
    EXPECT_EQ(v, 0x212u);
    mclose(mf);

    // The forced /proc form opens its own file.
    mf = mopen_ul("/proc/bus/pci/03/00.0");
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_EQ(mf->access_type, (uint32_t)ACCESS_PCICONF);
    mclose(mf);
    proc.stop();
    ASSERT_EQ(unlink("/proc/bus/pci/03/00.0"), 0);
    errno = 0;
    EXPECT_EQ(mopen_ul(kAddress), nullptr) << "no form opens";
    EXPECT_EQ(errno, ENOENT);
  }, timeout());
  VEXIL_EXPECT_SCENARIO(result);
}

TEST(ConfigSpaceOpen, BarTakesTheConfigSpaceAsSecondaryWithItsCapability) {
  SKIP_WITHOUT_FUSE_FUNCTION();
  auto result = vexil_test::run_in_private_namespace([] {
    SimulatedAdapter adapter;
    auto server = serve(adapter, kMiB);
    const std::string resource0 = kDir + "/resource0";
    vexil_test::put_be32(resource0, 0xF0014, 0xBAD0CAFE);  // what the BAR says, unlike the model
    mfile* mf = mopen_ul(resource0.c_str());
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_EQ(mf->access_type, (uint32_t)ACCESS_PCI_MEMORY);
    EXPECT_EQ(mf->secondary_type, (uint32_t)ACCESS_PCICONF);
    EXPECT_EQ(mf->vsec_supported, 1u);
    EXPECT_GE(mf->ul_ctx->secondary_lock_fd.tmp_fd, 0);
    const int lock = mf->ul_ctx->lock_fd.tmp_fd, secondary_lock = mf->ul_ctx->secondary_lock_fd.tmp_fd;

    ASSERT_EQ(mpci_change(mf), 0);
    EXPECT_EQ(mf->access_type, (uint32_t)ACCESS_PCICONF);
    EXPECT_EQ(mf->ul_ctx->lock_fd.tmp_fd, secondary_lock);
    EXPECT_EQ(mf->ul_ctx->secondary_lock_fd.tmp_fd, lock);
    const uint64_t before = server->stats().window_accesses;
    uint32_t v = 0;
    ASSERT_EQ(mread4(mf, 0xF0014, &v), 4) << "the window found through the adopted capability";
    EXPECT_EQ(v, 0x212u);
    ASSERT_EQ(mwrite4(mf, 0x40, 0x99), 4);
    ASSERT_TRUE(server->read_space(2, 0x40, v));
    EXPECT_EQ(v, 0x99u);
    EXPECT_GT(server->stats().window_accesses, before);
    EXPECT_EQ(server->stats().unlocked_window_accesses, 0u);

    // A release of the window's semaphore refused, and none of the reads after it answering
    // (accesses 11-14 of a read): the semaphore may still be ours, the signals held, until the
    // close reads it through the adopted configuration space, whichever transport is current.
    vexil_sim::FaultKnobs knobs;
    knobs.fail_config_access_at = server->stats().config_accesses + 11;
    knobs.fail_config_accesses = 4;
    server->set_knobs(knobs);
    {
      vexil_test::CapturedStream err(2);
      EXPECT_EQ(mread4(mf, 0xF0014, &v), -1);
    }
    server->set_knobs(vexil_sim::FaultKnobs{});
    EXPECT_EQ(server->stats().held_semaphores, vexil_sim::AdapterStats::kHeldWindow);
    EXPECT_FALSE(lets_through(SIGINT));

    ASSERT_EQ(mpci_change(mf), 0);
    ASSERT_EQ(mread4(mf, 0xF0014, &v), 4);
    EXPECT_EQ(v, 0xBAD0CAFEu) << "the map again";
    EXPECT_EQ(mclose(mf), 0);
    EXPECT_EQ(server->stats().held_semaphores, 0u);
    EXPECT_TRUE(lets_through(SIGINT));
  }, timeout());
  VEXIL_EXPECT_SCENARIO(result);
}

// A block the driver refuses is read again through a user-level handle of the same function on
// its configuration file, here while the driver handle holds the mailbox's semaphore: behind the
// VSEC, with this process's ticket, or on a function without one in CR space, taken by the read
// of 0 and without a ticket (a 0 written there frees whoever holds it). That handle shares the
// mailbox but holds nothing of it: the semaphore, and the signal hold that goes with it, are
// given back once, by the driver handle. Another tool that takes the semaphore afterwards keeps
// it when the handles close, and the thread's later holds hold the signals back and let them go.
TEST(ConfigSpaceOpen, ARetryHandleHoldsNothingOfTheHandleItReadsFor) {
  SKIP_WITHOUT_FUSE_FUNCTION();
  for (const bool vsec : {true, false}) {
    SCOPED_TRACE(vsec ? "mailbox behind the VSEC" : "mailbox in CR space");
    auto result = vexil_test::run_in_private_namespace([vsec] {
      using vexil_sim::CrSpace;
      FunctionConfig cfg;
      std::optional<vexil_test::DeviceFileDir> dir;  // where the CR-space mailbox is
      if (!vsec) {
        cfg.hw_id = 0xF00;  // no known device has it
        cfg.cr_mailbox = true;
        cfg.vsec_present = false;
        const vexil_test::IcmdGeometry geometry = {
            CrSpace::kMailboxPointerAddress, 24, CrSpace::kMailboxSemaphoreAddress,
            cfg.not_ready_address, cfg.not_ready_bit, 24, 8, CrSpace::kMailboxVersionAddress};
        dir.emplace();
        dir->add("0xf00", vexil_test::device_object("fixture adapter", "NIC", geometry));
        dir->make_default();
      }
      SimulatedAdapter adapter(cfg);  // served as the configuration file, and behind the driver
      auto server = serve(adapter);
      const std::string node = vexil_test::add_qdx_node("tq4129_pciconf0", "bus:dev.fn=03:00.0\n");
      vexil_test::SimulatedDriver driver(adapter);
      driver.behaviour().cap_mask = 0x10F;  // the mailbox's space and the semaphore's
      driver.behaviour().vsec_supported = vsec;
      vexil_test::IoctlHandlerScope scope;
      driver.serve_qdx_node(node);
      mfile* mf = mopen(node.c_str());
      ASSERT_NE(mf, nullptr) << strerror(errno);
      ASSERT_EQ(mf->access_type, (uint32_t)ACCESS_PCICONF);
      ASSERT_EQ(icmd_take_semaphore(mf), ME_OK);

      ASSERT_TRUE(server->write_space(vexil_sim::kSpaceCr, 0x2000, 0xC0FFEE));
      driver.behaviour().refused_read_address = 0x2000;
      driver.behaviour().refused_reads = 2;  // the buffer read and the older request after it
      uint32_t v = 0;
      ASSERT_EQ(mread4_block(mf, 0x2000, &v, 4), 4);
      EXPECT_EQ(v, 0xC0FFEEu) << "read through the configuration file";
      ASSERT_NE(mf->child, nullptr);
      EXPECT_EQ(mf->child->icmd.opened, 1) << "the mailbox as the driver handle found it";
      EXPECT_EQ(mf->child->vsec_supported, vsec ? 1u : 0u);
      EXPECT_EQ(mf->child->icmd.sem_hold.held, 0) << "a hold is given back by its one holder";

      EXPECT_EQ(icmd_clear_semaphore(mf), ME_OK);
      EXPECT_TRUE(lets_through(SIGINT));
      constexpr uint32_t kOtherTool = 0x0BAD0002;
      for (vexil_sim::AdapterControl* seen : {(vexil_sim::AdapterControl*)&adapter,
                                              (vexil_sim::AdapterControl*)server.get()})
        ASSERT_TRUE(seen->write_space(vexil_sim::kSpaceSemaphore, 0, kOtherTool));
      EXPECT_EQ(mclose(mf), 0);
      ASSERT_TRUE(server->read_space(vexil_sim::kSpaceSemaphore, 0, v));
      EXPECT_EQ(v, kOtherTool) << "the other tool's semaphore, untouched";
      EXPECT_TRUE(lets_through(SIGINT));
      signal_hold outer = {}, inner = {};
      signal_hold_take(&outer);
      signal_hold_take(&inner);
      signal_hold_give(&inner);
      EXPECT_FALSE(lets_through(SIGINT)) << "still held by the outer hold";
      signal_hold_give(&outer);
      EXPECT_TRUE(lets_through(SIGINT)) << "one hold given back twice leaves the next ones blocked";
    }, timeout());
    VEXIL_EXPECT_SCENARIO(result);
  }
}

TEST(ConfigSpaceOpen, LegacyWindowWithoutAFunctionalCapability) {
  SKIP_WITHOUT_FUSE_FUNCTION();
  auto result = vexil_test::run_in_private_namespace([] {
    for (bool present : {false, true}) {
      FunctionConfig cfg;
      cfg.vsec_present = present;
      cfg.vsec_type = present ? 1 : 0;  // a capability that is not functional
      SimulatedAdapter adapter(cfg);
      auto server = serve(adapter);
      mfile* mf = mopen_ul(kAddress);
      ASSERT_NE(mf, nullptr) << strerror(errno);
      EXPECT_EQ(mf->vsec_supported, 0u);
      uint32_t v = 0;
      ASSERT_EQ(mread4(mf, 0xF0014, &v), 4);
      EXPECT_EQ(v, 0x212u) << "through the address/data pair";
      ASSERT_EQ(mwrite4(mf, 0x600, 0x4321), 4);
      ASSERT_TRUE(server->read_space(2, 0x600, v));
      EXPECT_EQ(v, 0x4321u);
      uint32_t block[3] = {};
      ASSERT_EQ(mread4_block(mf, 0x600, block, 12), 12);
      EXPECT_EQ(block[0], 0x4321u);
      mclose(mf);
      server->stop();
    }
  }, timeout());
  VEXIL_EXPECT_SCENARIO(result);
}

TEST(ConfigSpaceOpen, SemaphoreLeftByADeadProcessIsCleared) {
  SKIP_WITHOUT_FUSE_FUNCTION();
  auto result = vexil_test::run_in_private_namespace([] {
    SimulatedAdapter adapter;
    auto server = serve(adapter);
    // Take the window semaphore by hand and never give it back.
    int fd = open((kDir + "/config").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint32_t ticket = 0;
    ASSERT_EQ(pread(fd, &ticket, 4, kVsec + 0x08), 4);
    ASSERT_EQ(pwrite(fd, &ticket, 4, kVsec + 0x0C), 4);
    close(fd);

    errno = 0;
    EXPECT_EQ(mopen_ul(kAddress), nullptr);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(mclear_pci_semaphore_ul(kAddress), 0);
    mfile* mf = mopen_ul(kAddress);
    ASSERT_NE(mf, nullptr) << strerror(errno);
    mclose(mf);
  }, timeout());
  VEXIL_EXPECT_SCENARIO(result);
}

// Under a hold with Ctrl-C waiting: a lock file another process holds is not waited for (the
// legacy window's read gives up at once, without its 4096 tries), and a block the driver refused
// is not read again through a user-level handle, whose open would wait on the window.
TEST(ConfigSpaceOpen, CtrlCUnderAHoldEndsTheLockFileRetryAndTheReopen) {
  SKIP_WITHOUT_FUSE_FUNCTION();
  auto result = vexil_test::run_in_private_namespace([] {
    FunctionConfig cfg;
    cfg.vsec_present = false;
    SimulatedAdapter adapter(cfg);
    auto server = serve(adapter);
    mfile* mf = mopen_ul(kAddress);
    ASSERT_NE(mf, nullptr) << strerror(errno);
    char path[512] = {0};
    const std::string link = "/proc/self/fd/" + std::to_string(mf->ul_ctx->lock_fd.tmp_fd);
    ASSERT_GT(readlink(link.c_str(), path, sizeof(path) - 1), 0);
    const int other = open(path, O_RDWR);  // another open file description: another process
    ASSERT_GE(other, 0) << path;
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    uint32_t v = 0;
    {
      vexil_test::SkippedSleeps sleeps;
      vexil_test::PendingCtrlC ctrl_c;
      vexil_test::CapturedStream out(1);
      EXPECT_EQ(mread4(mf, 0xF0014, &v), 0);
      EXPECT_EQ(out.text(), "") << "a lock wait ended by Ctrl-C is no failed lock";
      EXPECT_EQ(sleeps.sleeps(), 0u);
    }
    flock(other, LOCK_UN);
    close(other);
    ASSERT_EQ(mread4(mf, 0xF0014, &v), 4);
    mclose(mf);
    server->stop();

    SimulatedAdapter vsec_adapter;
    server = serve(vsec_adapter);
    const std::string node = vexil_test::add_qdx_node("tq4129_pciconf0", "bus:dev.fn=03:00.0\n");
    vexil_test::SimulatedDriver driver(vsec_adapter);
    vexil_test::IoctlHandlerScope scope;
    driver.serve_qdx_node(node);
    mf = mopen(node.c_str());
    ASSERT_NE(mf, nullptr) << strerror(errno);
    driver.behaviour().refused_read_address = 0x2000;
    driver.behaviour().refused_reads = 2;  // the buffer read and the older request after it
    {
      vexil_test::PendingCtrlC ctrl_c;
      errno = 0;
      EXPECT_EQ(mread4_block(mf, 0x2000, &v, 4), -1);
      EXPECT_EQ(errno, EINTR);
    }
    EXPECT_EQ(mf->child, nullptr) << "no user-level handle was opened";
    mclose(mf);
  }, timeout());
  VEXIL_EXPECT_SCENARIO(result);
}

}  // namespace
