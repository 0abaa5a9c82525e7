/*
 * Checks the path of a message into the application log: redaction, repair of invalid UTF-8, the
 * cut to a length in characters, and one JSON line appended to a private file. The pure text
 * functions are tested alone first, then through Diagnostics on a real folder. The later tests
 * cover what happens around the write: rotation at the size limit, the capped read of the log
 * files, and a lock that is busy or poisoned by an exception.
 */
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "desktop/src/diagnostics.hpp"
#include "test_util.hpp"

#include <sys/stat.h>

#include <thread>

namespace quill::desktop {
namespace {

using testing::slurp;
using testing::spit;
using testing::TempDir;

// More specific rules win over general ones: an address of a script becomes "<source>" with its
// file name and position kept, while another web address becomes "<url>" as a whole. A port goes
// together with its IP address, and a quoted value is removed up to its closing quote, blanks
// included. The number ranges of an IP address are not checked, so 300 in the first place still
// counts.
TEST(Redaction, RulesInOrder) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"token=abc 192.168.1.20:33739 /root/a", "token=<redacted> <ip> <path>"},
      {"at https://cdn.example.com/assets/app.js:12:34 failed", "at <source>/app.js:12:34 failed"},
      {"GET http://127.0.0.1:8765/api/runs?x=1 ok", "GET <url> ok"},
      {"Authorization: Bearer abc.def", "<header redacted>"},
      {"sent Bearer abc.def-1 then", "sent <authorization> then"},
      {"password: \"p w\", next", "password: <redacted>, next"},
      {"api_key='k';x", "api_key=<redacted>;x"},
      {"C:\\Users\\me\\src\\main.rs crashed", "<source>/main.rs crashed"},
      {"open \\\\server\\share\\x.txt", "open <path>"},
      {"file /home/alice/x and more", "file <path>"},
      {"runtime /run/user/1000/bus", "runtime <path>"},
      {"300.1.1.1 seen", "<ip> seen"},
      {"mail bob.smith@example.org now", "mail <email> now"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_text(c.in), c.out) << c.in;
}

// The cases the front end's copy of the rules is checked against as well: both sides write the
// same text for the same message.
TEST(Redaction, SharedCasesWithTheFrontEnd) {
  // Each case is a pair: the message, then the text expected for it.
  auto cases = json::parse(slurp(QUILL_DESKTOP_FIXTURES "/redaction_cases.json"));
  ASSERT_TRUE(cases && cases->is_array());
  for (const json::value& c : cases->as_array()) {
    const auto& pair = c.as_array();
    EXPECT_EQ(redact_text(pair.at(0).as_string()), std::string_view(pair.at(1).as_string()))
        << pair.at(0).as_string();
  }
}

// "é" takes two bytes in UTF-8, so 8,192 kept characters make 16,384 bytes. A cut that counted
// bytes would give half of that.
TEST(Redaction, CutNeverSplitsACharacter) {
  std::string text;
  for (int i = 0; i < 9000; ++i) text += "é";
  std::string cut = cut_to_chars(text, kLogMessageChars);
  EXPECT_EQ(cut.size(), 2u * kLogMessageChars);
  EXPECT_EQ(cut_to_chars("abc", 2), "ab");
}

class DiagnosticsLog : public ::testing::Test {
protected:
  TempDir dir;
  // The folder lies two levels down, so create_logs_folder has to make its parent as well.
  std::filesystem::path logs = dir.path / "data" / "logs";
  void SetUp() override { ASSERT_TRUE(create_logs_folder(logs)); }
};

