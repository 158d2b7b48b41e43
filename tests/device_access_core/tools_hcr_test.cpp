// The tools command interface of the oldest adapters end to end: access registers through the
// real user-level PCI path (sysfs config file -> VSEC window -> CR space) to the simulated
// adapter's HCR, through its CR mailbox or eight bytes at a time, with its statuses and limits.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "icmd_internal.h"
#include "ioctl_interposer.h"
#include "mtcr_int.h"
#include "sim_function.h"

namespace vexil_core_test {
namespace {

using vexil_sim::FuseFunctionServer;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kEugRegister = 0xC012;

SimOptions oldest_adapter(uint16_t hw_id = 0x1F5) {
  SimOptions o;
  o.config.device = kSimPciId;
  o.config.hw_id = hw_id;
  return o;
}

int access(mfile* mf, int method, Bytes& data) {
  int status = -1;
  const int rc = maccess_reg(mf, kEugRegister, method, data.data(), (uint32_t)data.size(),
                             (uint32_t)data.size(), (uint32_t)data.size(), &status);
  return rc ? rc : status;
}

Bytes pattern(size_t size, uint8_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = (uint8_t)(seed + i * 5);
  return b;
}

// The semaphore is free when a read obtains it; the read then holds it, so give it back.
bool semaphore_free(FuseFunctionServer& server) {
  uint32_t v = 1;
  if (!server.read_space(vexil_sim::kSpaceCr, 0xF03BC, v) || v != 0) return false;
  return server.write_space(vexil_sim::kSpaceCr, 0xF03BC, 0);
}

TEST(ToolsHcr, RegistersTravelThroughTheCrMailboxWithTheirOwnLimit) {
  SKIP_WITHOUT_FUSE_FUNCTION();
  for (uint16_t hw_id : {0x1F5, 0x1F7}) {
    auto result = run_with_sim_function(oldest_adapter(hw_id), [](FuseFunctionServer& server) {
      mfile* mf = mopen(kSimAddress);
      ASSERT_NE(mf, nullptr) << strerror(errno);
      EXPECT_EQ(supports_icmd(mf), 0);
      EXPECT_EQ(mget_max_reg_size(mf, MACCESS_REG_METHOD_GET), 268);

      // 268 bytes fill the 288-byte mailbox with the operation and register TLVs.
      const Bytes image = pattern(268, 1);
      Bytes data = image;
      ASSERT_EQ(access(mf, MACCESS_REG_METHOD_SET, data), 0);
      EXPECT_EQ(server.register_image(kEugRegister), image);
      Bytes got(268, 0);
      ASSERT_EQ(access(mf, MACCESS_REG_METHOD_GET, got), 0);
      EXPECT_EQ(got, image);
      EXPECT_EQ(mf->tools_cmdif.cr_mailbox, 1);

      const vexil_sim::AdapterStats stats = server.stats();
      EXPECT_EQ(stats.icmd_commands, 0u);
      EXPECT_GE(stats.hcr_commands, 2u);
      EXPECT_EQ(stats.unlocked_hcr_commands, 0u) << "every command ran under the semaphore";
      EXPECT_TRUE(semaphore_free(server)) << "released after each command";

      Bytes too_large(269, 0);
      EXPECT_EQ(access(mf, MACCESS_REG_METHOD_SET, too_large), 269);
      EXPECT_EQ(server.register_counts(kEugRegister).set, 1u) << "refused unsent";

      // The mailbox bounds, checked before the semaphore is asked for.
      Bytes frame(289, 0);
      EXPECT_EQ(tools_cmdif_send_mbox_command_int(mf, 0, 0x3B, 0, 0, frame.data(), 289, 8, 0, 1), 2);
      EXPECT_EQ(tools_cmdif_send_mbox_command_int(mf, 0, 0x3B, 0, 8, frame.data(), 8, 284, 0, 1), 2);
      EXPECT_EQ(tools_cmdif_send_mbox_command_int(mf, 0, 0x3B, 0, 4, frame.data(), 8, 8, 0, 1), 2);
      EXPECT_EQ(server.stats().hcr_commands, stats.hcr_commands);
      mclose(mf);
    });
    VEXIL_EXPECT_SCENARIO(result);
  }
}

TEST(ToolsHcr, AMailboxWindowThatHoldsNothingSwitchesToPiecesForGood) {
  SKIP_WITHOUT_FUSE_FUNCTION();
  SimOptions o = oldest_adapter();
  o.knobs.hcr_no_cr_mailbox = true;
  o.knobs.busy_polls = 8;  // the go bit stays up a while after every command
  auto result = run_with_sim_function(o, [](FuseFunctionServer& server) {
    mfile* mf = mopen(kSimAddress);
    ASSERT_NE(mf, nullptr) << strerror(errno);
    const Bytes image = pattern(100, 7);
    Bytes data = image;
    ASSERT_EQ(access(mf, MACCESS_REG_METHOD_SET, data), 0);
    EXPECT_EQ(server.register_image(kEugRegister), image);
    EXPECT_EQ(mf->tools_cmdif.cr_mailbox, -1);
    // 36 pieces in, 15 pieces of the 120-byte frame back.
    const uint64_t pieces = server.stats().hcr_mailbox_pieces;
    EXPECT_EQ(pieces, 3u + 36 + 15) << "each support probe (size, route, send) moves a piece";

    vexil_sim::FaultKnobs knobs = server.knobs();
    knobs.hcr_no_cr_mailbox = false;
    server.set_knobs(knobs);
    Bytes got(100, 0);
    ASSERT_EQ(access(mf, MACCESS_REG_METHOD_GET, got), 0);
    EXPECT_EQ(got, image);
    EXPECT_EQ(mf->tools_cmdif.cr_mailbox, -1) << "decided once per handle";
    EXPECT_EQ(server.stats().hcr_mailbox_pieces, pieces + 3 + 36 + 15);
    mclose(mf);
  });
  VEXIL_EXPECT_SCENARIO(result);
}

TEST(ToolsHcr, StatusesAndAHeldSemaphoreGiveTheirCodes) {
  SKIP_WITHOUT_FUSE_FUNCTION();
  auto result = run_with_sim_function(oldest_adapter(), [](FuseFunctionServer& server) {
    mfile* mf = mopen(kSimAddress);
    ASSERT_NE(mf, nullptr) << strerror(errno);
    Bytes data(16, 0);
    ASSERT_EQ(access(mf, MACCESS_REG_METHOD_GET, data), 0);

    const struct {
      uint8_t status;
      int code;
    } cases[] = {{1, 768}, {2, 771}, {3, 774}, {4, 773}, {7, 776}, {9, 775}, {12, 776}};
    for (const auto& c : cases) {
      vexil_sim::FaultKnobs knobs = server.knobs();
      knobs.hcr_status = c.status;
      server.set_knobs(knobs);
      Bytes frame(40, 0);
      EXPECT_EQ(tools_cmdif_reg_access(mf, frame.data(), 40, 40), c.code) << int(c.status);
      EXPECT_TRUE(semaphore_free(server)) << "released after a refused command";
    }
    EXPECT_STREQ(m_err2str(769), "Tools HCR time out.");

    vexil_sim::FaultKnobs knobs = server.knobs();
    knobs.hcr_status = 0;
    knobs.hcr_semaphore_foreign = true;
    server.set_knobs(knobs);
    const uint64_t commands = server.stats().hcr_commands;
    Bytes frame(40, 0);
    EXPECT_EQ(tools_cmdif_reg_access(mf, frame.data(), 40, 40), 5);
    EXPECT_EQ(server.stats().hcr_commands, commands) << "nothing sent without the semaphore";
    mclose(mf);
  });
  VEXIL_EXPECT_SCENARIO(result);
}

// The interface is asked at every access whether it carries registers; the hardware id already
// said it has them. A probe command it refused (status 2, 4 or 9), one whose go bit did not clear
// in time after the command (run late, or never run: then the next probe finds it still up before
// its command), or one that found the semaphore held by another tool, decides nothing: each access
// fails with a code outside 0x100 to 0x1FF, never the adapter's refusal of the register, and the
// next one, once the adapter has recovered, goes through. That holds for the probe that sizes the
// route and for the one that picks it (the handle's second command) alike.
TEST(ToolsHcr, OnlyTheInterfacesAnswerDecidesTheRoute) {
  SKIP_WITHOUT_FUSE_FUNCTION();
  auto result = run_with_sim_function(oldest_adapter(), [](FuseFunctionServer& server) {
    vexil_sim::FaultKnobs refused, bad_system, reset_state, late, never, held;
    refused.hcr_status = 2;
    bad_system.hcr_status = 4;
    reset_state.hcr_status = 9;
    late.busy_polls = 2000;
    never.busy_stuck = true;
    held.hcr_semaphore_foreign = true;
    const struct {
      const char* what;
      const vexil_sim::FaultKnobs& knobs;
      int accesses, code;
      uint64_t only_command;  // of the handle, from 1; 0: every command
    } rows[] = {{"refused", refused, 1, ME_CR_ERROR, 0},
                {"bad system status", bad_system, 1, ME_CR_ERROR, 0},
                {"bad reset state", reset_state, 1, ME_CR_ERROR, 0},
                {"second probe refused", bad_system, 1, ME_CR_ERROR, 2},
                {"go bit late", late, 1, ME_CR_ERROR, 0},
                {"go bit stuck", never, 2, ME_CR_ERROR, 0},
                {"semaphore held", held, 1, ME_CR_ERROR, 0}};
    for (const auto& row : rows) {
      SCOPED_TRACE(row.what);
      mfile* mf = mopen(kSimAddress);
      ASSERT_NE(mf, nullptr) << strerror(errno);
      vexil_sim::FaultKnobs knobs = row.knobs;
      if (row.only_command) knobs.hcr_status_at = server.stats().hcr_commands + row.only_command;
      server.set_knobs(knobs);
      Bytes data(16, 0);
      {
        vexil_test::SkippedSleeps sleeps;
        for (int i = 0; i < row.accesses; ++i) EXPECT_EQ(access(mf, MACCESS_REG_METHOD_GET, data), row.code);
      }
      server.set_knobs(vexil_sim::FaultKnobs{});
      EXPECT_EQ(access(mf, MACCESS_REG_METHOD_GET, data), 0);
      EXPECT_EQ(mclose(mf), 0);
    }
  });
  VEXIL_EXPECT_SCENARIO(result);
}

// A release whose write of 0 failed before it left is written again; one whose 0 may have landed
// is not (another process may hold the semaphore by then), and is said, also on a handle whose
// earlier write was refused. Through the VSEC window that write is its semaphore (accesses 1-4)
// and space (5-7), the data (8), the address that carries the 0 (9; failed, it is not carried
// out; answered short, it was) and the flag (10); through the legacy window (no functional
// capability) the address (1) and the data that carries the 0 (2; answered short, it landed).
TEST(ToolsHcr, AReleaseThatMayHaveLandedIsNotWrittenAgain) {
  SKIP_WITHOUT_FUSE_FUNCTION();
  struct Window {
    const char* name;
    bool vsec;
    std::vector<uint64_t> refused;  // the 0 never left: written again
    uint64_t landed;                // the 0 may have landed, the access failed (0: no such access)
    uint64_t landed_short;          // ... the write answered short although it reached the device
  } windows[] = {{"VSEC", true, {8, 9}, 10, 9}, {"legacy", false, {1, 2}, 0, 2}};
  for (const Window& w : windows) {
    SimOptions o = oldest_adapter();
    o.config.vsec_present = w.vsec;
    auto result = run_with_sim_function(o, [&w](FuseFunctionServer& server) {
      mfile* mf = mopen(kSimAddress);
      ASSERT_NE(mf, nullptr) << strerror(errno);
      ASSERT_EQ(mf->vsec_supported, w.vsec ? 1u : 0u);
      std::vector<std::pair<uint64_t, bool>> positions;  // the access, and whether answered short
      for (uint64_t at : w.refused) positions.push_back({at, false});
      if (w.landed) positions.push_back({w.landed, false});
      positions.push_back({w.landed_short, true});
      for (const auto& [at, short_write] : positions) {
        SCOPED_TRACE(at);
        SCOPED_TRACE(short_write ? "answered short" : "failed");
        ASSERT_EQ(tools_cmdif_flash_lock(mf, 1), ME_OK);
        vexil_sim::FaultKnobs knobs;
        (short_write ? knobs.short_config_write_at : knobs.fail_config_access_at) =
            server.stats().config_accesses + at;
        server.set_knobs(knobs);
        const uint64_t writes = server.stats().hcr_release_writes;
        const bool may_have_landed = short_write || at == w.landed;
        vexil_test::CapturedStream err(2);
        EXPECT_EQ(tools_cmdif_flash_lock(mf, 0), may_have_landed ? ME_CR_ERROR : ME_OK);
        EXPECT_EQ(err.text().find("-W-") != std::string::npos, may_have_landed) << err.text();
        EXPECT_EQ(err.text().find("-W- The tools semaphore could not be released.\n") != std::string::npos,
                  may_have_landed) << err.text();
        EXPECT_EQ(server.stats().hcr_release_writes - writes, 1u) << "writes of 0 that reached it";
        EXPECT_EQ(server.stats().held_semaphores, 0u);
      }
      mclose(mf);
    });
    SCOPED_TRACE(w.name);
    VEXIL_EXPECT_SCENARIO(result);
  }
}

// The read that takes a semaphore without ticket (the tools semaphore, the ICMD semaphore in CR
// space) reports failure. When it never reached the adapter it took nothing: the take fails, and
// that is all. When it may have been carried out, the semaphore may be this process's, or another's
// that the read found taken: nothing can tell, so no 0 is written, the run says so, and the take
// fails. Through the VSEC window the read is carried out when its address is written (access 8
// of a take: 1-4 the window's semaphore, 5-7 the space; refused there, it never reached the
// adapter); its answer, the flag (9) and the data (10), stays in the window while this process
// holds it, and is read again, up to three times.
// Through the legacy window the address (1) goes first and the data read (2) carries the read.
TEST(ToolsHcr, ATakingReadThatMayHaveBeenCarriedOutIsSaidAndNeverUndone) {
  SKIP_WITHOUT_FUSE_FUNCTION();
  enum Semaphore { kTools, kIcmdInCr };
  struct Row {
    const char* what;
    bool vsec;
    Semaphore semaphore;
    uint64_t failed, failures, lost;  // accesses of the take failed (not carried out) or lost
    bool taken, warned;               // the take's outcome; whether the warning came
    bool left_taken;                  // the adapter's semaphore afterwards, without the release
  } rows[] = {
      {"window semaphore refused", true, kTools, 1, 1, 0, false, false, false},
      {"space select refused", true, kTools, 6, 1, 0, false, false, false},
      {"address refused", true, kTools, 8, 1, 0, false, false, false},
      {"flag read failed", true, kTools, 9, 1, 0, true, false, true},
      {"data read failed", true, kTools, 10, 1, 0, true, false, true},
      {"answer never read", true, kTools, 9, 6, 0, false, true, true},
      {"legacy address refused", false, kTools, 1, 1, 0, false, false, false},
      {"legacy answer lost", false, kTools, 0, 0, 2, false, true, true},
      {"legacy address refused, ICMD", false, kIcmdInCr, 1, 1, 0, false, false, false},
      {"legacy answer lost, ICMD", false, kIcmdInCr, 0, 0, 2, false, true, true},
  };
  for (const Row& row : rows) {
    SimOptions o = oldest_adapter();
    o.config.vsec_present = row.vsec;
    auto result = run_with_sim_function(o, [&row](FuseFunctionServer& server) {
      mfile* mf = mopen(kSimAddress);
      ASSERT_NE(mf, nullptr) << strerror(errno);
      ASSERT_EQ(mf->vsec_supported, row.vsec ? 1u : 0u);
      mf->icmd.semaphore_addr = 0xF03BC;  // a CR-space semaphore taken by the read of 0
      const uint64_t now = server.stats().config_accesses;
      vexil_sim::FaultKnobs knobs;
      knobs.fail_config_access_at = row.failed ? now + row.failed : 0;
      knobs.fail_config_accesses = (uint32_t)row.failures;
      knobs.lost_config_read_at = row.lost ? now + row.lost : 0;
      server.set_knobs(knobs);
      const uint64_t writes = server.stats().hcr_release_writes;
      vexil_test::CapturedStream err(2);
      const bool tools = row.semaphore == kTools;
      const int rc = tools ? tools_cmdif_flash_lock(mf, 1) : icmd_take_semaphore_com(mf, 0);
      server.set_knobs(vexil_sim::FaultKnobs{});
      EXPECT_EQ(rc == ME_OK, row.taken) << rc;
      const std::string warning = std::string("-W- The ") + (tools ? "tools" : "ICMD") +
                                  " semaphore could not be released.\n";
      EXPECT_EQ(err.text().find(warning) != std::string::npos, row.warned) << err.text();
      EXPECT_EQ(server.stats().hcr_release_writes, writes) << "no 0 written by the take";
      EXPECT_EQ(server.stats().held_semaphores, row.left_taken ? vexil_sim::AdapterStats::kHeldTools : 0u);
      if (row.taken) {
        EXPECT_EQ(tools ? tools_cmdif_flash_lock(mf, 0) : icmd_clear_semaphore_com(mf), ME_OK);
        EXPECT_EQ(server.stats().held_semaphores, 0u);
      }
      mclose(mf);
    });
    SCOPED_TRACE(row.what);
    VEXIL_EXPECT_SCENARIO(result);
  }
}

// Waits of the tools command interface and of the semaphore takes made while a hold is on end
// when an ending signal comes, far from their own bounds: the mailbox's 36 write commands (the
// command's own hold: its release runs, and the semaphore is free), and the take loops of the tools
// semaphore (1024 reads) and of the ICMD semaphore (256 attempts) for one that another tool holds,
// under a hold their caller keeps around them (given back, that hold lets the signal act).
TEST(ToolsHcr, WaitsUnderAHoldEndOnASignal) {
  SKIP_WITHOUT_FUSE_FUNCTION();
  using Stats = vexil_sim::AdapterStats;
  struct Row {
    const char* what;
    uint16_t hw_id;
    bool outer_hold;
    vexil_sim::FaultKnobs knobs;
    std::function<void(mfile*)> prepare;
    std::function<int(mfile*)> step;
    uint64_t Stats::*spent;
    uint64_t most;
  };
  vexil_sim::FaultKnobs pieces, tools_held, icmd_held;
  pieces.hcr_no_cr_mailbox = true;
  pieces.signal_at_command = true;
  tools_held.hcr_semaphore_foreign = true;
  tools_held.signal_at_access = 1;
  icmd_held.icmd_semaphore_foreign = true;
  icmd_held.signal_at_access = 1;
  const Row rows[] = {
      {"mailbox pieces", 0x1F5, false, pieces,
       [](mfile* mf) {
         Bytes data(16, 0);
         access(mf, MACCESS_REG_METHOD_GET, data);  // decides the route: pieces
       },
       [](mfile* mf) {
         Bytes frame = pattern(100, 3);
         return tools_cmdif_reg_access(mf, frame.data(), 100, 100) == ME_CMDIF_BUSY ? 0 : 1;
       },
       &Stats::hcr_commands, 1},
      {"tools semaphore held elsewhere", 0x1F5, true, tools_held, nullptr,
       [](mfile* mf) { return tools_cmdif_flash_lock(mf, 1) == ME_SEM_LOCKED ? 0 : 1; },
       &Stats::config_accesses, 40},
      {"ICMD semaphore held elsewhere", 0x212, true, icmd_held,
       [](mfile* mf) { icmd_open(mf); },
       [](mfile* mf) { return icmd_take_semaphore(mf) == ME_ICMD_STATUS_SEMAPHORE_TO ? 0 : 1; },
       &Stats::config_accesses, 40},
  };
  for (const Row& row : rows) {
    SimOptions o = oldest_adapter(row.hw_id);
    o.knobs.hcr_no_cr_mailbox = row.knobs.hcr_no_cr_mailbox;
    auto result = run_with_sim_function(o, [&row](FuseFunctionServer& server) {
      vexil_sim::FaultKnobs knobs = row.knobs;
      knobs.signal = SIGINT;
      const StepEnd end = run_step_in_child(server, knobs, row.outer_hold, row.prepare, row.step);
      EXPECT_EQ(end.signal, SIGINT) << "exit status " << end.exit_status;
      EXPECT_LE(end.after.*row.spent - end.before.*row.spent, row.most);
      EXPECT_EQ(end.after.held_semaphores, 0u);
      if (row.hw_id == 0x1F5) {
        EXPECT_TRUE(semaphore_free(server));
      }
    });
    SCOPED_TRACE(row.what);
    VEXIL_EXPECT_SCENARIO(result);
  }
}

// Ctrl-C while the read that takes the tools semaphore waits for its answer: that answer decides
// whose the semaphore is, so the wait is not cut. A late answer is waited for, 10 s at most (on
// the fast clock here), and said once the signal has waited 2 s; one that shows the semaphore
// taken is released before the signal ends the run, and the access reaches no register. An answer
// that never comes leaves the semaphore as the warning says. Ctrl-C while the command waits for
// the go bit's answer, which never comes, ends that wait at once and releases the semaphore.
TEST(ToolsHcr, CtrlCWaitsForTheTakesAnswerAndEndsTheCommandsWaits) {
  SKIP_WITHOUT_FUSE_FUNCTION();
  constexpr uint32_t kGoBitDword = 0x80798, kSemaphore = 0xF03BC;
  const std::string waiting =
      "-W- Still waiting for the device to answer the take of the tools semaphore: 10 s at most "
      "after the interrupt.\n";
  const std::string unreleased = "-W- The tools semaphore could not be released.\n";
  struct Row {
    const char* what;
    uint32_t address, late_reads;
    uint64_t max_accesses_after;  // accesses the run makes after the signal, at most (0: any)
    bool never_answered;  // the take's answer never comes: the fast clock runs out its 10 s
  } rows[] = {
      {"go bit's answer never comes", kGoBitDword, vexil_sim::kForever, 60, false},
      {"take answered late", kSemaphore, 2100, 0, false},
      {"take never answered", kSemaphore, vexil_sim::kForever, 0, true},
  };
  for (const Row& row : rows) {
    auto result = run_with_sim_function(oldest_adapter(), [&](FuseFunctionServer& server) {
      int err_pipe[2];
      ASSERT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
      const pid_t child = fork();
      if (child == 0) {
        dup2(err_pipe[1], 2);
        mfile* mf = mopen(kSimAddress);
        Bytes data(16, 0);
        if (!mf || access(mf, MACCESS_REG_METHOD_GET, data) != 0) _exit(2);
        vexil_sim::FaultKnobs knobs;
        knobs.signal = SIGINT;
        knobs.signal_at_watch = true;
        knobs.watch_address = row.address;
        knobs.watch_late_reads = row.late_reads;
        server.set_knobs(knobs);
        vexil_test::ShiftedClocks clocks(row.never_answered ? 50 : 1);
        access(mf, MACCESS_REG_METHOD_GET, data);
        _exit(3);  // the signal did not end the run
      }
      close(err_pipe[1]);
      ASSERT_GT(child, 0);
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      std::string err;
      char buf[512];
      for (ssize_t n; (n = read(err_pipe[0], buf, sizeof(buf))) > 0;) err.append(buf, (size_t)n);
      close(err_pipe[0]);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status << err;
      const vexil_sim::AdapterStats stats = server.stats();
      EXPECT_EQ(stats.signals_sent, 1u);
      if (row.max_accesses_after) {
        EXPECT_LE(stats.config_accesses - stats.last_signal_access, row.max_accesses_after);
      }
      EXPECT_EQ(server.register_counts(kEugRegister).get, 1u) << "the second access reached none";
      EXPECT_EQ(stats.held_semaphores,
                row.never_answered ? vexil_sim::AdapterStats::kHeldTools : 0u);
      if (row.never_answered) {
        EXPECT_NE(err.find(waiting + unreleased), std::string::npos) << err;
      } else {
        EXPECT_EQ(err.find(unreleased), std::string::npos) << err;
      }
    });
    SCOPED_TRACE(row.what);
    VEXIL_EXPECT_SCENARIO(result);
  }
}

}  // namespace
}  // namespace vexil_core_test
