// Replies a faulty or hostile server can give, one by one: each fails the access cleanly, leaves
// the caller's buffer as it was, and keeps the connection in step for the next request.
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_system.h"
#include "icmd_internal.h"
#include "ioctl_interposer.h"
#include "plugins.h"
#include "remote_link_int.h"
#include "remote_server_fixture.h"
#include "semaphore_release.h"
#include "signal_hold.h"
#include "tools_cmdif.h"

namespace {

using remote_test::kScratch;
using remote_test::RemoteTest;
using remote_test::version;
using vexil_sim::RemoteServerConfig;
using vexil_sim::ScriptedReply;

ScriptedReply reply(const std::string& text) { return ScriptedReply{text, true, false}; }

// A symbol of a test library (loaded once more; the loader's copy is the same object).
template <typename T>
T* dlopen_symbol(const char* library, const char* name) {
  void* lib = dlopen(library, RTLD_NOW);
  return lib ? static_cast<T*>(dlsym(lib, name)) : nullptr;
}
ScriptedReply cut_off(const std::string& text) { return ScriptedReply{text, false, true}; }

// The reply to the `nth` request beginning with `request`, sent once the test lets it go; with
// `nul_first`, an empty message goes out at that, and the reply at the next let-go.
vexil_sim::HeldReply until_let_go(const std::string& request, bool nul_first = false, int nth = 1) {
  vexil_sim::HeldReply held;
  held.request = request;
  held.nth = nth;
  held.until_let_go = true;
  held.lone_nul_first = nul_first;
  return held;
}

// The line a run says once it still waits, 2 s after Ctrl-C, for a reply a semaphore hangs on.
std::string still_waiting(const std::string& what) {
  return "-W- Still waiting for the remote server to answer " + what +
         ": 10 s at most after the interrupt.\n";
}

class RemoteFaults : public RemoteTest {
 protected:
  void SetUp() override {
    start(version(1, 7));
    ASSERT_EQ(open(), 0);
  }
  // The connection still answers in step after a refused reply.
  void expect_in_step() {
    ASSERT_TRUE(adapter.write_space(vexil_sim::kSpaceCr, kScratch, 0x5A5A0001));
    uint32_t value = 0;
    EXPECT_EQ(remote_read4(handle.get(), kScratch, &value), 4);
    EXPECT_EQ(value, 0x5A5A0001u);
  }
};

TEST_F(RemoteFaults, RefusalsAndMalformedDwordRepliesFailWithEio) {
  const char* replies[] = {"E", "O", "O ", "O zz", "O 0x", "O 0x1ffffffff", "O 12 13", "Oops"};
  for (const char* text : replies) {
    server->inject('R', reply(text));
    uint32_t value = 0xDEADBEEF;
    errno = 0;
    EXPECT_EQ(remote_read4(handle.get(), kScratch, &value), -1) << text;
    EXPECT_EQ(errno, EIO) << text;
    EXPECT_EQ(value, 0xDEADBEEFu) << "a failed read is not data: " << text;
  }
  server->inject('W', reply("E"));
  EXPECT_EQ(remote_write4(handle.get(), kScratch, 1), -1);
  expect_in_step();
}

TEST_F(RemoteFaults, BlockReplyMustCarryExactlyTheChunksDwords) {
  const char* replies[] = {"E", "O 1 2 3", "O 1 2 3 4 5", "O 1  2 3 4", "O 1 2 3 x4", "O1 2 3 4"};
  for (const char* text : replies) {
    server->inject('B', reply(text));
    uint32_t block[4] = {7, 7, 7, 7};
    errno = 0;
    EXPECT_EQ(remote_read4_block_chunk(handle.get(), kScratch, block, 16), -1) << text;
    EXPECT_EQ(errno, EIO) << text;
    EXPECT_EQ(block[3], 7u) << "buffer untouched: " << text;
  }
  server->inject('B', reply("O 1 2 3 0x4 "));
  uint32_t block[4] = {};
  ASSERT_EQ(remote_read4_block_chunk(handle.get(), kScratch, block, 16), 16);
  EXPECT_EQ(block[3], 4u);
  server->inject('U', reply("E"));
  EXPECT_EQ(remote_write4_block_chunk(handle.get(), kScratch, block, 16), -1);
  expect_in_step();
}

TEST_F(RemoteFaults, OverlongReplyIsDrainedAndTheNextReplyStaysInStep) {
  server->inject('R', reply("O " + std::string(300, '1')));
  uint32_t value = 0;
  EXPECT_EQ(remote_read4(handle.get(), kScratch, &value), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_EQ(handle->remote.connected, 1);
  expect_in_step();
}

// One request is outstanding at a time: what arrives before a request is sent answers nothing.
// An unrequested copy of an answer is dropped, with a note in the debug log, and every later
// access reads its own reply.
TEST_F(RemoteFaults, AnUnrequestedCopyIsDroppedBeforeTheNextRequest) {
  ScriptedReply stray;
  stray.own = true;
  stray.twice = true;
  server->inject('R', stray);
  ASSERT_TRUE(adapter.write_space(vexil_sim::kSpaceCr, kScratch, 7));
  uint32_t value = 0;
  EXPECT_EQ(remote_read4(handle.get(), kScratch, &value), 4);
  EXPECT_EQ(value, 7u);
  remote_test::ScopedEnv debug("ZRV_DEBUG", "1");
  vexil_test::CapturedStream err(2);
  expect_in_step();
  EXPECT_EQ(err.text(), "-D- Dropped 13 bytes from the remote server that answer no request\n");
}

// ---- waits for a reply, over TCP and through the SSH plug-in ----

// The oldest adapter behind a server that runs no ICMD itself and has no functional VSC, reached
// over TCP or through the test SSH plug-in. Its semaphore at 0xF03BC (the ICMD semaphore of CR
// space, taken by the read that returns 0) is carried out on the far end.
enum class Link { kTcp, kSsh };

class RemoteWaits : public RemoteTest, public ::testing::WithParamInterface<Link> {
 protected:
  static constexpr uint32_t kSemaphore = 0xF03BC;
  RemoteWaits() : RemoteTest(vexil_sim::oldest_function()) {}
  void SetUp() override {
    if (GetParam() == Link::kSsh) {
      ssh_timeout.emplace("SSH_TIMEOUT", nullptr);
      ssh_plugin.emplace("MCABLES_PATH", TEST_SSH_PLUGIN);
    }
    RemoteServerConfig no_vsc = version(1, 4);
    no_vsc.functional_vsc = false;
    start(no_vsc);
    reopen();
  }
  // A connection of its own: one whose reply never came is given up at its next request.
  void reopen() {
    if (handle->remote.connected) {
      vexil_test::RecordedPolls passing(true);
      mclose_remote(handle.get());
    }
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(handle->remote.over_ssh, GetParam() == Link::kSsh ? 1 : 0);
    handle->icmd.semaphore_addr = kSemaphore;
  }
  // Waits until the server has carried out `request`: a wait through which time passes at once
  // must not outrun the far end.
  void until_served(const std::string& request) { EXPECT_TRUE(server->await(request)) << request; }
  // Waits (5 s at most) until what the handle waits for is readable: the socket, or the end of
  // the plug-in's read under way.
  void until_readable() {
    const remote_state& conn = handle->remote;
    pollfd pfd = {conn.over_ssh ? (conn.ssh_read ? ssh_read_fd(handle.get()) : -1) : handle->sock_fd,
                  POLLIN, 0};
    const timespec bound = {5, 0};
    if (pfd.fd >= 0) {
      EXPECT_EQ(ppoll(&pfd, 1, &bound, nullptr), 1);
    }
  }
  static int read_semaphore(mfile* mf, uint32_t* value) {
    return remote_read4(mf, kSemaphore, value) == 4 ? 0 : -1;
  }
  static int free_semaphore(mfile* mf) { return remote_write4(mf, kSemaphore, 0) == 4 ? 0 : -1; }
  // An ending signal waiting behind a hold, as Ctrl-C under a held semaphore leaves it.
  void ctrl_c() {
    signal_hold_take(&hold);
    raise(SIGINT);
  }
  // The signal taken back before the hold ends: it was still waiting.
  void expect_ctrl_c_waiting() {
    sigset_t sigint;
    sigemptyset(&sigint);
    sigaddset(&sigint, SIGINT);
    const timespec now = {0, 0};
    EXPECT_EQ(sigtimedwait(&sigint, nullptr, &now), SIGINT);
    signal_hold_give(&hold);
  }

  std::optional<remote_test::ScopedEnv> ssh_timeout, ssh_plugin;
  signal_hold hold{};
};

// Ctrl-C while a semaphore is held over the connection and the far end is silent: the reply wait
// gives up within a tenth of a second of waiting (the time-outs its polls ask for), so the command
// releases what it holds and the signal acts; a take and its release made earlier on the
// connection change nothing. The connection stays for that release; when the reply still owed
// does not come within 2 s, the connection is given up and nothing more goes out on it.
TEST_P(RemoteWaits, AnEndingSignalCutsTheReplyWaitAfterATakeAndItsRelease) {
  uint32_t value = 1;
  ASSERT_EQ(semaphore_take_read(handle.get(), read_semaphore, &value), 0);
  ASSERT_EQ(value, 0u) << "taken";
  ASSERT_EQ(semaphore_release(handle.get(), free_semaphore, nullptr, "ICMD semaphore"),
            SEMAPHORE_RELEASED);
  server->inject('R', ScriptedReply{"", false});  // no reply at all
  ctrl_c();
  std::vector<int> asked;
  {
    vexil_test::RecordedPolls polls;
    errno = 0;
    EXPECT_EQ(remote_read4(handle.get(), kScratch, &value), -1);
    EXPECT_EQ(errno, EINTR);
    asked = polls.timeouts();
  }
  expect_ctrl_c_waiting();
  ASSERT_FALSE(asked.empty()) << "the reply wait polls";
  EXPECT_TRUE(std::all_of(asked.begin(), asked.end(), [](int ms) { return ms >= 0; }));
  EXPECT_LE(std::accumulate(asked.begin(), asked.end(), 0), 100);
  EXPECT_EQ(handle->remote.connected, 1);

  vexil_test::RecordedPolls passing(true);
  EXPECT_EQ(mclose_remote(handle.get()), 1);
  EXPECT_GE(passing.passed_ms(), 2000);
  EXPECT_LE(passing.passed_ms(), 2200);
  EXPECT_EQ(server->count('C'), 0) << "nothing more went out";
}

// A far end that does not answer within 120 s of the request: the request fails (ETIMEDOUT: sent,
// never answered), the run says so once, and the connection is given up, so that nothing more is
// sent on it. The clocks run through the wait in no time. Over SSH the plug-in's read still under
// way keeps the plug-in's connection: it is shut down when that read returns, here once the far
// end goes.
TEST_P(RemoteWaits, AReplyNotWholeWithin120sFailsTheRequestAndGivesTheConnectionUp) {
  int* calls = dlopen_symbol<int>(TEST_SSH_PLUGIN, "test_ssh_calls");
  ASSERT_NE(calls, nullptr);
  const int shut_down = calls[SSH_SLOT_SHUT_DOWN];
  server->inject('R', ScriptedReply{"", false});
  vexil_test::CapturedStream err(2);
  uint32_t value = 0;
  {
    // A wait without an end is given one: the far end goes after 20000 polls.
    static_assert(kScratch == 0x100, "the request below reads kScratch");
    vexil_test::RecordedPolls passing(true, [&](unsigned long polls) {
      if (polls == 0) until_served("R 0x00000100");
      if (polls == 20000) server->stop();
    });
    errno = 0;
    EXPECT_EQ(remote_read4(handle.get(), kScratch, &value), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(passing.passed_ms(), 120000);
    EXPECT_LE(passing.passed_ms(), 120100);
  }
  EXPECT_EQ(err.text(), "-E- The remote server did not answer within 120 s.\n");
  EXPECT_EQ(handle->remote.connected, 0);
  const size_t sent = server->requests().size();
  EXPECT_EQ(remote_write4(handle.get(), kScratch, 1), -1);
  EXPECT_EQ(server->requests().size(), sent) << "nothing more went out";
  if (GetParam() == Link::kSsh) {
    EXPECT_EQ(calls[SSH_SLOT_SHUT_DOWN], shut_down) << "not under the plug-in's read";
    server->stop();
    for (int i = 0; i < 5000 && calls[SSH_SLOT_SHUT_DOWN] == shut_down; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(calls[SSH_SLOT_SHUT_DOWN], shut_down + 1) << "shut down once its read returned";
  }
}

// No thread can be had for the plug-in's read of a reply: the read is not made in the caller's
// thread, where no signal and no bound would end it. The taking read fails at once with its reply
// unknown: the semaphore may have been taken far away, which is said, and nothing is written. The
// connection is given up and shut down at once (no read is under way on it); nothing more goes out.
TEST_P(RemoteWaits, NoThreadForTheSshReadFailsATakingReadAtOnce) {
  if (GetParam() != Link::kSsh) GTEST_SKIP() << "a TCP reply is read in the caller's thread";
  int* calls = dlopen_symbol<int>(TEST_SSH_PLUGIN, "test_ssh_calls");
  ASSERT_NE(calls, nullptr);
  const int reads = calls[SSH_SLOT_READ], shut_down = calls[SSH_SLOT_SHUT_DOWN];
  server->clear_requests();
  server->hold_reply({"R 0x000f03bc", 1, -1, 0});  // carried out, never answered
  vexil_test::CapturedStream err(2);
  std::promise<void> returned;
  // A read made where nothing ends it is ended by the far end going.
  std::thread watchdog([&, done = returned.get_future()] {
    if (done.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) server->stop();
  });
  {
    vexil_test::FailedThreadStarts no_thread(1);
    EXPECT_NE(icmd_take_semaphore_com(handle.get(), 0), ME_OK);
    EXPECT_EQ(no_thread.failed(), 1);
  }
  returned.set_value();
  watchdog.join();
  signal_hold_give(&handle->icmd.sem_hold);
  until_served("R 0x000f03bc");  // the request may still be on its way when the take fails
  EXPECT_EQ(calls[SSH_SLOT_READ], reads) << "no read without a thread of its own";
  EXPECT_EQ(err.text(), "-W- The ICMD semaphore could not be released.\n");
  EXPECT_EQ(handle->remote.connected, 0);
  EXPECT_EQ(calls[SSH_SLOT_SHUT_DOWN], shut_down + 1) << "shut down at once";
  EXPECT_EQ(remote_write4(handle.get(), kScratch, 1), -1);
  EXPECT_EQ(server->requests(), std::vector<std::string>{"R 0x000f03bc"}) << "nothing more went out";
}

// Ctrl-C while the read that takes the semaphore is answered late, through the ICMD mailbox's take
// in CR space or the tools interface's: the reply is still waited for, up to 10 s after the signal,
// and the semaphore given back at once; a wait that goes on 2 s after the signal says so, once. A
// reply that never comes may have taken it: after those 10 s nothing is written, and the warning
// says so. The seconds are time passed: a step of the wall clock by an hour either way during the
// wait changes nothing.
TEST_P(RemoteWaits, CtrlCWhileTheTakingReadIsAnsweredGivesItBack) {
  const std::string take = "R 0x000f03bc", release = "W 0x000f03bc 0x00000000";
  const struct {
    int delay_ms;  // in real time; -1: `late_ms` after the signal, on a clock that passes with the waits
    int late_ms;   // -1: never
    long wall_step_s;
    bool tools;    // the tools interface's take, else the ICMD mailbox's
  } cases[] = {{300, 0, 0, false},    {1200, 0, 0, false},  {-1, 2300, 0, false},
               {-1, 4000, 0, true},   {-1, 8000, 0, false}, {-1, -1, 0, false},
               {-1, -1, 3600, true},  {-1, -1, -3600, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.delay_ms) + " ms, " + std::to_string(c.late_ms) +
                 " ms late, wall clock stepped " + std::to_string(c.wall_step_s) + " s" +
                 (c.tools ? ", tools take" : ""));
    const std::string name = c.tools ? "tools semaphore" : "ICMD semaphore";
    reopen();
    server->clear_requests();
    const bool passing = c.delay_ms < 0, unknown = passing && c.late_ms < 0;
    server->hold_reply(passing ? until_let_go(take) : vexil_sim::HeldReply{take, 1, c.delay_ms, 0});
    ctrl_c();
    vexil_test::CapturedStream err(2);
    long long waited = 0;
    {
      vexil_test::ShiftedClocks clocks;
      bool let_go = false;
      vexil_test::RecordedPolls polls(passing, [&](unsigned long n) {
        if (n == 0) until_served(take);
        if (n == 5) clocks.step_wall_clock(c.wall_step_s);
        if (n == 50) clocks.step_wall_clock(-c.wall_step_s);  // ends a wait by the wall clock
        if (!let_go && c.late_ms >= 0 && polls.passed_ms() >= c.late_ms) {
          server->let_go();
          let_go = true;
        }
        if (let_go) until_readable();  // the far end catches up: no time passes meanwhile
      });
      EXPECT_NE(c.tools ? tools_cmdif_flash_lock(handle.get(), 1)
                        : icmd_take_semaphore_com(handle.get(), 0),
                ME_OK);
      waited = polls.passed_ms();
    }
    const std::string notice = passing ? still_waiting("the take of the " + name) : "";
    EXPECT_EQ(err.text(), notice + (unknown ? "-W- The " + name + " could not be released.\n" : ""));
    EXPECT_EQ(server->count(release), unknown ? 0 : 1);
    EXPECT_EQ(adapter.stats().held_semaphores, unknown ? vexil_sim::AdapterStats::kHeldTools : 0u);
    if (unknown) {
      EXPECT_GE(waited, 10000);
      EXPECT_LE(waited, 10200);
    }
    expect_ctrl_c_waiting();
    server->let_go();
    server->hold_reply({});
    ASSERT_TRUE(adapter.write_space(vexil_sim::kSpaceCr, kSemaphore, 0));
  }
}

// Ctrl-C while a request under the tools semaphore is answered late: the release is not stranded
// behind the reply still owed. Over TCP it goes out at once; the owed reply is read and dropped
// before the release's own, each waited for 2 s from when its wait begins, so the run ends within
// 3 s of the signal, and the far end carries the release out once it has caught up, even when this
// end gave up before (then the release is said to be unconfirmed). Over SSH the plug-in is not
// written while its read is under way: the owed reply is waited for up to 10 s after the signal
// (said once it lasts 2 s), then the release goes out; only a reply later than that leaves the
// semaphore taken, and says so.
TEST_P(RemoteWaits, CtrlCDuringALateReplyStillReleasesTheToolsSemaphore) {
  const std::string late_one = "R 0x00000100", release = "W 0x000f03bc 0x00000000";
  static_assert(kScratch == 0x100, "the late request reads kScratch");
  const bool tcp = GetParam() == Link::kTcp;
  const struct {
    int late_ms;          // after the signal, on a clock that passes with the waits
    int release_late_ms;  // the release's reply after the late one; 0: at once
    bool tcp_answered;    // the release's reply is read in time
    bool ssh_released;
  } cases[] = {{1500, 0, true, true},   {1800, 400, true, true},  {2300, 0, false, true},
               {2600, 0, false, true},  {4000, 0, false, true},   {10000, 0, false, true},
               {10500, 0, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("answered " + std::to_string(c.late_ms) + " ms late, the release " +
                 std::to_string(c.release_late_ms) + " ms after");
    reopen();
    server->clear_requests();
    uint32_t value = 1;
    ASSERT_EQ(semaphore_take_read(handle.get(), read_semaphore, &value), 0);
    ASSERT_EQ(value, 0u) << "taken";
    server->hold_reply(until_let_go(late_one));
    if (c.release_late_ms) server->also_hold_reply(until_let_go(release));
    const int lets = c.release_late_ms ? 2 : 1;
    ctrl_c();
    vexil_test::CapturedStream err(2);
    int let_go = 0;
    long long waited = 0;
    {
      vexil_test::RecordedPolls polls(true, [&](unsigned long n) {
        if (n == 0) until_served(late_one);
        if (let_go < lets && polls.passed_ms() >= c.late_ms + (let_go ? c.release_late_ms : 0)) {
          server->let_go();
          ++let_go;
          until_readable();
        } else if (let_go == lets) {
          until_readable();  // the far end catches up: no time passes meanwhile
        }
      });
      EXPECT_EQ(remote_read4(handle.get(), kScratch, &value), -1);
      EXPECT_EQ(errno, EINTR);
      semaphore_release(handle.get(), free_semaphore, nullptr, "tools semaphore");
      waited = polls.passed_ms();
    }
    server->let_go();
    server->let_go();
    expect_ctrl_c_waiting();
    const bool released = tcp || c.ssh_released;
    if (released) {
      EXPECT_TRUE(server->await(release)) << "the release went out";
    }
    EXPECT_EQ(server->count(release), released ? 1 : 0);
    EXPECT_EQ(adapter.stats().held_semaphores, released ? 0u : vexil_sim::AdapterStats::kHeldTools);
    const bool said = tcp ? !c.tcp_answered : !c.ssh_released;
    const std::string notice =
        !tcp && c.late_ms > 2100 ? still_waiting("before the tools semaphore can be released") : "";
    EXPECT_EQ(err.text(), notice + (said ? "-W- The tools semaphore could not be released.\n" : ""));
    EXPECT_LE(waited, tcp ? 3000 : 12000);
    ASSERT_TRUE(adapter.write_space(vexil_sim::kSpaceCr, kSemaphore, 0));
  }
  server->hold_reply({});
}

// Ctrl-C while a request under the tools semaphore is answered late, the far end sending an empty
// message first: that message answers nothing, so the reply still owed is the late one, dropped
// before the next request's own; the next request reads its own value, and the owed count is back
// at 0, so that a copy of an answer that nobody asked for is still dropped before a later request
// (over TCP, where bytes that came before a request are read). The release then lands, unsaid.
TEST_P(RemoteWaits, AnEmptyMessageIsNoReplyOwedAndADroppedOneIsCountedOnce) {
  const std::string late_one = "R 0x00000100";
  static_assert(kScratch == 0x100, "the late request reads kScratch");
  ASSERT_TRUE(adapter.write_space(vexil_sim::kSpaceCr, kScratch, 0x11));
  ASSERT_TRUE(adapter.write_space(vexil_sim::kSpaceCr, kScratch + 4, 0x22));
  uint32_t value = 1;
  ASSERT_EQ(semaphore_take_read(handle.get(), read_semaphore, &value), 0);
  ASSERT_EQ(value, 0u) << "taken";
  server->hold_reply(until_let_go(late_one, true));
  ctrl_c();
  vexil_test::CapturedStream err(2);
  {
    int let_go = 0;
    vexil_test::RecordedPolls polls(true, [&](unsigned long n) {
      if (n == 0) until_served(late_one);
      if (let_go == 1 && polls.passed_ms() >= 1000) {
        server->let_go();  // the late reply, while the next request waits
        ++let_go;
      }
      if (let_go == 2) until_readable();  // the far end catches up: no time passes meanwhile
    });
    EXPECT_EQ(remote_read4(handle.get(), kScratch, &value), -1);
    EXPECT_EQ(errno, EINTR);
    server->let_go();  // the empty message
    ++let_go;
    until_readable();
    value = 0;
    EXPECT_EQ(remote_read4(handle.get(), kScratch + 4, &value), 4);
    EXPECT_EQ(value, 0x22u) << "the next request reads its own value";
    EXPECT_EQ(handle->remote.reply_owed, 0);
    if (GetParam() == Link::kTcp) {
      ScriptedReply stray;
      stray.own = true;
      stray.twice = true;
      server->inject('R', stray);
      EXPECT_EQ(remote_read4(handle.get(), kScratch, &value), 4);
      EXPECT_EQ(value, 0x11u);
      EXPECT_EQ(remote_read4(handle.get(), kScratch + 4, &value), 4);
      EXPECT_EQ(value, 0x22u) << "the copy was dropped";
    }
    EXPECT_EQ(semaphore_release(handle.get(), free_semaphore, nullptr, "tools semaphore"),
              SEMAPHORE_RELEASED);
  }
  expect_ctrl_c_waiting();
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(adapter.stats().held_semaphores, 0u);
}

// Ctrl-C 1.9 s before the reply that takes the semaphore, then a request whose reply never comes:
// the release waits for that owed reply (over SSH, where the release cannot go out before it) until
// 10 s after the signal, not 10 s after its own wait began; then the run says the semaphore is
// left, which it is. Over TCP the release goes out at once.
TEST_P(RemoteWaits, TheWaitForAReplyOwedBeforeAReleaseEndsTenSecondsAfterTheSignal) {
  const std::string take = "R 0x000f03bc", release = "W 0x000f03bc 0x00000000";
  const bool tcp = GetParam() == Link::kTcp;
  server->hold_reply(until_let_go(take));
  ctrl_c();
  vexil_test::CapturedStream err(2);
  long long waited = 0;
  {
    bool let_go = false;
    vexil_test::RecordedPolls polls(true, [&](unsigned long n) {
      if (n == 0) until_served(take);
      if (!let_go && polls.passed_ms() >= 1900) {
        server->let_go();
        let_go = true;
        until_readable();
      }
    });
    uint32_t value = 1;
    ASSERT_EQ(semaphore_take_read(handle.get(), read_semaphore, &value), 0);
    ASSERT_EQ(value, 0u) << "taken";
    server->inject('R', ScriptedReply{"", false});  // no reply at all
    EXPECT_EQ(remote_read4(handle.get(), kScratch, &value), -1);
    semaphore_release(handle.get(), free_semaphore, nullptr, "tools semaphore");
    waited = polls.passed_ms();
  }
  expect_ctrl_c_waiting();
  EXPECT_LE(waited, tcp ? 4200 : 10200);
  if (tcp) {
    EXPECT_TRUE(server->await(release)) << "the release went out at once";
    EXPECT_EQ(err.text(), "-W- The tools semaphore could not be released.\n");
  } else {
    EXPECT_GE(waited, 10000);
    EXPECT_EQ(server->count(release), 0);
    EXPECT_EQ(err.text(), still_waiting("before the tools semaphore can be released") +
                              "-W- The tools semaphore could not be released.\n");
    EXPECT_EQ(adapter.stats().held_semaphores, vexil_sim::AdapterStats::kHeldTools);
  }
}

// A far end that never answers the goodbye (and keeps the connection open) costs the short wait
// of a reply that matters little, and the close's result 1: no error line, no 120 s.
TEST_P(RemoteWaits, AGoodbyeNeverAnsweredCostsTwoSecondsAndNoErrorLine) {
  server->hold_reply({"C", 1, -1});
  vexil_test::CapturedStream err(2);
  vexil_test::RecordedPolls passing(true, [&](unsigned long n) {
    if (n == 0) until_served("C");
  });
  EXPECT_EQ(mclose_remote(handle.get()), 1);
  EXPECT_GE(passing.passed_ms(), 2000);
  EXPECT_LE(passing.passed_ms(), 2200);
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(handle->remote.connected, 0);
}

INSTANTIATE_TEST_SUITE_P(Links, RemoteWaits, ::testing::Values(Link::kTcp, Link::kSsh),
                         [](const ::testing::TestParamInfo<Link>& link) {
                           return std::string(link.param == Link::kTcp ? "Tcp" : "Ssh");
                         });

// The ICMD semaphore behind a server of 1.4 with the functional-VSC flag, driven over dword
// messages: taken by writing this process's ticket into the semaphore space (10) and reading it back, each
// access between space selections ("A 0xa", then "A 0x2" back to CR space); released by a
// selection of space 10 and a write of 0.
class RemoteVscWaits : public RemoteWaits {
 protected:
  void SetUp() override {
    RemoteWaits::SetUp();
    server.reset();
    start(version(1, 4));
    reopen();
    ASSERT_EQ(handle->vsec_supported, 1);
    handle->icmd.semaphore_addr = 0;
  }
  void TearDown() override {
    server->let_go();
    if (handle->icmd.sem_may_be_ours || handle->icmd.took_semaphore) {
      handle->icmd.sem_may_be_ours = handle->icmd.took_semaphore = 0;
      signal_hold_give(&handle->icmd.sem_hold);
    }
  }
  // Runs `body` with Ctrl-C waiting behind a hold, `held` answered `late_ms` after the signal (-1:
  // never) on a clock that passes with the waits: the milliseconds passed.
  long long late_under_ctrl_c(const std::string& held, int late_ms,
                              const std::function<void()>& body) {
    server->clear_requests();
    server->hold_reply(until_let_go(held));
    ctrl_c();
    bool let_go = false;
    vexil_test::RecordedPolls polls(true, [&](unsigned long) {
      until_answered_or_held(held);
      if (!let_go && late_ms >= 0 && polls.passed_ms() >= late_ms) {
        server->let_go();
        let_go = true;
      }
      if (let_go) until_readable();  // the far end catches up: no time passes meanwhile
    });
    body();
    return polls.passed_ms();
  }
  // Waits (5 s at most) until the reply waited for is readable, or the held request (the nth that
  // begins so) has come: the requests before it are answered at once, and no time passes before
  // they are.
  void until_answered_or_held(const std::string& held, int nth = 1) {
    const remote_state& conn = handle->remote;
    for (int i = 0; i < 5000; ++i) {
      const std::vector<std::string> requests = server->requests();
      if (std::count_if(requests.begin(), requests.end(),
                        [&](const std::string& r) { return r.rfind(held, 0) == 0; }) >= nth)
        return;
      const int fd = conn.over_ssh ? (conn.ssh_read ? ssh_read_fd(handle.get()) : -1) : handle->sock_fd;
      pollfd pfd = {fd, POLLIN, 0};
      const timespec ms = {0, 1000000};
      if (pfd.fd >= 0 && ppoll(&pfd, 1, &ms, nullptr) == 1) return;
    }
    ADD_FAILURE() << held << " never came";
  }
};

// Ctrl-C while a reply of the ticketed take is late: the ticket's write, the selection back to CR
// space after it, or the ticket's read-back. Each is waited for until 10 s after the signal (said
// once it lasts 2 s), the ticket found, and the semaphore given back. A ticket write never answered
// may have landed: after those 10 s the selection back is not sent, which does not make the write
// one that never left, so the semaphore is said to be left as it is; true, as it holds the ticket.
TEST_P(RemoteVscWaits, CtrlCWhileATicketedTakeIsAnsweredLateGivesItBack) {
  const std::string ticket_write = "W 0x00000000 ", release = "W 0x00000000 0x00000000";
  const struct {
    std::string held;
    int late_ms;
  } cases[] = {{ticket_write, 2300}, {"A 0x2", 4000}, {"R 0x00000000", 8000}, {ticket_write, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held + " answered " + std::to_string(c.late_ms) + " ms late");
    reopen();
    handle->icmd.semaphore_addr = 0;
    vexil_test::CapturedStream err(2);
    const long long waited = late_under_ctrl_c(c.held, c.late_ms, [&] {
      EXPECT_NE(icmd_take_semaphore_com(handle.get(), icmd_process_ticket()), ME_OK);
    });
    expect_ctrl_c_waiting();
    const bool never = c.late_ms < 0;
    const std::string notice = still_waiting("the take of the ICMD semaphore");
    if (never) {
      EXPECT_EQ(err.text(),
                notice + "-W- The ICMD semaphore could not be read back; it is left as it is.\n");
      EXPECT_EQ(handle->icmd.sem_may_be_ours, 1) << "the ticket may be ours";
      EXPECT_EQ(adapter.stats().held_semaphores, vexil_sim::AdapterStats::kHeldIcmd);
      EXPECT_GE(waited, 10000);
      EXPECT_LE(waited, 10200);
    } else {
      EXPECT_EQ(err.text(), notice);
      EXPECT_EQ(server->count(release), 1);
      EXPECT_EQ(adapter.stats().held_semaphores, 0u);
    }
    TearDown();
    server->hold_reply({});
    ASSERT_TRUE(adapter.write_space(vexil_sim::kSpaceSemaphore, 0, 0));
  }
}

// Ctrl-C, then the ticket's read-back answered 9.5 s after it, showing the ticket: the release that
// follows still gives the far end its 2 s, so its selection of space 10, answered 1.4 s later,
// frees the semaphore, where a wait cut 10 s after the signal would have left it taken.
TEST_P(RemoteVscWaits, AReleaseAfterATakeAnsweredNearTheEndStillHasItsTime) {
  const std::string read_back = "R 0x00000000", select = "A 0xa";
  server->clear_requests();
  server->hold_reply(until_let_go(read_back));
  server->also_hold_reply(until_let_go(select, false, 3));  // the take selects twice, then this
  vexil_test::CapturedStream err(2);
  ctrl_c();
  int let_goes = 0;
  vexil_test::RecordedPolls polls(true, [&](unsigned long) {
    if (let_goes == 0) until_answered_or_held(read_back);
    if (let_goes == 1) until_answered_or_held(select, 3);
    if (let_goes < 2 && polls.passed_ms() >= (let_goes == 0 ? 9500 : 10900)) {
      server->let_go();
      ++let_goes;
    }
    if (let_goes == 2) until_readable();  // the far end answers the rest at once
  });
  EXPECT_NE(icmd_take_semaphore_com(handle.get(), icmd_process_ticket()), ME_OK);
  expect_ctrl_c_waiting();
  EXPECT_EQ(let_goes, 2);
  EXPECT_EQ(server->count("W 0x00000000 0x00000000"), 1);
  EXPECT_EQ(adapter.stats().held_semaphores, 0u);
  EXPECT_EQ(err.text(), still_waiting("the take of the ICMD semaphore"));
}

// Ctrl-C while a request inside an ICMD command is answered late: the release's selection of space
// 10 must be answered before its write of 0 goes out (a refused one would put the 0 in another
// space), so it waits for the reply owed before it, over TCP as over SSH, until 10 s after the
// signal (said once it lasts 2 s); the semaphore is then free. A reply later than that leaves it
// taken, and says so.
TEST_P(RemoteVscWaits, CtrlCDuringALateReplyStillReleasesTheIcmdSemaphore) {
  const std::string late_one = "R 0x00000100";
  static_assert(kScratch == 0x100, "the late request reads kScratch");
  for (const int late_ms : {2300, 4000, 8000, -1}) {
    SCOPED_TRACE("answered " + std::to_string(late_ms) + " ms late");
    reopen();
    handle->icmd.semaphore_addr = 0;
    ASSERT_EQ(icmd_take_semaphore_com(handle.get(), icmd_process_ticket()), ME_OK);
    vexil_test::CapturedStream err(2);
    int rc = -1;
    const long long waited = late_under_ctrl_c(late_one, late_ms, [&] {
      uint32_t value = 0;
      EXPECT_EQ(remote_read4(handle.get(), kScratch, &value), -1);
      EXPECT_EQ(errno, EINTR);
      rc = icmd_clear_semaphore_com(handle.get());
    });
    expect_ctrl_c_waiting();
    const std::string notice = still_waiting("before the ICMD semaphore can be released");
    if (late_ms < 0) {
      EXPECT_NE(rc, ME_OK);
      EXPECT_EQ(err.text(), notice + "-W- The ICMD semaphore could not be released.\n");
      EXPECT_EQ(adapter.stats().held_semaphores, vexil_sim::AdapterStats::kHeldIcmd);
      EXPECT_GE(waited, 10000);
      EXPECT_LE(waited, 10200);
    } else {
      EXPECT_EQ(rc, ME_OK);
      EXPECT_EQ(err.text(), notice);
      EXPECT_EQ(adapter.stats().held_semaphores, 0u);
    }
    TearDown();
    server->hold_reply({});
    ASSERT_TRUE(adapter.write_space(vexil_sim::kSpaceSemaphore, 0, 0));
  }
}

INSTANTIATE_TEST_SUITE_P(Links, RemoteVscWaits, ::testing::Values(Link::kTcp, Link::kSsh),
                         [](const ::testing::TestParamInfo<Link>& link) {
                           return std::string(link.param == Link::kTcp ? "Tcp" : "Ssh");
                         });

// The ICMD semaphore in CR space, over a server that runs no ICMD itself, is taken by the read that
// returns 0, carried out on the far end (the oldest adapter's semaphore at 0xF03BC works so).
class RemoteCrSemaphore : public RemoteTest {
 protected:
  RemoteCrSemaphore() : RemoteTest(vexil_sim::oldest_function()) {}
};

// A taking read that the far end answers with a refusal may have been carried out there (its own
// access may have failed after the read took the semaphore): that is said, and nothing is written.
// One that never left this host (the connection is gone) took nothing: the take just fails.
TEST_F(RemoteCrSemaphore, ATakingReadIsSaidUnlessItNeverLeft) {
  RemoteServerConfig no_vsc = version(1, 4);
  no_vsc.functional_vsc = false;
  start(no_vsc);
  ASSERT_EQ(open(), 0);
  handle->icmd.semaphore_addr = 0xF03BC;
  for (const bool connected : {true, false}) {
    SCOPED_TRACE(connected ? "refused far away" : "connection gone");
    uint32_t value = 0;
    server->inject('R', connected ? reply("E") : cut_off("O 0x000"));
    if (!connected) {
      ASSERT_EQ(remote_read4(handle.get(), kScratch, &value), -1) << "the connection closes";
    }
    server->clear_requests();
    vexil_test::CapturedStream err(2);
    EXPECT_NE(icmd_take_semaphore_com(handle.get(), 0), ME_OK);
    EXPECT_EQ(err.text(), connected ? "-W- The ICMD semaphore could not be released.\n" : "");
    EXPECT_EQ(server->count("W 0x000f03bc 0x00000000"), 0);
  }
}

TEST_F(RemoteFaults, EndOfStreamInMidReplyFailsAndClosesTheConnection) {
  server->inject('R', cut_off("O 0x000"));
  uint32_t value = 0xDEADBEEF;
  EXPECT_EQ(remote_read4(handle.get(), kScratch, &value), -1);
  EXPECT_EQ(value, 0xDEADBEEFu) << "the half reply is not data";
  EXPECT_EQ(handle->remote.connected, 0);
  EXPECT_EQ(handle->sock_fd, -1);
  EXPECT_EQ(remote_write4(handle.get(), kScratch, 1), -1) << "nothing more goes out";
  EXPECT_EQ(mclose_remote(handle.get()), 1);
  EXPECT_EQ(server->count('C'), 0);
}

TEST_F(RemoteFaults, CloseRefusedGivesOne) {
  server->inject('C', reply("E, not closing it"));
  EXPECT_EQ(mclose_remote(handle.get()), 1);
  EXPECT_EQ(handle->remote.connected, 0);
}

TEST_F(RemoteFaults, CloseCountsOnlyTheFirstLetterOfTheGoodbye) {
  server->inject('C', reply("O, goodbye for now"));
  EXPECT_EQ(mclose_remote(handle.get()), 0) << "a goodbye longer than ten characters";
  EXPECT_EQ(handle->remote.connected, 0);
  EXPECT_EQ(handle->sock_fd, -1);
}

TEST_F(RemoteFaults, DeviceIdAndAddressSpaceRefusals) {
  server->inject('D', reply("O"));
  uint32_t id = 0x1234;
  EXPECT_EQ(remote_read_device_id(handle.get(), &id), -1);
  EXPECT_EQ(id, 0x1234u);
  server->inject('A', reply("E"));
  EXPECT_EQ(remote_mset_addr_space(handle.get(), 3), -1);
  server->inject('s', reply("E"));
  errno = 0;
  EXPECT_EQ(remote_mset_i2c_address(handle.get(), 0x50), -1);
  EXPECT_EQ(errno, ENOENT);
  expect_in_step();
}

// Faults of the negotiation: each fails the open and leaves nothing connected.
class RemoteOpenFaults : public RemoteTest,
                         public ::testing::WithParamInterface<std::pair<char, std::string>> {};

TEST_P(RemoteOpenFaults, FailTheOpen) {
  start(version(1, 7));
  server->inject(GetParam().first, reply(GetParam().second));
  EXPECT_EQ(open(), -1);
  EXPECT_EQ(handle->remote.connected, 0);
  EXPECT_EQ(handle->sock_fd, -1);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, RemoteOpenFaults,
    ::testing::Values(std::make_pair('V', std::string("O")), std::make_pair('V', std::string("O x.y")),
                      std::make_pair('V', std::string("O 1.")), std::make_pair('V', std::string("O 15")),
                      std::make_pair('V', std::string("Z 1.5")), std::make_pair('V', std::string("O 1.5.9")),
                      std::make_pair('O', std::string("O x")), std::make_pair('O', std::string("O 1x")),
                      std::make_pair('O', std::string("E"))));

TEST_F(RemoteTest, EndOfStreamDuringTheVersionQueryFailsTheOpen) {
  start();
  server->inject('V', cut_off(""));
  EXPECT_EQ(open(), -1);
  EXPECT_EQ(handle->remote.connected, 0);
}

TEST_F(RemoteTest, OpenReplyOfAnOlderServerNeedsNoFlag) {
  start(version(1, 3));
  server->inject('O', reply("O"));
  EXPECT_EQ(open(), 0);
}

TEST_F(RemoteTest, UnreachableServerFailsTheOpen) {
  start();
  const std::string name = server->device_name("qdx0");
  server->stop();
  server.reset();
  EXPECT_EQ(remote_open(name.c_str(), handle.get(), 0), -1);
  EXPECT_EQ(handle->remote.connected, 0);
}

}  // namespace
