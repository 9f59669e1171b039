// User-Agent classification, once per session start and once per submit.

#include <benchmark/benchmark.h>

#include <string_view>

#include "platform/browser/user_agent.h"

namespace acesso {
namespace {

// The label names the row in the benchmark's report; only the header is classified.
struct Agent {
  const char* label;
  std::string_view header;
};

// The headers overlap on purpose of format: Edge's also contains the Chrome and Safari tokens, and
// Chrome's contains Safari's. The position in this table is the benchmark's argument.
constexpr Agent kAgents[] = {
    {"chrome",
     "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/120.0.0.0 Safari/537.36"},
    {"firefox", "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0"},
    {"safari",
     "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) AppleWebKit/605.1.15 (KHTML, like "
     "Gecko) Version/17.2 Safari/605.1.15"},
    {"edge",
     "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/120.0.0.0 Safari/537.36 Edg/120.0.0.0"},
    {"ie11", "Mozilla/5.0 (Windows NT 10.0; WOW64; Trident/7.0; rv:11.0) like Gecko"},
    {"netscape4", "Mozilla/4.79 [en] (Windows NT 5.0; U)"},
    {"wap", "Nokia6230/2.0 (04.44) Profile/MIDP-2.0 Configuration/CLDC-1.1 UP.Link/6.3.0.0.0"},
    {"curl", "curl/7.88.1"},
};

// Measures one table entry per run, chosen by the argument, so that costs can be compared between
// browsers.
void BM_ClassifyUserAgent(benchmark::State& state) {
  const Agent& agent = kAgents[state.range(0)];
  state.SetLabel(agent.label);
  for (auto _ : state) {
    BrowserKind kind = ClassifyUserAgent(agent.header);
    benchmark::DoNotOptimize(kind);
  }
}
// DenseRange includes both ends, hence the - 1: eight entries give arguments 0 to 7. An added
// entry is measured without a change here.
BENCHMARK(BM_ClassifyUserAgent)->DenseRange(0, std::size(kAgents) - 1);

}  // namespace
}  // namespace acesso
