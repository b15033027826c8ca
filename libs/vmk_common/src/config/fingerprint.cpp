/*
 * Builds a device fingerprint by joining named facts about the machine, hashing the front part
 * with SHA-512 and appending the last 32 bytes of the text, encrypted with AES-128. Facts come
 * from cpuinfo, system calls, external tools and injected sources, and are gathered once, on the
 * first request. Each result is then cached under a key made from the requested names, so the
 * order of the names matters both to the result and to the cache. A fact that cannot be read falls
 * back to a fixed or empty value, so collecting goes on without it.
 */
#include "vmk_common/config/fingerprint.hpp"

#include <openssl/evp.h>
#include <sodium.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <fstream>
#include <set>
#include <utility>

#include "vmk_common/base64.hpp"
#include "vmk_common/build_values.hpp"
#include "vmk_common/lines.hpp"
#include "vmk_common/sodium.hpp"
#include "vmk_common/utf8.hpp"

namespace vmk_common {
namespace {

// Returns a view into the caller's text, so the result lives no longer than that text. The casts
// to unsigned char matter because std::isspace is undefined for negative values, which bytes above
// 127 are where char is signed.
std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

bool is_hex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// The first "xx:xx:xx:xx:xx:xx" of hexadecimal pairs in `text`.
std::optional<std::string> find_mac_text(std::string_view text) {
  // Six pairs and five colons: 6 * 2 + 5 = 17 characters. Counting from 0, the colons stand at
  // offsets 2, 5, 8, 11 and 14, which are the ones where j % 3 == 2.
  constexpr std::size_t kLength = 17;
  // Adding to i instead of subtracting from the size keeps the unsigned arithmetic from wrapping
  // when the text is shorter than 17.
  for (std::size_t i = 0; i + kLength <= text.size(); ++i) {
    bool match = true;
    for (std::size_t j = 0; j < kLength && match; ++j) {
      const char c = text[i + j];
      match = (j % 3 == 2) ? c == ':' : is_hex(c);
    }
    if (match) return std::string(text.substr(i, kLength));
  }
  return std::nullopt;
}

// A failed start and output that is not UTF-8 both come back as errors, so get_mac_address can
// search the text without checking it again.
Result<std::string> run_for_text(ProcessRunner& runner, const std::string& program,
                                 const std::vector<std::string>& args) {
  auto output = runner.run(program, args);
  if (!output) return std::unexpected(output.error());
  if (!is_valid_utf8(output->out)) return fail(ErrorKind::InvalidData, "stream did not contain valid UTF-8");
  return std::move(output->out);
}

// At most 16 bytes, never splitting a character, then blanks up to 16 bytes.
std::string id_fact(std::string id) {
  if (id.size() > 16) {
    std::size_t cut = 0;
    while (cut < id.size()) {
      // A length of 0 counts as one byte, or the loop would never move on. With 15 ASCII letters
      // followed by a two-byte character, 15 + 2 exceeds 16, so the cut stays at 15 and one blank
      // is added below.
      const std::size_t length = utf8_sequence_length(id, cut);
      const std::size_t step = length == 0 ? 1 : length;
      if (cut + step > 16) break;
      cut += step;
    }
    id.resize(cut);
  }
  // The size is at most 16 by now, so the subtraction cannot wrap.
  id.append(16 - id.size(), ' ');
  return id;
}

// Makes two digits, the high half first: 0xAF gives "AF" and 0x05 gives "05".
std::string hex_upper(std::uint8_t byte) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return {kDigits[byte >> 4], kDigits[byte & 0xf]};
}

// Formats the first link-layer address that has six bytes, not all of them zero, so the order of
// the interface list decides the result. A failed listing and a list without such an address both
// give empty text, which collect() pads.
std::string fallback_mac_text(platform::NetworkInterfaces& interfaces) {
  auto list = interfaces.addresses();
  if (!list) return {};
  for (const auto& entry : *list) {
    if (entry.family != platform::InterfaceAddress::Family::Link || entry.address.size() != 6) continue;
    bool all_zero = true;
    for (auto b : entry.address)
      all_zero = all_zero && b == 0;
    if (all_zero) continue;
    std::string text;
    for (std::size_t i = 0; i < entry.address.size(); ++i) {
      if (i > 0) text += ':';
      text += hex_upper(entry.address[i]);
    }
    return text;
  }
  return {};
}

// Lengths make the joined key unambiguous: ["id","addr"] and ["idaddr"] differ.
std::string cache_key(const std::vector<std::string>& keys) {
  std::string joined;
  for (const auto& key : keys) {
    joined += std::to_string(key.size());
    joined += ':';
    joined += key;
  }
  return joined;
}

}  // namespace

