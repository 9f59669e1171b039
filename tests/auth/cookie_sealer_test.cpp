#include "auth/cookie_sealer.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "platform/core/error.h"
#include "tests/auth/temp_dir.h"

namespace acesso {
namespace {

std::string FileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string Base64(std::string_view bytes, int variant) {
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), variant);
  out.resize(out.size() - 1);
  return out;
}

class CookieSealerTest : public ::testing::Test {
 protected:
  std::filesystem::path KeyFile() const { return dir_.path() / "acesso.key"; }

  testing::TempDir dir_;
};

TEST_F(CookieSealerTest, OpensExactlyWhatItSealed) {
  CookieSealer sealer(KeyFile());
  const std::string kTexts[] = {
      "",
      "senha",
      "São Paulo, ação, 日本語, 🎉",  // UTF-8 beyond any single-byte code page
      "a;b=c,d %+\"\\",              // cookie separators and escapes
      std::string("nul\0byte", 8),   // every byte counts
      std::string(1024, 'x'),
  };
  for (const std::string& text : kTexts) {
    SCOPED_TRACE(text);
    const std::string sealed = sealer.Seal(text, "maria");
    EXPECT_EQ(sealed.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << sealed;
    EXPECT_EQ(sealer.Open(sealed, "maria"), text);
    EXPECT_NE(sealer.Seal(text, "maria"), sealed) << "a fresh nonce each time";
  }
  // 1,024 bytes pad to 17 blocks: 1,129 bytes sealed, 1,506 characters.
  EXPECT_LT(sealer.Seal(std::string(1024, 'x'), "maria").size(), 1600u)
      << "well under a cookie's 4 KiB";
}

TEST_F(CookieSealerTest, SealedValueHoldsNoTraceOfTheText) {
  CookieSealer sealer(KeyFile());
  const std::string password = "minha-senha-secreta-123";
  const std::string sealed = sealer.Seal(password, "maria");
  EXPECT_EQ(sealed.find(password), std::string::npos);
  for (int variant :
       {sodium_base64_VARIANT_ORIGINAL_NO_PADDING, sodium_base64_VARIANT_URLSAFE_NO_PADDING}) {
    // A base64 of the text at any alignment would share the encoding of its middle.
    for (std::size_t shift = 0; shift < 3; ++shift) {
      std::string encoded = Base64(password.substr(shift), variant);
      encoded = encoded.substr(0, encoded.size() - 2);
      EXPECT_EQ(sealed.find(encoded), std::string::npos) << encoded;
    }
  }
}

TEST_F(CookieSealerTest, AnythingElseDoesNotOpen) {
  CookieSealer sealer(KeyFile());
  testing::TempDir other_dir;
  CookieSealer other_key(other_dir.path() / "acesso.key");
  const std::string sealed = sealer.Seal("senha", "maria");
  std::string flipped = sealed;
  flipped[sealed.size() / 2] = flipped[sealed.size() / 2] == 'A' ? 'B' : 'A';

  // The same value under another format version.
  std::string raw(sealed.size(), '\0');
  std::size_t raw_size = 0;
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(),
                              sealed.data(), sealed.size(), nullptr, &raw_size, nullptr,
                              sodium_base64_VARIANT_URLSAFE_NO_PADDING),
            0);
  raw.resize(raw_size);
  raw[0] = static_cast<char>(raw[0] + 1);
  const std::string other_version = Base64(raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING);

  struct Case {
    const char* what;
    std::string value;
    bool could_be_sealed;  // as far as can be told without the context
  };
  const Case kCases[] = {
      {"empty", "", false},
      {"another format version", other_version, false},
      {"tampered", flipped, true},
      {"truncated", sealed.substr(0, sealed.size() - 1), false},
      {"a byte short", sealed.substr(0, sealed.size() - 2), false},
      {"extended", sealed + "A", false},
      {"a byte more", sealed + "AA", false},
      {"shorter than nonce and tag", sealed.substr(0, 40), false},
      {"not base64url", "senha em claro; com espaços", false},
      {"standard base64 characters", "+/+/" + sealed.substr(4), false},
      {"padded", sealed + "==", false},
      {"sealed under another key", other_key.Seal("senha", "maria"), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sealer.Open(c.value, "maria"), std::nullopt);
    EXPECT_EQ(sealer.CouldBeSealed(c.value), c.could_be_sealed);
  }
  for (const std::size_t size : {0u, 63u, 64u, 1024u}) {
    SCOPED_TRACE(size);
    EXPECT_TRUE(sealer.CouldBeSealed(sealer.Seal(std::string(size, 's'), "")));
    EXPECT_TRUE(sealer.CouldBeSealed(other_key.Seal(std::string(size, 's'), "alice")));
  }
}

