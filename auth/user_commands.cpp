#include "auth/user_commands.h"

#include <termios.h>
#include <unistd.h>

#include <istream>
#include <optional>
#include <ostream>
#include <string_view>

#include "auth/credentials.h"
#include "auth/user_store.h"
#include "platform/core/error.h"

namespace acesso {
namespace {

constexpr int kUsageStatus = 2;

constexpr std::string_view kUsage =
    "Uso:\n"
    "  acesso user add NOME      cria o usuário NOME; a senha vem da entrada padrão\n"
    "  acesso user passwd NOME   troca a senha do usuário NOME; a nova vem da entrada padrão\n"
    "  acesso user remove NOME   remove o usuário NOME\n"
    "  acesso user list          lista os usuários\n";

// Turns the terminal's echo off for its scope. Nothing typed is discarded: a flush would lose
// what was typed (or pasted) right after the prompt.
class EchoOff {
 public:
  EchoOff() : active_(tcgetattr(STDIN_FILENO, &saved_) == 0) {
    if (!active_) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  ~EchoOff() {
    if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios saved_{};
  bool active_;
};

std::string ReadLine(std::istream& in) {
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string AskWithoutEcho(std::istream& in, std::ostream& prompt_out, std::string_view prompt) {
  std::string line;
  {
    EchoOff echo_off;  // before the prompt, so that no early keystroke is echoed
    prompt_out << prompt << std::flush;
    line = ReadLine(in);
  }
  prompt_out << '\n';  // the Enter that was not echoed
  return line;
}

std::string ReadPassword(std::istream& in, std::ostream& err, bool in_is_terminal) {
  if (!in_is_terminal) return ReadLine(in);
  std::string first = AskWithoutEcho(in, err, "Senha: ");
  CheckPassword(first);
  if (AskWithoutEcho(in, err, "Repita a senha: ") != first) {
    throw Error("as senhas não conferem.");
  }
  return first;
}

std::string Quoted(std::string_view name) { return "\"" + PrintableUserName(name) + "\""; }

}  // namespace

int RunUserCommand(std::span<const std::string> args, std::istream& in, std::ostream& out,
                   std::ostream& err, const std::filesystem::path& program_dir, bool in_is_terminal,
                   const CredentialPlaces& places) {
  const bool with_name =
      args.size() == 2 && (args[0] == "add" || args[0] == "passwd" || args[0] == "remove");
  const bool list = args.size() == 1 && args[0] == "list";
  if (!with_name && !list) {
    err << kUsage;
    return kUsageStatus;
  }
  try {
    // Opened first, so that an unusable database is reported before a password is asked for.
    std::unique_ptr<UserStore> opened = OpenUserStore(program_dir, places.database);
    UserStore& store = *opened;
    if (list) {
      // A name stored by an earlier version may hold anything, a terminal escape included.
      for (const std::string& name : store.List()) out << PrintableUserName(name) << '\n';
      return 0;
    }
    const std::string& name = args[1];
    if (args[0] == "remove") {
      store.Remove(name);
      out << "Usuário " << Quoted(name) << " removido.\n";
      return 0;
    }
    if (args[0] == "passwd") {
      const std::string stored = store.StoredName(name);  // unknown before a password is asked for
      store.SetPassword(name, ReadPassword(in, err, in_is_terminal));
      out << "Senha do usuário " << Quoted(stored) << " alterada.\n";
      return 0;
    }
    NormalUserName(name);  // refused before a password is asked for
    const std::string password = ReadPassword(in, err, in_is_terminal);
    const std::string stored = store.Add(name, password);
    out << "Usuário " << Quoted(stored) << " criado.\n";
    return 0;
  } catch (const Error& e) {
    err << "Erro: " << e.what() << '\n';
    return 1;
  }
}

}  // namespace acesso