// Each "processor" line opens a new entry and later lines fill the last one, so a field seen
// before the first such line is ignored. A file that cannot be opened gives an empty list.
std::vector<ProcessorInfo> LinuxSystemInfo::processors() {
  std::vector<ProcessorInfo> out;
  std::ifstream in(cpuinfo_);
  std::string line;
  while (std::getline(in, line)) {
    // Only the first colon splits the line, so a value may itself contain colons.
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view name = trim_ascii(std::string_view(line).substr(0, colon));
    const std::string_view value = trim_ascii(std::string_view(line).substr(colon + 1));
    if (name == "processor") {
      out.emplace_back();
    } else if (!out.empty() && name == "model name") {
      out.back().brand = std::string(value);
    } else if (!out.empty() && name == "cpu MHz") {
      std::uint64_t mhz = 0;
      // Parsing stops at the decimal point, so "2400.123" gives 2400. Text that does not start
      // with a digit leaves the value at 0.
      std::from_chars(value.data(), value.data() + value.size(), mhz);
      out.back().frequency_mhz = mhz;
    }
  }
  return out;
}

// The kernel reports memory in units of mem_unit bytes, so the count has to be multiplied.
// Widening it first keeps the product from overflowing where totalram is a 32-bit type. A failed
// call gives 0.
std::uint64_t LinuxSystemInfo::total_memory() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

// Counts distinct pairs of package and core, so hardware threads that share a core count once:
// eight logical processors on four cores of one package give 4. The package number is part of the
// pair because core numbers can repeat from one package to the next.
Result<std::int32_t> LinuxSystemInfo::physical_cpu_count() {
  std::ifstream in(cpuinfo_);
  std::set<std::pair<std::string, std::string>> cores;
  std::string line, package;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view name = trim_ascii(std::string_view(line).substr(0, colon));
    const std::string value(trim_ascii(std::string_view(line).substr(colon + 1)));
    // The package is remembered from its own line until the core line, so "physical id" has to
    // come before "core id" in a processor's block.
    if (name == "physical id") package = value;
    if (name == "core id") cores.emplace(package, value);
  }
  if (!cores.empty()) return static_cast<std::int32_t>(cores.size());
  // Some systems list no core ids in cpuinfo. The number of logical processors online stands in
  // for the cores there.
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online < 1) return std::unexpected(Error::last_os_error("sysconf"));
  return static_cast<std::int32_t>(online);
}

// The order is part of the result. "id" and "addr" come last and are 16 bytes each, so together
// they are exactly the 32 bytes that get_device_fingerprint encrypts, while the facts before them
// go into the hash.
const std::vector<std::string>& update_check_fingerprint_keys() {
  static const std::vector<std::string> keys{
      "eol",       "endianness", "brand", "speed_max", "cores", "physical_cores",
      "mem_total", "platform",   "arch",  "id",        "addr"};
  return keys;
}

