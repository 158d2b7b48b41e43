// Discovery and opens against a fake machine: each scenario runs in a child in a private mount
// namespace whose /sys/bus/pci/devices and /dev hold fake PCI functions and driver nodes.
// Also the user-level listing against this machine's real /sys/bus/pci.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_system.h"
#include "mtcr_int.h"

namespace {

using vexil_test::FakePciFunction;

// Walks count NUL-terminated names packed back to back, advancing by each name's length plus its
// terminator: "ab\0c\0" with count 2 gives {"ab","c"}, moving 3 then 2 bytes. Count 0 reads
// nothing; the count must not exceed the names actually in the buffer, so callers pass the
// listing's own return value.
std::vector<std::string> split_names(const char* buf, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    names.emplace_back(buf);
    buf += names.back().size() + 1;
  }
  return names;
}

// A negative listing count fails the expectation but is then read as zero, so split_names never
// walks an unfilled buffer; sorting makes the comparison independent of the order the enumeration
// found the nodes in.
std::vector<std::string> list(int mask, int with_vfs) {
  char buf[8192];
  int n = mdevices_v(buf, sizeof(buf), mask, with_vfs);
  EXPECT_GE(n, 0);
  std::vector<std::string> names = split_names(buf, n < 0 ? 0 : n);
  std::sort(names.begin(), names.end());
  return names;
}

// Driver mode: one function with cr and conf nodes and a second function with only a conf node.
void build_driver_machine() {
  FakePciFunction fn;
  fn.address = "0000:03:00.0";
  fn.device = 0x1021;
  fn.subsystem_device = 0x0042;
  // With no NUMA value in sysfs the record reports "NA" for this function.
  fn.numa_node.reset();
  fn.infiniband = {"crv5_0"};
  fn.net = {"eth0"};
  // The virtfn link is what gives the record of 03:00.0 its one VF entry, func 2.
  fn.virtfns = {"0000:03:00.2"};
  vexil_test::add_pci_function(fn);
  FakePciFunction vf;
  vf.address = "0000:03:00.2";
  vf.device = 0x101e;
  // The VF links back to its parent; it has an infiniband name of its own that the parent's VF
  // entry does not carry.
  vf.physfn = "0000:03:00.0";
  vf.infiniband = {"crv5_2"};
  vexil_test::add_pci_function(vf);
  FakePciFunction other;
  other.address = "0000:05:00.0";
  other.numa_node = std::string("1");
  std::string dir = vexil_test::add_pci_function(other);
  // The record still takes the name after the colon, crv5_9, which the rdma- open below resolves
  // to this function's node.
  vexil_test::make_dirs(dir + "/infiniband:crv5_9");  // older kernels: no infiniband directory
  vexil_test::add_qdx_node("tq4129_pci_cr0", "bus:dev.fn=03:00.0\n");
  vexil_test::add_qdx_node("tq4129_pciconf0", "domain:bus:dev.fn=0000:03:00.0 \n");
  // This node names function 03:00.1, which has no sysfs entry; it is listed only when the listing
  // includes VFs.
  vexil_test::add_qdx_node("tq4129_pciconf0.1", "bus:dev.fn=03:00.1\n");
  vexil_test::add_qdx_node("tq4130_pciconf0", "bus:dev.fn=05:00.0\n");
  // A node with no address text is still listed by mdevices_v, as the first test's expected names
  // show.
  vexil_test::add_qdx_node("tq4131_pciconf0", "no address here\n");
}

TEST(DriverDiscovery, ListsNodesAndSkipsOtherFunctionsWithoutVfs) {
  auto result = vexil_test::run_in_private_namespace([] {
    build_driver_machine();
    // The /dev/qdx nodes make discovery choose driver mode, so check_ul_mode reports 0.
    EXPECT_EQ(check_ul_mode(), 0);
    std::vector<std::string> expect = {"/dev/qdx/tq4129_pci_cr0", "/dev/qdx/tq4129_pciconf0",
                                       "/dev/qdx/tq4130_pciconf0", "/dev/qdx/tq4131_pciconf0"};
    EXPECT_EQ(list(MDEVS_ALL, 0), expect);
    expect.push_back("/dev/qdx/tq4129_pciconf0.1");
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(list(MDEVS_ALL, 1), expect);
    // The cable flag alone selects none of these nodes, since none is a cable node.
    EXPECT_TRUE(list(DEVFLAG_CABLE, 0).empty());

    char buf[512];
    int n = mdevices(buf, sizeof(buf), MDEVS_ALL);
    ASSERT_EQ(n, 4);
    // total is the exact size the four names take, each with its terminator.
    int total = 0;
    for (const auto& name : split_names(buf, n)) total += static_cast<int>(name.size()) + 1;
    // A buffer of exactly total bytes fits all four names; one byte less gives -1, so the size
    // check counts the last terminator too rather than truncating.
    EXPECT_EQ(mdevices(buf, total, MDEVS_ALL), 4);
    EXPECT_EQ(mdevices(buf, total - 1, MDEVS_ALL), -1) << "one byte too small";
  });
  VEXIL_EXPECT_SCENARIO(result);
}

