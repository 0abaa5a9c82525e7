/*
 * Runs desktop commands by name with JSON arguments, the way a window would, and compares the
 * answers and error texts. A context over a temporary folder replaces the backend service, the
 * save dialog and the opener with callbacks that record calls or return prepared answers. Several
 * tests build on state left by earlier calls, such as a queued file or a pending incident, so the
 * order of calls inside them matters. The last two tests hold the command table and the answer
 * shapes against the shared JSON list.
 */
#include "core/base64.hpp"
#include "desktop/src/commands.hpp"
#include "shape.hpp"
#include "test_util.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace quill::desktop {
namespace {

using testing::slurp;
using testing::spit;
using testing::TempDir;

// A started service for the commands that answer from one.
class RunningService final : public BackendService {
public:
  // Port and token are inherited members, filled here so that the service has a connection to
  // report as soon as it is returned.
  RunningService() {
    port = 4321;
    token = std::string(43, 't');
  }
  bool is_running() override { return true; }
  std::expected<void, std::string> stop() override { return {}; }
  bool data_retained() override { return false; }
  bool storage_failed() override { return false; }
  std::expected<std::string, std::string> stop_for_update(bool) override {
    return std::string("saved");
  }
};

// The callbacks capture `this`, so a Context must stay where it was built and cannot be copied or
// moved. `dir` is declared before `ctx` and therefore outlives it.
struct Context {
  TempDir dir;
  bool service_starts = false;
  std::unique_ptr<DesktopContext> ctx;
  std::vector<std::string> opened;
  std::optional<std::filesystem::path> save_answer;
  int dialogs = 0;
  Context() {
    SupervisorDeps deps;
    // Time stands still at zero, so nothing a test sees depends on how long it runs.
    deps.now = [] { return std::chrono::nanoseconds(0); };
    deps.data_dir = [this]() -> std::expected<std::filesystem::path, std::string> {
      return dir.path;
    };
    // `service_starts` is read at each start, not at construction: a test can begin with a backend
    // that fails to start and switch it on later.
    deps.start = [this](BackendStartRequest)
        -> std::expected<std::unique_ptr<BackendService>, std::string> {
      if (service_starts) return std::make_unique<RunningService>();
      return std::unexpected(std::string("no service here"));
    };
    ctx = std::make_unique<DesktopContext>(std::move(deps));
    EXPECT_TRUE(create_logs_folder(dir.path / "logs"));
    ctx->diagnostics.store(std::make_shared<Diagnostics>(dir.path / "logs"));
    ctx->reports.store(std::make_shared<Reports>(dir.path / "logs"));
    // Counts every request, so a test can prove that no dialog was shown; an empty `save_answer`
    // plays the user's cancel.
    ctx->save_dialog = [this](std::string_view, bool) {
      ++dialogs;
      return save_answer;
    };
    ctx->opener = [this](const std::string& url) -> std::expected<void, std::string> {
      opened.push_back(url);
      return {};
    };
  }
  // The arguments are dereferenced without a check, so `args` must be valid JSON. The label names
  // the calling window and is the main one unless a test says otherwise.
  std::expected<json::value, std::string> run(std::string_view name, std::string_view args = "{}",
                                              std::string_view label = "main") {
    return run_command(*ctx, name, *json::parse(args), label);
  }
};

TEST(Commands, StatusAndLogDiagnostic) {
  Context c;
  EXPECT_EQ(json::write_compact(c.run("desktop_status").value()),
            R"({"phase":"stopped","storageFailed":false,"connection":null})");
  // Level names are case-sensitive: "info" is refused although "INFO" is accepted below.
  EXPECT_EQ(c.run("log_diagnostic", R"({"level":"info","message":"x"})").error(),
            "Invalid diagnostic event");
  // A message of exactly 32,768 characters still passes; the same text with one more "m" is
  // refused.
  std::string exact(32'768, 'm');
  EXPECT_TRUE(c.run("log_diagnostic", R"({"level":"INFO","message":")" + exact + "\"}"));
  EXPECT_EQ(c.run("log_diagnostic", R"({"level":"INFO","message":")" + exact + "m\"}").error(),
            "Invalid diagnostic event");
  EXPECT_FALSE(c.run("log_diagnostic", R"({"level":"INFO"})"));
  EXPECT_FALSE(c.run("no_such_command"));
  EXPECT_FALSE(c.run("stop_desktop_backend"));
  EXPECT_EQ(c.run("desktop_updates_configured").value(), json::value(false));
  // With no backend started, the connection is an error with a fixed code, not a null answer.
  EXPECT_EQ(c.run("desktop_connection").error(), "backend_recovering");
}

