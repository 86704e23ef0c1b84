/*
 * Opens a Vulkan compute device and runs kernels, fills, uploads and reads on its single queue.
 * Device::Open ranks the usable adapters, creates the logical device and hands it to an Impl,
 * which the Device methods forward to. Each operation is recorded into the current batch;
 * SubmitLocked moves that batch to in_flight_, and RetireLocked waits for or polls its fence,
 * releases the buffers it held and puts it in spare_ for reuse. Recording, PipelineFor and the
 * methods ending in Locked expect mutex_ to be held. Where the open-device list's mutex and a
 * device's mutex_ are both needed, the list's is taken first.
 */
#include "platform/tensor/device.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <system_error>
#include <vector>

#include "platform/log/log.h"
#include "platform/tensor/gpu_internal.h"

namespace platform::tensor {
namespace {

// Descriptor sets (one per launch) a command batch holds before it is handed
// to the GPU; keeps the device busy while the host records more.
constexpr uint32_t kSetsPerBatch = 128;
// Bounds the tensor table, so a batch can give each launch a slot of fixed size; Queue refuses
// kernels with more.
constexpr uint32_t kMaxTensorArgs = 16;
// The push constant size that Vulkan guarantees on every device. A record that would push a launch
// past it moves to a uniform buffer.
constexpr uint32_t kPushBytes = 128;
// Specialization constants 0 to 2 carry the workgroup size; a launch's options follow from this id
// on.
constexpr uint32_t kFirstOptionConstant = 10;
// The binding of a launch's tensor table (see kernel.glsl): one uvec4 per
// tensor argument, in a slot of the batch's table buffer.
constexpr uint32_t kTableBinding = 32;
// 16 entries of 16 bytes make 256, the largest offset alignment Vulkan lets a device demand for
// storage buffers, so each slot start is a valid descriptor offset.
constexpr uint64_t kTableSlotBytes = kMaxTensorArgs * 16;
// Kernels index tensors with 32-bit signed offsets from the first element.
constexpr uint64_t kMaxTensorElements = 0x7FFFFFFFu;

[[noreturn]] void VkFault(const char* what, VkResult result) {
  marrel::Fault(fmt::format("Vulkan call {} failed with code {}", what, static_cast<int>(result)));
}

// Evaluates the expression once and faults on any code but VK_SUCCESS, including positive ones
// such as VK_NOT_READY. Calls for which another code is an ordinary answer have to be checked by
// hand, as RetireLocked does with the fence status.
#define VK_CHECK(expr)                                        \
  do {                                                        \
    const VkResult vk_result_ = (expr);                       \
    if (vk_result_ != VK_SUCCESS) VkFault(#expr, vk_result_); \
  } while (0)

// Lower ranks are preferred when Open sorts the candidates. CPU devices come after even the
// unknown types, so one is picked by default only when nothing else qualifies.
int TypeRank(VkPhysicalDeviceType type) {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
      return 0;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
      return 1;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
      return 2;
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
      return 4;
    default:
      return 3;
  }
}

// Uses Vulkan's two-call pattern: a null array yields the count, then a second call fills an array
// of that size.
bool HasExtension(VkPhysicalDevice physical, const char* name) {
  uint32_t count = 0;
  vkEnumerateDeviceExtensionProperties(physical, nullptr, &count, nullptr);
  std::vector<VkExtensionProperties> extensions(count);
  vkEnumerateDeviceExtensionProperties(physical, nullptr, &count, extensions.data());
  for (const auto& e : extensions) {
    if (std::strcmp(e.extensionName, name) == 0) return true;
  }
  return false;
}

// The graphics layer's record of one adapter.
AdapterInfo DescribeAdapter(VkPhysicalDevice physical, uint32_t instance_version) {
  VkPhysicalDeviceProperties base{};
  vkGetPhysicalDeviceProperties(physical, &base);
  AdapterInfo info;
  info.name = base.deviceName;
  info.backend = Backend::kVulkan;
  switch (base.deviceType) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: info.device_type = DeviceType::kDiscreteGpu; break;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: info.device_type = DeviceType::kIntegratedGpu; break;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: info.device_type = DeviceType::kVirtualGpu; break;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: info.device_type = DeviceType::kCpu; break;
    default: info.device_type = DeviceType::kOther; break;
  }
  // The extended query below is core only from Vulkan 1.1 on. An older adapter is still listed,
  // just without a UUID or PCI address.
  if (base.apiVersion < VK_API_VERSION_1_1 || instance_version < VK_API_VERSION_1_1) return info;
  VkPhysicalDevicePCIBusInfoPropertiesEXT pci{};
  pci.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PCI_BUS_INFO_PROPERTIES_EXT;
  VkPhysicalDeviceIDProperties id{};
  id.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
  const bool has_pci = HasExtension(physical, VK_EXT_PCI_BUS_INFO_EXTENSION_NAME);
  // The PCI struct joins the query chain only when its extension exists; otherwise the query must
  // not see it and pci_bus_id stays unset.
  if (has_pci) id.pNext = &pci;
  VkPhysicalDeviceProperties2 props{};
  props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
  props.pNext = &id;
  vkGetPhysicalDeviceProperties2(physical, &props);
  DeviceUuid uuid{};
  std::memcpy(uuid.data(), id.deviceUUID, uuid.size());
  // An all-zero UUID identifies nothing, so it is left out rather than reported as if it could
  // tell adapters apart.
  if (std::any_of(uuid.begin(), uuid.end(), [](uint8_t b) { return b != 0; })) info.uuid = uuid;
  if (has_pci) {
    // The form is domain:bus:device.function in hex, so domain 0, bus 1, device 0, function 0
    // gives 0000:01:00.0.
    info.pci_bus_id = fmt::format("{:04x}:{:02x}:{:02x}.{:x}", pci.pciDomain, pci.pciBus,
                                  pci.pciDevice, pci.pciFunction);
  }
  return info;
}

// Loads Vulkan and creates an instance; `volk` then dispatches through it.
marrel::Result<VkInstance> CreateInstance() {
  // A function-local static, so the loader is looked up once per process and a failure is
  // remembered for later calls.
  static const VkResult loader = volkInitialize();
  if (loader != VK_SUCCESS)
    return std::unexpected(marrel::Error("The Vulkan loader is not installed"));
  if (volkGetInstanceVersion() < VK_API_VERSION_1_3) {
    return std::unexpected(marrel::Error("The Vulkan loader does not support Vulkan 1.3"));
  }
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "velmora";
  app.apiVersion = VK_API_VERSION_1_3;
  VkInstanceCreateInfo instance_info{};
  instance_info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  instance_info.pApplicationInfo = &app;
  VkInstance instance = VK_NULL_HANDLE;
  if (VkResult r = vkCreateInstance(&instance_info, nullptr, &instance); r != VK_SUCCESS) {
    return std::unexpected(
        marrel::Error(fmt::format("vkCreateInstance failed with code {}", static_cast<int>(r)))
            .Context("Cannot start Vulkan"));
  }
  // Device calls go through the loader's dispatch, so several devices can be
  // open at once.
  volkLoadInstance(instance);
  return instance;
}

// Keeps the order of the Vulkan enumeration. Open pairs these handles with their AdapterInfo by
// index, so the two lists must not be reordered separately.
std::vector<VkPhysicalDevice> PhysicalDevices(VkInstance instance) {
  uint32_t count = 0;
  vkEnumeratePhysicalDevices(instance, &count, nullptr);
  std::vector<VkPhysicalDevice> physicals(count);
  vkEnumeratePhysicalDevices(instance, &count, physicals.data());
  return physicals;
}

// What Open needs to rank a device that passed Examine and to create a logical device from it.
struct Candidate {
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  uint32_t queue_family = 0;
  int rank = 0;
  DeviceProperties properties;
};

// Checks one physical device; the reason it cannot serve, or nothing.
std::optional<std::string> Examine(VkPhysicalDevice physical, bool allow_cpu,
                                   Candidate* candidate) {
  // The structs form a chain, props to props11 to props13, that a single query fills. The
  // candidate is written only after the last check, so a refused device leaves it untouched.
  VkPhysicalDeviceVulkan13Properties props13{};
  props13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_PROPERTIES;
  VkPhysicalDeviceVulkan11Properties props11{};
  props11.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_PROPERTIES;
  props11.pNext = &props13;
  VkPhysicalDeviceProperties2 props{};
  props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
  props.pNext = &props11;
  // The plain query comes first, because the 1.3 struct in the chain may be passed only for a
  // device that supports that version.
  vkGetPhysicalDeviceProperties(physical, &props.properties);
  const std::string name = props.properties.deviceName;
  if (props.properties.apiVersion < VK_API_VERSION_1_3) {
    return name + " does not support Vulkan 1.3";
  }
  vkGetPhysicalDeviceProperties2(physical, &props);
  const auto& limits = props.properties.limits;
  const bool is_cpu = props.properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
  if (is_cpu && !allow_cpu) {
    return name + " is a CPU device (set CORVANE_ALLOW_CPU_GPU=1 to use it)";
  }

  uint32_t family_count = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, nullptr);
  std::vector<VkQueueFamilyProperties> families(family_count);
  vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, families.data());
  // The first family with the compute bit is taken, even if it also serves graphics.
  std::optional<uint32_t> family;
  for (uint32_t i = 0; i < family_count; ++i) {
    if (families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) {
      family = i;
      break;
    }
  }
  if (!family) return name + " has no compute queue";
  if (limits.maxComputeWorkGroupInvocations < 256) {
    return name + " cannot run workgroups of 256 threads";
  }
  const bool arithmetic =
      (props11.subgroupSupportedOperations & VK_SUBGROUP_FEATURE_ARITHMETIC_BIT) &&
      (props11.subgroupSupportedStages & VK_SHADER_STAGE_COMPUTE_BIT);
  if (!arithmetic) return name + " lacks subgroup arithmetic in compute shaders";
  // The workgroup scans keep one shared slot per subgroup, 32 at most: at 256
  // threads that needs subgroups of at least 8 lanes, whatever size the
  // driver picks.
  const uint32_t smallest_subgroup =
      std::min(props11.subgroupSize,
               props13.minSubgroupSize == 0 ? props11.subgroupSize : props13.minSubgroupSize);
  // The smallest size decides, not the usual one: a device with a default of 32 lanes and a
  // minimum of 4 is refused, since 256 threads in subgroups of 4 would need 64 slots.
  if (smallest_subgroup < 8) {
    return fmt::format("{} has subgroups of {} lanes; at least 8 are needed", name,
                       smallest_subgroup);
  }

  // One query for the core features, buffer device addresses and, where the
  // extension exists, float atomics.
  const bool has_atomic_float = HasExtension(physical, VK_EXT_SHADER_ATOMIC_FLOAT_EXTENSION_NAME);
  VkPhysicalDeviceShaderAtomicFloatFeaturesEXT atomic_float{};
  atomic_float.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_ATOMIC_FLOAT_FEATURES_EXT;
  VkPhysicalDeviceVulkan12Features features12{};
  features12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
  if (has_atomic_float) features12.pNext = &atomic_float;
  VkPhysicalDeviceFeatures2 all_features{};
  all_features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
  all_features.pNext = &features12;
  vkGetPhysicalDeviceFeatures2(physical, &all_features);
  // Kernels reach tensors through the addresses in the tensor table, so a device without this
  // feature cannot run them at all. 64-bit integers and float atomics are merely recorded in the
  // properties.
  if (!features12.bufferDeviceAddress) return name + " lacks buffer device addresses";
  const VkPhysicalDeviceFeatures& features = all_features.features;
  const bool float_atomic_add =
      has_atomic_float && atomic_float.shaderBufferFloat32AtomicAdd == VK_TRUE;

  candidate->physical = physical;
  candidate->queue_family = *family;
  candidate->rank = TypeRank(props.properties.deviceType);
  DeviceProperties& p = candidate->properties;
  p.name = name;
  p.is_cpu = is_cpu;
  for (int i = 0; i < 3; ++i) p.max_workgroup_count[i] = limits.maxComputeWorkGroupCount[i];
  p.max_workgroup_invocations = limits.maxComputeWorkGroupInvocations;
  p.subgroup_size = props11.subgroupSize;
  p.subgroup_arithmetic = arithmetic;
  p.float_atomic_add = float_atomic_add;
  p.int64 = features.shaderInt64 == VK_TRUE;
  p.shared_memory_bytes = limits.maxComputeSharedMemorySize;
  return std::nullopt;
}

