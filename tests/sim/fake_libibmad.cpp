// The fake libibmad: the thirteen entry points over one simulated adapter (fake_libibmad.h).
#include "fake_libibmad.h"

#include <endian.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <type_traits>

#include "LibIBMadRecords.h"
#include "tlv_frames.h"

using namespace zrv_core::ibmad;

namespace fake_ibmad {
namespace {

// Data areas by transport: an SMP answer is 64 bytes, a vendor GMP 232 and a class 0x0A frame 224.
// A GMP register block moves 220 bytes starting at byte 12 of the vendor area, so 12 + 220 fills
// all 232.
constexpr unsigned kSmpData = 64;
constexpr unsigned kVendorData = 232;
constexpr unsigned kClassAData = 224;
constexpr unsigned kGmpBlock = 220;
// Returned for a request that does not fit or makes no sense, and for an attribute nobody answers.
// gmp_status_of's default of 28 is the same value as kStatusBadData.
constexpr int kStatusBadData = 0x1C;
constexpr int kStatusAttributeNotSupported = 0x0C;

// Its address is the handle every successful open returns, so all opens share one handle, and the
// close entry point never looks at which one it gets.
char the_port[64];  // what an open returns; never looked into

// memcpy reads at any byte offset without alignment. Wire fields are big-endian: the bytes 00 0F
// 00 14 load as 0xF0014.
uint32_t load_be32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return be32toh(v);
}
void store_be32(uint8_t* p, uint32_t v) {
  v = htobe32(v);
  memcpy(p, &v, 4);
}

// The MAD status a register status travels as over GMP.
int gmp_status_of(uint8_t reg_status) {
  // Only statuses 1, 4, 5 and 6 get a status of their own; every other value becomes 28. Both
  // callers pass only non-zero statuses, since they test the status before calling.
  switch (reg_status) {
    case 1: return 1;
    case 4: return 20;
    case 5: return 4;
    case 6: return 12;
    default: return 28;
  }
}

}  // namespace

// Runs once, on the first far_end() call. reset() comes first so that the seed below lands on a
// fresh store and accelerator. FAKE_IBMAD_RECORD names an append log, and FAKE_IBMAD_FAULTS holds
// a comma list in which unknown words are ignored.
Adapter::Adapter() {
  reset();
  if (const char* path = getenv("FAKE_IBMAD_RECORD")) record_path = path;
  if (const char* words = getenv("FAKE_IBMAD_FAULTS")) {
    std::stringstream list(words);
    std::string w;
    while (std::getline(list, w, ',')) {
      if (w == "refuse_port") faults.refuse_port = true;
      else if (w == "refuse_smp_port") faults.refuse_smp_port = true;
      else if (w == "unresolved") faults.unresolved = true;
      else if (w == "no_gmp_cr") faults.no_gmp_cr = true;
      else if (w.compare(0, 10, "no_reg_gmp") == 0) {
        // no_reg_gmp[:<nth>]
        faults.no_reg_gmp = true;
        // Needs at least one character after the colon: no_reg_gmp:3 sets no_reg_gmp_from to 3,
        // while a bare no_reg_gmp leaves it as Faults() set it.
        if (w.size() > 11 && w[10] == ':')
          faults.no_reg_gmp_from = (unsigned)strtoul(w.c_str() + 11, nullptr, 0);
      }
      else if (w == "no_reply") faults.no_reply = true;
      else if (w == "unmanaged") faults.unmanaged = true;
      else if (w.compare(0, 7, "status:") == 0) {
        // status:<attribute>:<MAD status>, numbers as C literals
        char* rest = nullptr;
        // For status:0x51:0x1C:2 this gives attribute 0x51 and status 0x1C, and only the second
        // such MAD fails. A missing status reads 0, and a missing count reads 0, which
        // status_fault takes as every MAD of that attribute.
        faults.status_attribute = (unsigned)strtoul(w.c_str() + 7, &rest, 0);
        faults.status = *rest == ':' ? (int)strtol(rest + 1, &rest, 0) : 0;
        faults.status_nth = *rest == ':' ? (unsigned)strtoul(rest + 1, nullptr, 0) : 0;
      }
    }
  }
  // Any value other than exactly "1" seeds nothing. The counts are cleared afterwards so tests
  // start from zero register traffic.
  const char* seed = getenv("FAKE_IBMAD_SEED");
  if (seed && strcmp(seed, "1") == 0) {
    accelerator->add_group("alpha", {0, 1, 2, 3});
    accelerator->add_partition({1, 2}, {8, 9, 10, 11}, 2);
    // Twenty VHCA ids: entries 14 on lie past the first 220-byte block.
    std::vector<uint16_t> many;
    for (uint16_t id = 3; id <= 22; ++id) many.push_back(id);
    accelerator->add_group("beta", {4, 5});
    accelerator->add_partition(many, {12, 13}, 1);
    registers.reset_counts();
  }
}

