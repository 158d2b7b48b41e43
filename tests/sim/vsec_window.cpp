/*
 * Implements the window registers over the registered spaces. Writing the address register runs
 * one access on the selected space, with data_ as source or destination. access logs the space,
 * counts accesses made without the semaphore, sets the syndrome and the completion flag, and arms
 * the watch. The watch can delay the flag or make the semaphore show a foreign owner for a set
 * number of reads.
 */
#include "vsec_window.h"

namespace vexil_sim {

AddressSpace* VsecWindow::any_space(uint16_t id) const {
  auto it = spaces_.find(id);
  return it == spaces_.end() ? nullptr : it->second;
}

AddressSpace* VsecWindow::space(uint16_t id) const {
  // A 0 entry is skipped, so the knob cannot hide space 0.
  for (uint16_t missing : knobs_.missing_spaces)
    if (missing != 0 && missing == id) return nullptr;
  return any_space(id);
}

uint32_t VsecWindow::peek(uint32_t reg) const {
  switch (reg) {
    case kControl:
      // Selected space 2 with syndrome 3, while present, reads 0x23000002.
      return selected_ | (syndrome_ & 0xF) << 24 | (space(selected_) ? kSpaceStatusPresent : 0);
    case kCounter:
      return counter_;
    case kSemaphore:
      return semaphore_.read();
    case kAddress:
      return address_;
    case kData:
      return data_;
    default:
      return 0;
  }
}

uint32_t VsecWindow::read(uint32_t reg) {
  if (reg == kCounter) {
    if (++counter_ == 0) ++counter_;  // a ticket of 0 would read as a free semaphore
    return counter_;
  }
  // Late answer: the address read that brings the count to 0 sets the flag. With a count of 2, the
  // first read shows the flag clear and the second shows it set; kForever never sets it.
  if (reg == kAddress && late_reads_left_ && late_reads_left_ != kForever &&
      --late_reads_left_ == 0)
    address_ |= kFlag;
  if (reg == kSemaphore && foreign_reads_left_) {
    if (foreign_reads_left_ != kForever) --foreign_reads_left_;
    return kForeignOwner;
  }
  return peek(reg);
}

void VsecWindow::write(uint32_t reg, uint32_t value) {
  switch (reg) {
    case kControl:
      selected_ = static_cast<uint16_t>(value & 0xFFFF);
      break;
    case kSemaphore:
      semaphore_.write(value);
      break;
    case kAddress:
      access(value);
      break;
    case kData:
      data_ = value;
      break;
    default:
      break;  // the counter and the header are read-only
  }
}

void VsecWindow::access(uint32_t address_register) {
  // Ring log of the last kSpaceLogSize selected spaces.
  stats_.access_spaces[stats_.window_accesses++ % AdapterStats::kSpaceLogSize] = selected_;
  if (!semaphore_.held()) ++stats_.unlocked_window_accesses;
  if (knobs_.flag_stuck) {
    address_ = address_register;  // nothing answers: the flag stays as software left it
    return;
  }
  const uint32_t address = address_register & 0x3FFFFFFFu;
  const bool is_write = (address_register & kFlag) != 0;
  AddressSpace* target = space(selected_);
  bool ok = false;
  if (target) ok = is_write ? target->write(address, data_) : target->read(address, data_);
  // A failed read clears data_, while a failed write leaves it.
  if (!ok && !is_write) data_ = 0;
  syndrome_ = (!ok || knobs_.vsec_syndrome) ? kSyndromeError : 0;
  // The flag reads the inverse of what software wrote: clear after a write, set after a read.
  address_ = is_write ? address : (address | kFlag);
  // Any new access cancels a pending late answer.
  late_reads_left_ = 0;
  const bool watching =
      knobs_.watch_late_reads || knobs_.watch_foreign_reads || knobs_.signal_at_watch;
  // The watch matches the byte address without its flag, in the selected space.
  if (watching && address == knobs_.watch_address && selected_ == knobs_.watch_space) {
    watched_ = true;
    foreign_reads_left_ = knobs_.watch_foreign_reads;
    late_reads_left_ = is_write ? 0 : knobs_.watch_late_reads;
    if (late_reads_left_) address_ = address;  // the answer is there; its flag is not yet
  }
}

}  // namespace vexil_sim
