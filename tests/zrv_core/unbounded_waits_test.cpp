// Waits without a time limit: for the NicX server behind its mailbox file, for a named semaphore
// another process holds, for a GPU driver that answers busy or keeps saying "try again". Each runs in a process of its own
// inside a private namespace, on clocks that make its first ten seconds pass at once; it must say
// once, on standard error, what it waits for, then wait on, say nothing more, and end at once on
// Ctrl-C, also inside a signal hold (as a command holding a lock makes it). A wait that ends
// before ten seconds says nothing.
#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "NicXDevice.h"
#include "device_bridge.h"
#include "fake_system.h"
#include "gpu_driver.h"
#include "i2c_adapter_fronts.h"
#include "ioctl_interposer.h"
#include "mtcr.h"
#include "mtcr_int.h"
#include "rm_api.h"
#include "rm_client_scenario.h"
#include "rm_escapes.h"
#include "mtcr_int.h"
#include "semaphore_release.h"
#include "held_wait.h"
#include "signal_hold.h"
#include "simulated_adapter.h"

namespace {

// What `fd` carries until `done` holds of it or the pipe ends; after `seconds` (real) it gives up.
std::string read_until(int fd, const std::function<bool(const std::string&)>& done, int seconds) {
  std::string text;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done(text) && std::chrono::steady_clock::now() < until) {
    pollfd ready = {fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) != 1) continue;
    char chunk[256];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  return text;
}

// Whether the child `pid` ends within `seconds` (real); its wait status in *status.
bool ended_within(pid_t pid, int seconds, int* status) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (waitpid(pid, status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() >= until) return false;
    usleep(1000);
  }
  return true;
}

void read_a_word(const char* name) {
  mfile* mf = mopen(name);
  uint32_t word = 0;
  if (mf) mread4(mf, 0xF0014, &word);
}

// The NicX mailbox at the root of the scenario, its busy flag as given.
void mailbox(uint32_t busy) {
  vexil_test::make_writable("/");
  const zrv_core::sNicXMailbox box = {busy, 0, 0, 0};
  vexil_test::add_file(zrv_core::oNicXMailboxPath,
                       std::string(reinterpret_cast<const char*>(&box), sizeof box));
}

// What a wait counts its time by: the monotonic clock, or the sleeps it asks for (the wall clock).
enum Clock { kMonotonic, kSleeps };

// In the run's process, right before the access that waits: the clock `clock` runs fast from here
// to the run's end, and a byte goes to `moment` once the wait has lasted 30 s by it, by when a line
// said again every 10 s would have come again. A wait counted in sleeps then sleeps for good.
void run_fast(Clock clock, int moment) {
  const auto tell = [moment] {
    if (write(moment, "x", 1) != 1) _exit(3);
  };
  if (clock == kSleeps) {
    new vexil_test::SkippedSleeps([tell](unsigned long long asked_us) {
      if (asked_us < 30000000) return;
      tell();
      pause();
    });
    return;
  }
  new vexil_test::ShiftedClocks(1000);
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  std::thread([start, tell] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);  // Ctrl-C is for the waiting thread
    for (timespec now = start; now.tv_sec - start.tv_sec < 30; clock_gettime(CLOCK_MONOTONIC, &now))
      usleep(1000);
    tell();
  }).detach();
}

using Fast = std::function<void()>;

// The serial number of a USB adapter behind "tqusb_semaphore", read once `fast` has been called
// right before the transaction; whether it came.
bool usb_serial_number(const Fast& fast) {
  vexil_sim::I2cTargets bus;
  vexil_sim::TqusbAdapterModel usb(bus);
  vexil_test::add_file("/dev/tqusb-1", "");
  vexil_test::UsbAdapterNode node("/dev/tqusb-1", usb);
  setenv("USE_SEMAPHORE_TQUSB", "", 1);
  void* device = nullptr;
  if (init_device("/dev/tqusb-1", &device, 0, 0) != 512) return false;
  fast();
  uint32_t serial = 0;
  return tqusb_get_serial_number(&serial, device) == 0 && serial == 0xA1B2C3D4u;
}