TEST_F(CookieSealerTest, OpensOnlyWithTheContextItWasSealedWith) {
  CookieSealer sealer(KeyFile());
  const std::string for_alice = sealer.Seal("senha", "alice");
  const std::string for_nobody = sealer.Seal("senha", "");
  struct Case {
    const std::string* sealed;
    std::string_view context;
    bool opens;
  };
  const Case kCases[] = {
      {&for_alice, "alice", true},  {&for_alice, "mallory", false},
      {&for_alice, "Alice", false}, {&for_alice, "alice ", false},
      {&for_alice, "", false},      {&for_alice, std::string_view("alice\0", 6), false},
      {&for_nobody, "", true},      {&for_nobody, "alice", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.context) + (c.sealed == &for_alice ? " / alice's" : " / none"));
    EXPECT_EQ(sealer.Open(*c.sealed, c.context),
              c.opens ? std::optional<std::string>("senha") : std::nullopt);
  }
}

TEST_F(CookieSealerTest, SealedLengthTellsOnlyTheBlock) {
  CookieSealer sealer(KeyFile());
  struct Case {
    std::size_t length;
    std::size_t same_as;  // a length in the same block
  };
  // sodium_pad always adds a byte, so a block holds up to 63 bytes of text.
  constexpr Case kCases[] = {{0, 63}, {1, 40}, {8, 11}, {64, 127}, {1000, 1023}, {1024, 1087}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.length);
    const std::string text(c.length, 'x'), other(c.same_as, 'y');
    const std::string sealed = sealer.Seal(text, "maria");
    EXPECT_EQ(sealed.size(), sealer.Seal(other, "maria").size());
    EXPECT_EQ(sealer.Open(sealed, "maria"), text);
  }
  EXPECT_LT(sealer.Seal(std::string(63, 'x'), "maria").size(),
            sealer.Seal(std::string(64, 'x'), "maria").size());
}

TEST_F(CookieSealerTest, ValueOfTheUnversionedFormatReadsAsAbsent) {
  CookieSealer sealer(KeyFile());
  // The format written before the version byte: nonce || ciphertext of the bare text, no
  // additional data, under this very key.
  const std::string key = FileBytes(KeyFile());
  ASSERT_EQ(key.size(), crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
  const std::string text = "senha";
  constexpr std::size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
  std::string raw(kNonce + text.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(raw.data());
  for (int first : {0x00, 0x01, 0x02, 0xff}) {
    SCOPED_TRACE(first);
    randombytes_buf(bytes, kNonce);
    bytes[0] = static_cast<unsigned char>(
        first);  // whatever the nonce's first byte, which the version byte now holds
    unsigned long long size = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        bytes + kNonce, &size, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
        nullptr, 0, nullptr, bytes, reinterpret_cast<const unsigned char*>(key.data()));
    const std::string old = Base64(raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    EXPECT_EQ(sealer.Open(old, ""), std::nullopt);
    EXPECT_EQ(sealer.Open(old, "maria"), std::nullopt);
  }
}

TEST_F(CookieSealerTest, CreatesThePrivateKeyFileOnceAndReusesIt) {
  const mode_t saved_umask = umask(0);  // the mode must not depend on the umask
  std::string sealed;
  {
    CookieSealer first(KeyFile());
    sealed = first.Seal("senha", "maria");
  }
  umask(saved_umask);

  struct stat info {};
  ASSERT_EQ(stat(KeyFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_size, 32);
  const std::string key = FileBytes(KeyFile());

  CookieSealer second(KeyFile());
  EXPECT_EQ(second.Open(sealed, "maria"), "senha");
  EXPECT_EQ(FileBytes(KeyFile()), key);
}

// Instances given one shared key path start together on a fresh directory: each must end with
// the same whole key (none reading a file still being written), and nothing else is left there.
TEST_F(CookieSealerTest, OpenersStartingTogetherShareOneKey) {
  constexpr int kRounds = 20;
  constexpr int kOpeners = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::filesystem::path key_file =
        dir_.path() / ("acesso-" + std::to_string(round) + ".key");
    std::atomic<int> ready{0};
    std::vector<std::string> sealed(kOpeners);
    std::vector<std::string> errors(kOpeners);
    std::vector<std::unique_ptr<CookieSealer>> sealers(kOpeners);
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kOpeners; ++t) {
        threads.emplace_back([&, t] {
          const auto i = static_cast<std::size_t>(t);
          ++ready;
          while (ready.load() < kOpeners) std::this_thread::yield();
          try {
            sealers[i] = std::make_unique<CookieSealer>(key_file);
            sealed[i] = sealers[i]->Seal("senha", "maria");
          } catch (const Error& e) {
            errors[i] = e.what();
          }
        });
      }
    }
    for (std::size_t i = 0; i < sealers.size(); ++i) {
      ASSERT_EQ(errors[i], "") << "opener " << i;
      for (std::size_t j = 0; j < sealers.size(); ++j) {
        EXPECT_EQ(sealers[j]->Open(sealed[i], "maria"), "senha")
            << i << " sealed, " << j << " opened";
      }
    }
  }
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().extension(), ".key") << entry.path();
    ++files;
  }
  EXPECT_EQ(files, static_cast<std::size_t>(kRounds)) << "no temporary file is left";
}

