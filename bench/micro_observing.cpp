// What each answered request costs the metrics and the access log: the record's counting, its
// copy into the access log's queue and its JSON line.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/app/access_log.h"
#include "platform/http/http_server.h"
#include "platform/metrics/server_metrics.h"

namespace acesso {
namespace {

// The record of a login post as the access log sees one.
RequestRecord LoginRecord() {
  RequestRecord record;
  record.time = std::chrono::system_clock::now();
  record.duration = std::chrono::microseconds(850);
  record.client = "198.51.100.23";
  record.method = "POST";
  record.path = "/EXEC";
  record.user_agent =
      "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
      "Safari/537.36";
  record.status = 200;
  record.sent = true;
  record.bytes = 2722;
  record.note.Session = "a1";
  record.note.Fields = {{"login", "refused"}, {"user", "maria"}};
  return record;
}

void BM_MetricsObserve(benchmark::State& state) {
  ServerMetrics metrics;
  const RequestRecord record = LoginRecord();
  for (auto _ : state) metrics.Observe(record);
}
BENCHMARK(BM_MetricsObserve);

void BM_AccessLogLine(benchmark::State& state) {
  const RequestRecord record = LoginRecord();
  for (auto _ : state) {
    std::string line = AccessLogLine(record);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_AccessLogLine);

// The I/O thread's side: the copy into the queue; the writer's Take empties it now and then.
void BM_AccessLogQueuePush(benchmark::State& state) {
  AccessLogQueue queue(16'384, std::chrono::minutes(1));
  const RequestRecord record = LoginRecord();
  std::vector<RequestRecord> taken;
  std::size_t pushed = 0;
  for (auto _ : state) {
    queue.Push(record);
    if (++pushed % 1024 == 0) {
      state.PauseTiming();
      queue.Take(taken, std::chrono::milliseconds(0));
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_AccessLogQueuePush);

}  // namespace
}  // namespace acesso
