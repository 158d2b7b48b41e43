/*
 * Simulates the I2C buses behind a device's configuration space. I2cBus holds secondaries keyed by
 * 7-bit address: each is either a memory whose pointer is set by the first bytes of a write, or a
 * silent address that never acks. Two gateway kinds map register windows into a CrSpace and turn
 * control-register writes into bus transactions. The I2C primary moves up to 4 bytes through one
 * data register, and the SMBus gateway sends up to 8 bytes and reads up to 4, with a lock bit
 * owned by a requester. Both share the bus, the AdapterStats counters and the FaultKnobs that
 * inject busy reads and a foreign lock holder, and I2cGateways picks the window bases per hardware
 * id.
 */
#include "i2c_bus.h"

#include <algorithm>

namespace vexil_sim {

namespace {
constexpr uint32_t kI2cGatewaySize = 16;
constexpr uint32_t kCmdShift = 29;
// Commands sit in bits 29 to 31 of an I2C primary control write.
constexpr uint32_t kCmdWrite = 2, kCmdRead = 1, kCmdStop = 3;
constexpr uint32_t kPrimaryEnableBit = 1u << 22;
// Result codes are shifted into bits 16 and up of the I2C primary status.
constexpr uint32_t kResultDone = 7, kResultNack = 6;
// Busy and lock are bits of the SMBus status at offset 4, and the NACK flag is bit 1 of its nack
// register.
constexpr uint32_t kBusyBit = 1u << 30;
constexpr uint32_t kLockBit = 1u << 31;
constexpr uint32_t kNackBit = 1u << 1;

// SMBus field positions passed to SmbusGateway; hardware id 0x21E takes the second set.
const SmbusLayout kLayout = {3, 4, 12, 19, 21, 28, 0x108};
const SmbusLayout kLayout21E = {2, 3, 11, 18, 20, 27, 0x10C};
}  // namespace

// ---- the bus ----

void I2cBus::add_memory(uint8_t address, uint8_t offset_bytes, const std::vector<uint8_t>& bytes,
                        uint32_t size) {
  Secondary s;
  s.offset_bytes = offset_bytes;
  // Memory size is clamped to 1 through 65536 bytes, so the modulo in write and read never divides
  // by zero. Initial bytes past the size are dropped, and adding at an existing address replaces
  // that secondary.
  s.memory.assign(std::min<uint32_t>(std::max<uint32_t>(size, 1), 0x10000), 0);
  std::copy_n(bytes.begin(), std::min(bytes.size(), s.memory.size()), s.memory.begin());
  secondaries_[address] = s;
}

// A silent secondary is present but never acks, and is counted as a NACK like an absent address.
void I2cBus::add_silent(uint8_t address) {
  Secondary s;
  s.acks = false;
  secondaries_[address] = s;
}

std::vector<uint8_t> I2cBus::memory(uint8_t address) const {
  auto it = secondaries_.find(address);
  return it == secondaries_.end() ? std::vector<uint8_t>() : it->second.memory;
}

// Each call to an absent or silent address adds one to i2c_nacks.
I2cBus::Secondary* I2cBus::acking(uint8_t address) {
  auto it = secondaries_.find(address);
  if (it == secondaries_.end() || !it->second.acks) {
    ++stats_.i2c_nacks;
    return nullptr;
  }
  return &it->second;
}

bool I2cBus::write(uint8_t address, const uint8_t* bytes, uint32_t n) {
  Secondary* s = acking(address);
  if (!s) return false;
  for (uint32_t i = 0; i < n; ++i) {
    // After a stop, the first offset_bytes bytes build the offset most significant first; once all
    // have arrived, the pointer moves to it modulo the size. With bytes 0x01 0x23 and 256 bytes of
    // memory, the pointer becomes 0x23. Later bytes are stored and advance the pointer, which
    // wraps at the end.
    if (s->offset_seen < s->offset_bytes) {
      s->offset = s->offset << 8 | bytes[i];
      if (++s->offset_seen == s->offset_bytes) s->pointer = s->offset % s->memory.size();
      continue;
    }
    s->memory[s->pointer] = bytes[i];
    s->pointer = (s->pointer + 1) % s->memory.size();
  }
  return true;
}

bool I2cBus::read(uint8_t address, uint8_t* out, uint32_t n) {
  Secondary* s = acking(address);
  if (!s) return false;
  for (uint32_t i = 0; i < n; ++i) {
    // Reads have no offset phase; they continue from the current pointer.
    out[i] = s->memory[s->pointer];
    s->pointer = (s->pointer + 1) % s->memory.size();
  }
  return true;
}

void I2cBus::stop(uint8_t address) {
  auto it = secondaries_.find(address);
  if (it == secondaries_.end()) return;
  // A stop only restarts the offset phase; the pointer stays, so a read after a stop continues
  // where the last access left off.
  it->second.offset_seen = 0;
  it->second.offset = 0;
}

// ---- I2C primary gateway ----

void I2cPrimaryGateway::attach_at(CrSpace& cr, uint32_t base) {
  // Creates the gateway's registers at zero, then maps its 16-byte window to this device.
  gateways_[base];
  cr.attach(base, base + kI2cGatewaySize, this);
}

bool I2cPrimaryGateway::read(uint32_t address, uint32_t& value) {
  // The gateway with the highest base at or below the address answers; below every base the read
  // is not answered.
  auto it = gateways_.upper_bound(address);
  if (it == gateways_.begin()) return false;
  --it;
  Registers& r = it->second;
  switch (address - it->first) {
    case 0:
      value = r.status;
      // After each transaction, the status reads busy with the command bits ORed in for
      // i2c_busy_reads reads; kForever never runs out.
      if (r.busy_left && knobs_.i2c_busy_reads) {  // turning the knob off ends them
        value |= r.command;
        ++stats_.i2c_busy_shown;
        if (r.busy_left != kForever) --r.busy_left;
      }
      return true;
    case 4: value = r.data; return true;
    case 12: value = r.enable; return true;
    default: value = 0; return true;
  }
}

bool I2cPrimaryGateway::write(uint32_t address, uint32_t value) {
  auto it = gateways_.upper_bound(address);
  if (it == gateways_.begin()) return false;
  --it;
  Registers& r = it->second;
  switch (address - it->first) {
    // Writing the control register runs the transaction at once.
    case 0: run(it->first, r, value); return true;
    case 4: r.data = value; return true;
    case 12: r.enable = value; return true;
    default: return true;
  }
}

void I2cPrimaryGateway::run(uint32_t base, Registers& r, uint32_t ctrl) {
  ++stats_.i2c_transactions;
  stats_.last_i2c_gateway = base;
  const uint8_t address = ctrl & 0x7F;
  // Bits 22 and 23 hold the byte count minus one, so 1 to 4 bytes.
  const uint32_t n = ((ctrl >> 22) & 3) + 1;
  uint32_t result = 0;  // neither done nor refused: the gateway is not enabled
  if (r.enable & kPrimaryEnableBit) {
    switch (ctrl >> kCmdShift) {
      case kCmdWrite: {
        uint8_t bytes[4];
        // Bytes leave the data register most significant first: data 0xAABBCCDD with n = 2 sends
        // 0xAA, then 0xBB.
        for (uint32_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(r.data >> (24 - 8 * i));
        result = bus_.write(address, bytes, n) ? kResultDone : kResultNack;
        break;
      }
      case kCmdRead: {
        uint8_t bytes[4] = {};
        result = bus_.read(address, bytes, n) ? kResultDone : kResultNack;
        if (result == kResultDone) {
          r.data = 0;
          // Read bytes are packed the same way into the top of data, and the unused low bytes are
          // 0.
          for (uint32_t i = 0; i < n; ++i) r.data |= uint32_t(bytes[i]) << (24 - 8 * i);
        }
        break;
      }
      case kCmdStop:
        bus_.stop(address);
        result = kResultDone;
        break;
      default:
        break;
    }
  }
  // The status holds the result in bits 16 and up and the address in the low 7 bits; a disabled
  // gateway or an unknown command leaves the result 0.
  r.status = result << 16 | (ctrl & 0x7F);
  r.busy_left = knobs_.i2c_busy_reads;
  r.command = ctrl & (7u << kCmdShift);
}

// ---- SMBus primary gateway ----

void SmbusGateway::attach_at(CrSpace& cr, uint32_t base) {
  gateways_[base];
  cr.attach(base, base + kSize, this);
}

SmbusGateway::Registers& SmbusGateway::at(uint32_t address, uint32_t& offset) {
  auto it = gateways_.upper_bound(address);
  --it;  // attach_at put a gateway at or below every address this device answers
  offset = address - it->first;
  return it->second;
}

bool SmbusGateway::read(uint32_t address, uint32_t& value) {
  uint32_t offset = 0;
  Registers& r = at(address, offset);
  if (offset == 4) {
    value = r.status;
    // The foreign-lock knob shows the lock bit for that many status reads, every read under
    // kForever.
    const bool foreign = knobs_.smbus_foreign_lock_reads != 0;
    if (foreign) {
      value |= kLockBit;
      if (knobs_.smbus_foreign_lock_reads != kForever) --knobs_.smbus_foreign_lock_reads;
    }
    // Counts each status read that shows a lock not owned by this requester, whether from the knob
    // or from another holder.
    if (foreign || ((r.status & kLockBit) && r.lock_owner != requester_)) ++stats_.smbus_foreign_lock_shown;
    if (r.busy_left && knobs_.smbus_busy_reads) {  // turning the knob off ends them
      value |= kBusyBit;
      ++stats_.smbus_busy_shown;
      if (r.busy_left != kForever) --r.busy_left;
    }
  } else if (offset == layout_.nack_offset)
    value = r.nack;
  else if (offset >= 0x80 && offset < 0x8C)
    value = r.data[(offset - 0x80) / 4];
  else
    value = r.other[offset];
  return true;
}

bool SmbusGateway::write(uint32_t address, uint32_t value) {
  uint32_t offset = 0;
  Registers& r = at(address, offset);
  if (offset == 0) {
    // Only a write with the busy bit set starts a transaction; other writes to offset 0 are
    // dropped.
    if (value & kBusyBit) run(address, r, value);
  } else if (offset == 4) {
    write_lock(r, (value & kLockBit) != 0);  // only the lock bit is writable
  } else if (offset == layout_.nack_offset) {
    r.nack = value;
  } else if (offset >= 0x80 && offset < 0x8C) {
    r.data[(offset - 0x80) / 4] = value;
  } else {
    r.other[offset] = value;
  }
  return true;
}

// Setting takes the lock only when neither the knob nor a real holder has it, and records the
// requester. Clearing frees it whoever holds it, counts a broken lock when it belonged to the knob
// or another requester, and also ends the knob's foreign lock.
void SmbusGateway::write_lock(Registers& r, bool set) {
  const bool foreign = knobs_.smbus_foreign_lock_reads != 0;
  const bool held = foreign || (r.status & kLockBit);
  if (set) {
    if (held) return;  // someone holds it: the write takes nothing
    r.status |= kLockBit;
    r.lock_owner = requester_;
    return;
  }
  if (!held) return;
  if (foreign || r.lock_owner != requester_) ++stats_.broken_smbus_locks;
  knobs_.smbus_foreign_lock_reads = 0;
  r.status &= ~kLockBit;
}

void SmbusGateway::run(uint32_t base, Registers& r, uint32_t ctrl) {
  ++stats_.smbus_transactions;
  // Each transaction is classed as foreign, unlocked, or, by default, run under this requester's
  // own lock.
  if (knobs_.smbus_foreign_lock_reads || ((r.status & kLockBit) && r.lock_owner != requester_))
    ++stats_.foreign_smbus_transactions;
  else if (!(r.status & kLockBit))
    ++stats_.unlocked_smbus_transactions;
  stats_.last_smbus_gateway = base;
  const uint8_t address = (ctrl >> layout_.address_shift) & 0x7F;
  bool acked = true;
  if (ctrl & (1u << layout_.write_bit)) {
    // Up to 8 bytes are sent, in this order: the low three bytes of data[0], all four of data[1],
    // then the top byte of data[2].
    const uint32_t n = std::min<uint32_t>((ctrl >> layout_.write_count_shift) & 0xF, 8);
    const uint8_t bytes[8] = {
        static_cast<uint8_t>(r.data[0] >> 16), static_cast<uint8_t>(r.data[0] >> 8),
        static_cast<uint8_t>(r.data[0]),       static_cast<uint8_t>(r.data[1] >> 24),
        static_cast<uint8_t>(r.data[1] >> 16), static_cast<uint8_t>(r.data[1] >> 8),
        static_cast<uint8_t>(r.data[1]),       static_cast<uint8_t>(r.data[2] >> 24)};
    acked = bus_.write(address, bytes, n);
  }
  // The read runs only if the write phase, when present, was acked; it moves 1 to 4 bytes.
  if (acked && (ctrl & (1u << layout_.read_bit))) {
    const uint32_t n = ((ctrl >> layout_.read_count_shift) & 3) + 1;
    uint8_t bytes[4] = {};
    acked = bus_.read(address, bytes, n);
    if (acked) {
      r.data[0] = 0;
      for (uint32_t i = 0; i < n; ++i) r.data[0] |= uint32_t(bytes[i]) << (24 - 8 * i);
    }
  }
  // Every transaction ends with a stop, so the next one starts a new offset phase. A NACK sets a
  // sticky bit that only a write to the nack register clears.
  bus_.stop(address);
  if (!acked) r.nack |= kNackBit;
  // The busy bit clears here, but the status reads busy again for smbus_busy_reads reads.
  r.status &= ~kBusyBit;
  r.busy_left = knobs_.smbus_busy_reads;
}

// ---- both, where the device has them ----

I2cGateways::I2cGateways(AdapterStats& stats, FaultKnobs& knobs, const uint32_t& requester,
                         uint16_t hw_id)
    : hw_id_(hw_id),
      bus_(stats),
      i2c_(bus_, stats, knobs),
      smbus_(bus_, stats, knobs, requester, hw_id == 0x21E ? kLayout21E : kLayout) {}

// I2C primary bases depend on the hardware id, with 0xF0180 alone by default.
void I2cGateways::attach_to(CrSpace& cr) {
  std::vector<uint32_t> i2c = {0xF0180};
  if (hw_id_ == 0x1FF) i2c = {0xF0800, 0xF0820, 0xF0850};
  if (hw_id_ == 0x1F5 || hw_id_ == 0x1F7) i2c = {0xF0180, 0xF01A0};
  if (hw_id_ == 0x209 || hw_id_ == 0x20B || hw_id_ == 0x247 || hw_id_ == 0x249 || hw_id_ == 0x24B)
    i2c = {0xF0800, 0xF0820, 0xF0850, 0xF0880, 0xF08B0, 0xF08E0};
  for (uint32_t base : i2c) i2c_.attach_at(cr, base);

  // SMBus windows sit at base + distance * i: by default 7 windows from 0xF4200, 0x800 apart;
  // hardware id 0x21E gives 14 windows from 0x8A5400, 0x1000 apart.
  uint32_t base = 0xF4200, distance = 0x800, count = 7;
  if (hw_id_ == 0x218 || hw_id_ == 0x21C) base = 0xF5200, count = 14;
  if (hw_id_ == 0x225 || hw_id_ == 0x21E) base = 0x8A5400, count = 14;
  if (hw_id_ == 0x21E) distance = 0x1000;
  if (hw_id_ == 0x212 || hw_id_ == 0x216 || hw_id_ == 0x20F) count = 11;
  for (uint32_t i = 0; i < count; ++i) smbus_.attach_at(cr, base + distance * i);
}

}  // namespace vexil_sim
