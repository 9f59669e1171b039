#include "auth/user_store.h"

#include <unictype.h>
#include <uninorm.h>
#include <unistr.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "platform/core/error.h"
#include "platform/core/ids.h"
#include "platform/core/log_queue.h"

namespace acesso {
namespace {

constexpr std::string_view kFirstUserName = "admin";
constexpr std::size_t kFirstPasswordBytes = 12;  // 16 base64url characters

std::string Quoted(std::string_view name) { return "\"" + PrintableUserName(name) + "\""; }

const std::uint8_t* Bytes(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

// A C0 control, DEL or a C1 control.
bool IsControl(ucs4_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Generous bound on the bytes of an acceptable name before normalisation, which may shrink it:
// past it the name is refused without normalising it.
constexpr std::size_t kMaxUserNameInputBytes = 4096;

// NFC `name`, or nullopt with `error` set to why it is refused.
std::optional<std::string> TryNormalUserName(std::string_view name, std::string& error) {
  const std::string too_long =
      "o nome de usuário tem mais de " + std::to_string(kMaxUserNameChars) + " caracteres.";
  if (name.empty()) {
    error = "nome de usuário vazio.";
    return std::nullopt;
  }
  if (name.size() > kMaxUserNameInputBytes) {
    error = too_long;
    return std::nullopt;
  }
  if (u8_check(Bytes(name), name.size()) != nullptr) {
    error = "o nome de usuário não é UTF-8 válido.";
    return std::nullopt;
  }
  std::size_t nfc_size = 0;
  std::uint8_t* nfc = u8_normalize(UNINORM_NFC, Bytes(name), name.size(), nullptr, &nfc_size);
  if (nfc == nullptr)
    throw Error(std::string("erro ao normalizar o nome: ") +
                std::generic_category().message(errno));
  std::string normal(reinterpret_cast<const char*>(nfc), nfc_size);
  std::free(nfc);

  std::size_t chars = 0;
  ucs4_t first = 0;
  ucs4_t last = 0;
  const std::uint8_t* p = Bytes(normal);
  const std::uint8_t* const end = p + normal.size();
  while (p < end) {
    ucs4_t c = 0;
    p += u8_mbtouc_unsafe(&c, p, static_cast<std::size_t>(end - p));
    if (IsControl(c)) {
      error = "o nome de usuário contém um caractere de controle.";
      return std::nullopt;
    }
    if (chars == 0) first = c;
    last = c;
    ++chars;
  }
  if (uc_is_property_white_space(first) || uc_is_property_white_space(last)) {
    error = "o nome de usuário começa ou termina com espaço.";
    return std::nullopt;
  }
  if (chars > kMaxUserNameChars) {
    error = too_long;
    return std::nullopt;
  }
  return normal;
}

// Runs `act` (a back-end call that returns whether it found the row) on exactly `name` and, when
// there is no such row, on its normal form: a name stored before names were normalised is found
// as it was stored. Returns the name on which `act` found its row; throws when neither has one.
template <class Act>
std::string OnStoredName(std::string_view name, Act act) {
  if (name.empty()) throw Error("nome de usuário vazio.");
  std::string error;
  const std::optional<std::string> normal = TryNormalUserName(name, error);
  if (act(name)) return std::string(name);
  if (!normal) throw Error(error);
  if (*normal != name && act(*normal)) return *normal;
  throw Error("usuário " + Quoted(*normal) + " não encontrado.");
}

}  // namespace

std::string NormalUserName(std::string_view name) {
  std::string error;
  std::optional<std::string> normal = TryNormalUserName(name, error);
  if (!normal) throw Error(error);
  return *std::move(normal);
}

std::string PrintableUserName(std::string_view name) {
  std::string printable;
  const std::uint8_t* p = Bytes(name);
  const std::uint8_t* const end = p + name.size();
  while (p < end) {
    ucs4_t c = 0;
    // A result of zero or less marks malformed or truncated input; one byte is then escaped and
    // decoding resumes at the next. U+0085 decodes well but is a control, so its two bytes come
    // out as \xC2\x85.
    const int size = u8_mbtoucr(&c, p, static_cast<std::size_t>(end - p));
    const std::size_t bytes = size > 0 ? static_cast<std::size_t>(size) : 1;
    if (size > 0 && !IsControl(c)) {
      printable.append(reinterpret_cast<const char*>(p), bytes);
    } else {
      for (std::size_t i = 0; i < bytes; ++i) {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02X", p[i]);
        printable += hex;
      }
    }
    p += bytes;
  }
  return printable;
}

void CheckPassword(std::string_view password) {
  if (password.empty()) throw Error("senha vazia.");
  CheckPasswordLength(password);
}

UserStore::UserStore(unsigned hash_concurrency) : hasher_(hash_concurrency) {}

UserStore::~UserStore() = default;

std::size_t UserStore::MaxDescriptors() const {
  return DatabaseDescriptors() + hasher_.MaxWorkers();
}

bool UserStore::Insert(std::string_view name, std::string_view password, bool only_if_none) {
  // Checked first, so that a refused password costs no hashing.
  CheckPassword(password);
  const std::string hash = hasher_.Hash(password);
  return InsertUser(name, hash, only_if_none);
}

std::string UserStore::Add(std::string_view name, std::string_view password) {
  std::string normal = NormalUserName(name);
  if (!Insert(normal, password, false)) throw Error("o usuário " + Quoted(normal) + " já existe.");
  return normal;
}

bool UserStore::AddIfNone(std::string_view name, std::string_view password) {
  return Insert(NormalUserName(name), password, true);
}

void UserStore::Remove(std::string_view name) {
  OnStoredName(name, [&](std::string_view stored) { return DeleteUser(stored); });
}

void UserStore::SetPassword(std::string_view name, std::string_view password) {
  if (name.empty()) throw Error("nome de usuário vazio.");
  CheckPassword(password);
  const std::string hash = hasher_.Hash(password);
  OnStoredName(name, [&](std::string_view stored) { return UpdateHash(stored, hash); });
}

std::string UserStore::StoredName(std::string_view name) {
  return OnStoredName(name,
                      [&](std::string_view stored) { return StoredHash(stored).has_value(); });
}

std::vector<std::string> UserStore::List() { return StoredNames(); }

std::int64_t UserStore::Count() { return StoredCount(); }

bool UserStore::Verify(std::string_view name, std::string_view password, std::string_view client) {
  std::string ignored;
  const std::optional<std::string> normal = TryNormalUserName(name, ignored);
  std::optional<std::string> hash;
  try {
    hash = normal ? StoredHash(*normal) : std::nullopt;
    // A name stored before names were normalised is still found as it was stored.
    if (!hash && (!normal || *normal != name)) hash = StoredHash(name);
  } catch (const Error& e) {
    // The database's message names its host and port: the operator's to read, not a visitor's.
    if (log_ != nullptr) log_->Log(std::string("Login: ") + e.what());
    throw Error(std::string(kDatabaseFailureText));
  }
  return hasher_.Verify(hash, password, client);
}

std::optional<std::string> CreateFirstUser(UserStore& store) {
  // Spares the hashing in the usual case. Two processes may both see zero here; AddIfNone lets one
  // of them win, and the other drops its password.
  if (store.Count() > 0) return std::nullopt;
  std::string password = NewRandomId(kFirstPasswordBytes);
  if (!store.AddIfNone(kFirstUserName, password)) return std::nullopt;
  return password;
}

}  // namespace acesso