TEST(DriverDiscovery, OneRecordPerFunctionWithIdsNamesAndVfs) {
  auto result = vexil_test::run_in_private_namespace([] {
    build_driver_machine();
    // A node whose text names an address beyond any record names none of ours: it must not
    // become, or merge into, the record of 0000:05:00.0.
    vexil_test::add_qdx_node("tq4132_pciconf0", "domain:bus:dev.fn=10000:05:00.0\n");
    int count = 0;
    // The trailing 1 includes VFs, so the VF link of 03:00.0 is filled into virtfn_arr.
    dev_info* devs = mdevices_info_v(MDEVS_ALL, &count, 1);
    ASSERT_NE(devs, nullptr);
    ASSERT_EQ(count, 3) << "cr and conf nodes of one function share a record";
    const dev_info* f3 = nullptr;
    const dev_info* f5 = nullptr;
    for (int i = 0; i < count; ++i) {
      // Bus 3 alone is not enough here, since other nodes name functions on bus 3; func 0 picks
      // the parent.
      if (devs[i].bus == 3 && devs[i].func == 0) f3 = &devs[i];
      if (devs[i].bus == 5) f5 = &devs[i];
    }
    ASSERT_NE(f3, nullptr);
    ASSERT_NE(f5, nullptr);
    EXPECT_EQ(f3->type, MDEVS_TYPE_PCI_RECORD);
    // With both a cr and a conf node for one function, the cr node becomes the record's dev_name.
    EXPECT_STREQ(f3->dev_name, "/dev/qdx/tq4129_pci_cr0");
    EXPECT_STREQ(f3->cr_dev, "/dev/qdx/tq4129_pci_cr0");
    EXPECT_STREQ(f3->conf_dev, "/dev/qdx/tq4129_pciconf0");
    // Vendor, class and subsystem vendor come from FakePciFunction's defaults, since the build
    // sets none of them.
    EXPECT_EQ(f3->vend_id, 0x15b3);
    EXPECT_EQ(f3->dev_id, 0x1021);
    EXPECT_EQ(f3->class_id, 0x020000u);
    EXPECT_EQ(f3->subsys_id, 0x0042);
    EXPECT_EQ(f3->subsys_vend_id, 0x15b3);
    EXPECT_STREQ(f3->numa_node, "NA");
    ASSERT_NE(f3->ib_devs, nullptr);
    EXPECT_STREQ(f3->ib_devs[0], "crv5_0");
    EXPECT_EQ(f3->ib_devs[1], nullptr);
    ASSERT_NE(f3->net_devs, nullptr);
    EXPECT_STREQ(f3->net_devs[0], "eth0");
    ASSERT_EQ(f3->virtfn_count, 1);
    EXPECT_STREQ(f3->virtfn_arr[0].dev_name, "0000:03:00.2");
    EXPECT_EQ(f3->virtfn_arr[0].func, 2);
    EXPECT_EQ(f3->virtfn_arr[0].ib_devs, nullptr) << "a VF lists no interface names";
    EXPECT_STREQ(f5->numa_node, "1");
    EXPECT_STREQ(f5->dev_name, "/dev/qdx/tq4130_pciconf0");
    // 05:00.0 has only a conf node, so its cr_dev is empty and dev_name is the conf node.
    EXPECT_EQ(f5->cr_dev[0], '\0');
    ASSERT_NE(f5->ib_devs, nullptr);
    EXPECT_STREQ(f5->ib_devs[0], "crv5_9");
    // The record array is freed with its count, which also frees the per-record name lists.
    mdevices_info_destroy(devs, count);
  });
  VEXIL_EXPECT_SCENARIO(result);
}

