/*
 * Checks the access log at three levels: the text of one line, the bounded queue that counts what
 * it drops, and the file writer with its reports. LoginRecord gives the baseline record that the
 * tests change, so each case states only how it differs. The queue test moves a ManualClock by
 * hand, so its waits take no real time. The file tests share a fixture with a temporary directory
 * and a list of reports, and let the AccessLog go out of scope before they read the file, because
 * its end is what guarantees the records are written.
 */
#include "platform/app/access_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace acesso {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using namespace std::string_literals;

// A record of a login post as the listener makes it.
RequestRecord LoginRecord() {
  RequestRecord record;
  // 2027-01-01T02:25:02.123Z
  record.time = std::chrono::system_clock::time_point(1798770302123ms);
  // Not a whole number of microseconds: 1234567 ns must appear as 1234 in duration_us, so the rest
  // is cut off.
  record.duration = 1234567ns;
  record.client = "203.0.113.9";
  record.method = "POST";
  record.path = "/EXEC";
  // The quotes inside the value make the expected line show JSON escaping.
  record.user_agent = "Mozilla/5.0 \"X\"";
  record.status = 200;
  record.sent = true;
  record.bytes = 5120;
  record.note.Session = "web1";
  // The order matters: the pairs are written in this order at the end of the line, and cases below
  // change the user through Fields[1].
  record.note.Fields = {{"login", "refused"}, {"user", "maria"}};
  return record;
}

// Compares the whole text, so a changed key order, a new field or different spacing fails here.
// The tls value comes from the record's default, as LoginRecord doesn't set it.
TEST(AccessLogLine, IsOneJsonObjectWithTheRecordsFieldsInOrder) {
  EXPECT_EQ(AccessLogLine(LoginRecord()),
            R"({"time":"2027-01-01T02:25:02.123Z","client":"203.0.113.9","method":"POST",)"
            R"("path":"/EXEC","status":200,"bytes":5120,"duration_us":1234,"sent":true,)"
            R"("tls":false,"instance":"web1","user_agent":"Mozilla/5.0 \"X\"",)"
            R"("login":"refused","user":"maria"})");
}