std::filesystem::path DefaultCacheDir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // Relative values are ignored and fall through to HOME. With neither variable usable the path
  // stays empty, which turns the kernel cache file off.
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / "velmora";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home) / ".cache" / "velmora";
  }
  return {};
}

std::string Hex(const uint8_t* bytes, size_t size) {
  std::string out;
  for (size_t i = 0; i < size; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

// Whether `data` is a pipeline cache this device wrote (drivers are not
// obliged to survive arbitrary bytes).
bool CacheMatches(const std::vector<char>& data, const VkPhysicalDeviceProperties& props) {
  // The header takes 32 bytes: four words for its length, version, vendor and device, then the
  // 16-byte cache UUID at offset 16. Shorter data cannot hold it and must not be read further.
  if (data.size() < 32) return false;
  uint32_t header[4];
  std::memcpy(header, data.data(), sizeof(header));
  return header[0] >= 32 && header[1] == VK_PIPELINE_CACHE_HEADER_VERSION_ONE &&
         header[2] == props.vendorID && header[3] == props.deviceID &&
         std::memcmp(data.data() + 16, props.pipelineCacheUUID, VK_UUID_SIZE) == 0;
}

// Counts the 32-bit words of push constants: one length per tensor, one word per scalar, then the
// record rounded up to whole words unless it goes to a buffer. The pipeline layout is sized from
// this, so it has to agree with what Queue pushes.
uint32_t PushWords(const KernelSpec& spec) {
  uint32_t words = spec.tensor_count() + spec.scalar_count();
  if (spec.record_bytes > 0 && !spec.record_in_buffer()) words += (spec.record_bytes + 3) / 4;
  return words;
}

bool IsTensorArg(ArgKind kind) {
  return kind != ArgKind::kScalarU32 && kind != ArgKind::kScalarF32;
}

// The open devices. Never destroyed: devices may close in the exit-time
// destructors.
struct OpenDevices {
  std::mutex mutex;
  std::vector<Device::Impl*> impls;
};
// The list is allocated once and deliberately left alive, so a Device closing late in program exit
// can still take itself out of it.
OpenDevices& Opened() {
  static OpenDevices* const open = new OpenDevices;
  return *open;
}

// Holds the list's mutex during the wait. A closing device has to take that mutex to remove
// itself, so no Impl in the list can be destroyed while it is being waited for.
void WaitForOpenDevices() {
  OpenDevices& open = Opened();
  std::lock_guard lock(open.mutex);
  for (Device::Impl* impl : open.impls) impl->WaitSubmitted();
}

// The driver's shader compiler (lavapipe's LLVM) makes some of its static
// objects while kernels run, so their exit-time destructors are registered
// after those of any device kept in a static, and run before it closes. The
// wait for submitted work is registered with atexit again whenever work
// holding a kernel's first run on a device has completed (at most once per
// compiled kernel): the last registration follows the compiler's objects made
// so far and so runs before they go, leaving the compiler whole for the work
// still running when the program ends. Only objects first made by a kernel
// compiling just then could still go first.
void WaitAtExit() {
  if (std::atexit(WaitForOpenDevices) != 0) {
    platform::log::Warn("platform_tensor", "Cannot register the GPU wait at exit");
  }
}

}  // namespace

// Only the exact value 1 allows CPU devices; unset, empty or any other text does not.
bool CpuDeviceAllowed() {
  const char* value = std::getenv("CORVANE_ALLOW_CPU_GPU");
  return value != nullptr && std::string(value) == "1";
}

// Splits a workgroup count over three axes by halving x, rounding up, and doubling y, then doing
// the same from y to z. The grid covers at least count groups but may hold more: 131071 with an x
// limit of 65535 goes to 65536, then 32768, with y = 4, which makes 131072. Kernels therefore have
// to cope with surplus groups. Each limit must be at least 1, because halving stops at 1.
Grid SpreadWorkgroups(uint64_t count, const std::array<uint32_t, 3>& limit) {
  if (count == 0) return Grid{0, 0, 0};
  uint64_t x = count, y = 1, z = 1;
  while (x > limit[0]) {
    x = (x + 1) / 2;
    y *= 2;
  }
  while (y > limit[1]) {
    y = (y + 1) / 2;
    z *= 2;
  }
  if (z > limit[2]) {
    marrel::Fault(fmt::format("{} workgroups exceed the device's dispatch grid", count));
  }
  return Grid{static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(z)};
}

uint32_t KernelSpec::tensor_count() const {
  return static_cast<uint32_t>(std::count_if(args.begin(), args.end(), IsTensorArg));
}

uint32_t KernelSpec::scalar_count() const {
  return static_cast<uint32_t>(args.size()) - tensor_count();
}

// Decides where the record travels. With 5 argument words (20 bytes), a record of 108 bytes fills
// the 128 exactly and is pushed; one of 109 rounds up to 112, makes 132 and goes to a uniform
// buffer.
bool KernelSpec::record_in_buffer() const {
  if (record_bytes == 0) return false;
  return 4 * (tensor_count() + scalar_count()) + (record_bytes + 3) / 4 * 4 > kPushBytes;
}

// ---------------------------------------------------------------------------

VulkanContext::~VulkanContext() {
  // Either handle may still be null when Open gave up halfway. The device has to go before the
  // instance it was created from.
  if (device != VK_NULL_HANDLE) vkDestroyDevice(device, nullptr);
  if (instance != VK_NULL_HANDLE) vkDestroyInstance(instance, nullptr);
}

// Returns the first memory type that the resource accepts (its bit in type_bits) and that has both
// the wanted and the preferred flags; failing that, the first with the wanted flags alone. It
// faults when even those are not met.
uint32_t VulkanContext::FindMemoryType(uint32_t type_bits, VkMemoryPropertyFlags wanted,
                                       VkMemoryPropertyFlags preferred) const {
  std::optional<uint32_t> fallback;
  for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
    if (!(type_bits & (1u << i))) continue;
    const VkMemoryPropertyFlags flags = memory.memoryTypes[i].propertyFlags;
    if ((flags & wanted) != wanted) continue;
    if ((flags & preferred) == preferred) return i;
    if (!fallback) fallback = i;
  }
  if (!fallback) marrel::Fault("the device has no suitable memory type");
  return *fallback;
}

