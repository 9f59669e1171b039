// acesso: the main program. `acesso user ...` manages the users; anything else starts the
// server with its console.

#include <unistd.h>

#include <exception>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "auth/credentials.h"
#include "auth/user_commands.h"
#include "platform/app/application.h"
#include "platform/app/program_info.h"
#include "platform/app/server_console.h"
#include "platform/core/log_queue.h"

namespace acesso {
namespace {

// The credential store of the login page, over acesso.db and acesso.key next to the
// program. On the very first start it also creates the user "admin" and shows its random
// password once, in the console's log only.
std::unique_ptr<StoredCredentials> OpenProgramCredentials() {
  std::unique_ptr<StoredCredentials> credentials = OpenCredentials(ProgramDirectory());
  if (const auto password = CreateFirstUser(credentials->Users())) {
    Application->Log().Log("Usuário \"admin\" criado com a senha: " + *password +
                           " (anote-a: ela não será mostrada de novo)");
  }
  return credentials;
}

// Owns the credential store that the registry lends to the pages, and takes it back from
// the registry on every way out, after the sessions that use it have ended.
class ProgramCredentials {
 public:
  ProgramCredentials() = default;
  ~ProgramCredentials() { Application->Registry().SetCredentials(nullptr); }
  ProgramCredentials(const ProgramCredentials&) = delete;
  ProgramCredentials& operator=(const ProgramCredentials&) = delete;

  void Open() {
    store_ = OpenProgramCredentials();
    Application->Registry().SetCredentials(store_.get());
  }

 private:
  std::unique_ptr<StoredCredentials> store_;
};

int RunServer() {
  ProgramCredentials credentials;  // outlives a failed start's shutdown in ShowException
  try {
    credentials.Open();

    Application->Initialize();
    Application->CreateForm(FormIWMain);
    Application->Run();
  } catch (const std::exception& e) {
    return Application->ShowException(e);
  }
  return 0;
}

int RunUser(std::span<const std::string> args) {
  try {
    return RunUserCommand(args, std::cin, std::cout, std::cerr, ProgramDirectory(),
                          isatty(STDIN_FILENO) == 1);
  } catch (const std::exception& e) {
    std::cerr << "Erro: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace
}  // namespace acesso

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args.front() == "user") {
    return acesso::RunUser(std::span<const std::string>(args).subspan(1));
  }
  return acesso::RunServer();
}
