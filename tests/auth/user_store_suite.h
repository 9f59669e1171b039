#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "auth/user_store.h"

namespace acesso::testing {

// One back end's database for one test: empty when made, gone when destroyed.
class TestDatabase {
 public:
  virtual ~TestDatabase() = default;
  // A store over this database, opened as another process would open it.
  virtual std::unique_ptr<UserStore> Open(unsigned hash_concurrency) = 0;
  // Stores `name` exactly as given, with the hash that `like` has, as an earlier version did.
  virtual void InsertAsGiven(const std::string& name, const std::string& like) = 0;
  // The hash column of `name`, read past the store; empty when there is no such row.
  virtual std::string RawHash(const std::string& name) = 0;
};

// A back end the user store tests run against.
struct Backend {
  const char* name;
  std::function<std::unique_ptr<TestDatabase>()> make;
};

inline std::ostream& operator<<(std::ostream& out, const Backend& backend) {
  return out << backend.name;
}

// The tests every back end must pass (user_store_test.cpp); each back end's test file runs
// them with INSTANTIATE_TEST_SUITE_P(Name, UserStoreTest, ::testing::Values(Backend{...})).
class UserStoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { database_ = GetParam().make(); }
  std::unique_ptr<UserStore> Open(unsigned hash_concurrency = 2) {
    return database_->Open(hash_concurrency);
  }

  std::unique_ptr<TestDatabase> database_;
};

}  // namespace acesso::testing