// Creates the buffer, gives it memory of its own and binds the two. Storage buffers get a device
// address and no mapping; the other uses get a mapping that lasts for the buffer's life and no
// address.
Buffer::Buffer(std::shared_ptr<VulkanContext> context, uint64_t bytes, Use use)
    : context_(std::move(context)), bytes_(bytes) {
  VkBufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  // Vulkan forbids buffers of size 0, so an empty request still gets 4 bytes. bytes() keeps the
  // requested size, which is how QueueFill recognises an empty buffer.
  info.size = std::max<uint64_t>(bytes, 4);
  switch (use) {
    case Use::kStorage:
      // No storage-buffer usage is needed, since kernels reach these buffers by address and not
      // through a descriptor. The transfer bits serve fills, uploads and reads.
      info.usage = VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                   VK_BUFFER_USAGE_TRANSFER_DST_BIT;
      break;
    case Use::kTable:
      info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
      break;
    case Use::kStaging:
      info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
      break;
    case Use::kUniform:
      info.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
      break;
  }
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VK_CHECK(vkCreateBuffer(context_->device, &info, nullptr, &buffer_));
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(context_->device, buffer_, &req);
  const bool host = use != Use::kStorage;
  // Coherent memory spares explicit flushes after host writes and invalidations before host reads.
  // Cached memory is only preferred, as a device need not offer it together with these flags.
  const VkMemoryPropertyFlags wanted =
      host ? VkMemoryPropertyFlags{VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                   VK_MEMORY_PROPERTY_HOST_COHERENT_BIT}
           : VkMemoryPropertyFlags{0};
  const VkMemoryPropertyFlags preferred =
      host ? VkMemoryPropertyFlags{wanted | VK_MEMORY_PROPERTY_HOST_CACHED_BIT}
           : VkMemoryPropertyFlags{VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT};
  VkMemoryAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  alloc.allocationSize = req.size;
  alloc.memoryTypeIndex = context_->FindMemoryType(req.memoryTypeBits, wanted, preferred);
  VkMemoryAllocateFlagsInfo flags{};
  flags.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO;
  flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
  // Memory whose buffer is asked for a device address must be allocated with this flag.
  if (use == Use::kStorage) alloc.pNext = &flags;
  const VkResult result = vkAllocateMemory(context_->device, &alloc, nullptr, &memory_);
  if (result != VK_SUCCESS) {
    // The destructor does not run when the constructor throws, so the buffer handle is released
    // here first.
    vkDestroyBuffer(context_->device, buffer_, nullptr);
    marrel::Fault(fmt::format("cannot allocate {} bytes of device memory (code {})", bytes,
                              static_cast<int>(result)));
  }
  VK_CHECK(vkBindBufferMemory(context_->device, buffer_, memory_, 0));
  if (use == Use::kStorage) {
    VkBufferDeviceAddressInfo address{};
    address.sType = VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO;
    address.buffer = buffer_;
    address_ = vkGetBufferDeviceAddress(context_->device, &address);
  }
  if (host) {
    void* mapped = nullptr;
    VK_CHECK(vkMapMemory(context_->device, memory_, 0, VK_WHOLE_SIZE, 0, &mapped));
    mapped_ = static_cast<std::byte*>(mapped);
  }
}