TEST(Commands, MainWindowOnlyCommands) {
  Context c;
  for (const char* name : {"external_file_next", "external_file_done", "external_file_read",
                           "save_record"}) {
    // Each command gets arguments of its own form, so the refusal comes from the window label and
    // not from a malformed call.
    std::string args = std::string(name) == "save_record"
                           ? R"({"suggestedName":"a","sessionId":"s","lapNumber":null})"
                           : R"({"id":1})";
    EXPECT_EQ(c.run(name, args, "migration").error(), "file_access_denied") << name;
  }
  // save_record was refused before it reached the dialog.
  EXPECT_EQ(c.dialogs, 0);
  // The stored queue feeds the main window.
  c.ctx->open_files.enqueue(std::vector<std::string>{"a.quillstep"}, c.dir.path, 0);
  // The file is written only after it was queued, so queueing a name does not need the file to
  // exist.
  spit(c.dir.path / "a.quillstep", "REC");
  EXPECT_EQ(json::get_int(c.run("external_file_next").value(), "id"), 1);
  // The file can still be read after external_file_next has answered it, so asking for the next
  // file does not use up its number. Number 2 was never handed out.
  EXPECT_EQ(external_file_read(*c.ctx, 1, "main").value(), "REC");
  EXPECT_EQ(external_file_read(*c.ctx, 2, "main").error(), "file_not_pending");
}

TEST(Commands, SaveExportWritesBesideThenRenames) {
  Context c;
  const auto target = c.dir.path / "out.csv";
  spit(target, "old");
  // Cancel answers false and writes nothing.
  EXPECT_EQ(c.run("save_export", R"({"suggestedName":"a.csv","contentBase64":"bmV3"})").value(),
            json::value(false));
  // From here on the dialog answers with the existing file. "bmV3" is base64 for "new", which must
  // replace "old".
  c.save_answer = target;
  EXPECT_EQ(c.run("save_export", R"({"suggestedName":"a.csv","contentBase64":"bmV3"})").value(),
            json::value(true));
  EXPECT_EQ(slurp(target), "new");
  // Undecodable content leaves the previous file and logs the failure.
  EXPECT_FALSE(c.run("save_export", R"({"suggestedName":"a.csv","contentBase64":"b!"})"));
  EXPECT_EQ(slurp(target), "new");
  EXPECT_NE(slurp(c.dir.path / "logs" / "application.log").find("Cannot decode export contents"),
            std::string::npos);
  // A folder that cannot take the temporary file fails without touching the target.
  ASSERT_EQ(::chmod(c.dir.path.c_str(), 0500), 0);
  // Permission bits do not stop root, so the failing write can only be checked as another user.
  // The content would decode to "xx", which makes an unwanted write visible.
  if (::geteuid() != 0) {
    EXPECT_FALSE(c.run("save_export", R"({"suggestedName":"a.csv","contentBase64":"eHg="})"));
    EXPECT_EQ(slurp(target), "new");
  }
  // Write permission has to come back before the temporary folder can be emptied.
  ASSERT_EQ(::chmod(c.dir.path.c_str(), 0700), 0);
  // rfind with position 0 is a prefix test: no entry may begin with ".tmp", neither after the
  // successful save nor after the failed ones.
  for (const auto& e : std::filesystem::directory_iterator(c.dir.path))
    EXPECT_EQ(e.path().filename().string().rfind(".tmp", 0), std::string::npos);
}

