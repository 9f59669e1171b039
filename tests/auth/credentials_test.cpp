#include "auth/credentials.h"

#include <gtest/gtest.h>

#include "platform/core/error.h"
#include "tests/auth/temp_dir.h"

namespace acesso {
namespace {

constexpr std::string_view kClient = "192.0.2.10";

// What the host does at start-up, twice over the same program directory: the second start
// keeps the first one's user and key.
TEST(Credentials, StartUpInProgramDirectory) {
  testing::TempDir dir;
  std::string admin_password;
  std::string sealed;
  {
    std::unique_ptr<StoredCredentials> opened = OpenCredentials(dir.path());
    std::optional<std::string> first = CreateFirstUser(opened->Users());
    ASSERT_TRUE(first.has_value());
    admin_password = *first;

    CredentialStore& credentials = *opened;  // as the pages see it
    EXPECT_TRUE(credentials.Check("admin", admin_password, kClient).accepted);
    EXPECT_FALSE(credentials.Check("admin", admin_password + "x", kClient).accepted);
    EXPECT_FALSE(credentials.Check("maria", admin_password, kClient).accepted);
    sealed = credentials.SealPassword("admin", admin_password);
    EXPECT_EQ(credentials.OpenPassword("admin", sealed), admin_password);
    EXPECT_EQ(credentials.OpenPassword("maria", sealed), std::nullopt);
    EXPECT_EQ(credentials.OpenPassword("admin", "adulterado"), std::nullopt);
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "acesso.db"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "acesso.key"));

  std::unique_ptr<StoredCredentials> reopened = OpenCredentials(dir.path());
  EXPECT_EQ(CreateFirstUser(reopened->Users()), std::nullopt);
  EXPECT_TRUE(reopened->Check("admin", admin_password, kClient).accepted);
  EXPECT_EQ(reopened->OpenPassword("admin", sealed), admin_password) << "cookies outlive a restart";
}

}  // namespace
}  // namespace acesso