// Destroying the buffer before its memory leaves nothing bound to freed memory, and freeing also
// ends the mapping. The shared context keeps the Vulkan device alive until the last buffer is
// gone.
Buffer::~Buffer() {
  vkDestroyBuffer(context_->device, buffer_, nullptr);
  vkFreeMemory(context_->device, memory_, nullptr);
}

// ---------------------------------------------------------------------------

Device::Impl::Impl(std::shared_ptr<VulkanContext> context, DeviceProperties properties,
                   std::filesystem::path cache_path)
    : context_(std::move(context)),
      properties_(std::move(properties)),
      cache_path_(std::move(cache_path)),
      rng_(platform::random::ChaCha12Rng::FromSeed(
          (uint64_t{std::random_device{}()} << 32) | std::random_device{}())) {
  VkCommandPoolCreateInfo pool{};
  pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // Allows command buffers to be reset one by one, which RetireLocked needs in order to recycle a
  // batch while others from the same pool still run.
  pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool.queueFamilyIndex = context_->queue_family;
  VK_CHECK(vkCreateCommandPool(context_->device, &pool, nullptr, &command_pool_));

  std::vector<char> initial;
  if (!cache_path_.empty()) {
    std::ifstream in(cache_path_, std::ios::binary);
    if (in) initial.assign(std::istreambuf_iterator<char>(in), {});
    // A file that does not match is dropped and the cache starts empty, so a bad file costs
    // recompilation but does not stop the device from opening.
    if (!initial.empty() && !CacheMatches(initial, context_->physical_properties)) {
      platform::log::Warn("platform_tensor",
                          "Ignoring kernel cache {} (damaged or made by another device or driver)",
                          cache_path_.string());
      initial.clear();
    }
  }
  VkPipelineCacheCreateInfo cache{};
  cache.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
  cache.initialDataSize = initial.size();
  cache.pInitialData = initial.empty() ? nullptr : initial.data();
  VK_CHECK(vkCreatePipelineCache(context_->device, &cache, nullptr, &pipeline_cache_));
  OpenDevices& open = Opened();
  std::lock_guard lock(open.mutex);
  // Registered last, once construction can no longer fail, so the list holds no half-built device.
  open.impls.push_back(this);
}

// Work still being recorded is dropped, never submitted: closing may run in
// the exit-time destructors (a shared device in a function-local static),
// after the static objects the driver's shader compiler set up on first use
// are gone (lavapipe's LLVM makes them lazily while the first kernels run, so
// they are destroyed before the device), and a kernel not compiled yet would
// then crash the compiler. Submitted work is waited for: it uses the buffers
// and pools destroyed below.
Device::Impl::~Impl() {
  {
    // Leaving the list comes first and in a scope of its own. Taking the list's mutex while
    // holding mutex_ would reverse the order in WaitForOpenDevices and could deadlock.
    OpenDevices& open = Opened();
    std::lock_guard lock(open.mutex);
    open.impls.erase(std::find(open.impls.begin(), open.impls.end(), this));
  }
  VkDevice device = context_->device;
  // A destructor must not throw, so faults from the wait or the save end in the log. The idle wait
  // in the handler still tries to let the GPU finish before its objects are destroyed.
  try {
    std::lock_guard lock(mutex_);
    RetireLocked(true);
    if (cache_dirty_) {
      auto saved = SaveKernelCacheLocked();
      if (!saved) platform::log::Warn("platform_tensor", "{}", saved.error().Report());
    }
  } catch (const std::exception& e) {
    platform::log::Error("platform_tensor", "Closing the GPU device: {}", e.what());
    vkDeviceWaitIdle(device);
  }
  for (auto& [key, p] : pipelines_) {
    vkDestroyPipeline(device, p.pipeline, nullptr);
    vkDestroyPipelineLayout(device, p.layout, nullptr);
    vkDestroyDescriptorSetLayout(device, p.set_layout, nullptr);
  }
  auto destroy_batch = [&](Batch& b) {
    b.holds.clear();
    b.tables.reset();
    vkDestroyFence(device, b.fence, nullptr);
    vkDestroyDescriptorPool(device, b.pool, nullptr);
  };
  // The command buffers go with their pool.
  if (recording_) destroy_batch(*recording_);
  for (auto& b : in_flight_) destroy_batch(b);
  for (auto& b : spare_) destroy_batch(b);
  vkDestroyPipelineCache(device, pipeline_cache_, nullptr);
  vkDestroyCommandPool(device, command_pool_, nullptr);
}

// Returns the open batch, starting one if needed. A batch that has used its 128 descriptor sets is
// submitted first; fills and copies use no set and do not count. The reference holds until the
// next submit, so callers must not keep it across SubmitLocked.
Device::Impl::Batch& Device::Impl::Recording() {
  if (recording_ && recording_->sets_used >= kSetsPerBatch) SubmitLocked();
  if (!recording_) {
    Batch batch;
    // Retired batches come back with an unsignalled fence, a reset command buffer and an empty
    // descriptor pool, so only the begin call below is left to do.
    if (!spare_.empty()) {
      batch = std::move(spare_.back());
      spare_.pop_back();
    } else {
      VkCommandBufferAllocateInfo alloc{};
      alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
      alloc.commandPool = command_pool_;
      alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
      alloc.commandBufferCount = 1;
      VK_CHECK(vkAllocateCommandBuffers(context_->device, &alloc, &batch.cmd));
      VkFenceCreateInfo fence{};
      fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
      VK_CHECK(vkCreateFence(context_->device, &fence, nullptr, &batch.fence));
      batch.tables = std::make_shared<Buffer>(context_, kSetsPerBatch * kTableSlotBytes,
                                              Buffer::Use::kTable);
      // Enough for the worst case, where each of the 128 sets uses its one table descriptor and
      // also one for a record buffer.
      const VkDescriptorPoolSize sizes[] = {
          {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kSetsPerBatch},
          {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, kSetsPerBatch}};
      VkDescriptorPoolCreateInfo pool{};
      pool.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
      pool.maxSets = kSetsPerBatch;
      pool.poolSizeCount = 2;
      pool.pPoolSizes = sizes;
      VK_CHECK(vkCreateDescriptorPool(context_->device, &pool, nullptr, &batch.pool));
    }
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    VK_CHECK(vkBeginCommandBuffer(batch.cmd, &begin));
    recording_ = std::move(batch);
  }
  return *recording_;
}

// Orders every command after all earlier ones on the queue, including those
// of earlier submissions.
void Device::Impl::Barrier(VkCommandBuffer cmd) {
  VkMemoryBarrier barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                       0, 1, &barrier, 0, nullptr, 0, nullptr);
}

// Safe to call with nothing recorded: it then just collects finished batches, without waiting for
// the others.
void Device::Impl::SubmitLocked() {
  if (recording_) {
    VK_CHECK(vkEndCommandBuffer(recording_->cmd));
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &recording_->cmd;
    // The fence has to be unsignalled at this point; it is either new or was reset when the batch
    // retired.
    VK_CHECK(vkQueueSubmit(context_->queue, 1, &submit, recording_->fence));
    in_flight_.push_back(std::move(*recording_));
    recording_.reset();
  }
  RetireLocked(false);
}