TEST(AccessLogLine, StaysOneLineOfValidJsonWhateverTheClientSent) {
  // One change to the baseline record and the one key it is judged by.
  struct Case {
    const char* what;
    std::function<void(RequestRecord&)> change;
    std::string_view key;
    std::string expected;  // the key's value once parsed; "" when the key must be absent
  };
  // Malformed bytes are replaced one by one, not as a group: FF C3 gives two U+FFFD, and so does
  // the overlong pair C0 AF. The literal with a NUL needs its s suffix, since a plain C string
  // would end at that byte.
  const Case kCases[] = {
      {"malformed UTF-8 in the path", [](RequestRecord& r) { r.path = "/a\xFF\xC3"; }, "path",
       "/a\uFFFD\uFFFD"},
      {"a user name cut within a character",
       [](RequestRecord& r) { r.note.Fields[1].second = "jo\xC3"; }, "user", "jo\uFFFD"},
      {"an overlong sequence in the User-Agent",
       [](RequestRecord& r) { r.user_agent = "x\xC0\xAFy"; }, "user_agent", "x\uFFFD\uFFFDy"},
      {"well-formed UTF-8 kept", [](RequestRecord& r) { r.note.Fields[1].second = "joão 日本"; },
       "user", "joão 日本"},
      {"control characters, a NUL among them",
       [](RequestRecord& r) { r.path = "/a\nb\r\t\x1b\x00z"s; }, "path", "/a\nb\r\t\x1b\x00z"s},
      {"a line break in a user name",
       [](RequestRecord& r) { r.note.Fields[1].second = "m\n{\"login\":\"accepted\"}"; }, "user",
       "m\n{\"login\":\"accepted\"}"},
      {"a program field cannot replace a field of the record",
       [](RequestRecord& r) { r.note.Fields.emplace_back("status", "999"); }, "status", "200"},
      {"a connection refused at accept has no method",
       [](RequestRecord& r) {
         // Starts from an empty record instead of the baseline, so that no method or path is left
         // over from LoginRecord.
         r = RequestRecord{};
         r.client = "192.0.2.1";
         r.status = 503;
         r.note.Refusal = "connection_budget";
       },
       "method", ""},
      {"nor a path", [](RequestRecord& r) { r = RequestRecord{}; }, "path", ""},
      {"the refusal", [](RequestRecord& r) { r.note.Refusal = "connection_budget"; }, "refusal",
       "connection_budget"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    RequestRecord record = LoginRecord();
    c.change(record);
    const std::string line = AccessLogLine(record);
    // Checks the raw bytes before parsing: a line feed here would split the record in two for a
    // line reader. The cast is needed because bytes of UTF-8 text above 0x7F are negative where
    // char is signed.
    for (const char byte : line) ASSERT_GE(static_cast<unsigned char>(byte), 0x20) << line;
    json::error_code ec;
    const json::value parsed = json::parse(line, ec);  // rejects malformed UTF-8
    ASSERT_FALSE(ec) << ec.message() << ": " << line;
    const json::object& object = parsed.as_object();
    // Holds even for a default RequestRecord, so these three keys are written whether or not the
    // record was filled in.
    EXPECT_TRUE(object.contains("time") && object.contains("client") && object.contains("status"))
        << line;
    const json::value* value = object.if_contains(c.key);
    if (c.expected.empty()) {
      EXPECT_EQ(value, nullptr) << line;
      continue;
    }
    ASSERT_NE(value, nullptr) << line;
    // Lets one expected string serve both kinds of value: a string is compared unquoted, a number
    // by its JSON text, as 200 for status. The parser keeps the last of two equal keys, so a
    // second status written after the record's own would show up as 999.
    EXPECT_EQ(value->is_string() ? std::string(value->as_string()) : json::serialize(*value),
              c.expected);
  }
}

TEST(AccessLogQueue, DropsPastItsCapacityAndSaysSoOnceAWhile) {
  ManualClock clock;
  AccessLogQueue queue(2, 60s);
  RequestRecord record = LoginRecord();
  std::vector<RequestRecord> taken;
  EXPECT_EQ(queue.DropLine(clock.Now()), std::nullopt);

  EXPECT_TRUE(queue.Push(record));
  // Reuses the record already pushed; the check of taken[0] below proves the queue kept its own
  // copy.
  record.path = "/second";
  EXPECT_TRUE(queue.Push(record));
  EXPECT_FALSE(queue.Push(record));  // full: dropped, the queue unchanged
  queue.Take(taken, 0ms);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].path, "/EXEC");
  EXPECT_EQ(taken[1].path, "/second");
  // The first drop is said at once.
  EXPECT_EQ(queue.DropLine(clock.Now()),
            "Access log: 1 line dropped since the last report, more than 2 were waiting to be "
            "written");

  // Taken, the queue has room again; further drops wait for the interval.
  for (int i = 0; i < 5; ++i) queue.Push(record);
  // The vector still holds two records from the first Take and must again have two afterwards, so
  // Take replaces its contents and doesn't append. Of the five pushes two fitted and three were
  // dropped, which is the count reported once 60s have passed since the first report.
  queue.Take(taken, 0ms);
  EXPECT_EQ(taken.size(), 2u);
  clock.Advance(59s);
  EXPECT_EQ(queue.DropLine(clock.Now()), std::nullopt);
  clock.Advance(1s);
  const std::optional<std::string> later = queue.DropLine(clock.Now());
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->starts_with("Access log: 3 lines dropped")) << *later;
  EXPECT_EQ(queue.DropLine(clock.Now() + 1h), std::nullopt);  // none since

  // At the stop, what is left is said without waiting.
  for (int i = 0; i < 3; ++i) queue.Push(record);
  EXPECT_EQ(queue.DropLine(clock.Now()), std::nullopt);
  // The flag skips the interval: no time has passed since the last report, so the call before it
  // returns nothing though one of the three pushes was dropped.
  const std::optional<std::string> last = queue.DropLine(clock.Now(), true);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->starts_with("Access log: 1 line dropped")) << *last;
}