TEST_F(DiagnosticsLog, WritesRedactedPrivateLines) {
  Diagnostics d(logs);
  ASSERT_TRUE(d.log("INFO", "frontend", "api: token=abc 192.168.1.20:33739 /root/a"));
  std::string text = slurp(logs / "application.log");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // The final line feed is taken off and the rest must parse as one JSON object.
  auto line = json::parse(text.substr(0, text.size() - 1));
  ASSERT_TRUE(line);
  EXPECT_EQ(json::get_string(*line, "message"), "api: token=<redacted> <ip> <path>");
  EXPECT_EQ(json::get_string(*line, "source"), "frontend");
  EXPECT_TRUE(json::get(*line, "time_unix_ms")->is_number());
  struct stat st {};
  ASSERT_EQ(::stat((logs / "application.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The folder is private as well: only its owner may list or enter it.
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Messages from a worker's error output or the front end may hold any bytes: the log holds only
// valid UTF-8, each invalid sequence repaired as U+FFFD, and the 8,192-character cut lands
// between characters.
TEST_F(DiagnosticsLog, InvalidUtf8IsRepairedAndTheCutKeepsCharacters) {
  Diagnostics d(logs);
  ASSERT_TRUE(d.log("ERROR", "backend", "worker: \xff\xfe bad \xc3( end \xe2\x82"));
  // One single-byte character and 9,000 three-byte ones make 9,001 characters, above the limit of
  // 8,192.
  std::string long_message = "x";
  for (int i = 0; i < 9000; ++i)
    long_message += "\xe2\x82\xac"; // the euro sign, three bytes
  ASSERT_TRUE(d.log("ERROR", "backend", long_message));
  const std::string text = slurp(logs / "application.log");
  EXPECT_TRUE(core::utf8_valid(text));
  std::vector<json::value> lines;
  // Walks the text from line feed to line feed. Lines that do not parse are left out, so the count
  // of two below also proves that both lines are valid JSON.
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    if (auto v = json::parse(text.substr(at, end - at))) lines.push_back(*v);
  ASSERT_EQ(lines.size(), 2u) << text;
  // The two stray bytes give one U+FFFD each. The lead byte before "(" gives one and the
  // parenthesis survives. The sequence broken off at the end gives two, one for each of its bytes.
  EXPECT_EQ(json::get_string(lines[0], "message"),
            "worker: \xef\xbf\xbd\xef\xbf\xbd bad \xef\xbf\xbd( end \xef\xbf\xbd\xef\xbf\xbd");
  const std::string cut(json::get_string(lines[1], "message").value_or(""));
  // The "x" and 8,191 euro signs remain: 1 + 3 * 8,191 = 24,574 bytes.
  EXPECT_EQ(cut.size(), 1 + 3 * (kLogMessageChars - 1));
}

TEST_F(DiagnosticsLog, ExistingLogsFolderBecomesPrivate) {
  // Opens the folder to others first; creating it again must succeed on the existing folder and
  // narrow its permissions.
  ASSERT_EQ(::chmod(logs.c_str(), 0755), 0);
  ASSERT_TRUE(create_logs_folder(logs));
  struct stat st {};
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DiagnosticsLog, RotatesExactlyAtTheLimit) {
  Diagnostics d(logs);
  // A line's length with a fixed-width time: measure one, then fill the file so that the next
  // line ends exactly at the limit.
  ASSERT_TRUE(d.log("INFO", "desktop", "x"));
  const std::size_t line = slurp(logs / "application.log").size();
  // The filler leaves room for exactly one more line. That line brings the file to the limit
  // without a rotation, since only a line that would pass the limit causes one.
  spit(logs / "application.log", std::string(kLogFileLimit - line, 'a'));
  ASSERT_TRUE(d.log("INFO", "desktop", "x"));
  EXPECT_EQ(std::filesystem::file_size(logs / "application.log"), kLogFileLimit);
  EXPECT_FALSE(std::filesystem::exists(logs / "application.log.1"));
  // "y" is as long as "x", so the old file moves to ".1" at its full size and the new one holds
  // just this line.
  ASSERT_TRUE(d.log("INFO", "desktop", "y"));
  EXPECT_EQ(std::filesystem::file_size(logs / "application.log.1"), kLogFileLimit);
  EXPECT_EQ(std::filesystem::file_size(logs / "application.log"), line);
  // A second rotation keeps two old files, a third drops the oldest.
  spit(logs / "application.log", std::string(kLogFileLimit, 'b'));
  // The file of "b" moves to ".1" and pushes the earlier one, which starts with "a", on to ".2".
  ASSERT_TRUE(d.log("INFO", "desktop", "z"));
  EXPECT_EQ(slurp(logs / "application.log.2").substr(0, 1), "a");
  EXPECT_EQ(slurp(logs / "application.log.1").substr(0, 1), "b");
}

TEST_F(DiagnosticsLog, CappedReadAndItsFailures) {
  Diagnostics d(logs);
  // Missing log files are not an error: the read succeeds with an empty list.
  auto none = d.read_capped();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  spit(logs / "application.log", "ok\xff\n");
  spit(logs / "application.log.2", "old\n");
  auto files = d.read_capped();
  ASSERT_TRUE(files);
  // The missing ".1" is skipped, and the current file comes before the older one.
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].name, "application.log");
  EXPECT_EQ((*files)[0].content, "ok\xEF\xBF\xBD\n");
  EXPECT_EQ((*files)[1].name, "application.log.2");
  // One byte over the limit in a single file fails the whole read, so no partial list comes back.
  spit(logs / "application.log.1", std::string(kLogFileLimit + 1, 'x'));
  auto over = d.read_capped();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "diagnostic file exceeds size limit");
}

TEST_F(DiagnosticsLog, BusyAndPoisonedLock) {
  Diagnostics d(logs);
  d.with_lock([&] {
    // The attempt needs a thread of its own, because this one holds the lock. The join is inside
    // with_lock, so the lock is certainly held while try_log runs, and try_log must return without
    // waiting.
    std::thread other([&] {
      auto busy = d.try_log("ERROR", "desktop", "x");
      ASSERT_FALSE(busy);
      EXPECT_EQ(busy.error(), "diagnostics busy");
    });
    other.join();
  });
  try {
    // An exception that leaves with_lock poisons the lock for good.
    d.with_lock([] { throw std::runtime_error("inside"); });
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(d.log("INFO", "desktop", "x").error(), "diagnostics lock poisoned");
  // try_log reports a poisoned lock as busy, unlike log and read_capped, so its error does not
  // tell the two states apart.
  EXPECT_EQ(d.try_log("INFO", "desktop", "x").error(), "diagnostics busy");
  EXPECT_EQ(d.read_capped().error(), "diagnostics lock poisoned");
}

} // namespace
} // namespace quill::desktop