// Recycles batches from the oldest on. Without wait_all it stops at the first one still running,
// leaving the later ones for another call; with it, it blocks until each submitted batch is done.
// Work still being recorded is not touched in either case.
void Device::Impl::RetireLocked(bool wait_all) {
  bool first_runs = false;
  while (!in_flight_.empty()) {
    Batch& batch = in_flight_.front();
    if (wait_all) {
      VK_CHECK(vkWaitForFences(context_->device, 1, &batch.fence, VK_TRUE, UINT64_MAX));
    } else {
      const VkResult status = vkGetFenceStatus(context_->device, batch.fence);
      if (status == VK_NOT_READY) break;
      if (status != VK_SUCCESS) VkFault("vkGetFenceStatus", status);
    }
    VK_CHECK(vkResetFences(context_->device, 1, &batch.fence));
    VK_CHECK(vkResetCommandBuffer(batch.cmd, 0));
    VK_CHECK(vkResetDescriptorPool(context_->device, batch.pool, 0));
    batch.sets_used = 0;
    // Drops the references that kept buffers alive for the GPU. Doing so before the fence has
    // signalled could free memory still in use.
    batch.holds.clear();
    first_runs = first_runs || batch.first_runs;
    batch.first_runs = false;
    spare_.push_back(std::move(batch));
    in_flight_.pop_front();
  }
  // Registered once for the whole sweep, after the batches have finished, so the handler is placed
  // behind objects made during their first runs.
  if (first_runs) WaitAtExit();
}

std::shared_ptr<Buffer> Device::Impl::CreateBuffer(uint64_t bytes) {
  return std::make_shared<Buffer>(context_, bytes, Buffer::Use::kStorage);
}

// Queues writing one 32-bit word over the whole buffer. The Vulkan fill command takes sizes in
// multiples of 4, so the buffer's byte count has to be one.
void Device::Impl::QueueFill(const std::shared_ptr<Buffer>& buffer, uint32_t word) {
  if (buffer->bytes() == 0) return;
  std::lock_guard lock(mutex_);
  Batch& batch = Recording();
  Barrier(batch.cmd);
  vkCmdFillBuffer(batch.cmd, buffer->handle(), 0, buffer->bytes(), word);
  batch.holds.push_back(buffer);
}

void Device::Impl::QueueUpload(const std::shared_ptr<Buffer>& buffer,
                               std::span<const std::byte> data) {
  if (data.empty()) return;
  // The data is copied into a staging buffer right away, so the caller's span need not outlive the
  // call. This happens outside the lock, as no other thread can see the new buffer yet.
  auto staging = std::make_shared<Buffer>(context_, data.size(), Buffer::Use::kStaging);
  std::memcpy(staging->mapped(), data.data(), data.size());
  std::lock_guard lock(mutex_);
  Batch& batch = Recording();
  Barrier(batch.cmd);
  const VkBufferCopy region{0, 0, data.size()};
  vkCmdCopyBuffer(batch.cmd, staging->handle(), buffer->handle(), 1, &region);
  batch.holds.push_back(buffer);
  // The staging buffer is known only to the batch from here on and is freed when that batch
  // retires.
  batch.holds.push_back(std::move(staging));
}

// Packs the ranges back to back into one staging buffer, submits and blocks until the GPU is done,
// then splits the bytes into one vector per range. Ranges of 12 and 8 bytes land at offsets 0 and
// 12. An empty range is not copied, since Vulkan rejects empty regions, but still gets its empty
// vector.
std::vector<std::vector<uint32_t>> Device::Impl::Read(const std::vector<ReadRange>& ranges) {
  uint64_t total = 0;
  for (const auto& r : ranges) total += r.bytes;
  auto staging = std::make_shared<Buffer>(context_, total, Buffer::Use::kStaging);
  {
    std::lock_guard lock(mutex_);
    Batch& batch = Recording();
    Barrier(batch.cmd);
    uint64_t at = 0;
    for (const auto& r : ranges) {
      if (r.bytes == 0) continue;
      const VkBufferCopy region{r.offset, at, r.bytes};
      vkCmdCopyBuffer(batch.cmd, r.buffer->handle(), staging->handle(), 1, &region);
      batch.holds.push_back(r.buffer);
      at += r.bytes;
    }
    // Waiting on a fence does not by itself make GPU writes visible to the host; this barrier does
    // that for the copies above.
    VkMemoryBarrier to_host{};
    to_host.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    to_host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(batch.cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0,
                         1, &to_host, 0, nullptr, 0, nullptr);
    batch.holds.push_back(staging);
    SubmitLocked();
    // Waits for earlier batches too. The lock ends here because the staging buffer belongs to this
    // call alone, so other threads can record while the result is copied out.
    RetireLocked(true);
  }
  std::vector<std::vector<uint32_t>> out;
  uint64_t at = 0;
  for (const auto& r : ranges) {
    // Ranges are whole words: bytes has to be a multiple of 4, as the copy fills bytes / 4
    // entries.
    std::vector<uint32_t> words(r.bytes / 4);
    if (r.bytes > 0) std::memcpy(words.data(), staging->mapped() + at, r.bytes);
    at += r.bytes;
    out.push_back(std::move(words));
  }
  return out;
}

// Finds or compiles the pipeline for a launch. Compiling needs a descriptor set layout, a pipeline
// layout sized for the push constants, and the shader with its constants filled in; the result
// stays in pipelines_ until the device closes.
Device::Impl::Pipeline& Device::Impl::PipelineFor(const Launch& launch) {
  const KernelSpec& spec = *launch.kernel;
  // Workgroup size and options are compiled into the shader, so each combination gets its own
  // pipeline. The SPIR-V itself is not part of the key: type_name has to stand for one shader.
  PipelineKey key{spec.type_name, launch.workgroup_size, launch.options};
  if (auto it = pipelines_.find(key); it != pipelines_.end()) return it->second;

  VkDevice device = context_->device;
  Pipeline p;
  std::vector<VkDescriptorSetLayoutBinding> bindings;
  {
    VkDescriptorSetLayoutBinding b{};
    b.binding = kTableBinding;
    b.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    b.descriptorCount = 1;
    b.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    bindings.push_back(b);
  }
  if (spec.record_in_buffer()) {
    VkDescriptorSetLayoutBinding b{};
    // The record takes the binding after the tensor count, at most 16, so it cannot meet the table
    // at 32.
    b.binding = spec.tensor_count();
    b.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    b.descriptorCount = 1;
    b.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    bindings.push_back(b);
  }
  VkDescriptorSetLayoutCreateInfo set_info{};
  set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  set_info.bindingCount = static_cast<uint32_t>(bindings.size());
  set_info.pBindings = bindings.data();
  VK_CHECK(vkCreateDescriptorSetLayout(device, &set_info, nullptr, &p.set_layout));

  const uint32_t push_bytes = PushWords(spec) * 4;
  VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, push_bytes};
  VkPipelineLayoutCreateInfo layout_info{};
  layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  layout_info.setLayoutCount = 1;
  layout_info.pSetLayouts = &p.set_layout;
  // Vulkan does not accept an empty push range, so a kernel without push words declares none.
  layout_info.pushConstantRangeCount = push_bytes > 0 ? 1 : 0;
  layout_info.pPushConstantRanges = &push;
  VK_CHECK(vkCreatePipelineLayout(device, &layout_info, nullptr, &p.layout));

  VkShaderModuleCreateInfo module_info{};
  module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  module_info.codeSize = spec.spirv.size_bytes();
  module_info.pCode = spec.spirv.data();
  VkShaderModule module;
  VK_CHECK(vkCreateShaderModule(device, &module_info, nullptr, &module));

  // The three workgroup dimensions come first and the options after them, one 32-bit word each;
  // the entries below map these positions to constant ids.
  std::vector<uint32_t> constants(launch.workgroup_size.begin(), launch.workgroup_size.end());
  constants.insert(constants.end(), launch.options.begin(), launch.options.end());
  std::vector<VkSpecializationMapEntry> entries;
  for (uint32_t i = 0; i < constants.size(); ++i) {
    // Position 3, the first option, gets id 10 and position 4 gets 11, while the data offset stays
    // position times 4.
    const uint32_t id = i < 3 ? i : kFirstOptionConstant + (i - 3);
    entries.push_back({id, i * 4, 4});
  }
  VkSpecializationInfo specialization{};
  specialization.mapEntryCount = static_cast<uint32_t>(entries.size());
  specialization.pMapEntries = entries.data();
  specialization.dataSize = constants.size() * 4;
  specialization.pData = constants.data();

  VkComputePipelineCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
  info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  info.stage.module = module;
  info.stage.pName = "main";
  info.stage.pSpecializationInfo = &specialization;
  info.layout = p.layout;
  const VkResult result =
      vkCreateComputePipelines(device, pipeline_cache_, 1, &info, nullptr, &p.pipeline);
  // A finished pipeline no longer needs the module, so it is released whether or not compiling
  // succeeded.
  vkDestroyShaderModule(device, module, nullptr);
  if (result != VK_SUCCESS) {
    marrel::Fault(fmt::format("cannot compile kernel {} (code {})", spec.device_name,
                              static_cast<int>(result)));
  }
  // Tells the destructor that the cache on disk is out of date and worth writing.
  cache_dirty_ = true;
  return pipelines_.emplace(std::move(key), p).first->second;
}