void take_the_adapter_semaphore() {
  sem_t* taken = sem_open("tqusb_semaphore", O_CREAT, 0600, 1);
  ASSERT_NE(taken, SEM_FAILED);
  ASSERT_EQ(sem_wait(taken), 0);
}

struct UnboundedWait {
  const char* what;
  Clock clock;
  bool held_too;                          // run again inside a signal hold
  std::function<void()> elsewhere;        // in the scenario: what another process left
  std::function<void(const Fast&)> run;   // in the run's process: fast(), then the access
  std::string said;
};

// A GPU driver with one GPU, a client of it, and `fault` on the driver; then fast(), then `access`.
void on_gpu_driver(const Fast& fast, const std::function<void(vexil_sim::GpuDriver&)>& fault,
                   const std::function<void(uint32_t client)>& access) {
  vexil_sim::GpuDriver driver;
  driver.gpus = {vexil_sim::SimGpu{}};
  vexil_test::make_dirs("/dev/char");
  driver.install();
  uint32_t client = 0;
  if (ObRmAllocRoot(&client) != OB_OK) return;
  fault(driver);
  fast();
  access(client);
}

void gpu_control(uint32_t client) {
  uint32_t value = 0;
  ObRmControl(client, client, 0x1234, &value, 4);
}

const UnboundedWait kWaits[] = {
    {"no NicX server", kMonotonic, true, [] { vexil_test::make_writable("/"); },
     [](const Fast& fast) {
       fast();
       read_a_word("nicx0");
     },
     "the NicX server has not answered the request in the mailbox /zrv_nicx_com"},
    {"NicX mailbox left busy", kMonotonic, true, [] { mailbox(1); },
     [](const Fast& fast) {
       fast();
       read_a_word("nicx0");
     },
     "the NicX mailbox /zrv_nicx_com is busy with an earlier request that the NicX server has not "
     "answered"},
    {"NicX mailbox held by another client", kMonotonic, true,
     [] {
       mailbox(0);
       const int fd = open(zrv_core::oNicXMailboxPath, O_RDWR);  // kept open: the lock stays
       ASSERT_EQ(flock(fd, LOCK_EX), 0);
     },
     [](const Fast& fast) {
       fast();
       read_a_word("nicx0");
     },
     "another process holds the NicX mailbox /zrv_nicx_com, waiting for the NicX server"},
    {"adapter semaphore left taken", kMonotonic, true,
     take_the_adapter_semaphore,
     [](const Fast& fast) { usb_serial_number(fast); },
     "the semaphore tqusb_semaphore is taken: another process holds it, or a killed run left it "
     "taken"},
    {"GPU driver busy", kMonotonic, true, [] {},
     [](const Fast& fast) {
       on_gpu_driver(fast, [](vexil_sim::GpuDriver& driver) { driver.busy_answers = INT_MAX; },
                     gpu_control);
     },
     "the GPU driver answers that it is busy"},
    {"GPU driver refusing an escape for now", kMonotonic, true, [] {},
     [](const Fast& fast) {
       on_gpu_driver(fast,
                     [](vexil_sim::GpuDriver& driver) {
                       driver.refused_escapes = {OB_ESC_CONTROL};
                       driver.refusal_errno = EAGAIN;
                     },
                     gpu_control);
     },
     "the GPU driver keeps refusing escape 0x2A for now (Resource temporarily unavailable)"},
    {"GPU driver refusing a GPU file's open for now", kMonotonic, true, [] {},
     [](const Fast& fast) {
       on_gpu_driver(fast,
                     [](vexil_sim::GpuDriver&) { vexil_test::fail_opens_of_path("/dev/ombrix0", EAGAIN); },
                     [](uint32_t client) { rm_test::open_device(&client); });
     },
     "the GPU driver keeps refusing the open of /dev/ombrix0 for now (Resource temporarily "
     "unavailable)"},
};

