/*
 * Answers the ioctls of the redirected control and GPU nodes. handle accepts only read-write
 * requests of type 'F', unwraps the transfer escape into its inner escape, size and record
 * pointer, logs the escape and passes it to answer, which checks each record's size and fills it
 * in. Control escapes go on to control, which logs the command, parameters and object, then
 * applies the busy and refusal knobs, the on_control hook, a few built-in commands, and last the
 * pass-through to a RegisterStore or the canned register images. The logs and the live-object map
 * are members that all these calls share, and tests read them after driving the client.
 */
#include "gpu_driver.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <sys/ioctl.h>
#include <unistd.h>

#include "ioctl_interposer.h"
#include "ob_status.h"
#include "rm_os.h"

namespace vexil_sim {
namespace {

// Casts an escape's record pointer to the record type whose size was just matched.
template <class T>
T* as(void* record) {
  return static_cast<T*>(record);
}

// The control command carried on to device registers.
constexpr uint32_t kPassThrough = 0x20803B03;
// The only parameter size pass_through accepts: a 4-byte header plus a 284-byte image area.
constexpr uint32_t kPassThroughRecord = 288;

// The driver's status for a register status of the device, as the client translates it back.
uint32_t driver_status(uint8_t register_status) {
  // Status bytes not listed, 2 among them, fall through to OB_ERR_GENERIC; 0x70, for example,
  // gives OB_ERR_INVALID_STATE.
  static const std::pair<uint8_t, uint32_t> statuses[] = {
      {0, OB_OK},
      {1, OB_ERR_BUSY_RETRY},
      {3, OB_ERR_INVALID_PARAM_STRUCT},
      {4, OB_ERR_INVALID_FUNCTION},
      {5, OB_ERR_INVALID_CLASS},
      {6, OB_ERR_INVALID_METHOD},
      {7, OB_ERR_INVALID_PARAMETER},
      {8, OB_ERR_IN_USE},
      {9, OB_ERR_MORE_PROCESSING_REQUIRED},
      {0x70, OB_ERR_INVALID_STATE}};
  for (const auto& s : statuses)
    if (s.first == register_status) return s.second;
  return OB_ERR_GENERIC;
}

}  // namespace

// The record: register id (16 bits), method, length in words, then the image.
uint32_t GpuDriver::pass_through(uint8_t* params, uint32_t size) {
  // Any other size is refused before the record is read, so the header and image reads below stay
  // within the 288 bytes.
  if (size != kPassThroughRecord) return OB_ERR_INVALID_ARGUMENT;
  RegisterAccess access;
  memcpy(&access.register_id, params, 2);
  access.method = params[2];
  // The word count in byte 3 is capped at the 71 words that fit after the header: a count of 100
  // copies 284 bytes, and a count of 2 copies 8.
  access.image.assign(params + 4, params + 4 + 4 * std::min<uint32_t>(params[3], (size - 4) / 4));
  // An `at` of 0 disables the injected failure; otherwise only the matching register and method
  // can fail.
  const FailedRegister& f = failed_register;
  if (f.at && access.register_id == f.register_id && access.method == f.method) {
    const RegisterCounts seen = registers->counts(f.register_id);
    // The access fails when it would be number `at` of its method: with at = 3 and two gets
    // already counted, this get fails. It is still counted, so later accesses keep their
    // numbering, but the store never executes it and the image stays as sent.
    if ((f.method == kMethodGet ? seen.get : seen.set) + 1 == f.at) {
      registers->count(access.register_id, access.method);
      return f.status;
    }
  }
  // The store may rewrite the image, which is copied back over the request's image area so the
  // client reads the device's answer.
  const uint8_t status = registers->execute(access);
  memcpy(params + 4, access.image.data(), access.image.size());
  return driver_status(status);
}

void GpuDriver::install() {
  // One handler serves every node; answer tells the nodes apart by the path the interposer kept
  // for the descriptor.
  auto handler = [this](int fd, unsigned long request, void* arg) { return handle(fd, request, arg); };
  vexil_test::redirect_opens_of_path("/dev/ombrixctl", handler);
  for (const SimGpu& gpu : gpus)
    vexil_test::redirect_opens_of_path("/dev/ombrix" + std::to_string(gpu.minor), handler);
}

int GpuDriver::handle(int fd, unsigned long request, void* arg) {
  // Anything other than a read-write request of type 'F' fails with ENOTTY.
  if (_IOC_TYPE(request) != 'F' || _IOC_DIR(request) != (_IOC_READ | _IOC_WRITE)) {
    errno = ENOTTY;
    return -1;
  }
  uint32_t escape = _IOC_NR(request);
  uint32_t size = _IOC_SIZE(request);
  void* record = arg;
  // The transfer escape wraps another escape: its record names the real escape, the size, and the
  // record address as an integer, so every later step sees the inner escape as if it were sent
  // directly.
  if (escape == OB_ESC_IOCTL_XFER) {
    if (size != sizeof(ob_escape_xfer)) {
      errno = EINVAL;
      return -1;
    }
    ob_escape_xfer* xfer = as<ob_escape_xfer>(arg);
    escape = xfer->escape;
    size = xfer->size;
    record = reinterpret_cast<void*>(static_cast<uintptr_t>(xfer->record));
  }
  // Logged before the refusal check, so refused escapes still appear in `escapes`.
  escapes.push_back(escape);
  if (refused_escapes.count(escape)) {
    errno = refusal_errno;
    return -1;
  }
  return answer(vexil_test::redirected_node(fd), escape, record, size);
}

// Every record's size is checked against what the escape carries.
int GpuDriver::answer(const std::string& node, uint32_t escape, void* record, uint32_t size) {
  // A mismatch sets EINVAL here, so each case below only returns -1.
  auto sized = [&](uint32_t expected) {
    if (size == expected) return true;
    errno = EINVAL;
    return false;
  };
  const bool control_file = node == "/dev/ombrixctl";
  switch (escape) {
    case OB_ESC_CONTROL:
      if (!sized(sizeof(ob_escape_control))) return -1;
      return control(*as<ob_escape_control>(record));
    case OB_ESC_ALLOC:
      // Two record sizes share this escape. The root form only receives a fresh handle from
      // next_handle, which steps up by one per call, and it is logged neither in allocations nor
      // in live.
      if (size == sizeof(ob_escape_alloc_root)) {
        as<ob_escape_alloc_root>(record)->words[2] = next_handle++;
        return 0;
      }
    {
      if (!sized(sizeof(ob_escape_alloc))) return -1;
      ob_escape_alloc* alloc = as<ob_escape_alloc>(record);
      // Every full allocation is logged, even one refused below as a duplicate.
      allocations.emplace_back(alloc->object, alloc->cls);
      const auto key = std::make_pair(alloc->client, alloc->object);
      alloc->status = 0;
      // Object 0 is never tracked. A second allocation of a live {client, object} pair keeps the
      // first parent and reports 0x19 in the record, while the ioctl still returns 0.
      if (alloc->object != 0 && !live.emplace(key, alloc->parent).second)
        alloc->status = 0x19;  // OB_ERR_INSERT_DUPLICATE_NAME
      return 0;
    }
    case OB_ESC_FREE: {
      if (!sized(sizeof(ob_escape_free))) return -1;
      const ob_escape_free* gone = as<ob_escape_free>(record);
      freed.push_back(gone->object);
      // Only entries of the freeing client are removed: the object itself and entries whose parent
      // is the object. Freeing the client's own handle removes every entry of that client.
      for (auto it = live.begin(); it != live.end();) {
        const bool ends = it->first.first == gone->client &&
                          (gone->object == gone->client || it->first.second == gone->object ||
                           it->second == gone->object);
        it = ends ? live.erase(it) : std::next(it);
      }
      as<ob_escape_free>(record)->status = 0;
      return 0;
    }
    case OB_ESC_CARD_INFO: {
      // The record is a table of OB_MAX_CARDS entries, zeroed first so entries past the simulated
      // GPUs read as invalid.
      if (!sized(OB_MAX_CARDS * sizeof(ob_card_info))) return -1;
      ob_card_info* cards = as<ob_card_info>(record);
      memset(cards, 0, size);
      for (size_t i = 0; i < gpus.size() && i < OB_MAX_CARDS; i++) {
        cards[i].valid = 1;
        cards[i].domain = gpus[i].domain;
        cards[i].bus = static_cast<uint8_t>(gpus[i].bus);
        cards[i].slot = static_cast<uint8_t>(gpus[i].slot);
        cards[i].function = static_cast<uint8_t>(gpus[i].function);
        cards[i].gpu_id = gpus[i].gpu_id;
        cards[i].minor = gpus[i].minor;
        // The four words are derived from the GPU id: gpu_id 0x100 gives 0x1000 through 0x1003.
        for (int w = 0; w < 4; w++) cards[i].words[w] = gpus[i].gpu_id * 16 + w;
      }
      return 0;
    }
    case OB_ESC_REGISTER_FD:
      // On the control file this escape is refused; on a GPU file it only adds to the count.
      if (!sized(sizeof(ob_escape_register_fd)) || control_file) return -1;
      registered_ctl_fds++;
      return 0;
    case OB_ESC_CHECK_VERSION_STR: {
      if (!sized(sizeof(ob_escape_check_version))) return -1;
      ob_escape_check_version* check = as<ob_escape_check_version>(record);
      // Command '1' always passes; otherwise the text must match version over the whole buffer. On
      // a mismatch the driver's version is written back, cut to the buffer, reply is 1 unless
      // version_reply is off, and the ioctl fails with EINVAL.
      if (check->cmd == '1' || strncmp(check->text, version.c_str(), sizeof(check->text)) == 0)
        return 0;
      check->reply = version_reply ? 1 : 0;
      memset(check->text, 0, sizeof(check->text));
      memcpy(check->text, version.data(), std::min(version.size(), sizeof(check->text)));
      errno = EINVAL;
      return -1;
    }
    case OB_ESC_SET_MEMBLOCK_SIZE:
      // Only the size is checked, and the record stays as sent.
      return sized(8) ? 0 : -1;
    case OB_ESC_NUMA_INFO: {
      // Answered only on the GPU file whose minor matches the node. A negative NUMA node, or no
      // matching GPU, fails with EINVAL. Only the first 4 of the 560 bytes are written.
      if (!sized(560) || control_file) return -1;
      for (const SimGpu& gpu : gpus) {
        if (node == "/dev/ombrix" + std::to_string(gpu.minor)) {
          if (gpu.numa_node < 0) break;
          memcpy(record, &gpu.numa_node, sizeof(gpu.numa_node));
          return 0;
        }
      }
      errno = EINVAL;
      return -1;
    }
    case OB_ESC_EXPORT_OBJECT_TO_FD: {
      if (!sized(sizeof(ob_escape_export_fd))) return -1;
      // Each export replaces the list; ids are taken up to the first 0, so a list with no 0 is
      // kept whole.
      export_ids.clear();
      for (uint32_t id : as<ob_escape_export_fd>(record)->gpu_ids) {
        if (id == 0) break;
        export_ids.push_back(id);
      }
      return 0;
    }
    case OB_ESC_GPU_VALUE:
      if (!sized(sizeof(ob_escape_gpu_value))) return -1;
      as<ob_escape_gpu_value>(record)->value = gpu_value;
      as<ob_escape_gpu_value>(record)->status = 0;
      return 0;
    case OB_ESC_GPU_TABLE:
      if (!sized(sizeof(ob_escape_gpu_table))) return -1;
      // The record is saved as sent, before first and status are overwritten.
      last_table = *as<ob_escape_gpu_table>(record);
      as<ob_escape_gpu_table>(record)->first = 0x7AB1E;
      as<ob_escape_gpu_table>(record)->status = 0;
      return 0;
    case OB_ESC_ALLOC_MEMORY64:
      if (!sized(sizeof(ob_escape_alloc_memory64))) return -1;
      // Logged like a full allocation, but not entered in live.
      allocations.emplace_back(as<ob_escape_alloc_memory64>(record)->object,
                               as<ob_escape_alloc_memory64>(record)->cls);
      return 0;
    case OB_ESC_MAP_MEMORY: {  // the mapping file gets the range's pages
      if (!sized(sizeof(ob_escape_map_memory))) return -1;
      const ob_escape_map_memory* map = as<ob_escape_map_memory>(record);
      // The mapping file is grown to cover the range plus two pages: offset 0 and length 8192 give
      // 16384 bytes. ftruncate's result is the ioctl's result, so its errno reaches the client.
      return ftruncate(map->fd, static_cast<off_t>(map->offset + map->length + 2 * 4096));
    }
    default:
      return 0;  // the thin escapes: accepted, status 0 as sent
  }
}

int GpuDriver::control(ob_escape_control& record) {
  // Every control is logged with its parameters copied before any answer changes them; a null
  // parameter pointer logs an empty vector.
  controls.push_back(record.cmd);
  void* params = reinterpret_cast<void*>(static_cast<uintptr_t>(record.params));
  last_params.assign(static_cast<uint8_t*>(params), static_cast<uint8_t*>(params) + (params ? record.params_size : 0));
  sent[record.cmd] = last_params;
  control_objects.push_back(record.object);
  // Busy answers come before refusals and the hook, and each one uses up a control: with
  // busy_answers = 2 the first two controls get OB_ERR_BUSY_RETRY and the third is answered.
  if (busy_answers > 0) {
    --busy_answers;
    record.status = OB_ERR_BUSY_RETRY;
    return 0;
  }
  if (refused_controls.count(record.cmd)) {
    record.status = OB_ERR_INVALID_ARGUMENT;
    return 0;
  }
  // When the hook returns true, its status stands and the built-in answers are skipped.
  if (on_control && on_control(record, params)) return 0;
  uint32_t* words = static_cast<uint32_t*>(params);
  record.status = 0;
  switch (record.cmd) {
    case 0x201: {  // attached GPU ids
      size_t n = 0;
      // Every word is set to 0xFFFFFFFF first, then the attached GPUs' ids are written from the
      // start, as many as fit.
      for (uint32_t i = 0; i < record.params_size / 4; i++) words[i] = 0xFFFFFFFFu;
      for (const SimGpu& gpu : gpus)
        if (gpu.attached && n < record.params_size / 4) words[n++] = gpu.gpu_id;
      return 0;
    }
    case 0xD01:  // the kind of a memory object: control-file memory
      // Word 1 is set only when the parameters hold at least two words.
      if (record.params_size >= 8) words[1] = 1;
      return 0;
    case 0x202:  // identity of a GPU id
      for (const SimGpu& gpu : gpus) {
        // Word 0 carries the GPU id, and words 2 and 3 receive its instances; an unknown id
        // answers OB_ERR_INVALID_ARGUMENT.
        if (gpu.gpu_id == words[0]) {
          words[2] = gpu.device_instance;
          words[3] = gpu.subdevice_instance;
          return 0;
        }
      }
      record.status = OB_ERR_INVALID_ARGUMENT;
      return 0;
    default: {
      // The pass-through reaches the register store only when one is set and parameters exist; its
      // translated driver status becomes the record's status.
      if (record.cmd == kPassThrough && registers && params) {
        record.status = pass_through(static_cast<uint8_t*>(params), record.params_size);
        return 0;
      }
      // Otherwise a canned image is copied into the data area after byte 4 for the pass-through
      // and after byte 1 for other commands, cut to the room left: a 3-byte image with params_size
      // 3 and offset 1 writes 2 bytes. Unknown commands answer status 0 with their parameters as
      // sent.
      auto image = register_images.find(record.cmd);
      if (image != register_images.end() && params) {
        const uint32_t at = record.cmd == kPassThrough ? 4 : 1;
        if (record.params_size > at)
          memcpy(static_cast<uint8_t*>(params) + at, image->second.data(),
                 std::min<size_t>(image->second.size(), record.params_size - at));
      }
      return 0;
    }
  }
}

}  // namespace vexil_sim