Aes128Key builtin_fingerprint_key() {
  // The build refuses a key that is not 16 bytes of Base64.
  const auto bytes = base64_decode(build::fingerprint_aes_key);
  Aes128Key key{};
  // The size check comes before the copy because the key is a fixed array and a longer value would
  // run past its end.
  if (bytes && bytes->size() == key.size()) std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// Accepts exactly six pairs of hexadecimal digits with colons between them, in either case. A
// trailing colon leaves an empty last part, which the size check on the part rejects.
bool is_valid_mac_text(std::string_view text) {
  if (text.size() != 17) return false;
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const auto colon = text.find(':', start);
    const std::string_view part =
        text.substr(start, colon == std::string_view::npos ? text.npos : colon - start);
    if (part.size() != 2 || !is_hex(part[0]) || !is_hex(part[1])) return false;
    ++parts;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return parts == 6;
}

// Asks the route tool for the interface of the default route, then the setup tool for the address
// of that interface. An error from either tool is handed on, and collect() then turns to the
// interface list.
Result<std::string> get_mac_address(ProcessRunner& runner, const MacAddressTools& tools) {
  auto route = run_for_text(runner, tools.route, {"-n", "get", "default"});
  if (!route) return std::unexpected(route.error());

  std::optional<std::string> interface;
  // A carriage return without a line feed after it is white space below, so it needs no removing.
  for (const std::string_view line : split_lines(*route)) {
    // Only the first line that mentions "interface" counts, and its last word is taken as the
    // name: "  interface: en0" gives "en0".
    if (line.find("interface") == std::string_view::npos) continue;
    std::string_view word;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])))
        ++i;
      const std::size_t start = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])))
        ++i;
      if (i > start) word = line.substr(start, i - start);
    }
    if (word.empty()) break;
    interface = std::string(word);
    break;
  }
  if (!interface) return fail(ErrorKind::NotFound, "interface not found");

  // The interface name is one argument: nothing in it is interpreted.
  auto setup = run_for_text(runner, tools.networksetup, {"-getmacaddress", *interface});
  if (!setup) return std::unexpected(setup.error());
  auto mac = find_mac_text(*setup);
  if (!mac) return fail(ErrorKind::InvalidData, "wrong mac format");
  if (!is_valid_mac_text(*mac)) return fail(ErrorKind::InvalidData, "Invalid MAC address format: " + *mac);
  return *mac;
}