// Rebuilds the register store and installs an accelerator on it, leaves CR space holding one
// preset word and restores the per-register GMP sizes. record_path, retries, timeout and the
// file-level writes map of partial GMP writes are left as they were.
void Adapter::reset() {
  registers = vexil_sim::RegisterStore();
  accelerator = vexil_sim::Accelerator::install(registers);
  cr.clear();
  cr[0xF0014] = 0x212;
  // Registers missing from this map count as one 220-byte block in gmp_register. At 768 bytes the
  // partition register spans four blocks. The test sets 3520 bytes (16 blocks) for a register so
  // that a read of any length is answered.
  register_sizes = {{vexil_sim::kRegNicCapExt, 128},
                    {vexil_sim::kRegNicHxuEug, 256},
                    {vexil_sim::kRegNicHxuEuPartition, 768}};
  faults = Faults();
  calls.clear();
  open_ports = 0;
  classes.clear();
  semaphore_key = 0;
  mkey = 0;
}

namespace {

// A function-local static: built on first use and shared by every entry point and by
// fake_ibmad_adapter(), so state carries from one test to the next unless reset() is called.
Adapter& far_end() {
  static Adapter adapter;
  return adapter;
}

// Every entry point records itself first. The call is always kept in memory; the file is reopened
// in append mode for each call, so lines accumulate, and a path that cannot be opened just skips
// the file.
void record(const Call& call) {
  Adapter& a = far_end();
  a.calls.push_back(call);
  if (a.record_path.empty()) return;
  FILE* f = fopen(a.record_path.c_str(), "a");
  if (!f) return;
  fprintf(f, "%s class=0x%x method=%u attr=0x%x mod=0x%x\n", call.entry.c_str(), call.mgmt_class,
          call.method, call.attribute, call.modifier);
  fclose(f);
}

// Whether the status fault answers this MAD of `attribute` (counting it when only one does).
bool status_fault(unsigned attribute) {
  // Attribute 0 turns the fault off. With status_nth 0 every matching MAD fails. Otherwise
  // status_seen counts only matching MADs and just the nth fails: with nth 2, the first and third
  // pass and the second fails.
  Faults& f = far_end().faults;
  if (f.status_attribute == 0 || f.status_attribute != attribute) return false;
  return f.status_nth == 0 || ++f.status_seen == f.status_nth;
}

// A register SET that reached the store: a line of its own in the record.
void record_register_set(uint16_t register_id) {
  // Called before the store executes the SET, so a SET the store then refuses still gets its line.
  Adapter& a = far_end();
  if (a.record_path.empty()) return;
  FILE* f = fopen(a.record_path.c_str(), "a");
  if (!f) return;
  fprintf(f, "register_set id=0x%x\n", register_id);
  fclose(f);
}

Call make_call(const char* entry, unsigned mgmt_class, unsigned method, unsigned attribute,
               unsigned modifier, const void* data, unsigned size) {
  Call c;
  c.entry = entry;
  c.mgmt_class = mgmt_class;
  c.method = method;
  c.attribute = attribute;
  c.modifier = modifier;
  if (data) c.sent.assign((const uint8_t*)data, (const uint8_t*)data + size);
  return c;
}

// A register frame (operation TLV, register TLV, image) in a carrier of `size` bytes.
void register_frame(uint8_t* data, unsigned size) {
  using namespace vexil_sim;
  // The image length is the register TLV's len in dwords minus one header dword: len 5 gives 16
  // bytes. If the type check fails or the image overflows the carrier, only a bad-parameter status
  // goes back and the image is left as sent. The response bit is set either way.
  OperationTlv op = decode_operation_tlv(data);
  RegTlv reg = decode_reg_tlv(data + kOperationTlvBytes);
  const unsigned room = size - kOperationTlvBytes - kRegTlvBytes;
  unsigned length = reg.len ? reg.len * 4u - 4u : 0;
  op.r = 1;
  if (op.type != kOperationTlvType || reg.type != kRegTlvType || length > room) {
    op.status = kRegStatusBadParameter;
    encode_operation_tlv(op, data);
    return;
  }
  RegisterAccess access;
  access.register_id = op.register_id;
  access.method = op.method;
  uint8_t* image = data + kOperationTlvBytes + kRegTlvBytes;
  access.image.assign(image, image + length);
  if (access.method == kMethodSet) record_register_set(access.register_id);
  // The store may change the image's size. Only up to the requested length is copied back: a
  // longer answer is cut, and a shorter one leaves the rest of the carrier's image as sent.
  op.status = far_end().registers.execute(access);
  memcpy(image, access.image.data(), std::min<size_t>(length, access.image.size()));
  encode_operation_tlv(op, data);
}

// CR space packets: dwords or records from byte 8 of a data area of `size` bytes.
bool cr_packet(uint8_t* data, unsigned size, unsigned modifier, bool set) {
  Adapter& a = far_end();
  // Modifier bit 23 selects record mode: bits 16–22 count 12-byte records of address, data and
  // mask. A SET changes only the masked bits, so old 0xFF00 with data 0x1234 and mask 0x00FF gives
  // 0xFF34. An SMP's 64 bytes hold at most 4 records, since 8 + 12·5 = 68.
  if (modifier & 0x800000) {
    const unsigned records = (modifier >> 16) & 0x7F;
    if (8 + 12 * records > size) return false;
    for (unsigned k = 0; k < records; ++k) {
      uint8_t* r = data + 8 + 12 * k;
      const uint32_t address = load_be32(r);
      if (set) {
        const uint32_t mask = load_be32(r + 8);
        a.cr[address] = (a.cr[address] & ~mask) | (load_be32(r + 4) & mask);
      }
      store_be32(r + 4, a.cr[address]);
    }
    return true;
  }
  // Otherwise bits 16–23 count dwords, and the address joins the top modifier byte (as bits 16–23)
  // to the low 16 bits: 0x0F020014 covers 0xF0014 and 0xF0018. Addresses never written read 0,
  // because map operator[] inserts zero. An SMP carries at most 14 dwords.
  const unsigned dwords = (modifier >> 16) & 0xFF;
  if (8 + 4 * dwords > size) return false;
  const uint32_t address = ((modifier >> 24) << 16) | (modifier & 0xFFFF);
  for (unsigned k = 0; k < dwords; ++k) {
    if (set) a.cr[address + 4 * k] = load_be32(data + 8 + 4 * k);
    store_be32(data + 8 + 4 * k, a.cr[address + 4 * k]);
  }
  return true;
}

// The in-band semaphore: query, lock (op 1) and release (op 3).
void semaphore(uint8_t* data) {
  using vexil_sim::get_bits;
  using vexil_sim::set_bits;
  Adapter& a = far_end();
  // Every answer carries max_sem_addr. A lock takes a key only when none is held, and answers 0
  // when refused. A release must present the held key, and answers the key still held (0 once
  // released). Any other op leaves the key field as sent.
  const unsigned op = get_bits(data, 46, 2);
  const uint32_t key = get_bits(data, 64, 32);
  set_bits(data, 24, 8, a.max_sem_addr);
  if (op == 1) {
    uint32_t given = 0;
    if (a.semaphore_key == 0) given = a.semaphore_key = 0x5EA0001;
    set_bits(data, 64, 32, given);
  } else if (op == 3) {
    if (key && key == a.semaphore_key) a.semaphore_key = 0;
    set_bits(data, 64, 32, a.semaphore_key);
  }
}

// One SMP; the answer is left in `data` (64 bytes). Returns the MAD status, or -1 for no reply.
int smp(uint8_t* data, unsigned attribute, unsigned modifier, bool set) {
  // The no-reply and status faults come before the attribute is examined, so they hit every
  // attribute, unknown ones too. The unmanaged fault silences attribute 0x12 only.
  const Faults& f = far_end().faults;
  if (f.no_reply) return -1;
  if (status_fault(attribute)) return f.status;
  switch (attribute) {
    case 0xFF52:
      register_frame(data, kSmpData);
      return 0;
    case 0xFF50:
      return cr_packet(data, kSmpData, modifier, set) ? 0 : kStatusBadData;
    case 0xFF53:
      semaphore(data);
      return 0;
    case 0x12:
      if (f.unmanaged) return -1;
      data[16] = (uint8_t)(f.enhanced_port ? 0x08 : 0);
      return 0;
    default:
      return kStatusAttributeNotSupported;
  }
}

// Logged as method 1 for a query and 2 for a set. No reply (-1) reaches the caller as rstatus 0
// with a null return, which is the only way to tell it from a MAD error.
uint8_t* smp_call(const char* entry, void* buf, unsigned attribute, unsigned modifier,
                  unsigned timeout, int* rstatus, bool set) {
  Call c = make_call(entry, 0, set ? 2 : 1, attribute, modifier, buf, kSmpData);
  c.timeout = (int)timeout;
  c.key = far_end().mkey;
  record(c);
  const int status = smp((uint8_t*)buf, attribute, modifier, set);
  if (rstatus) *rstatus = status < 0 ? 0 : status;
  return status == 0 ? (uint8_t*)buf : nullptr;
}

// A vendor GMP register access, one 220-byte block per MAD. A read answers each block on its
// own: the block's request names the register instance (its index fields lie in the first 220
// bytes), the register is read and the block's part of it goes back. A write gathers the blocks
// and writes the register with the last one.
std::map<uint16_t, std::vector<uint8_t>> writes;

// The block index is bytes 8–9, big-endian. For a 768-byte register, block 3 starts at 660 and
// takes 108 bytes. A read copies at most one block of the request into a zeroed image of the full
// size, then executes the whole register for every block.
int gmp_register(uint8_t* data, unsigned method, uint16_t register_id) {
  Adapter& a = far_end();
  auto size_it = a.register_sizes.find(register_id);
  const unsigned size = size_it == a.register_sizes.end() ? kGmpBlock : size_it->second;
  const unsigned blocks = (size + kGmpBlock - 1) / kGmpBlock;
  const unsigned block = (unsigned)(data[8] << 8 | data[9]);
  if (block >= blocks) return kStatusBadData;
  const unsigned at = block * kGmpBlock;
  const unsigned take = std::min(kGmpBlock, size - at);
  vexil_sim::RegisterAccess access;
  access.register_id = register_id;
  access.method = (uint8_t)method;
  if (method == 1) {
    access.image.assign(size, 0);
    memcpy(access.image.data(), data + 12, std::min(kGmpBlock, size));
    const uint8_t status = a.registers.execute(access);
    if (status) return gmp_status_of(status);
    // The store may hand back an image of another size. Resizing keeps the copy of the slice at
    // `at` inside the image.
    access.image.resize(size);
  } else if (method == 2) {
    // Block 0, or a held image of the wrong size, starts a fresh zeroed image. Each later block
    // fills its own slice, and only the block numbered blocks−1 executes the SET; earlier blocks
    // just echo their slice back.
    std::vector<uint8_t>& image = writes[register_id];
    if (block == 0 || image.size() != size) image.assign(size, 0);
    memcpy(image.data() + at, data + 12, take);
    access.image = image;
    if (block + 1 == blocks) {
      record_register_set(register_id);
      const uint8_t status = a.registers.execute(access);
      if (status) return gmp_status_of(status);
    }
  } else {
    return kStatusBadData;
  }
  // Each block, read or write, answers only its own slice. The 220 bytes are zeroed first, so a
  // short final block ends in zeros.
  memset(data + 12, 0, kGmpBlock);
  memcpy(data + 12, access.image.data() + at, take);
  return 0;
}

// General information: dword 34 carries the register-access (20) and reset (25) bits.
void general_info(uint8_t* data) {
  // Everything past byte 8 is cleared first. general_infos counts queries only while no_reg_gmp is
  // set. With no_reg_gmp_from 2, the first query still shows the register-access bit and every
  // later one loses it.
  Faults& f = far_end().faults;
  memset(data + 8, 0, kVendorData - 8);
  uint32_t caps = 0;
  const bool cleared = f.no_reg_gmp && ++f.general_infos >= f.no_reg_gmp_from;
  if (!cleared) caps |= 1u << 20;
  if (f.reset_supported) caps |= 1u << 25;
  store_be32(data + 4 * 34, caps);
}

// One vendor GMP of class 0x0A; returns the MAD status, or -1 for no reply.
int vendor(uint8_t* data, unsigned method, unsigned attribute, unsigned modifier) {
  // Attribute 0x50 moves CR space, with method 2 counting as a write; the no_gmp_cr fault leaves
  // it unanswered. Attribute 0x51 reads the register id from the modifier's low 16 bits.
  const Faults& f = far_end().faults;
  if (f.no_reply) return -1;
  if (status_fault(attribute)) return f.status;
  switch (attribute) {
    case 0x17:
      general_info(data);
      return 0;
    case 0x50:
      if (f.no_gmp_cr) return -1;
      return cr_packet(data, kVendorData, modifier, method == 2) ? 0 : kStatusBadData;
    case 0x51:
      return gmp_register(data, method, (uint16_t)modifier);
    case 0x12:
      return 0;
    default:
      return kStatusAttributeNotSupported;
  }
}

}  // namespace
}  // namespace fake_ibmad

