#include "auth/credentials.h"

#include <gtest/gtest.h>

#include "platform/core/error.h"
#include "tests/auth/temp_dir.h"

namespace acesso {
namespace {

TEST(Credentials, NoneInstalledIsAnError) {
  InstallCredentials(nullptr);
  EXPECT_THROW(GetCredentials(), Error);
}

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
    InstallCredentials(std::move(opened));

    Credentials& credentials = GetCredentials();
    EXPECT_TRUE(credentials.Check("admin", admin_password));
    EXPECT_FALSE(credentials.Check("admin", admin_password + "x"));
    EXPECT_FALSE(credentials.Check("maria", admin_password));
    sealed = credentials.SealPassword(admin_password);
    EXPECT_EQ(credentials.OpenPassword(sealed), admin_password);
    EXPECT_EQ(credentials.OpenPassword("adulterado"), std::nullopt);
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "acesso.db"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "acesso.key"));

  std::unique_ptr<StoredCredentials> reopened = OpenCredentials(dir.path());
  EXPECT_EQ(CreateFirstUser(reopened->Users()), std::nullopt);
  InstallCredentials(std::move(reopened));
  EXPECT_TRUE(GetCredentials().Check("admin", admin_password));
  EXPECT_EQ(GetCredentials().OpenPassword(sealed), admin_password) << "cookies outlive a restart";
  InstallCredentials(nullptr);
}

}  // namespace
}  // namespace acesso