TEST(UnboundedWaits, SayOnceWhatTheyWaitForAndEndOnCtrlC) {
  const auto a_line = [](const std::string& text) { return text.find('\n') != std::string::npos; };
  const auto anything = [](const std::string& text) { return !text.empty(); };
  const auto nothing = [](const std::string&) { return false; };
  for (const UnboundedWait& wait : kWaits) {
    for (const bool held : {false, true}) {
      if (held && !wait.held_too) continue;
      SCOPED_TRACE(std::string(wait.what) + (held ? ", inside a signal hold" : ""));
      VEXIL_EXPECT_SCENARIO(vexil_test::run_in_private_namespace([&] {
        wait.elsewhere();
        int out[2], err[2], moment[2];
        ASSERT_EQ(pipe(out), 0);
        ASSERT_EQ(pipe(err), 0);
        ASSERT_EQ(pipe(moment), 0);
        const pid_t run = fork();
        if (run == 0) {
          dup2(out[1], 1);
          dup2(err[1], 2);
          signal_hold hold = {};
          if (held) signal_hold_take(&hold);
          wait.run([&] { run_fast(wait.clock, moment[1]); });
          signal_hold_give(&hold);  // what the hold kept back acts here
          _exit(0);                 // the wait ended
        }
        close(out[1]);
        close(err[1]);
        close(moment[1]);
        std::string said = read_until(err[0], a_line, 10);
        EXPECT_TRUE(a_line(said)) << "said nothing on standard error: " << said;
        EXPECT_TRUE(anything(read_until(moment[0], anything, 10))) << "the wait did not go on";
        kill(run, SIGINT);
        said += read_until(err[0], nothing, 5);  // to its end
        EXPECT_EQ(said, "-W- Still waiting after 10 s: " + wait.said + ".\n");
        int status = 0;
        if (!ended_within(run, 5, &status)) {
          ADD_FAILURE() << "Ctrl-C did not end the wait";
          kill(run, SIGKILL);
          waitpid(run, &status, 0);
        }
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
        EXPECT_EQ(read_until(out[0], nothing, 1), "") << "standard output is the command's alone";
      }));
    }
  }
}

// Whether thread `tid` of this process is in one of the system calls `calls`.
bool in_call(pid_t tid, std::initializer_list<long> calls) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string call;
  if (!(in >> call)) return false;
  for (const long one : calls)
    if (call == std::to_string(one)) return true;
  return false;
}

// Whether thread `tid` of this process sleeps in a futex wait, as a waiter for a semaphore does.
bool on_futex(pid_t tid) { return in_call(tid, {SYS_futex}); }

struct TimelyWait {
  const char* what;
  std::function<void()> elsewhere;  // in the scenario: what another process left
  // In the run's process, on clocks that the run steps itself: the access; whether it brought
  // what it should.
  std::function<bool(vexil_test::ShiftedClocks&)> run;
};