using fake_ibmad::Call;
using fake_ibmad::far_end;
using fake_ibmad::make_call;
using fake_ibmad::record;

extern "C" {

// Gives C code the same far-end object that every entry point acts on.
fake_ibmad::Adapter* fake_ibmad_adapter() { return &far_end(); }

// The device name, port and classes are kept before any fault is checked, so a refused open can
// still be inspected. refuse_smp_port refuses only when class 0x01 or 0x81 is among those asked
// for. open_ports grows only on success.
sPort* mad_rpc_open_port(char* dev_name, int dev_port, int* mgmt_classes, int num_classes) {
  fake_ibmad::Adapter& a = far_end();
  record(make_call("mad_rpc_open_port", 0, 0, 0, 0, nullptr, 0));
  a.ca_name = dev_name ? dev_name : "";
  a.port_number = dev_port;
  a.classes.assign(mgmt_classes, mgmt_classes + num_classes);
  if (a.faults.refuse_port) return nullptr;
  for (int c : a.classes)
    if (a.faults.refuse_smp_port && (c == 0x01 || c == 0x81)) return nullptr;
  ++a.open_ports;
  return reinterpret_cast<sPort*>(fake_ibmad::the_port);
}

// Decrements whichever handle it gets, and whether or not the matching open succeeded.
void mad_rpc_close_port(sPort*) {
  record(make_call("mad_rpc_close_port", 0, 0, 0, 0, nullptr, 0));
  --far_end().open_ports;
}

void mad_rpc_set_retries(sPort*, int retries) { far_end().retries = retries; }

void mad_rpc_set_timeout(sPort*, int timeout) { far_end().timeout = timeout; }

// A LID string is parsed as a C literal ("5" or "0x5"); any other kind is read as a comma list of
// hops, keeping up to oSubnetPathHopsMax. What was asked is stored even when the unresolved fault
// or a null string returns -1.
int ib_resolve_portid_str_via(sPortId* portid, char* addr_str, int dest, sPortId*, const sPort*) {
  fake_ibmad::Adapter& a = far_end();
  record(make_call("ib_resolve_portid_str_via", 0, 0, 0, 0, nullptr, 0));
  a.resolved = addr_str ? addr_str : "";
  a.resolved_kind = dest;
  if (a.faults.unresolved || !addr_str) return -1;
  memset(portid, 0, sizeof(*portid));
  if (dest == oDestLid) {
    portid->lid = (int)strtol(addr_str, nullptr, 0);
  } else {
    std::stringstream path(a.resolved);
    std::string hop;
    while (std::getline(path, hop, ',') && portid->drpath.cnt < oSubnetPathHopsMax)
      portid->drpath.p[portid->drpath.cnt++] = (uint8_t)strtoul(hop.c_str(), nullptr, 0);
  }
  return 0;
}

// Kept until the next call and stamped as the key on every SMP logged after it.
void smp_mkey_set(sPort*, uint64_t mkey) { far_end().mkey = mkey; }

uint8_t* smp_query_via(void* buf, sPortId*, unsigned attrid, unsigned mod, unsigned timeout,
                       const sPort*) {
  return fake_ibmad::smp_call("smp_query_via", buf, attrid, mod, timeout, nullptr, false);
}

uint8_t* smp_query_status_via(void* buf, sPortId*, unsigned attrid, unsigned mod,
                              unsigned timeout, int* rstatus, const sPort*) {
  return fake_ibmad::smp_call("smp_query_status_via", buf, attrid, mod, timeout, rstatus, false);
}

uint8_t* smp_set_via(void* buf, sPortId*, unsigned attrid, unsigned mod, unsigned timeout,
                     const sPort*) {
  return fake_ibmad::smp_call("smp_set_via", buf, attrid, mod, timeout, nullptr, true);
}

uint8_t* smp_set_status_via(void* buf, sPortId*, unsigned attrid, unsigned mod, unsigned timeout,
                            int* rstatus, const sPort*) {
  return fake_ibmad::smp_call("smp_set_status_via", buf, attrid, mod, timeout, rstatus, true);
}

// Logged with the full 232-byte vendor area whatever the class. The answer is written into the
// request buffer itself. Any non-zero status, no reply included, gives null, and the MAD status is
// not handed back.
uint8_t* ib_vendor_call_via(void* data, sPortId* portid, sVendorCall* call, sPort*) {
  Call c = make_call("ib_vendor_call_via", call->mgmt_class, call->method, call->attrid, call->mod,
                     data, fake_ibmad::kVendorData);
  c.timeout = (int)call->timeout;
  record(c);
  // A GMP travels by LID only: on a directed route nothing answers it.
  if (call->mgmt_class != 0x0A || !portid || portid->lid <= 0) return nullptr;
  return fake_ibmad::vendor((uint8_t*)data, call->method, call->attrid, call->mod) == 0
             ? (uint8_t*)data
             : nullptr;
}

// Only class 0x0A with exactly a 232-byte area reaches vendor(); everything else answers
// attribute-not-supported. No reply shows as rstatus 0 with error 110.
void* mad_rpc_rmpp(const sPort*, sRpcV1* rpc, sPortId*, sRmppHeader*, void* data) {
  const unsigned mgmt_class = (unsigned)rpc->mgtclass & 0xFF;
  Call c = make_call("mad_rpc_rmpp", mgmt_class, (unsigned)rpc->method, rpc->attr.id,
                     rpc->attr.mod, data, (unsigned)rpc->datasz);
  c.timeout = rpc->timeout;
  record(c);
  rpc->error = 0;
  const int status = mgmt_class == 0x0A && rpc->datasz == (int)fake_ibmad::kVendorData
                         ? fake_ibmad::vendor((uint8_t*)data, (unsigned)rpc->method, rpc->attr.id,
                                              rpc->attr.mod)
                         : fake_ibmad::kStatusAttributeNotSupported;
  rpc->rstatus = status < 0 ? 0 : (uint32_t)status;
  if (status < 0) rpc->error = 110;  // ETIMEDOUT
  return status == 0 ? data : nullptr;
}

// Only class 0x0A, attribute 0xFF52 and exactly 224 bytes run a register frame. The payload is
// copied into rcvdata first (memmove, so both may be one buffer), and the answer is written there,
// leaving payload as sent.
void* mad_rpc(const sPort*, sRpcV1* rpc, sPortId*, void* payload, void* rcvdata) {
  const unsigned mgmt_class = (unsigned)rpc->mgtclass & 0xFF;
  Call c = make_call("mad_rpc", mgmt_class, (unsigned)rpc->method, rpc->attr.id, rpc->attr.mod,
                     payload, (unsigned)rpc->datasz);
  c.timeout = rpc->timeout;
  c.key = rpc->mkey;
  record(c);
  rpc->error = 0;
  const fake_ibmad::Faults& f = far_end().faults;
  int status = 0;
  if (f.no_reply) {
    status = -1;
  } else if (fake_ibmad::status_fault(rpc->attr.id)) {
    status = f.status;
  } else if (mgmt_class != 0x0A || rpc->attr.id != 0xFF52 ||
             rpc->datasz != (int)fake_ibmad::kClassAData) {
    status = fake_ibmad::kStatusAttributeNotSupported;
  } else {
    memmove(rcvdata, payload, fake_ibmad::kClassAData);
    fake_ibmad::register_frame((uint8_t*)rcvdata, fake_ibmad::kClassAData);
  }
  rpc->rstatus = status < 0 ? 0 : (uint32_t)status;
  if (status < 0) rpc->error = 110;
  return status == 0 ? rcvdata : nullptr;
}

}  // extern "C"

