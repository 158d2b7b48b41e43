// The tools command interface of the oldest adapters through the kernel driver's dword requests,
// where a CR write the device refuses fails as the driver reports it: the go bit's two time-outs
// with their sleeps skipped, and a release of the semaphore that the device refuses.
#include <errno.h>

#include <string>

#include <gtest/gtest.h>

#include "fake_system.h"
#include "ioctl_interposer.h"
#include "mtcr_int.h"
#include "simulated_driver.h"

namespace {

using vexil_sim::SimulatedAdapter;
using vexil_test::SimulatedDriver;

const std::string kConf = "/dev/qdx/tq4129_pciconf0";

vexil_sim::FunctionConfig oldest_adapter() {
  vexil_sim::FunctionConfig config;
  config.hw_id = 0x1F5;
  return config;
}

// The semaphore is free when a read obtains it; the read then holds it, so give it back.
bool semaphore_free(SimulatedAdapter& adapter) {
  uint32_t v = 1;
  if (!adapter.read_space(vexil_sim::kSpaceCr, 0xF03BC, v) || v != 0) return false;
  return adapter.write_space(vexil_sim::kSpaceCr, 0xF03BC, 0);
}

// 2000 reads of the go bit, the seventh on after sleeps of 1, 2, 4 and then 8 ms: 15.935 s asked
// for each time-out, none of it waited.
TEST(ToolsHcrDriver, GoBitThatNeverClearsTimesOutBeforeAndAfterTheCommand) {
  auto result = vexil_test::run_in_private_namespace([] {
    vexil_test::add_driver_function();
    SimulatedAdapter adapter(oldest_adapter());
    SimulatedDriver driver(adapter);
    vexil_test::IoctlHandlerScope scope;
    driver.serve_qdx_node(kConf);
    mfile* mf = mopen(kConf.c_str());
    ASSERT_NE(mf, nullptr) << strerror(errno);

    vexil_sim::FaultKnobs knobs = adapter.knobs();
    knobs.busy_stuck = true;
    adapter.set_knobs(knobs);
    const uint64_t commands = adapter.stats().hcr_commands;
    constexpr unsigned long long kTimeOutUs = (1 + 2 + 4 + 8ull * 1991) * 1000;
    {
      vexil_test::SkippedSleeps sleeps;
      EXPECT_EQ(tools_cmdif_send_inline_cmd(mf, 0, nullptr, 0, 0x70, 0), ME_CMDIF_TOUT)
          << "the go bit stays up after the command";
      EXPECT_EQ(sleeps.asked_us(), kTimeOutUs);
    }
    EXPECT_TRUE(semaphore_free(adapter)) << "released after the time-out";
    {
      vexil_test::SkippedSleeps sleeps;
      EXPECT_EQ(tools_cmdif_send_inline_cmd(mf, 0, nullptr, 0, 0x70, 0), ME_CMDIF_BUSY)
          << "the go bit is still up before the next one";
      EXPECT_EQ(sleeps.asked_us(), kTimeOutUs);
    }
    EXPECT_EQ(adapter.stats().hcr_commands - commands, 1u) << "nothing sent over a busy register";
    EXPECT_TRUE(semaphore_free(adapter));

    knobs.busy_stuck = false;
    adapter.set_knobs(knobs);
    EXPECT_EQ(tools_cmdif_send_inline_cmd(mf, 0, nullptr, 0, 0x70, 0), ME_OK);
    mclose(mf);
  });
  VEXIL_EXPECT_SCENARIO(result);
}

// A failed driver request counts as never sent only when the driver refused it before acting
// (EINVAL here); any other failure (EIO) may have been carried out. A release refused before acting
// is written again; one that may have landed is not (another process may hold the semaphore by
// then), and is said. A taking read refused before acting took nothing; one that may have been
// carried out may have taken the semaphore: that is said, and nothing is written.
TEST(ToolsHcrDriver, ADriverFailureCountsAsUnsentOnlyWhenRefusedBeforeActing) {
  auto result = vexil_test::run_in_private_namespace([] {
    vexil_test::add_driver_function();
    SimulatedAdapter adapter(oldest_adapter());
    SimulatedDriver driver(adapter);
    vexil_test::IoctlHandlerScope scope;
    driver.serve_qdx_node(kConf);
    mfile* mf = mopen(kConf.c_str());
    ASSERT_NE(mf, nullptr) << strerror(errno);
    const std::string unreleased = "-W- The tools semaphore could not be released.\n";
    struct Row {
      const char* what;
      void (*fault)(vexil_test::DriverBehaviour&, vexil_sim::FaultKnobs&);
      int code;
      int release_writes;  // writes of the semaphore the driver was asked for
      bool warned, left_taken;
    } rows[] = {
        {"release refused twice before acting",
         [](vexil_test::DriverBehaviour& d, vexil_sim::FaultKnobs&) {
           d.refused_write_address = 0xF03BC;
           d.refused_writes = 2;
         }, ME_OK, 3, false, false},
        {"release refused for good before acting",
         [](vexil_test::DriverBehaviour& d, vexil_sim::FaultKnobs&) {
           d.refused_write_address = 0xF03BC;
         },
         ME_OK, 3, true, true},
        {"release failed by the device",
         [](vexil_test::DriverBehaviour&, vexil_sim::FaultKnobs& k) { k.hcr_release_refusals = 1; },
         ME_OK, 1, true, true},
        {"release carried out, its answer lost",
         [](vexil_test::DriverBehaviour& d, vexil_sim::FaultKnobs&) {
           d.lost_address = 0xF03BC;
           d.lost_writes = 1;
         }, ME_OK, 1, true, false},
        {"take refused before acting",
         [](vexil_test::DriverBehaviour& d, vexil_sim::FaultKnobs&) {
           d.refused_read_address = 0xF03BC;
           d.refused_reads = 1;
         }, ME_SEM_LOCKED, 0, false, false},
        {"take carried out, its answer lost",
         [](vexil_test::DriverBehaviour& d, vexil_sim::FaultKnobs&) {
           d.lost_address = 0xF03BC;
           d.lost_reads = 1;
         }, ME_SEM_LOCKED, 0, true, true},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      vexil_sim::FaultKnobs knobs;
      row.fault(driver.behaviour(), knobs);
      adapter.set_knobs(knobs);
      driver.clear_log();
      {
        vexil_test::CapturedStream err(2);
        EXPECT_EQ(tools_cmdif_send_inline_cmd(mf, 0, nullptr, 0, 0x70, 0), row.code);
        EXPECT_EQ(err.text(), row.warned ? unreleased : "");
      }
      int writes = 0;
      for (const auto& r : driver.log())
        writes += r.request == PCICONF_WRITE4_NEW && r.offset == 0xF03BC;
      EXPECT_EQ(writes, row.release_writes);
      driver.behaviour() = vexil_test::DriverBehaviour{};
      adapter.set_knobs(vexil_sim::FaultKnobs{});
      EXPECT_EQ(!semaphore_free(adapter), row.left_taken);
      ASSERT_TRUE(adapter.write_space(vexil_sim::kSpaceCr, 0xF03BC, 0));
    }
    mclose(mf);
  });
  VEXIL_EXPECT_SCENARIO(result);
}

}  // namespace