// Encrypts exactly one block. With padding off, the update call gives out all 16 bytes, so no
// final call is needed. The conditions run left to right and stop at the first failure, so a null
// context is not used, and EVP_CIPHER_CTX_free accepts null.
AesBlock aes128_encrypt_block(const AesBlock& block, const Aes128Key& key) {
  AesBlock out{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int written = 0;
  const bool ok =
      ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
      EVP_EncryptUpdate(ctx, out.data(), &written, block.data(), static_cast<int>(block.size())) == 1 &&
      written == static_cast<int>(out.size());
  EVP_CIPHER_CTX_free(ctx);
  // One block of AES in ECB without padding cannot fail short of memory exhaustion.
  if (!ok) std::abort();
  return out;
}

std::optional<std::string> fact_for_key(const DeviceFacts& facts, std::string_view key) {
  if (auto it = facts.values.find(key); it != facts.values.end()) return it->second;
  return std::nullopt;
}

DeviceFingerprint::DeviceFingerprint(FingerprintSources sources) : sources_(std::move(sources)) {}

// Gathers the whole set of facts, whichever ones are asked for later. The system and runner
// sources must be set, since they are used without a check, while device_id and interfaces may be
// empty.
DeviceFacts DeviceFingerprint::collect() const {
  DeviceFacts facts;
  auto& v = facts.values;
  const auto cpus = sources_.system->processors();
  v["eol"] = "\n";
  v["endianness"] = "LE";
  v["brand"] = cpus.empty() ? std::string() : cpus.front().brand;
  v["speed_max"] = cpus.empty() ? std::string() : std::to_string(cpus.front().frequency_mhz);
  v["cores"] = std::to_string(cpus.size());
  const auto physical = sources_.system->physical_cpu_count();
  // An error while counting is recorded as one core, so the fact always holds a number.
  v["physical_cores"] = std::to_string(physical ? *physical : 1);
  v["mem_total"] = std::to_string(sources_.system->total_memory());
  v["platform"] = "macos";
  v["arch"] = "aarch64";
  v["id"] = id_fact(sources_.device_id ? sources_.device_id() : std::string());

  // The tools' error texts are of no use to anyone here.
  std::string mac;
  if (auto found = get_mac_address(*sources_.runner, sources_.tools); found && !found->empty()) {
    mac = *found;
  } else if (sources_.interfaces) {
    mac = fallback_mac_text(*sources_.interfaces);
  }
  // Removing the five colons leaves 12 digits, and four zeros bring them to 16. If no address was
  // found, the fact is 16 zeros. The fixed width keeps this fact in its own AES block when it
  // comes last.
  std::erase(mac, ':');
  if (mac.size() < 16) mac.append(16 - mac.size(), '0');
  v["addr"] = mac;
  return facts;
}

// Concurrent first callers wait until one of them has collected. Afterwards facts_ no longer
// changes, which is why a reference can be handed out without a lock.
const DeviceFacts& DeviceFingerprint::facts() {
  std::call_once(collected_, [this] { facts_ = collect(); });
  return facts_;
}

std::vector<std::uint8_t> DeviceFingerprint::get_device_fingerprint(const std::vector<std::string>& keys) {
  // Collecting may run external programs, so it happens before the cache lock is taken.
  const DeviceFacts& all = facts();
  const std::string key = cache_key(keys);
  {
    std::lock_guard lock(cache_mutex_);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  }

  std::string text;
  for (const auto& name : keys) {
    // A name without a fact adds nothing to the text, though it still counts in the cache key.
    if (auto fact = fact_for_key(all, name)) text += *fact;
  }
  // With 40 bytes of text, the first 8 are hashed and the last 32 encrypted, giving 64 + 32 = 96
  // bytes. With 32 bytes or fewer the hash covers empty input, and with no text at all the result
  // is the 64-byte hash alone.
  const std::size_t tail_length = std::min<std::size_t>(text.size(), 32);
  const std::string_view head = std::string_view(text).substr(0, text.size() - tail_length);
  const std::string_view tail = std::string_view(text).substr(text.size() - tail_length);

  ensure_sodium();
  std::vector<std::uint8_t> out(crypto_hash_sha512_BYTES);
  crypto_hash_sha512(out.data(), reinterpret_cast<const unsigned char*>(head.data()), head.size());
  if (!tail.empty()) {
    std::array<std::uint8_t, 32> block{};
    if (tail.size() <= 16) {
      std::copy(tail.begin(), tail.end(), block.begin());
    } else {
      // The last 16 bytes fill the second half; what comes before them starts the first.
      const std::size_t lead = tail.size() - 16;
      std::copy(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(lead), block.begin());
      std::copy(tail.end() - 16, tail.end(), block.begin() + 16);
    }
    for (int half = 0; half < 2; ++half) {
      AesBlock plain{};
      std::copy_n(block.begin() + half * 16, 16, plain.begin());
      const AesBlock sealed = aes128_encrypt_block(plain, sources_.key);
      out.insert(out.end(), sealed.begin(), sealed.end());
    }
  }

  // The lock was free during the computation, so another thread may have stored the same key
  // meanwhile. emplace then keeps the earlier entry, and that one is returned.
  std::lock_guard lock(cache_mutex_);
  return cache_.emplace(key, std::move(out)).first->second;
}

FingerprintSources machine_fingerprint_sources(std::shared_ptr<platform::NetworkInterfaces> interfaces,
                                               std::function<std::string()> device_id) {
  FingerprintSources sources;
  sources.system = std::make_shared<LinuxSystemInfo>();
  sources.runner = system_process_runner();
  sources.interfaces = std::move(interfaces);
  sources.device_id = std::move(device_id);
  sources.key = builtin_fingerprint_key();
  return sources;
}

}  // namespace vmk_common