// Each entry point has the type the device layer calls it through (LibIBMadRecords.h).
template <typename Declared, typename Defined>
constexpr bool same_entry(Defined) { return std::is_same<Declared, Defined>::value; }
// same_entry deduces each function pointer's exact type, so a definition that differs in any
// parameter or the return type fails compilation, for all thirteen entry points.
static_assert(same_entry<fMadRpcOpenPort>(&mad_rpc_open_port) &&
                  same_entry<fMadRpcClosePort>(&mad_rpc_close_port) &&
                  same_entry<fMadRpcSetRetries>(&mad_rpc_set_retries) &&
                  same_entry<fMadRpcSetTimeout>(&mad_rpc_set_timeout) &&
                  same_entry<fMadRpc>(&mad_rpc) && same_entry<fSmpQueryVia>(&smp_query_via) &&
                  same_entry<fIbResolvePortIdStrVia>(&ib_resolve_portid_str_via) &&
                  same_entry<fIbVendorCallVia>(&ib_vendor_call_via) &&
                  same_entry<fSmpQueryStatusVia>(&smp_query_status_via) &&
                  same_entry<fSmpSetVia>(&smp_set_via) &&
                  same_entry<fSmpSetStatusVia>(&smp_set_status_via) &&
                  same_entry<fMadRpcRmpp>(&mad_rpc_rmpp) && same_entry<fSmpMkeySet>(&smp_mkey_set),
              "the fake's entry points and the declared ones differ");