TEST_F(CookieSealerTest, KeyFileOfAnotherSizeIsAnError) {
  for (std::size_t size : {0u, 31u, 33u, 64u}) {
    SCOPED_TRACE(size);
    const std::string content(size, 'k');
    std::ofstream(KeyFile(), std::ios::binary | std::ios::trunc) << content;
    std::filesystem::permissions(
        KeyFile(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    try {
      CookieSealer sealer(KeyFile());
      ADD_FAILURE() << "opened";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("não tem exatamente 32 bytes"), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(FileBytes(KeyFile()), content) << "left as it was";
  }
}

TEST_F(CookieSealerTest, KeyFileThatOthersCanReachIsAnError) {
  struct Case {
    mode_t mode;
    const char* reach;  // nullptr: accepted
  };
  constexpr Case kCases[] = {
      {0600, nullptr},    {0400, nullptr},    {0700, nullptr},
      {0610, nullptr},  // no read, no write
      {0640, "readable"}, {0604, "readable"}, {0644, "readable"},
      {0666, "readable"}, {0620, "writable"}, {0602, "writable"},
  };
  { CookieSealer create(KeyFile()); }
  const std::string key = FileBytes(KeyFile());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(chmod(KeyFile().c_str(), c.mode), 0);
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(c.mode));
    try {
      CookieSealer sealer(KeyFile());
      EXPECT_EQ(c.reach, nullptr) << "opened";
    } catch (const Error& e) {
      ASSERT_NE(c.reach, nullptr) << e.what();
      EXPECT_EQ(std::string(e.what()), std::string("acesso.key is ") + c.reach +
                                           " by other users (mode " + octal + "); run: chmod 600 " +
                                           KeyFile().string());
    }
    EXPECT_EQ(FileBytes(KeyFile()), key) << "left as it was";
  }
}

// The path in the advice can be pasted into a shell as it stands.
TEST_F(CookieSealerTest, KeyFileModeAdviceQuotesThePath) {
  const std::filesystem::path dir = dir_.path() / "o programa d'ele";
  std::filesystem::create_directory(dir);
  { CookieSealer create(dir / "acesso.key"); }
  ASSERT_EQ(chmod((dir / "acesso.key").c_str(), 0644), 0);
  try {
    CookieSealer sealer(dir / "acesso.key");
    ADD_FAILURE() << "opened";
  } catch (const Error& e) {
    const std::string quoted = dir_.path().string() + "/o programa d'\\''ele/acesso.key'";
    EXPECT_EQ(std::string(e.what()),
              "acesso.key is readable by other users (mode 0644); run: chmod 600 '" + quoted);
  }
}

TEST_F(CookieSealerTest, UnwritableKeyDirectoryIsAnError) {
  EXPECT_THROW(CookieSealer sealer(dir_.path() / "nao-existe" / "acesso.key"), Error);
}

}  // namespace
}  // namespace acesso