// The scheme is compared without regard to case, while the address reaches the opener exactly as
// written. A "with" program is refused even when the address itself would pass.
TEST(Commands, OpenerTakesOnlyWebAddressesAndNoProgram) {
  Context c;
  EXPECT_TRUE(c.run("plugin:opener|open_url", R"({"url":"https://example.org/a"})"));
  EXPECT_TRUE(c.run("plugin:opener|open_url", R"({"url":"HTTP://example.org/"})"));
  EXPECT_EQ(c.run("plugin:opener|open_url", R"({"url":"file:///etc/passwd"})").error(),
            "opener_scheme_refused");
  // The raw string needs its own delimiter because the text contains a closing parenthesis
  // followed by a quote, which would end a plain one.
  EXPECT_EQ(c.run("plugin:opener|open_url", R"j({"url":"javascript:alert(1)"})j").error(),
            "opener_scheme_refused");
  EXPECT_EQ(c.run("plugin:opener|open_url", R"({"url":"https://x.org","with":"/bin/sh"})").error(),
            "opener_program_refused");
  // Only the two accepted addresses arrived, so the refused calls stopped before the opener.
  EXPECT_EQ(c.opened, (std::vector<std::string>{"https://example.org/a", "HTTP://example.org/"}));
}

TEST(Commands, IncidentCommands) {
  Context c;
  EXPECT_TRUE(c.run("pending_incident").value().is_null());
  EXPECT_TRUE(c.run("critical_incident", R"({"kind":"interface"})"));
  auto pending = c.run("pending_incident").value();
  EXPECT_EQ(json::get_string(pending, "kind"), "interface");
  // No incident has the id "x", yet the error is about consent: consent is checked before the id
  // is looked up.
  EXPECT_EQ(c.run("send_incident", R"({"id":"x","consent":false})").error(),
            "report_consent_required");
  std::string id(*json::get_string(pending, "id"));
  auto preview = c.run("preview_incident", R"({"id":")" + id + "\"}");
  ASSERT_TRUE(preview);
  EXPECT_TRUE(preview->is_string());
  EXPECT_TRUE(c.run("dismiss_incident", R"({"id":")" + id + "\"}"));
  EXPECT_TRUE(c.run("pending_incident").value().is_null());
  auto support = c.run("support_diagnostics");
  ASSERT_TRUE(support);
  EXPECT_EQ(json::get_string(*support, "backendStatus"), "stopped");
  EXPECT_EQ(json::get_string(*support, "os"), "linux");
}

// Parsed once, on first use. The static keeps the document alive, so the returned reference stays
// valid for later calls. A list that does not parse is not handled here.
const json::value& shared_list() {
  static const json::value list = *json::parse(
      slurp(QUILL_SOURCE_DIR "/desktop/src/command_list.json"));
  return list.at("commands");
}

// Order does not count, so both sides are sorted first. A name found on one side only, or twice in
// the table, fails the comparison.
TEST(Commands, TableIsTheSharedList) {
  std::vector<std::string> table, listed;
  for (auto name : command_names()) table.emplace_back(name);
  for (const auto& [name, _] : shared_list().as_object()) listed.emplace_back(name);
  std::sort(table.begin(), table.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(table, listed);
}

// The calls are ordered so that commands whose answer depends on state are checked in both states:
// pending_incident and external_file_next first with nothing to report and later with an entry,
// desktop_status before and after the backend starts. Stopping comes last because it ends the
// service the calls before it need.
TEST(Commands, AnswersHaveTheListedShapes) {
  Context c;
  auto expect_shape = [&](std::string_view name, std::string_view args = "{}") {
    auto answer = c.run(name, args);
    // A failed ASSERT leaves only this lambda, so the remaining commands are still checked.
    ASSERT_TRUE(answer) << name << ": " << answer.error();
    const json::value* entry = json::get(shared_list(), name);
    ASSERT_TRUE(entry) << name;
    EXPECT_EQ(testing::shape_faults(entry->at("answer"), *answer), std::vector<std::string>{})
        << name << " answered " << json::write_compact(*answer);
  };
  expect_shape("desktop_status");
  expect_shape("desktop_updates_configured");
  expect_shape("pending_incident");
  expect_shape("external_file_next");
  expect_shape("support_diagnostics");
  expect_shape("migration_status");
  expect_shape("log_diagnostic", R"({"level":"INFO","message":"m"})");
  expect_shape("critical_incident", R"({"kind":"interface"})");
  expect_shape("pending_incident");
  const json::value pending = c.run("pending_incident").value();
  std::string id(*json::get_string(pending, "id"));
  expect_shape("preview_incident", R"({"id":")" + id + "\"}");
  expect_shape("dismiss_incident", R"({"id":")" + id + "\"}");
  // `save_answer` is empty here, so this is the shape of a cancelled save.
  expect_shape("save_export", R"({"suggestedName":"a","contentBase64":""})");
  expect_shape("plugin:opener|open_url", R"({"url":"https://example.org/"})");
  // No release was ever added, so closing an unknown number must still give a regular answer.
  expect_shape("plugin:updater|close", R"({"rid":5})");
  c.ctx->open_files.enqueue(std::vector<std::string>{"a.quillstep"}, c.dir.path, 0);
  spit(c.dir.path / "a.quillstep", "REC");
  expect_shape("external_file_next");
  expect_shape("external_file_done", R"({"id":1})");
  // Earlier starts would have failed; now the retry gets a RunningService, and the connection has
  // something to answer from.
  c.service_starts = true;
  expect_shape("retry_desktop_backend");
  expect_shape("desktop_connection");
  expect_shape("desktop_status");
  expect_shape("stop_desktop_backend", R"({"allowDataLoss":false})");
}

} // namespace
} // namespace quill::desktop