// Checks the launch against the kernel's declared arguments and the device's limits, builds the
// tensor table and push constants, then records the dispatch. The checks run before the lock is
// taken and before anything is recorded, so a rejected launch leaves the batch as it was.
void Device::Impl::Queue(const Device& self, const Launch& launch) {
  if (launch.kernel == nullptr) marrel::Fault("launch without a kernel");
  const KernelSpec& spec = *launch.kernel;
  const std::string& name = spec.device_name;
  if (spec.tensor_count() > kMaxTensorArgs) {
    marrel::Fault(fmt::format("kernel {} has more than {} tensor arguments", name, kMaxTensorArgs));
  }
  if (launch.tensors.size() != spec.tensor_count() ||
      launch.scalars.size() != spec.scalar_count()) {
    marrel::Fault(fmt::format("kernel {} takes {} tensors and {} scalars, got {} and {}", name,
                              spec.tensor_count(), spec.scalar_count(), launch.tensors.size(),
                              launch.scalars.size()));
  }
  if (launch.record.size() != spec.record_bytes) {
    marrel::Fault(fmt::format("kernel {} takes a record of {} bytes, got {}", name,
                              spec.record_bytes, launch.record.size()));
  }
  const auto& wg = launch.workgroup_size;
  // The 64-bit product keeps 65536 x 65536 x 1 from wrapping to 0 and looking small. The zero test
  // may use 32 bits, because it is reached only when the product is within the limit.
  if (uint64_t{wg[0]} * wg[1] * wg[2] > properties_.max_workgroup_invocations ||
      wg[0] * wg[1] * wg[2] == 0) {
    marrel::Fault(fmt::format("kernel {}: workgroup size {}x{}x{} is not supported", name, wg[0],
                              wg[1], wg[2]));
  }
  const uint32_t grid[3] = {launch.grid.x, launch.grid.y, launch.grid.z};
  for (int i = 0; i < 3; ++i) {
    if (grid[i] > properties_.max_workgroup_count[i]) {
      marrel::Fault(fmt::format("kernel {}: grid exceeds the device's limit", name));
    }
  }

  std::vector<uint32_t> push;
  // The tensor table: address (low, high word) and length of each tensor.
  std::vector<uint32_t> table;
  size_t tensor_index = 0, scalar_index = 0;
  // Walks the declared arguments in order, with separate counters for the tensors and scalars,
  // which the launch holds in two lists. Scalars are only type-checked here; their values are
  // pushed further down.
  for (ArgKind kind : spec.args) {
    if (!IsTensorArg(kind)) {
      const Scalar& s = launch.scalars[scalar_index++];
      if (kind == ArgKind::kScalarU32 && std::holds_alternative<uint32_t>(s)) continue;
      if (kind == ArgKind::kScalarF32 && std::holds_alternative<float>(s)) continue;
      marrel::Fault(
          fmt::format("kernel {}: scalar argument {} has the wrong type", name, scalar_index - 1));
    }
    const Tensor& t = launch.tensors[tensor_index++];
    if (!t.defined()) marrel::Fault(fmt::format("kernel {}: undefined tensor argument", name));
    if (!(t.device() == self)) {
      marrel::Fault(fmt::format("kernel {}: tensor argument lives on another device", name));
    }
    const bool is_f32 = t.dtype() == DType::kF32;
    const bool wants_f32 = kind == ArgKind::kTensorF32 || kind == ArgKind::kAtomicF32;
    // kTensorWords takes any element type. Otherwise the two float kinds demand f32, and the
    // remaining tensor kinds refuse it.
    if (kind != ArgKind::kTensorWords && is_f32 != wants_f32) {
      marrel::Fault(fmt::format("kernel {}: tensor argument {} is {}, expected {}", name,
                                tensor_index - 1, DTypeName(t.dtype()), wants_f32 ? "f32" : "u32"));
    }
    const uint64_t length = t.BindingLength();
    if (length > kMaxTensorElements) {
      marrel::Fault(fmt::format("kernel {}: a tensor of {} elements is longer than the {} a kernel "
                                "can index",
                                name, length, kMaxTensorElements));
    }
    const VkDeviceAddress address = t.buffer()->address() + t.offset() * kElementBytes;
    // The address is split into low and high words, and the fourth word is padding that fills the
    // uvec4 the kernel reads.
    table.insert(table.end(), {static_cast<uint32_t>(address), static_cast<uint32_t>(address >> 32),
                               static_cast<uint32_t>(length), 0u});
  }
  push.reserve(PushWords(spec));
  // The push order is fixed: tensor lengths, then scalars, then the record. Floats are passed as
  // their bit patterns.
  for (const Tensor& t : launch.tensors) push.push_back(static_cast<uint32_t>(t.BindingLength()));
  for (const Scalar& s : launch.scalars) {
    push.push_back(std::holds_alternative<uint32_t>(s)
                       ? std::get<uint32_t>(s)
                       : std::bit_cast<uint32_t>(std::get<float>(s)));
  }
  std::shared_ptr<Buffer> record_buffer;
  if (spec.record_in_buffer()) {
    record_buffer = std::make_shared<Buffer>(context_, spec.record_bytes, Buffer::Use::kUniform);
    std::memcpy(record_buffer->mapped(), launch.record.data(), launch.record.size());
  } else if (spec.record_bytes > 0) {
    const size_t at = push.size();
    // The tail of the last word stays zero when the record is not a multiple of 4 bytes: 10 bytes
    // take three words, the last one half zero.
    push.resize(at + (spec.record_bytes + 3) / 4, 0);
    std::memcpy(push.data() + at, launch.record.data(), launch.record.size());
  }

  // The observer is copied under the lock and called without it, so it may itself call into the
  // device without deadlocking.
  std::function<void(const LaunchRecord&)> observer;
  {
    std::lock_guard lock(mutex_);
    observer = observer_;
  }
  if (observer) observer(LaunchRecord{name, launch.grid});
  // An empty grid has been validated and shown to the observer by now, but compiles and records
  // nothing.
  if (launch.grid.count() == 0) return;

  std::lock_guard lock(mutex_);
  // Looked up before the batch is touched, so a kernel that fails to compile leaves no partly
  // recorded launch behind.
  Pipeline& pipeline = PipelineFor(launch);
  Batch& batch = Recording();
  // Marks the batch that holds a pipeline's first run, so its completion renews the wait at exit.
  if (!pipeline.queued) {
    pipeline.queued = true;
    batch.first_runs = true;
  }
  VkDescriptorSetAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  alloc.descriptorPool = batch.pool;
  alloc.descriptorSetCount = 1;
  alloc.pSetLayouts = &pipeline.set_layout;
  VkDescriptorSet set;
  VK_CHECK(vkAllocateDescriptorSets(context_->device, &alloc, &set));

  // The batch's table buffer is host-coherent and its slot is not reused
  // before the batch's work has completed.
  const uint64_t slot = uint64_t{batch.sets_used} * kTableSlotBytes;
  // The slot number is the count of sets used so far: the third launch of a batch has slot 2, at
  // byte 512. Recording submits at 128, so the slot stays inside the table buffer.
  ++batch.sets_used;
  if (!table.empty()) {
    std::memcpy(batch.tables->mapped() + slot, table.data(), table.size() * sizeof(uint32_t));
  }
  // The descriptor spans the whole slot even when the kernel has fewer tensors or none, because
  // the binding is in each layout and must be valid.
  const VkDescriptorBufferInfo table_info{batch.tables->handle(), slot, kTableSlotBytes};
  std::vector<VkWriteDescriptorSet> writes;
  {
    VkWriteDescriptorSet w{};
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstSet = set;
    w.dstBinding = kTableBinding;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    w.pBufferInfo = &table_info;
    writes.push_back(w);
  }
  // Declared outside the branch because the descriptor write keeps a pointer to it until
  // vkUpdateDescriptorSets runs.
  VkDescriptorBufferInfo record_info{};
  if (record_buffer) {
    record_info = {record_buffer->handle(), 0, VK_WHOLE_SIZE};
    VkWriteDescriptorSet w{};
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstSet = set;
    w.dstBinding = spec.tensor_count();
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    w.pBufferInfo = &record_info;
    writes.push_back(w);
    batch.holds.push_back(record_buffer);
  }
  vkUpdateDescriptorSets(context_->device, static_cast<uint32_t>(writes.size()), writes.data(), 0,
                         nullptr);

  VkCommandBuffer cmd = batch.cmd;
  // Makes the dispatch wait for earlier work, so launches run in the order they were queued even
  // when they share tensors.
  Barrier(cmd);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.pipeline);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.layout, 0, 1, &set, 0,
                          nullptr);
  if (!push.empty()) {
    vkCmdPushConstants(cmd, pipeline.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                       static_cast<uint32_t>(push.size() * 4), push.data());
  }
  vkCmdDispatch(cmd, launch.grid.x, launch.grid.y, launch.grid.z);
  // The kernel sees just raw addresses, so Vulkan does not know which buffers are in use. These
  // references keep them alive until the batch retires, even if the caller drops its tensors at
  // once.
  for (const Tensor& t : launch.tensors) batch.holds.push_back(t.buffer());
}