const TimelyWait kTimelyWaits[] = {
    {"a free adapter semaphore", [] {},
     [](vexil_test::ShiftedClocks&) { return usb_serial_number([] {}); }},
    {"an adapter semaphore given back after 9 s", take_the_adapter_semaphore,
     [](vexil_test::ShiftedClocks& clocks) {
       const pid_t waiter = static_cast<pid_t>(syscall(SYS_gettid));
       std::thread holder([&clocks, waiter] {  // the other process's last 9 s, in an instant
         for (int i = 0; i < 10000 && !on_futex(waiter); ++i) usleep(1000);
         clocks.step_monotonic_clock(9);
         sem_t* taken = sem_open("tqusb_semaphore", 0);
         if (taken != SEM_FAILED) sem_post(taken);
       });
       const bool came = usb_serial_number([] {});
       holder.join();
       return came;
     }},
    {"a NicX server answering after 9 s", [] { mailbox(0); },
     [](vexil_test::ShiftedClocks& clocks) {
       std::thread server([&clocks] {
         const int fd = open(zrv_core::oNicXMailboxPath, O_RDWR);
         auto* box = static_cast<zrv_core::sNicXMailbox*>(
             mmap(nullptr, sizeof(zrv_core::sNicXMailbox), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
         close(fd);
         if (box == MAP_FAILED) return;
         for (int i = 0; i < 10000 && __atomic_load_n(&box->busy, __ATOMIC_ACQUIRE) != 1; ++i)
           usleep(1000);
         clocks.step_monotonic_clock(9);
         box->data = 0x1234;
         __atomic_store_n(&box->busy, 0, __ATOMIC_RELEASE);
         munmap(box, sizeof(zrv_core::sNicXMailbox));
       });
       void* device = nullptr;
       uint32_t word = 0;
       const bool came = init_device("nicx0", &device, 0, 0) == 1024 &&
                         config_space_access_read(0xF0014, 4, &word, device) == 4 && word == 0x1234;
       server.join();
       return came;
     }},
};

TEST(UnboundedWaits, WaitsThatEndInTimeSayNothing) {
  for (const TimelyWait& wait : kTimelyWaits) {
    SCOPED_TRACE(wait.what);
    VEXIL_EXPECT_SCENARIO(vexil_test::run_in_private_namespace([&] {
      wait.elsewhere();
      int err[2];
      ASSERT_EQ(pipe(err), 0);
      const pid_t run = fork();
      if (run == 0) {
        dup2(err[1], 2);
        vexil_test::ShiftedClocks clocks;
        _exit(wait.run(clocks) ? 0 : 1);
      }
      close(err[1]);
      EXPECT_EQ(read_until(err[0], [](const std::string&) { return false; }, 10), "");
      int status = 0;
      if (!ended_within(run, 5, &status)) {
        ADD_FAILURE() << "the wait did not end";
        kill(run, SIGKILL);
        waitpid(run, &status, 0);
      }
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }));
  }
}

// The NicX server's side of one transaction: once a request is in the mailbox, the clocks step
// `seconds` on (the server takes that long), and, when `answer`, the answer `data` goes back.
void answer_late(vexil_test::ShiftedClocks& clocks, long seconds, bool answer, uint32_t data) {
  const int fd = open(zrv_core::oNicXMailboxPath, O_RDWR);
  auto* box = static_cast<zrv_core::sNicXMailbox*>(
      mmap(nullptr, sizeof(zrv_core::sNicXMailbox), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  close(fd);
  if (box == MAP_FAILED) return;
  for (int i = 0; i < 10000 && __atomic_load_n(&box->busy, __ATOMIC_ACQUIRE) != 1; ++i) usleep(1000);
  clocks.step_monotonic_clock(seconds);
  if (answer) {
    box->data = data;
    __atomic_store_n(&box->busy, 0, __ATOMIC_RELEASE);
  }
  munmap(box, sizeof(zrv_core::sNicXMailbox));
}

// In a private namespace, a NicX device over a free mailbox, on clocks the test steps, inside a
// hold with Ctrl-C waiting behind it (kept to the end: the scenario reports before the signal
// acts): `body`.
void nicx_under_a_held_ctrl_c(
    const std::function<void(void* device, vexil_test::ShiftedClocks& clocks)>& body) {
  VEXIL_EXPECT_SCENARIO(vexil_test::run_in_private_namespace([&body] {
    mailbox(0);
    void* device = nullptr;
    ASSERT_EQ(init_device("nicx0", &device, 0, 0), 1024);
    vexil_test::ShiftedClocks clocks;
    signal(SIGINT, SIG_DFL);
    signal_hold hold = {};
    signal_hold_take(&hold);
    raise(SIGINT);
    body(device, clocks);
    destroy_device(device);
  }));
}

// Ctrl-C while a lock of the device is held: a NicX server that answers 1 s after it still has its
// answer taken, so that the release a failed command makes gets through; one still silent 2 s
// after the signal fails the transaction.
TEST(UnboundedWaits, CtrlCUnderAHoldLeavesALiveNicXServerTimeForTheRelease) {
  nicx_under_a_held_ctrl_c([](void* device, vexil_test::ShiftedClocks& clocks) {
    std::thread server([&clocks] { answer_late(clocks, 1, true, 0); });
    uint32_t zero = 0;
    EXPECT_EQ(config_space_access_write(0xF03BC, 4, &zero, device), 4);
    server.join();
    server = std::thread([&clocks] { answer_late(clocks, 2, false, 0); });
    uint32_t word = 0;
    EXPECT_EQ(config_space_access_read(0xF0014, 4, &word, device), -1);
    server.join();
  });
}

// Ctrl-C while the run awaits the answer to a read that takes a semaphore of the device: that
// answer decides whose the semaphore is, so it is waited for until 10 s after the signal, not 2 s
// (a NicX server answering 9 s after it still has its answer taken), and the run says once what it
// waits for; a server still silent past the 10 s fails the read.
TEST(UnboundedWaits, CtrlCUnderAHoldWaitsTenSecondsForATakesAnswer) {
  nicx_under_a_held_ctrl_c([](void* device, vexil_test::ShiftedClocks& clocks) {
    const pid_t client = static_cast<pid_t>(syscall(SYS_gettid));
    // Once the client pauses between polls of the answer (it has seen the signal by then), the
    // server takes `seconds`, then answers or not.
    const auto server = [&clocks, client](long seconds, bool answer) {
      for (int i = 0; i < 10000 && !in_call(client, {SYS_nanosleep, SYS_clock_nanosleep}); ++i)
        usleep(1000);
      answer_late(clocks, seconds, answer, 0);
    };
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    const int saved_err = dup(2);
    dup2(err[1], 2);
    close(err[1]);
    {
      HeldWait::Deciding take("tools semaphore", false);
      std::thread answering(server, 9, true);
      uint32_t word = 1;
      EXPECT_EQ(config_space_access_read(0xF03BC, 4, &word, device), 4);
      EXPECT_EQ(word, 0u);
      answering.join();
      std::thread silent(server, 20, false);
      EXPECT_EQ(config_space_access_read(0xF03BC, 4, &word, device), -1);
      silent.join();
    }
    dup2(saved_err, 2);
    close(saved_err);
    EXPECT_EQ(read_until(err[0], [](const std::string&) { return false; }, 1),
              "-W- Still waiting for the device to answer the take of the tools semaphore: 10 s at "
              "most after the interrupt.\n");
    close(err[0]);
  });
}

// Ctrl-C, then a take whose answer comes 3 s after it (within its 10 s), which took the
// semaphore: its release still has its far end's 2 s, and a NicX server that answers the release
// 1 s later frees the semaphore, with no warning.
TEST(UnboundedWaits, AReleaseAfterALateTakeStillHasItsFarEndsTime) {
  nicx_under_a_held_ctrl_c([](void*, vexil_test::ShiftedClocks& clocks) {
    mfile* mf = mopen("nicx0");
    ASSERT_NE(mf, nullptr);
    const auto read = [](mfile* m, uint32_t* v) { return mread4(m, 0xF03BC, v) == 4 ? 0 : -1; };
    const auto free_it = [](mfile* m) { return mwrite4(m, 0xF03BC, 0) == 4 ? 0 : -1; };
    vexil_test::CapturedStream err(2);
    std::thread take([&clocks] { answer_late(clocks, 3, true, 0); });
    uint32_t value = 1;
    {
      semaphore_reply_scope scope(mf, SEMAPHORE_REPLY_TAKE, "tools semaphore");
      EXPECT_EQ(semaphore_take_read(mf, read, &value), 0);
    }
    take.join();
    EXPECT_EQ(value, 0u) << "the late answer took the semaphore";
    std::thread release([&clocks] { answer_late(clocks, 1, true, 0); });
    EXPECT_EQ(semaphore_release(mf, free_it, nullptr, "tools semaphore"), SEMAPHORE_RELEASED);
    release.join();
    EXPECT_EQ(err.text().find("could not be released"), std::string::npos) << err.text();
    mclose(mf);
  });
}

// A handle on an I2C adapter whose bus carries the device's CR space (the objects stay for the
// scenario's life).
mfile* adapter_handle(const char* node, const std::function<void(vexil_sim::I2cTargets&)>& wire) {
  auto* bus = new vexil_sim::I2cTargets;
  bus->add_cr_space(0x48, *new vexil_sim::SimulatedAdapter);
  wire(*bus);
  return mopen(node);
}

struct WaitBeforeTheRequest {
  const char* what;
  std::function<mfile*()> open;  // in the scenario: the handle, then what keeps its request back
};

const WaitBeforeTheRequest kWaitsBeforeTheRequest[] = {
    {"NicX mailbox held by another client",
     [] {
       mailbox(0);
       const int fd = open(zrv_core::oNicXMailboxPath, O_RDWR);  // kept open: the lock stays
       EXPECT_EQ(flock(fd, LOCK_EX), 0);
       return mopen("nicx0");
     }},
    {"NicX mailbox left busy",
     [] {
       mailbox(1);
       return mopen("nicx0");
     }},
    {"adapter semaphore left taken",
     [] {
       setenv("USE_SEMAPHORE_TQUSB", "", 1);
       vexil_test::add_file("/dev/tqusb-1", "");
       mfile* mf = adapter_handle("/dev/tqusb-1", [](vexil_sim::I2cTargets& bus) {
         new vexil_test::UsbAdapterNode("/dev/tqusb-1", *new vexil_sim::TqusbAdapterModel(bus));
       });
       take_the_adapter_semaphore();
       return mf;
     }},
    {"NDC line taking nothing",
     [] {
       setenv("NDC_TRANSACTION_TIMEOUT", "4294967295", 1);  // 71 minutes
       vexil_test::NdcLine* line = nullptr;
       mfile* mf = adapter_handle("/dev/ndc-0.1", [&line](vexil_sim::I2cTargets& bus) {
         line = new vexil_test::NdcLine("/dev/ndc-0.1", *new vexil_sim::NdcAdapterModel(bus));
       });
       line->stop_sending();
       return mf;
     }},
};

// Ctrl-C while the run awaits the answer to a take, but the access still waits before its request
// leaves (for the NicX mailbox's lock or for it to be free, for the adapter's named semaphore, for
// room on the NDC line): no answer is due yet, so the wait ends 2 s after the signal as any other,
// with no word of a take, and the access counts as never sent (its command knows it took nothing);
// so does a release's write after it.
TEST(UnboundedWaits, CtrlCEndsAWaitBeforeTheRequestAsAnyOtherAndLeavesItUnsent) {
  for (const WaitBeforeTheRequest& row : kWaitsBeforeTheRequest) {
    SCOPED_TRACE(row.what);
    VEXIL_EXPECT_SCENARIO(vexil_test::run_in_private_namespace([&row] {
      mfile* mf = row.open();
      ASSERT_NE(mf, nullptr);
      vexil_test::ShiftedClocks clocks;
      signal(SIGINT, SIG_DFL);
      signal_hold hold = {};
      signal_hold_take(&hold);
      raise(SIGINT);
      int err[2];
      ASSERT_EQ(pipe(err), 0);
      const int saved_err = dup(2);
      dup2(err[1], 2);
      close(err[1]);
      const pid_t client = static_cast<pid_t>(syscall(SYS_gettid));
      std::atomic<bool> failed{false};
      bool in_time = false;
      // Once the access waits (it has seen the signal by then), 3 s pass; then it must end. One
      // that goes on gets past 10 s too, so that the test ends.
      std::thread clock([&] {
        for (int i = 0; i < 10000 && !in_call(client, {SYS_nanosleep, SYS_clock_nanosleep, SYS_poll,
                                                       SYS_ppoll, SYS_futex});
             ++i)
          usleep(1000);
        clocks.step_monotonic_clock(3);
        for (int i = 0; i < 10000 && !failed; ++i) usleep(1000);
        in_time = failed;
        if (!in_time) clocks.step_monotonic_clock(20);
      });
      {
        HeldWait::Deciding take("tools semaphore", false);
        uint32_t word = 0;
        EXPECT_EQ(mread4(mf, 0xF03BC, &word), -1);
        failed = true;
        EXPECT_EQ(mf->read_unsent, 1);
        EXPECT_EQ(mwrite4(mf, 0xF03BC, 0), -1);
        EXPECT_EQ(mf->write_unsent, 1);
      }
      clock.join();
      EXPECT_TRUE(in_time) << "the wait went on 3 s after the signal";
      dup2(saved_err, 2);
      close(saved_err);
      EXPECT_EQ(read_until(err[0], [](const std::string&) { return false; }, 1), "");
      close(err[0]);
    }));
  }
}

}  // namespace
