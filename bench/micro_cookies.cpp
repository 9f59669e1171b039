// Cookie values as the login page writes and reads them, and the splitting of a request's
// Cookie header into its CookieFields.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "platform/text/cookie_codec.h"
#include "platform/text/cookie_fields.h"
#include "platform/web/web_request.h"

namespace acesso {
namespace {

// A user name with a blank and a byte above 0x7F, and a sealed password as long as a real one.
constexpr std::string_view kTexts[] = {
    "São Paulo",
    "pGx2bK9yQ1vT8sLm3nZ0aR4cW7eJ6fH5dU2iO9pS1kX3gY8tB0qN4mV7lC6rE5wA",
};

void BM_EncodeCookieValue(benchmark::State& state) {
  const std::string_view text = kTexts[state.range(0)];
  for (auto _ : state) {
    std::string wire = EncodeCookieValue(text, CodePage::Windows1252());
    benchmark::DoNotOptimize(wire);
  }
}
BENCHMARK(BM_EncodeCookieValue)->DenseRange(0, 1);

void BM_DecodeCookieValue(benchmark::State& state) {
  const std::string wire = EncodeCookieValue(kTexts[state.range(0)], CodePage::Windows1252());
  for (auto _ : state) {
    std::string text = DecodeCookieValue(wire, CodePage::Windows1252());
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_DecodeCookieValue)->DenseRange(0, 1);

// A browser's Cookie header with the remembered login and two foreign cookies.
std::string CookieHeader() {
  return "_ga=GA1.1.123456789.1700000000; pwd=" +
         EncodeCookieValue(kTexts[1], CodePage::Windows1252()) +
         "; usr=" + EncodeCookieValue(kTexts[0], CodePage::Windows1252()) + "; theme=dark";
}

void BM_SplitCookieHeader(benchmark::State& state) {
  const std::string header = CookieHeader();
  for (auto _ : state) {
    auto pieces = SplitCookieHeader(header);
    benchmark::DoNotOptimize(pieces);
  }
}
BENCHMARK(BM_SplitCookieHeader);

// What the login page's OnCreate does with a request: the Cookie header into CookieFields,
// then both remembered values looked up and decoded.
void BM_ReadRememberedLogin(benchmark::State& state) {
  const std::string header = CookieHeader();
  for (auto _ : state) {
    TWebRequest request;
    request.AddHeader("Cookie", header);
    std::string usr =
        DecodeCookieValue(request.CookieFields.Values("usr"), CodePage::Windows1252());
    std::string pwd =
        DecodeCookieValue(request.CookieFields.Values("pwd"), CodePage::Windows1252());
    benchmark::DoNotOptimize(usr);
    benchmark::DoNotOptimize(pwd);
  }
}
BENCHMARK(BM_ReadRememberedLogin);

}  // namespace
}  // namespace acesso