// Gives each test its own directory and collects the log's reports in reports_.
class AccessLogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "acesso-access-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer and dir_ is set
    // only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static std::vector<std::string> Lines(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The paths of the lines of `file`, in order.
  static std::vector<std::string> Paths(const std::filesystem::path& file) {
    std::vector<std::string> paths;
    for (const std::string& line : Lines(file)) {
      // Throws on a line that isn't valid JSON or has no path, which fails the test.
      paths.emplace_back(json::parse(line).as_object().at("path").as_string());
    }
    return paths;
  }
  static RequestRecord At(std::string path) {
    RequestRecord record = LoginRecord();
    record.path = std::move(path);
    return record;
  }

  std::filesystem::path dir_;
  std::vector<std::string> reports_;
  std::function<void(std::string)> report_ = [this](std::string line) {
    reports_.push_back(std::move(line));
  };
};

TEST_F(AccessLogFiles, WritesEveryRecordByItsEndAndReopensAtThePath) {
  const std::filesystem::path file = dir_ / "access.log";
  std::vector<std::string> before;
  {
    AccessLog log(file.string(), report_);
    for (int i = 0; i < 300; ++i) {  // more than one write's worth
      before.push_back("/r" + std::to_string(i));
      log.Add(At(before.back()));
    }
    // The open file follows the rename, so records keep going to access.log.1 until the log
    // reopens its path.
    std::filesystem::rename(file, dir_ / "access.log.1");
    log.Reopen();
    log.Add(At("/after"));
  }
  EXPECT_EQ(reports_, std::vector<std::string>{});
  // Records taken before the reopen went to the renamed file, later ones to the new: none lost.
  std::vector<std::string> all = Paths(dir_ / "access.log.1");
  const std::vector<std::string> now = Paths(file);
  ASSERT_FALSE(now.empty());
  EXPECT_EQ(now.back(), "/after");
  // Where the split between the files falls isn't checked, only that both together hold all 301
  // paths once and in order.
  all.insert(all.end(), now.begin(), now.end());
  before.push_back("/after");
  EXPECT_EQ(all, before);
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::others_all,
            std::filesystem::perms::none);
}

TEST_F(AccessLogFiles, AFailureToOpenOrWriteIsSaidOnceAndNeverThrown) {
  {
    SCOPED_TRACE("a file that cannot be opened, then opened by a reopen");
    const std::filesystem::path file = dir_ / "later" / "access.log";
    {
      AccessLog log(file.string(), report_);
      // The failed open must already be reported when the constructor returns.
      ASSERT_EQ(reports_.size(), 1u);
      EXPECT_EQ(reports_[0], "Access log: cannot open " + file.string() +
                                 ": No such file or directory; its lines are lost until it opens "
                                 "(SIGUSR2 tries again)");
      // Reopening creates the file but is not expected to create its directory.
      std::filesystem::create_directory(file.parent_path());
      log.Reopen();
      log.Add(At("/a"));
      log.Add(At("/b"));
    }
    EXPECT_EQ(Paths(file), (std::vector<std::string>{"/a", "/b"}));
    // The count of lost lines is 0 because nothing was added before the reopen, and closing the
    // log adds no third report.
    ASSERT_EQ(reports_.size(), 2u);
    EXPECT_EQ(reports_[1],
              "Access log: writing " + file.string() + " again; 0 lines lost meanwhile");
  }
  reports_.clear();
  {
    SCOPED_TRACE("a device that is always full");
    {
      // On Linux this device opens normally and fails each write with ENOSPC, so the failure comes
      // from writing, not opening. Fifty lost lines must give just two reports: the first failure,
      // and the total at the end.
      AccessLog log("/dev/full", report_);
      for (int i = 0; i < 50; ++i) log.Add(At("/x"));
    }
    EXPECT_EQ(reports_, (std::vector<std::string>{
                            "Access log: writing /dev/full failed: No space left on device; its "
                            "lines are lost until it works again",
                            "Access log: 50 lines of /dev/full lost"}));
  }
}

}  // namespace
}  // namespace acesso