// Hands recorded work to the GPU without waiting for it, whereas Sync also waits until it has
// finished.
void Device::Impl::Flush() {
  std::lock_guard lock(mutex_);
  SubmitLocked();
}

void Device::Impl::Sync() {
  std::lock_guard lock(mutex_);
  SubmitLocked();
  RetireLocked(true);
}

// Waits for submitted batches only and leaves the open one unsubmitted, since it runs while the
// program exits. It is noexcept, so faults are logged instead of leaving an exit handler.
void Device::Impl::WaitSubmitted() noexcept {
  try {
    std::lock_guard lock(mutex_);
    RetireLocked(true);
  } catch (const std::exception& e) {
    platform::log::Error("platform_tensor", "Waiting for the GPU: {}", e.what());
  }
}

marrel::Result<std::filesystem::path> Device::Impl::SaveKernelCache() {
  std::lock_guard lock(mutex_);
  return SaveKernelCacheLocked();
}

// Split from SaveKernelCache because the destructor calls it with mutex_ already held.
marrel::Result<std::filesystem::path> Device::Impl::SaveKernelCacheLocked() {
  if (cache_path_.empty())
    return std::unexpected(marrel::Error("no cache folder (HOME is not set)"));
  size_t size = 0;
  VK_CHECK(vkGetPipelineCacheData(context_->device, pipeline_cache_, &size, nullptr));
  std::vector<char> data(size);
  VK_CHECK(vkGetPipelineCacheData(context_->device, pipeline_cache_, &size, data.data()));
  // The second call reports how many bytes it really wrote, which may be fewer than first
  // announced.
  data.resize(size);
  const std::string context = "Cannot write the kernel cache " + cache_path_.string();
  std::error_code ec;
  std::filesystem::create_directories(cache_path_.parent_path(), ec);
  if (ec) return std::unexpected(marrel::Error(ec.message()).Context(context));
  // Written beside the target and renamed over it, so a program starting meanwhile finds the old
  // file or the new one, not a partial write.
  const std::filesystem::path tmp = cache_path_.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Closing before the check flushes the stream, so an error such as a full disk is seen while
    // the old file is still in place.
    out.close();
    if (!out) {
      std::filesystem::remove(tmp, ec);
      return std::unexpected(marrel::Error("write failed").Context(context));
    }
  }
  std::filesystem::rename(tmp, cache_path_, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return std::unexpected(marrel::Error(ec.message()).Context(context));
  }
  cache_dirty_ = false;
  return cache_path_;
}

// Counts pipelines, so one kernel used with two workgroup sizes counts twice.
size_t Device::Impl::compiled_kernel_count() {
  std::lock_guard lock(mutex_);
  return pipelines_.size();
}

