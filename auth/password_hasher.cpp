#include "auth/password_hasher.h"

#include <argon2.h>
#include <sched.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

#include "platform/core/error.h"
#include "platform/core/ids.h"

namespace acesso {
namespace {

constexpr std::uint32_t kHashMemoryKiB = static_cast<std::uint32_t>(kHashMemoryBytes >> 10);
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kDigestBytes = 32;
constexpr std::string_view kPrefix = "$argon2id$v=19$m=";
// What a stored hash may ask for. The hashes come from our own database, but a damaged row
// must not make a login take gigabytes or minutes.
constexpr std::uint32_t kMinMemoryKiB = ARGON2_MIN_MEMORY;
constexpr std::uint32_t kMaxMemoryKiB = std::uint32_t{1} << 20;
constexpr std::uint32_t kMaxPasses = 16;
constexpr std::size_t kMinSaltBytes = ARGON2_MIN_SALT_LENGTH;
constexpr std::size_t kMaxSaltBytes = 64;
constexpr std::size_t kMinDigestBytes = 16;
constexpr std::size_t kMaxDigestBytes = 64;

constexpr const char* kOutOfMemory = "memória insuficiente para calcular o hash da senha.";

struct Encoded {
  std::uint32_t memory_kib = 0;
  std::uint32_t passes = 0;
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> digest;
};

bool TakeLiteral(std::string_view& text, std::string_view literal) {
  if (!text.starts_with(literal)) return false;
  text.remove_prefix(literal.size());
  return true;
}

bool TakeNumber(std::string_view& text, std::uint32_t& out) {
  if (text.empty() || text.front() == '0') return false;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  if (r.ec != std::errc()) return false;
  text.remove_prefix(static_cast<std::size_t>(r.ptr - text.data()));
  return true;
}

bool TakeBase64(std::string_view text, std::size_t min, std::size_t max,
                std::vector<std::uint8_t>& out) {
  out.resize(max);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
      end != text.data() + text.size() || length < min) {
    return false;
  }
  out.resize(length);
  return true;
}

std::optional<Encoded> Decode(std::string_view text) {
  Encoded e;
  std::uint32_t lanes = 0;
  if (!TakeLiteral(text, kPrefix) || !TakeNumber(text, e.memory_kib) || !TakeLiteral(text, ",t=") ||
      !TakeNumber(text, e.passes) || !TakeLiteral(text, ",p=") || !TakeNumber(text, lanes) ||
      !TakeLiteral(text, "$")) {
    return std::nullopt;
  }
  if (lanes != 1 || e.memory_kib < kMinMemoryKiB || e.memory_kib > kMaxMemoryKiB ||
      e.passes > kMaxPasses) {
    return std::nullopt;
  }
  const std::size_t dollar = text.find('$');
  if (dollar == std::string_view::npos ||
      !TakeBase64(text.substr(0, dollar), kMinSaltBytes, kMaxSaltBytes, e.salt) ||
      !TakeBase64(text.substr(dollar + 1), kMinDigestBytes, kMaxDigestBytes, e.digest)) {
    return std::nullopt;
  }
  return e;
}

std::string Base64(const std::uint8_t* bytes, std::size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// The library's allocator callbacks carry no context, and Argon2 with one lane allocates on the
// calling thread, so the calling slot's area is passed beside the call.
thread_local std::uint8_t* tls_area = nullptr;

int HandOutArea(std::uint8_t** memory, std::size_t bytes) {
  if (tls_area == nullptr || bytes > kHashMemoryBytes) return ARGON2_MEMORY_ALLOCATION_ERROR;
  *memory = tls_area;
  return ARGON2_OK;
}

void KeepArea(std::uint8_t* /*memory*/, std::size_t /*bytes*/) {}

// Argon2id (version 0x13, one lane) into `out`; with `expected`, compares in constant time.
// Works in `area` when the cost fits it, otherwise in memory of the library's own.
int RunArgon2id(std::string_view password, const std::vector<std::uint8_t>& salt,
                std::uint32_t memory_kib, std::uint32_t passes, std::vector<std::uint8_t>& out,
                const std::uint8_t* expected, std::uint64_t* area) {
  if (password.size() > ARGON2_MAX_PWD_LENGTH) return ARGON2_PWD_TOO_LONG;
  argon2_context c{};
  c.out = out.data();
  c.outlen = static_cast<std::uint32_t>(out.size());
  // Without ARGON2_FLAG_CLEAR_PASSWORD the library only reads the password.
  c.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  c.pwdlen = static_cast<std::uint32_t>(password.size());
  c.salt = const_cast<std::uint8_t*>(salt.data());
  c.saltlen = static_cast<std::uint32_t>(salt.size());
  c.t_cost = passes;
  c.m_cost = memory_kib;
  c.lanes = 1;
  c.threads = 1;
  c.version = ARGON2_VERSION_13;
  c.flags = ARGON2_DEFAULT_FLAGS;
  if (std::size_t{memory_kib} * 1024 <= kHashMemoryBytes) {
    c.allocate_cbk = HandOutArea;
    c.free_cbk = KeepArea;
    tls_area = reinterpret_cast<std::uint8_t*>(area);
  }
  const int result = expected != nullptr
                         ? argon2_verify_ctx(&c, reinterpret_cast<const char*>(expected), Argon2_id)
                         : argon2_ctx(&c, Argon2_id);
  tls_area = nullptr;
  return result;
}

}  // namespace

unsigned DefaultHashConcurrency() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Holds one of the gate's places and one kept area for its scope, and keeps the peak count.
class PasswordHasher::Slot {
 public:
  explicit Slot(PasswordHasher& hasher) : hasher_(hasher) {
    hasher_.gate_.acquire();
    const unsigned now = ++hasher_.running_;
    unsigned peak = hasher_.peak_.load();
    while (peak < now && !hasher_.peak_.compare_exchange_weak(peak, now)) {
    }
    {
      MutexLock lock(hasher_.mu_);
      if (!hasher_.idle_areas_.empty()) {
        area_ = std::move(hasher_.idle_areas_.back());
        hasher_.idle_areas_.pop_back();
        return;
      }
    }
    try {
      area_ = std::make_unique_for_overwrite<std::uint64_t[]>(kHashMemoryBytes / 8);
    } catch (const std::bad_alloc&) {
      Leave();
      throw Error(kOutOfMemory);
    }
    // Fault every page in now, once, rather than inside the first hash.
    std::memset(area_.get(), 0, kHashMemoryBytes);
    MutexLock lock(hasher_.mu_);
    ++hasher_.areas_;
  }
  ~Slot() {
    {
      MutexLock lock(hasher_.mu_);
      hasher_.idle_areas_.push_back(std::move(area_));  // reserved: never allocates
    }
    Leave();
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  std::uint64_t* Area() { return area_.get(); }

 private:
  void Leave() {
    --hasher_.running_;
    hasher_.gate_.release();
  }

  PasswordHasher& hasher_;
  PasswordHasher::Area area_;
};

PasswordHasher::PasswordHasher(unsigned max_concurrent)
    : gate_(static_cast<std::ptrdiff_t>(std::max(1u, max_concurrent))) {
  EnsureSodium();
  {
    MutexLock lock(mu_);
    idle_areas_.reserve(std::max(1u, max_concurrent));
  }
  dummy_hash_ = Hash(NewRandomId());
}

std::size_t PasswordHasher::HeldBytes() const {
  MutexLock lock(mu_);
  return areas_ * kHashMemoryBytes;
}

std::string PasswordHasher::Hash(std::string_view password) {
  std::vector<std::uint8_t> salt(kSaltBytes);
  randombytes_buf(salt.data(), salt.size());
  std::vector<std::uint8_t> digest(kDigestBytes);
  int result;
  {
    Slot slot(*this);
    result = RunArgon2id(password, salt, kHashMemoryKiB, static_cast<std::uint32_t>(kHashPasses),
                         digest, nullptr, slot.Area());
  }
  if (result == ARGON2_MEMORY_ALLOCATION_ERROR) throw Error(kOutOfMemory);
  if (result != ARGON2_OK) throw Error("não foi possível calcular o hash da senha.");
  return std::string(kPrefix) + std::to_string(kHashMemoryKiB) +
         ",t=" + std::to_string(kHashPasses) + ",p=1$" + Base64(salt.data(), salt.size()) + "$" +
         Base64(digest.data(), digest.size());
}

bool PasswordHasher::Verify(std::optional<std::string_view> hash, std::string_view password) {
  const std::optional<Encoded> stored = Decode(hash.value_or(dummy_hash_));
  if (!stored) return false;
  std::vector<std::uint8_t> digest(stored->digest.size());
  int result;
  {
    Slot slot(*this);
    result = RunArgon2id(password, stored->salt, stored->memory_kib, stored->passes, digest,
                         stored->digest.data(), slot.Area());
  }
  if (result == ARGON2_MEMORY_ALLOCATION_ERROR) throw Error(kOutOfMemory);
  return result == ARGON2_OK && hash.has_value();
}

}  // namespace acesso