TEST(DriverOpen, ResolvesAddressesAndRdmaNamesToNodes) {
  auto result = vexil_test::run_in_private_namespace([] {
    build_driver_machine();
    mfile* mf = mopen("pciconf-0000:03:00.0");
    ASSERT_NE(mf, nullptr) << strerror(errno);
    // A pciconf- name opens the conf node with no secondary handle (secondary_fd -1) and a fresh
    // descriptor above the three standard ones.
    EXPECT_EQ(mf->access_type, (uint32_t)ACCESS_PCICONF);
    EXPECT_STREQ(mf->dev_name, "/dev/qdx/tq4129_pciconf0");
    EXPECT_STREQ(mf->orig_dev_name, "pciconf-0000:03:00.0");
    EXPECT_EQ(mf->flags, (uint32_t)DEVFLAG_PCI);
    EXPECT_EQ(mf->address_space, 2);
    EXPECT_EQ(mf->is_local, 1);
    EXPECT_EQ(mf->secondary_fd, -1);
    EXPECT_GT(mf->fd, 2);
    ASSERT_NE(mf->dinfo, nullptr);
    EXPECT_EQ(mf->dinfo->dev_id, 0x1021);
    ASSERT_NE(mf->dinfo->ib_devs, nullptr);
    EXPECT_STREQ(mf->dinfo->ib_devs[0], "crv5_0");
    char text[64];
    // get_pci_dev_name writes the bus:dev.fn form without the domain.
    ASSERT_EQ(get_pci_dev_name(mf, text), 0);
    EXPECT_STREQ(text, "03:00.0");
    ASSERT_EQ(get_pci_dev_rdma(mf, text), 0);
    EXPECT_STREQ(text, "crv5_0");
    EXPECT_EQ(mclose(mf), 0);

    // An rdma- name is resolved through the records' interface names to the node of the function
    // that owns it.
    mf = mopen("rdma-crv5_9");
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_STREQ(mf->dev_name, "/dev/qdx/tq4130_pciconf0");
    mclose(mf);

    // errno is cleared before each failing open so each check sees that open's own errno.
    errno = 0;
    EXPECT_EQ(mopen("0000:04:00.0"), nullptr);
    EXPECT_EQ(errno, ENOENT) << "not in the enumeration";
    errno = 0;
    EXPECT_EQ(mopen("pcicr-0000:05:00.0"), nullptr);
    EXPECT_EQ(errno, ENOENT) << "the function has no cr node";
    errno = 0;
    EXPECT_EQ(mopen("rdma-crv5_7"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    // Asking for memory access on a conf-node name is refused with EPERM rather than opening
    // another way.
    EXPECT_EQ(mopen_adv("pciconf-0000:03:00.0", ACCESS_PCI_MEMORY), nullptr);
    EXPECT_EQ(errno, EPERM);
  });
  VEXIL_EXPECT_SCENARIO(result);
}

TEST(DriverOpen, RefusesNamesItCannotOpen) {
  auto result = vexil_test::run_in_private_namespace([] {
    build_driver_machine();
    // A node whose name fits no transport is refused as not found, even though the file exists.
    vexil_test::add_qdx_node("foo0", "");
    errno = 0;
    EXPECT_EQ(mopen("/dev/qdx/foo0"), nullptr);
    EXPECT_EQ(errno, ENOENT) << "no transport matches the node";
    errno = 0;
    EXPECT_EQ(mopen("tq4129_pciconf0_cable_0"), nullptr);
    EXPECT_EQ(errno, EINVAL) << "the cable node is missing";
    vexil_test::add_qdx_node("E9051_cable", "");
    errno = 0;
    EXPECT_EQ(mopen("E9051_cable"), nullptr);
    EXPECT_EQ(errno, EINVAL) << "too short for the board-model cut";
    errno = 0;
    // The remote form fails here with some errno set; only that it is set is checked.
    EXPECT_EQ(mopen("localhost:9,/dev/qdx/tq4129_pciconf0"), nullptr);
    EXPECT_NE(errno, 0);
    // A 2000-character name fails as an unknown name.
    std::string huge(2000, 'z');
    errno = 0;
    EXPECT_EQ(mopen(huge.c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(mopen(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);

    // A planarized handle opens without any node of this machine being involved.
    mfile* planar = mopen("planarized_device");
    ASSERT_NE(planar, nullptr);
    EXPECT_EQ(planar->access_type, (uint32_t)ACCESS_PLANARIZED);
    EXPECT_EQ(mclose(planar), 0);

    // The effective uid is dropped so the root-owned node cannot be opened.
    ASSERT_EQ(seteuid(65534), 0);
    errno = 0;
    mfile* denied = mopen("pciconf-0000:03:00.0");
    // errno is saved before seteuid(0), which may change it, and the uid is restored before any
    // expectation so the rest of the child runs as root.
    int err = errno;
    ASSERT_EQ(seteuid(0), 0);
    EXPECT_EQ(denied, nullptr);
    EXPECT_EQ(err, EACCES);
  });
  VEXIL_EXPECT_SCENARIO(result);
}

TEST(DriverOpen, RecoveryNodeReadsTheDeviceIdThroughPread) {
  auto result = vexil_test::run_in_private_namespace([] {
    // Only this recovery node exists; no sysfs function is built, so the open relies on the node
    // alone.
    std::string node = vexil_test::add_qdx_node("tq4129_livefish0", "");
    int fd = open(node.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint32_t id_dword = 0x00030209;  // revision 3, hardware id 0x209
    // The id dword is planted at offset 0xF0014 of the plain file, which the open reads with
    // pread; 0x00030209 splits into 0x0209 in the low half and 3 in the byte above it.
    ASSERT_EQ(pwrite(fd, &id_dword, 4, 0xF0014), 4);
    close(fd);
    mfile* mf = mopen(node.c_str());
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_EQ(mf->access_type, (uint32_t)ACCESS_LIVEFISH);
    EXPECT_EQ(mf->hw_dev_id, 0x209);
    EXPECT_EQ(mf->hw_rev_id, 3);
    EXPECT_EQ(is_livefish_device(mf), 1);
    // Dword accesses on the recovery node go to the same file, so a write at 0x100 reads back
    // unchanged.
    ASSERT_EQ(mwrite4(mf, 0x100, 0x12345678), 4);
    uint32_t v = 0;
    ASSERT_EQ(mread4(mf, 0x100, &v), 4);
    EXPECT_EQ(v, 0x12345678u);
    EXPECT_EQ(mclose(mf), 0);
  });
  VEXIL_EXPECT_SCENARIO(result);
}

// A variable of a plug-in library that the open loaded (the loader never unloads it).
int plugin_variable(const char* library, const char* name) {
  void* lib = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
  if (!lib) return -1000;
  int* value = static_cast<int*>(dlsym(lib, name));
  int result = value ? *value : -1000;
  dlclose(lib);
  return result;
}

// A smart retimer (chip id 642) takes its registers through the plug-in's cdb_maccess_reg. Only
// the plug-in's answer for the device, result 0 with the reply's 7-bit status, is a register
// status; any other result or status is the plug-in's failure, never a code of 0x100 to 0x1FF.
TEST(DriverOpen, OnlyThePluginsAnswerForASmartRetimerIsARegisterStatus) {
  auto result = vexil_test::run_in_private_namespace([] {
    build_driver_machine();
    // MCABLES_PATH points the open's plug-in loader at the test plug-in.
    setenv("MCABLES_PATH", TEST_CABLE_PLUGIN, 1);
    // Opening the same path gives the test the same loaded library, so writing its variables
    // steers the plug-in the open uses.
    void* lib = dlopen(TEST_CABLE_PLUGIN, RTLD_NOW);
    ASSERT_NE(lib, nullptr);
    auto variable = [lib](const char* name) { return static_cast<int*>(dlsym(lib, name)); };
    *variable("test_cable_hw_id") = 642;
    // A chip name on the conf node; the handle is opened with mopend and its second argument 1.
    mfile* mf = mopend("/dev/qdx/tq4129_pciconf0_lx1_2", 1);
    ASSERT_NE(mf, nullptr) << strerror(errno);
    ASSERT_TRUE(is_smart_retimer(mf));
    // Each row sets the plug-in's result and reply status and gives the code maccess_reg must
    // return. For example, {0, 7} gives BAD_PARAM, {0, 0x80} gives ME_ERROR because 0x80 is beyond
    // 7 bits, {0x1FF, 7} gives ME_ERROR because the result is not 0, and {-1, 0} returns -1
    // unchanged.
    const struct {
      int rc, status, code;
    } rows[] = {{0, 0, ME_OK},
                {0, 7, ME_REG_ACCESS_BAD_PARAM},
                {0, 0x7F, ME_REG_ACCESS_UNKNOWN_ERR},
                {0, 0x80, ME_ERROR},
                {0, ME_REG_ACCESS_UNKNOWN_ERR, ME_ERROR},
                {0, -1, ME_ERROR},
                {ME_REG_ACCESS_NOT_SUPPORTED, 0, ME_ERROR},
                {0x1FF, 7, ME_ERROR},
                {ME_ICMD_STATUS_CR_FAIL, 0, ME_ICMD_STATUS_CR_FAIL},
                {-1, 0, -1}};
    for (const auto& row : rows) {
      *variable("test_cable_reg_rc") = row.rc;
      *variable("test_cable_reg_status") = row.status;
      uint8_t data[8] = {};
      int status = 0;
      // A GET of register 0xC012 with 8-byte buffers, once per row, on the same open handle.
      EXPECT_EQ(maccess_reg(mf, 0xC012, MACCESS_REG_METHOD_GET, data, 8, 8, 8, &status), row.code)
          << std::hex << "result 0x" << row.rc << ", status 0x" << row.status;
    }
    EXPECT_EQ(mclose(mf), 0);
    // Drops only the test's own reference; the loader keeps its own.
    dlclose(lib);
  });
  VEXIL_EXPECT_SCENARIO(result);
}

// The access type of the handle as the test plug-in's open entries found it.
uint32_t type_at_plugin_open = 0;

// Cable and chip handles: the plug-in opens over the node's own transport, then the handle is a
// cable (chip) handle whose device id, dwords and blocks go through the plug-in's (chip) entries.
TEST(DriverOpen, CableAndChipNamesOpenTheNodeInFrontAndThePlugin) {
  auto result = vexil_test::run_in_private_namespace([] {
    build_driver_machine();
    vexil_test::add_qdx_node("tq4129_pciconf0_cable_3", "");
    setenv("MCABLES_PATH", TEST_CABLE_PLUGIN, 1);
    void* lib = dlopen(TEST_CABLE_PLUGIN, RTLD_NOW);
    ASSERT_NE(lib, nullptr);
    *static_cast<void (**)(mfile*)>(dlsym(lib, "test_cable_open_hook")) =
        [](mfile* opened) { type_at_plugin_open = opened->access_type; };
    auto calls = [](const char* entry) { return plugin_variable(TEST_CABLE_PLUGIN, entry); };

    // The cable node's name is opened through mopend; the _cable_3 suffix selects port 3.
    mfile* mf = mopend("tq4129_pciconf0_cable_3", 1);
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_EQ(mf->is_cable, 1u);
    // The suffix is cut off, so the handle names the conf node in front of the cable.
    EXPECT_STREQ(mf->dev_name, "/dev/qdx/tq4129_pciconf0");
    EXPECT_EQ(calls("test_cable_port"), 3);
    // The plug-in sees the handle while it is still a conf-space handle; only after its open does
    // the handle become a cable handle.
    EXPECT_EQ(type_at_plugin_open, uint32_t(ACCESS_PCICONF));
    EXPECT_EQ(mf->access_type, uint32_t(ACCESS_CABLE));
    EXPECT_EQ(mf->hw_dev_id, 0xCAB) << "the device id comes through mcables_read4";
    EXPECT_EQ(calls("test_cable_read4s"), 1);
    uint32_t v = 0, out[16], in[16];
    // Each dword is distinct, so a misplaced or reordered dword would fail the comparison.
    for (uint32_t i = 0; i < 16; ++i) out[i] = 0xA0000000u + i;
    ASSERT_EQ(mwrite4(mf, 8, 0x5A5A), 4);
    ASSERT_EQ(mread4(mf, 8, &v), 4);
    EXPECT_EQ(v, 0x5A5Au);
    EXPECT_EQ(mwrite4_block(mf, 64, out, 64), 64);
    EXPECT_EQ(mread4_block(mf, 64, in, 64), 64);
    EXPECT_EQ(memcmp(in, out, 64), 0);
    // A block at offset 240 that the plug-in does not serve returns 0 bytes rather than an error.
    EXPECT_EQ(mread4_block(mf, 240, in, 64), 0) << "the plug-in did none of it";
    EXPECT_EQ(calls("test_cable_read4s"), 2);
    EXPECT_EQ(calls("test_cable_write4s"), 1);
    EXPECT_EQ(calls("test_cable_block_reads"), 2) << "one call per block, not per chunk";
    EXPECT_EQ(calls("test_cable_block_writes"), 1);
    EXPECT_EQ(mclose(mf), 0);
    EXPECT_EQ(calls("test_cable_closes"), 1);

    errno = 0;
    // mopen still opens through the plug-in before refusing, which is why the open and close
    // counts both rise to 2.
    EXPECT_EQ(mopen("tq4129_pciconf0_cable_3"), nullptr);
    EXPECT_EQ(errno, EPERM) << "mopen takes no cable";
    EXPECT_EQ(calls("test_cable_opens"), 2);
    EXPECT_EQ(calls("test_cable_closes"), 2) << "the refused handle is closed";

    type_at_plugin_open = 0;
    // Baseline of the cable entries' reads, to show the chip handle below adds none.
    const int cable_reads = calls("test_cable_read4s");
    // A chip name, with the _lx1_2 suffix cut so dev_name is the conf node again.
    mf = mopend("/dev/qdx/tq4129_pciconf0_lx1_2", 1);
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_STREQ(mf->dev_name, "/dev/qdx/tq4129_pciconf0") << "the name is cut at the chip token";
    EXPECT_EQ(type_at_plugin_open, uint32_t(ACCESS_PCICONF));
    EXPECT_EQ(mf->access_type, uint32_t(ACCESS_CABLON_CHIP));
    EXPECT_EQ(mf->hw_dev_id, 0xCAB);
    ASSERT_EQ(mwrite4(mf, 8, 0x1234), 4);
    ASSERT_EQ(mread4(mf, 8, &v), 4);
    EXPECT_EQ(v, 0x1234u);
    uint32_t chip_in[32], chip_out[32] = {};
    // 128 bytes reach the chip entries as two 64-byte chunks each way, unlike the cable entries'
    // single call per block.
    EXPECT_EQ(mwrite4_block(mf, 0, chip_out, 128), 128);
    EXPECT_EQ(mread4_block(mf, 0, chip_in, 128), 128);
    // Two chip dword reads: one for the device id at open, one for the mread4.
    EXPECT_EQ(calls("test_cable_chip_read4s"), 2);
    EXPECT_EQ(calls("test_cable_chip_write4s"), 1);
    EXPECT_EQ(calls("test_cable_chip_block_reads"), 2) << "two chunks of 64";
    EXPECT_EQ(calls("test_cable_chip_block_writes"), 2);
    EXPECT_EQ(calls("test_cable_read4s"), cable_reads) << "nothing of the chip went to the cable entries";
    EXPECT_EQ(mclose(mf), 0);
    EXPECT_EQ(calls("test_cable_closes"), 2) << "mcables_close is for cables only";

    errno = 0;
    EXPECT_EQ(mopen("/dev/qdx/tq4129_pciconf0_lx1_2"), nullptr);
    EXPECT_EQ(errno, EPERM) << "mopen takes no cable chip";
    // mopen went through the chip open before refusing, so the chip opens reach 2.
    EXPECT_EQ(calls("test_cable_chip_opens"), 2);
    dlclose(lib);
  });
  VEXIL_EXPECT_SCENARIO(result);
}

TEST(DriverOpen, APluginThatRefusesFailsTheOpenAndOnlyTheChipPathSaysSo) {
  auto result = vexil_test::run_in_private_namespace([] {
    build_driver_machine();
    vexil_test::add_qdx_node("tq4129_pciconf0_cable_0", "");
    setenv("MCABLES_PATH", REFUSING_CABLE_PLUGIN, 1);
    mfile* mf = nullptr;
    // Captures standard output (descriptor 1) while the chip open runs.
    std::string out =
        vexil_test::written_to(1, [&] { mf = mopend("/dev/qdx/tq4129_pciconf0_lx1", 1); });
    EXPECT_EQ(mf, nullptr);
    // The chip path reports the refusal on standard output, with no newline.
    EXPECT_EQ(out, "failed to call mcables_chip_open");
    EXPECT_EQ(plugin_variable(REFUSING_CABLE_PLUGIN, "refusing_cable_opens"), 1);

    // The cable path fails silently, though the plug-in's open was still called.
    out = vexil_test::written_to(1, [&] { mf = mopend("tq4129_pciconf0_cable_0", 1); });
    EXPECT_EQ(mf, nullptr);
    EXPECT_EQ(out, "");
    EXPECT_EQ(plugin_variable(REFUSING_CABLE_PLUGIN, "refusing_cable_opens"), 2);
  });
  VEXIL_EXPECT_SCENARIO(result);
}

// A cable plug-in that others could change is refused with one line, not one per index of the
// pair the open tries.
TEST(DriverOpen, ACablePluginOthersCouldChangeIsRefusedOnce) {
  // The plug-in's bytes are read before the namespace is entered and captured by reference for the
  // child, which copies them into its own /tmp.
  std::ifstream src(TEST_CABLE_PLUGIN, std::ios::binary);
  const std::string library((std::istreambuf_iterator<char>(src)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(library.empty());
  auto result = vexil_test::run_in_private_namespace([&library] {
    build_driver_machine();
    vexil_test::add_qdx_node("tq4129_pciconf0_cable_0", "");
    vexil_test::add_file("/tmp/mcables.so", library);
    // Mode 0666 makes the copy writable by group and others, which is what the loader refuses.
    ASSERT_EQ(chmod("/tmp/mcables.so", 0666), 0);
    setenv("MCABLES_PATH", "/tmp/mcables.so", 1);
    mfile* mf = nullptr;
    const std::string err = vexil_test::written_to(2, [&] { mf = mopend("tq4129_pciconf0_cable_0", 1); });
    EXPECT_EQ(mf, nullptr);
    const std::string refusal =
        "-E- Refusing to load the plug-in /tmp/mcables.so: /tmp/mcables.so may be written by users other "
        "than its owner\n";
    // The refusal must appear once: a second search starting just after the first match finds no
    // further refusal.
    const size_t at = err.find(refusal);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find("-E- Refusing", at + 1), std::string::npos) << err;
  });
  VEXIL_EXPECT_SCENARIO(result);
}

// User-level mode: no driver nodes, functions only in sysfs.
void build_user_level_machine() {
  FakePciFunction nic;
  nic.address = "0000:03:00.0";
  nic.device = 0x1021;
  nic.infiniband = {"crv5_0"};
  vexil_test::add_pci_function(nic);
  FakePciFunction foreign;
  foreign.address = "0000:04:00.0";
  // Another vendor's id with a supported device id, so only the vendor filter can exclude it.
  foreign.vendor = 0x8086;
  foreign.device = 0x1021;
  vexil_test::add_pci_function(foreign);
  FakePciFunction storage;  // the maker's, but neither supported nor a channel
  storage.address = "0000:05:00.0";
  storage.device = 0x9999;
  storage.class_code = 0x010000;
  vexil_test::add_pci_function(storage);
  FakePciFunction channel;  // unsupported id, network class, supported sibling
  channel.address = "0000:06:00.0";
  channel.device = 0x9999;
  vexil_test::add_pci_function(channel);
  FakePciFunction sibling;
  sibling.address = "0000:06:00.1";
  sibling.device = 0x101d;
  vexil_test::add_pci_function(sibling);
  FakePciFunction vf;
  vf.address = "0000:03:01.0";
  vf.device = 0x101e;
  vf.physfn = "0000:03:00.0";
  // The VF is not among the names listed below.
  vexil_test::add_pci_function(vf);
}

TEST(UserLevelDiscovery, ListsTheMakersSupportedFunctions) {
  auto result = vexil_test::run_in_private_namespace([] {
    build_user_level_machine();
    // With no /dev/qdx nodes discovery is in user-level mode, so check_ul_mode reports 1.
    EXPECT_EQ(check_ul_mode(), 1);
    EXPECT_EQ(get_device_flags("03:00.0"), (uint32_t)DEVFLAG_PCI);
    // A host:port prefix makes the same address remote.
    EXPECT_EQ(get_device_flags("host:1234,03:00.0"), (uint32_t)DEVFLAG_REMOTE);
    char buf[1024];
    int n = mdevices_v_ul(buf, sizeof(buf), DEVFLAG_PCI, 0);
    // Only 03:00.0 and the channel 06:00.0 are listed; the other vendor's function, the storage
    // function, the sibling and the VF are not.
    ASSERT_EQ(n, 2);
    std::vector<std::string> names = split_names(buf, n);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"0000:03:00.0", "0000:06:00.0"}));
    EXPECT_EQ(mdevices_v_ul(buf, sizeof(buf), DEVFLAG_CABLE, 0), 0) << "nothing without 0x20";
    EXPECT_EQ(is_supported_device_id_on_same_bus("0000:06:00.0"), 2);
    // The channel qualifies by its network class and supported sibling; the storage function does
    // not.
    EXPECT_EQ(is_auxiliary_comm_channel("0000:06:00.0"), 1);
    EXPECT_EQ(is_auxiliary_comm_channel("0000:05:00.0"), 0);

    int count = 0;
    dev_info* devs = mdevices_info_v(DEVFLAG_PCI, &count, 0);
    ASSERT_EQ(count, 2);
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(devs[i].ul_mode, 1);
      // A user-level record names the function itself as its conf device and has no cr device.
      EXPECT_STREQ(devs[i].conf_dev, devs[i].dev_name);
      EXPECT_EQ(devs[i].cr_dev[0], '\0');
      if (devs[i].bus == 6) {
        EXPECT_EQ(devs[i].dev_id, 0x101d) << "ids of the supported sibling";
      }
    }
    mdevices_info_destroy(devs, count);

    mfile mf = {};
    // Fills mf.dinfo from sysfs; the caller owns the name lists and the struct, and frees them as
    // the next lines do.
    ASSERT_EQ(init_dev_info_ul(&mf, "0000:03:00.0", 0, 3, 0, 0), 0);
    ASSERT_NE(mf.dinfo, nullptr);
    EXPECT_STREQ(mf.dinfo->ib_devs[0], "crv5_0");
    EXPECT_EQ(mf.cr_space_offset, 0u);
    free_name_list(mf.dinfo->ib_devs);
    free_name_list(mf.dinfo->net_devs);
    free(mf.dinfo);
    mfile none = {};
    // An address with no sysfs function gives 1 and no info.
    EXPECT_EQ(init_dev_info_ul(&none, "0000:09:00.0", 0, 9, 0, 0), 1);
  });
  VEXIL_EXPECT_SCENARIO(result);
}

TEST(UserLevelDiscovery, DriverNodesDecideDriverMode) {
  auto result = vexil_test::run_in_private_namespace([] {
    build_user_level_machine();
    // One driver node is enough to switch the machine to driver mode, after which a bare bus
    // address is reported as remote.
    vexil_test::add_qdx_node("tq4129_pciconf0", "bus:dev.fn=03:00.0\n");
    EXPECT_EQ(check_ul_mode(), 0);
    EXPECT_EQ(get_device_flags("03:00.0"), (uint32_t)DEVFLAG_REMOTE);
  });
  VEXIL_EXPECT_SCENARIO(result);
}

// A configuration file shorter than the header is said to be short: the end of a file sets no
// errno, so whatever an earlier call left there must not be named.
TEST(UserLevelDiscovery, AShortConfigFileIsSaidToBeShort) {
  auto result = vexil_test::run_in_private_namespace([] {
    // One config file is empty and one has 16 bytes, both short of the 64 the reader wants.
    const struct { const char* address; size_t bytes; } functions[] = {{"0000:03:00.0", 0}, {"0000:04:00.0", 16}};
    for (const auto& f : functions) {
      FakePciFunction fn;
      fn.address = f.address;
      vexil_test::add_file(vexil_test::add_pci_function(fn) + "/config", std::string(f.bytes, '\x15'));
    }
    int count = 0;
    dev_info* devs = nullptr;
    const std::string err = vexil_test::written_to(2, [&] {
      // A stale errno is planted so a message that named errno would show it instead of "short
      // read".
      errno = EEXIST;
      devs = mdevices_info_v_ul(DEVFLAG_PCI, &count, 0);
    });
    for (const auto& f : functions)
      EXPECT_NE(err.find("Failed to read from (/sys/bus/pci/devices/" + std::string(f.address) +
                         "/config): short read, " + std::to_string(f.bytes) + " of 64 bytes\n"),
                std::string::npos)
          << err;
    // Destroyed with whatever count the listing returned, even after the failed reads.
    mdevices_info_destroy(devs, count);
  });
  VEXIL_EXPECT_SCENARIO(result);
}

// Addresses the record cannot hold (a 16-bit domain, an 8-bit bus) are skipped, both as functions
// and as VF links: cast down they would alias the function 0000:03:00.0.
TEST(UserLevelDiscovery, AddressesBeyondTheRecordAreSkipped) {
  auto result = vexil_test::run_in_private_namespace([] {
    FakePciFunction nic;
    nic.address = "0000:03:00.0";
    // Of the three VF links only 0000:03:00.3 fits the record: the others have a domain or bus too
    // wide.
    nic.virtfns = {"10000:03:00.2", "0000:03:00.3", "0000:1ff:00.4"};
    vexil_test::add_pci_function(nic);
    for (const char* address : {"10000:03:00.0", "ffffff:1ff:ff.0", "100000000:03:00.0"}) {
      FakePciFunction alias;
      alias.address = address;
      vexil_test::add_pci_function(alias);
    }
    char buf[1024];
    int n = mdevices_v_ul(buf, sizeof(buf), DEVFLAG_PCI, 0);
    // A negative count is read as no names, so the expectation fails cleanly rather than walking
    // the buffer.
    EXPECT_EQ(split_names(buf, n < 0 ? 0 : n), std::vector<std::string>{"0000:03:00.0"});
    int count = 0;
    dev_info* devs = mdevices_info_v_ul(DEVFLAG_PCI, &count, 1);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(devs[0].domain, 0);
    EXPECT_EQ(devs[0].bus, 3);
    ASSERT_EQ(devs[0].virtfn_count, 1);
    EXPECT_STREQ(devs[0].virtfn_arr[0].dev_name, "0000:03:00.3");
    EXPECT_EQ(devs[0].virtfn_arr[0].func, 3);
    mdevices_info_destroy(devs, count);
  });
  VEXIL_EXPECT_SCENARIO(result);
}

// The machine's own PCI functions are not the maker's: the filter lists none and does not fail.
TEST(RealMachine, UserLevelListingFiltersOtherVendors) {
  // Runs outside any namespace, so it lists this machine's real functions into a 64 KiB buffer.
  char buf[65536];
  int n = mdevices_v_ul(buf, sizeof(buf), DEVFLAG_PCI, 1);
  ASSERT_GE(n, 0);
  for (const std::string& name : split_names(buf, n)) {
    std::ifstream vendor("/sys/bus/pci/devices/" + name + "/vendor");
    unsigned long id = 0;
    vendor >> std::hex >> id;
    // Every listed name must have one of the two vendor ids the filter accepts.
    EXPECT_TRUE(id == 0x15b3 || id == 0x10de) << name;
  }
  // count starts at -1, so a call that never set it cannot match a non-negative n.
  int count = -1;
  dev_info* devs = mdevices_info_v_ul(DEVFLAG_PCI, &count, 1);
  EXPECT_EQ(count, n);
  mdevices_info_destroy(devs, count);
}

}  // namespace