void Device::Impl::SetLaunchObserver(std::function<void(const LaunchRecord&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

// Replaces the generator, which otherwise starts from random_device, so the same seed followed by
// the same draws gives the same numbers.
void Device::Impl::Seed(uint64_t seed) {
  std::lock_guard lock(mutex_);
  rng_ = platform::random::ChaCha12Rng::FromSeed(seed);
}

uint64_t Device::Impl::NextRandom() {
  std::lock_guard lock(mutex_);
  return rng_.NextU64();
}

// ---------------------------------------------------------------------------

marrel::Result<std::vector<AdapterInfo>> ListAdapters() {
  // Uses an instance of its own, destroyed again before returning. Adapters that Open would
  // refuse, such as old or CPU ones, are listed too.
  auto instance = CreateInstance();
  if (!instance) return std::unexpected(instance.error());
  std::vector<AdapterInfo> adapters;
  for (VkPhysicalDevice physical : PhysicalDevices(*instance))
    adapters.push_back(DescribeAdapter(physical, volkGetInstanceVersion()));
  vkDestroyInstance(*instance, nullptr);
  return adapters;
}

marrel::Result<Device> Device::Open(const DeviceOptions& options) {
  // The context owns the instance as soon as it is stored, so each early return below releases
  // what has been created so far.
  auto context = std::make_shared<VulkanContext>();
  auto instance = CreateInstance();
  if (!instance) return std::unexpected(instance.error());
  context->instance = *instance;

  std::vector<VkPhysicalDevice> physicals = PhysicalDevices(context->instance);
  std::vector<AdapterInfo> adapters;
  for (VkPhysicalDevice physical : physicals)
    adapters.push_back(DescribeAdapter(physical, volkGetInstanceVersion()));
  if (options.selector.kind != DeviceSelector::Kind::kDefaultDevice) {
    // Only the named adapter is a candidate.
    const std::vector<DeviceSelector> selectors = SelectorsOf(adapters);
    // The selectors, adapters and physical devices share one order, so the position found here
    // picks the matching entry from each.
    auto it = std::find(selectors.begin(), selectors.end(), options.selector);
    if (it == selectors.end()) {
      return std::unexpected(
          marrel::Error(fmt::format("No adapter {} on this machine", options.selector.ToString())));
    }
    const size_t at = static_cast<size_t>(it - selectors.begin());
    physicals = {physicals[at]};
    adapters = {adapters[at]};
  }
  const bool allow_cpu = CpuDeviceAllowed();
  std::vector<Candidate> candidates;
  std::vector<std::string> refused;
  for (size_t i = 0; i < physicals.size(); ++i) {
    Candidate candidate;
    if (auto reason = Examine(physicals[i], allow_cpu, &candidate)) {
      refused.push_back(*reason);
    } else {
      candidate.properties.adapter = adapters[i];
      candidates.push_back(std::move(candidate));
    }
  }
  // A stable sort keeps the driver's order among equal ranks, so a device index means the same
  // device from run to run as long as that order holds. With an integrated GPU listed before a
  // discrete one, index 0 is the discrete one.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.rank < b.rank; });
  if (candidates.empty()) {
    std::string detail = refused.empty() ? "no Vulkan device present" : refused.front();
    for (size_t i = 1; i < refused.size(); ++i) detail += "; " + refused[i];
    return std::unexpected(marrel::Error(detail).Context("No usable GPU"));
  }
  // The index counts usable devices after sorting, not enumerated ones. A selector has already
  // left a single adapter, so the index does not apply to it.
  const uint32_t index =
      options.selector.kind == DeviceSelector::Kind::kDefaultDevice ? options.device_index.value_or(0) : 0;
  if (index >= candidates.size()) {
    return std::unexpected(marrel::Error(
        fmt::format("GPU index {} is out of range ({} usable)", index, candidates.size())));
  }
  Candidate& chosen = candidates[index];
  context->physical = chosen.physical;
  context->queue_family = chosen.queue_family;
  vkGetPhysicalDeviceProperties(chosen.physical, &context->physical_properties);
  vkGetPhysicalDeviceMemoryProperties(chosen.physical, &context->memory);

  float priority = 1.0f;
  VkDeviceQueueCreateInfo queue_info{};
  queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  queue_info.queueFamilyIndex = chosen.queue_family;
  queue_info.queueCount = 1;
  queue_info.pQueuePriorities = &priority;
  VkPhysicalDeviceFeatures2 features{};
  features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
  // Enabled only where Examine found it, since asking for an unsupported feature makes device
  // creation fail.
  features.features.shaderInt64 = chosen.properties.int64 ? VK_TRUE : VK_FALSE;
  VkPhysicalDeviceVulkan12Features features12{};
  features12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
  features12.bufferDeviceAddress = VK_TRUE;
  features.pNext = &features12;
  VkPhysicalDeviceShaderAtomicFloatFeaturesEXT atomic_float{};
  atomic_float.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_ATOMIC_FLOAT_FEATURES_EXT;
  atomic_float.shaderBufferFloat32AtomicAdd = VK_TRUE;
  std::vector<const char*> extensions;
  // The feature struct and the extension go together: chaining the struct without enabling its
  // extension would be invalid.
  if (chosen.properties.float_atomic_add) {
    features12.pNext = &atomic_float;
    extensions.push_back(VK_EXT_SHADER_ATOMIC_FLOAT_EXTENSION_NAME);
  }
  VkDeviceCreateInfo device_info{};
  device_info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  device_info.pNext = &features;
  device_info.queueCreateInfoCount = 1;
  device_info.pQueueCreateInfos = &queue_info;
  device_info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
  device_info.ppEnabledExtensionNames = extensions.data();
  if (VkResult r = vkCreateDevice(chosen.physical, &device_info, nullptr, &context->device);
      r != VK_SUCCESS) {
    return std::unexpected(
        marrel::Error(fmt::format("vkCreateDevice failed with code {}", static_cast<int>(r)))
            .Context("Cannot open " + chosen.properties.name));
  }
  vkGetDeviceQueue(context->device, chosen.queue_family, 0, &context->queue);

  DeviceProperties properties = chosen.properties;
  for (int i = 0; i < 3; ++i) {
    // A cap can lower a limit but not raise it, and 0 means no cap. GridFor and the check in Queue
    // both see the result, so a cap of 4 makes a small count spread over several axes.
    if (options.workgroup_count_cap[i] != 0) {
      properties.max_workgroup_count[i] =
          std::min(properties.max_workgroup_count[i], options.workgroup_count_cap[i]);
    }
  }
  std::filesystem::path dir =
      options.kernel_cache_dir.empty() ? DefaultCacheDir() : options.kernel_cache_dir;
  std::filesystem::path cache_path;
  if (!dir.empty()) {
    // Naming the file after the driver's cache UUID lets devices and driver builds with different
    // UUIDs keep separate caches instead of overwriting each other's.
    cache_path = dir / ("kernels-" +
                        Hex(context->physical_properties.pipelineCacheUUID, VK_UUID_SIZE) + ".bin");
  }
  platform::log::Info("platform_tensor", "GPU: {} (subgroups of {} lanes)", properties.name,
                      properties.subgroup_size);
  return Device(
      std::make_shared<Impl>(std::move(context), std::move(properties), std::move(cache_path)));
}

const DeviceProperties& Device::properties() const { return impl_->properties(); }

Grid Device::GridFor(uint64_t count) const {
  return SpreadWorkgroups(count, impl_->properties().max_workgroup_count);
}

// Passes itself along so that Impl can check that each tensor argument lives on this device.
void Device::Queue(const Launch& launch) const { impl_->Queue(*this, launch); }
void Device::Flush() const { impl_->Flush(); }
void Device::Sync() const { impl_->Sync(); }
marrel::Result<std::filesystem::path> Device::SaveKernelCache() const {
  return impl_->SaveKernelCache();
}
std::filesystem::path Device::kernel_cache_path() const { return impl_->cache_path(); }
size_t Device::compiled_kernel_count() const { return impl_->compiled_kernel_count(); }
void Device::Seed(uint64_t seed) const { impl_->Seed(seed); }
uint64_t Device::NextRandom() const { return impl_->NextRandom(); }
void Device::SetLaunchObserver(std::function<void(const LaunchRecord&)> observer) const {
  impl_->SetLaunchObserver(std::move(observer));
}

}  // namespace platform::tensor
