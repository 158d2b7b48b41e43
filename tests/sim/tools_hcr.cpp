/*
 * Emulates the tools host command register, its mailbox and its semaphore as one CR-space device
 * whose read and write route on address. Writing dword 6 with the go bit calls start. start stores
 * either a knob-chosen refusal or execute's result in bits 24-31 with go cleared. stuck_ or
 * busy_reads_left_ then keep the register busy: polls of dword 6 show go, and register writes are
 * dropped. execute moves 8-byte mailbox pieces through the parameter dwords, or hands the
 * mailbox's frame to serve_register_frame.
 */
#include "tools_hcr.h"

#include "icmd_mailbox.h"

namespace vexil_sim {

namespace {
constexpr uint32_t kGoBit = 1u << 23;
// HCR statuses.
constexpr uint8_t kHcrOk = 0;
constexpr uint8_t kHcrBadOp = 2;
constexpr uint8_t kHcrBadSystem = 4;

// Big-endian: bytes 12 34 56 78 read as 0x12345678.
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void put_be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
}  // namespace

void ToolsHcr::attach_to(CrSpace& cr) {
  // The register spans seven dwords (28 bytes), so every attached address outside the mailbox and
  // the semaphore maps to register index 0-6.
  cr.attach(kHcrAddress, kHcrAddress + 28, this);
  cr.attach(kMailboxAddress, kMailboxAddress + kMailboxSize, this);
  cr.attach(kSemaphoreAddress, kSemaphoreAddress + 4, this);
}

bool ToolsHcr::read(uint32_t address, uint32_t& value) {
  if (address == kSemaphoreAddress) {
    // Read-to-acquire: the first read while free returns 0 and takes it; later reads, or any read
    // while the foreign knob is set, return 1.
    if (knobs_.hcr_semaphore_foreign || semaphore_held_) {
      value = 1;
    } else {
      semaphore_held_ = true;
      value = 0;
    }
    return true;
  }
  if (address >= kMailboxAddress && address < kMailboxAddress + kMailboxSize) {
    value = knobs_.hcr_no_cr_mailbox ? 0 : be32(mailbox_.data() + (address - kMailboxAddress));
    return true;
  }
  const uint32_t index = (address - kHcrAddress) / 4;
  value = hcr_[index];
  // A stuck command starts at the first poll after busy_stuck turns off. busy_reads_left_ then
  // counts down, and with busy_polls 2 the first two polls show go and the third shows the status.
  if (index == 6 && busy()) {
    if (stuck_ && !knobs_.busy_stuck) {
      stuck_ = false;
      start();
    } else if (busy_reads_left_ > 0) {
      --busy_reads_left_;
    }
    ++stats_.busy_reads;
    value = hcr_[6] | kGoBit;
  }
  return true;
}

bool ToolsHcr::write(uint32_t address, uint32_t value) {
  if (address == kSemaphoreAddress) {
    if (value == 0) {
      ++stats_.hcr_release_writes;
      // A release is counted even when refused. Refusals count down unless kForever, and a refused
      // release keeps the semaphore held and fails the CR write.
      if (knobs_.hcr_release_refusals) {
        if (knobs_.hcr_release_refusals != kForever) --knobs_.hcr_release_refusals;
        return false;
      }
    }
    // Under the foreign knob a release is accepted but frees nothing.
    if (value == 0 && !knobs_.hcr_semaphore_foreign) semaphore_held_ = false;
    return true;
  }
  if (address >= kMailboxAddress && address < kMailboxAddress + kMailboxSize) {
    if (!knobs_.hcr_no_cr_mailbox) put_be32(mailbox_.data() + (address - kMailboxAddress), value);
    return true;
  }
  const uint32_t index = (address - kHcrAddress) / 4;
  if (busy()) return true;  // the firmware owns the register until the command ends
  hcr_[index] = value;
  // A command is counted as unlocked when the client never took the semaphore; with busy_stuck it
  // waits for a poll to start it.
  if (index == 6 && (value & kGoBit)) {
    ++stats_.hcr_commands;
    if (!semaphore_held_) ++stats_.unlocked_hcr_commands;
    if (knobs_.busy_stuck)
      stuck_ = true;
    else
      start();
  }
  return true;
}

void ToolsHcr::start() {
  // hcr_status_at 0 refuses every command, otherwise only the command with that count;
  // hcr_commands was already incremented, so 3 refuses the third.
  const bool refused = knobs_.hcr_status != 0 &&
                       (knobs_.hcr_status_at == 0 || knobs_.hcr_status_at == stats_.hcr_commands);
  const uint8_t status = refused ? knobs_.hcr_status : execute(hcr_[6] & 0xFFF);
  // Keeps bits 0-22, clears go and puts the status into bits 24-31.
  hcr_[6] = (hcr_[6] & 0x00FFFFFFu & ~kGoBit) | uint32_t(status) << 24;
  busy_reads_left_ = knobs_.busy_polls;
}

uint8_t ToolsHcr::execute(uint16_t opcode) {
  // hcr_[2] counts dwords, so at is a byte offset: index 2 gives byte 8, the second piece, and
  // index 70 (byte 280) is the last.
  const uint32_t at = hcr_[2] * 4;  // the input modifier: the piece's dword index
  switch (opcode) {
    case kOpMailboxWrite:
    case kOpMailboxRead:
      // The modifier is the dword index of an 8-byte piece: an odd one, or one past the mailbox,
      // names no piece.
      if (at > kMailboxSize - 8 || at % 8) return kHcrBadSystem;
      ++stats_.hcr_mailbox_pieces;
      if (opcode == kOpMailboxWrite) {
        // A write takes dword 1 for the piece's first four bytes and dword 0 for the next four; a
        // read returns them in dwords 4 and 3.
        put_be32(mailbox_.data() + at, hcr_[1]);
        put_be32(mailbox_.data() + at + 4, hcr_[0]);
      } else {
        hcr_[4] = be32(mailbox_.data() + at);
        hcr_[3] = be32(mailbox_.data() + at + 4);
      }
      return kHcrOk;
    case kOpAccessRegister:
      // Any frame status other than kIcmdOk becomes status 4.
      return serve_register_frame(knobs_, registers_, mailbox_.data(), kMailboxSize, false) == kIcmdOk
                 ? kHcrOk
                 : kHcrBadSystem;
    default:
      return kHcrBadOp;
  }
}

}  // namespace vexil_sim
