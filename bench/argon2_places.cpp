/*
 * Hashes and verifies Argon2id passwords in memory areas that are mapped once and then reused.
 * Hash and Verify each take a place at gate_ and call Run, which picks an idle area or maps one,
 * lends it to the library through a thread-local pointer and two callbacks, and puts it back. mu_
 * covers only the area lists, so the hashing itself runs unlocked. Verify gets its parameters from
 * Decode, which reads the string form Hash writes.
 */
#include "bench/argon2_places.h"

#include <argon2.h>
#include <sodium.h>
#include <sys/mman.h>

#include <charconv>
#include <cstring>

#include "auth/password_hasher.h"

namespace acesso::bench {
namespace {

constexpr std::uint32_t kHashMemoryKiB = static_cast<std::uint32_t>(kHashMemoryBytes >> 10);
constexpr std::size_t kDigestBytes = 32;  // as libsodium's crypto_pwhash_STRHASHBYTES
constexpr std::size_t kMaxBytes = 64;     // of a salt or a digest

bool TakeLiteral(std::string_view& text, std::string_view literal) {
  if (!text.starts_with(literal)) return false;
  text.remove_prefix(literal.size());
  return true;
}

// Takes decimal digits off the front: "65536,t=3" gives 65536 and leaves ",t=3". A leading zero is
// refused, so zero itself never passes, and so is a value beyond 32 bits.
bool TakeNumber(std::string_view& text, std::uint32_t& out) {
  if (text.empty() || text.front() == '0') return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (error != std::errc()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

bool TakeBase64(std::string_view text, std::vector<std::uint8_t>& out) {
  out.resize(kMaxBytes);
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder stops at a foreign character and still succeeds, so `end`
  // must be compared as well. More than kMaxBytes decoded bytes fail.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
      end != text.data() + text.size()) {
    return false;
  }
  out.resize(length);
  return true;
}

std::string Base64(const std::vector<std::uint8_t>& bytes) {
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), kVariant);
  // The encoded length counts a terminating NUL: 32 bytes need 44, of which 43 are kept.
  out.resize(std::strlen(out.c_str()));
  return out;
}

// The library's allocation callbacks carry no context; with one thread it allocates and frees
// on the calling thread within argon2_ctx(), so the caller's area is lent beside the call.
thread_local std::uint8_t* lent_area = nullptr;

int HandOutArea(std::uint8_t** memory, std::size_t bytes) {
  if (lent_area == nullptr || bytes > kHashMemoryBytes) return ARGON2_MEMORY_ALLOCATION_ERROR;
  *memory = lent_area;
  return ARGON2_OK;
}

// Does nothing because the area outlives the call; Run returns it to idle_areas_.
void KeepArea(std::uint8_t* /*memory*/, std::size_t /*bytes*/) {}

}  // namespace

Argon2Places::Argon2Places(unsigned places) : gate_(places) {}

Argon2Places::~Argon2Places() {
  MutexLock lock(mu_);
  // all_areas_ also holds areas in use, so no Hash or Verify may still be running.
  for (void* area : all_areas_) ::munmap(area, kHashMemoryBytes);
}

std::size_t Argon2Places::HeldBytes() const {
  MutexLock lock(mu_);
  return all_areas_.size() * kHashMemoryBytes;
}

std::optional<Argon2Places::Parameters> Argon2Places::Decode(std::string_view text) {
  Parameters p;
  std::uint32_t version = 0;
  std::uint32_t lanes = 0;
  // Run always uses one lane, hence lanes must be 1. The product is widened first: 4194304 KiB
  // times 1024 would wrap to 0 in 32 bits.
  if (!TakeLiteral(text, "$argon2id$v=") || !TakeNumber(text, version) ||
      version != ARGON2_VERSION_13 || !TakeLiteral(text, "$m=") ||
      !TakeNumber(text, p.memory_kib) || !TakeLiteral(text, ",t=") || !TakeNumber(text, p.passes) ||
      !TakeLiteral(text, ",p=") || !TakeNumber(text, lanes) || lanes != 1 ||
      !TakeLiteral(text, "$") || std::size_t{p.memory_kib} * 1024 > kHashMemoryBytes) {
    return std::nullopt;
  }
  const std::size_t dollar = text.find('$');
  if (dollar == std::string_view::npos || !TakeBase64(text.substr(0, dollar), p.salt) ||
      !TakeBase64(text.substr(dollar + 1), p.digest)) {
    return std::nullopt;
  }
  return p;
}

int Argon2Places::Run(const Parameters& p, std::string_view password, std::uint8_t* out) {
  void* area = nullptr;
  {
    MutexLock lock(mu_);
    if (!idle_areas_.empty()) {
      area = idle_areas_.back();
      idle_areas_.pop_back();
    }
  }
  if (area == nullptr) {
    // A place without an area yet: there are never more areas than places.
    area = ::mmap(nullptr, kHashMemoryBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                  -1, 0);
    if (area == MAP_FAILED) return ARGON2_MEMORY_ALLOCATION_ERROR;
    MutexLock lock(mu_);
    all_areas_.push_back(area);
  }
  argon2_context c{};
  c.out = out;
  c.outlen = static_cast<std::uint32_t>(p.digest.size());
  // The default flags do not ask the library to clear the password, so nothing is written through
  // this cast.
  c.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  c.pwdlen = static_cast<std::uint32_t>(password.size());
  c.salt = const_cast<std::uint8_t*>(p.salt.data());
  c.saltlen = static_cast<std::uint32_t>(p.salt.size());
  c.t_cost = p.passes;
  c.m_cost = p.memory_kib;
  c.lanes = 1;
  c.threads = 1;
  c.version = ARGON2_VERSION_13;
  c.flags = ARGON2_DEFAULT_FLAGS;
  c.allocate_cbk = HandOutArea;
  c.free_cbk = KeepArea;
  lent_area = static_cast<std::uint8_t*>(area);
  const int result = argon2_ctx(&c, Argon2_id);
  // Cleared before the area becomes idle, when another thread may take it.
  lent_area = nullptr;
  MutexLock lock(mu_);
  idle_areas_.push_back(area);
  return result;
}

std::string Argon2Places::Hash(std::string_view password, const std::vector<std::uint8_t>& salt) {
  Parameters p;
  p.memory_kib = kHashMemoryKiB;
  p.passes = static_cast<std::uint32_t>(kHashPasses);
  p.salt = salt;
  p.digest.resize(kDigestBytes);
  int result = 0;
  {
    // Run puts its area back before the place is given up, so whoever enters next finds one idle
    // or is entitled to map one.
    const FairGate::Place place = gate_.Enter({});
    result = Run(p, password, p.digest.data());
  }
  if (result != ARGON2_OK) return {};
  return "$argon2id$v=" + std::to_string(ARGON2_VERSION_13) + "$m=" + std::to_string(p.memory_kib) +
         ",t=" + std::to_string(p.passes) + ",p=1$" + Base64(p.salt) + "$" + Base64(p.digest);
}

bool Argon2Places::Verify(std::string_view hash, std::string_view password, std::string_view key) {
  const std::optional<Parameters> p = Decode(hash);
  if (!p) return false;
  std::uint8_t out[kMaxBytes];
  int result = 0;
  {
    const FairGate::Place place = gate_.Enter(key);
    result = Run(*p, password, out);
  }
  // The result is tested first: after a failure `out` may be unset, and an empty digest, which
  // Decode lets through but the library refuses, would compare equal.
  return result == ARGON2_OK && sodium_memcmp(out, p->digest.data(), p->digest.size()) == 0;
}

}  // namespace acesso::bench
