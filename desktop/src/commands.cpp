/*
 * Runs the commands a page sends to the shell and gives each result as a JSON value or an error
 * text. The table tells how a name is to be run and how a failed task is worded; run_command looks
 * the name up, settles the arguments and dispatches to a helper here or straight to the services
 * held in DesktopContext. Arguments go through typed readers that share one error format. An
 * update moves through check, download and install, tied together by the rid that the check hands
 * out. Diagnostics and reports may be absent from the context, so their users test for null first.
 */
#include "desktop/src/commands.hpp"

#include "core/atomic_file.hpp"
#include "core/base64.hpp"
#include "desktop/src/app_info.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

namespace quill::desktop {

namespace {

using Answer = std::expected<json::value, std::string>;

// One row per command. The execution class is only reported through command_execution; run_command
// does not look at it.
struct CommandInfo {
  std::string_view name;
  CommandExecution execution;
  std::string_view task_failure; // empty: the task's own text
};

// A new command needs a row here and a branch in run_command. Without the row it is refused at the
// top of run_command; without the branch it falls through to the same "not found" text at the end.
constexpr CommandInfo kCommands[] = {
    {"desktop_connection", CommandExecution::Pooled, ""},
    {"desktop_status", CommandExecution::Immediate, ""},
    {"desktop_updates_configured", CommandExecution::Immediate, ""},
    {"retry_desktop_backend", CommandExecution::Pooled, "backend_unavailable"},
    {"stop_desktop_backend", CommandExecution::Pooled, ""},
    {"pending_incident", CommandExecution::Immediate, ""},
    {"preview_incident", CommandExecution::Pooled, "report_unavailable"},
    {"send_incident", CommandExecution::Pooled, "report_unavailable"},
    {"dismiss_incident", CommandExecution::Immediate, ""},
    {"critical_incident", CommandExecution::Immediate, ""},
    {"log_diagnostic", CommandExecution::Immediate, ""},
    {"support_diagnostics", CommandExecution::Pooled, ""},
    {"save_record", CommandExecution::Pooled, "export_write_failed"},
    {"save_export", CommandExecution::Immediate, ""},
    {"external_file_next", CommandExecution::Immediate, ""},
    {"external_file_read", CommandExecution::Pooled, "file_unavailable"},
    {"external_file_done", CommandExecution::Immediate, ""},
    {"migration_status", CommandExecution::Immediate, ""},
    // The framework services the front end uses by their own names.
    {"plugin:opener|open_url", CommandExecution::Immediate, ""},
    {"plugin:updater|check", CommandExecution::Pooled, ""},
    {"plugin:updater|download", CommandExecution::Pooled, ""},
    {"plugin:updater|install", CommandExecution::Pooled, ""},
    {"plugin:updater|download_and_install", CommandExecution::Pooled, ""},
    {"plugin:updater|close", CommandExecution::Immediate, ""},
};

// The pointer leads into the constant table, so it stays valid for the whole run; null means the
// name is not listed.
const CommandInfo* find_command(std::string_view name) {
  for (const auto& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

// With command "c", key "k" and reason "w" the text is: invalid args `k` for command `c`: w.
std::string arg_error(std::string_view command, std::string_view key, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(why);
}

// The argument readers: a missing key or a value of the wrong type is the bridge's error.
std::expected<const json::value*, std::string> arg_present(std::string_view cmd,
                                                           const json::value& args,
                                                           std::string_view key) {
  // Only absence fails here. A key holding null counts as present and is then refused by the typed
  // readers as a wrong type, unless arg_optional has taken it first.
  const json::value* v = json::get(args, key);
  if (!v)
    return std::unexpected(arg_error(
        cmd, key, "command " + std::string(cmd) + " missing required key " + std::string(key)));
  return v;
}

std::expected<std::string, std::string> arg_text(std::string_view cmd, const json::value& args,
                                                 std::string_view key) {
  auto present = arg_present(cmd, args, key);
  if (!present) return std::unexpected(present.error());
  const json::value* v = *present;
  if (!v->is_string()) return std::unexpected(arg_error(cmd, key, "invalid type: expected a string"));
  return std::string(v->as_string());
}

std::expected<bool, std::string> arg_bool(std::string_view cmd, const json::value& args,
                                          std::string_view key) {
  auto present = arg_present(cmd, args, key);
  if (!present) return std::unexpected(present.error());
  const json::value* v = *present;
  // No conversion takes place: 0, 1 and "true" are refused, so flags such as consent must be real
  // booleans.
  if (!v->is_bool()) return std::unexpected(arg_error(cmd, key, "invalid type: expected a boolean"));
  return v->as_bool();
}

std::expected<std::uint64_t, std::string> arg_u64(std::string_view cmd, const json::value& args,
                                                  std::string_view key) {
  auto present = arg_present(cmd, args, key);
  if (!present) return std::unexpected(present.error());
  const json::value* v = *present;
  if (v->is_uint64()) return v->as_uint64();
  // A JSON integer may be held as signed or unsigned, and both forms are accepted. A signed 7
  // becomes 7, while -1 and a number held as floating point reach the error below.
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  return std::unexpected(arg_error(cmd, key, "invalid type: expected an unsigned integer"));
}

// An optional argument: absent or null is none.
template <class T, class Read>
std::expected<std::optional<T>, std::string> arg_optional(const json::value& args,
                                                          std::string_view key, Read read) {
  const json::value* v = json::get(args, key);
  // The reader runs only after this test, so a read callback may count on the key being there with
  // a value other than null.
  if (!v || v->is_null()) return std::optional<T>{};
  auto r = read();
  if (!r) return std::unexpected(r.error());
  return std::optional<T>(*r);
}

// A callback channel: the bridge's {"__channel": id} in place of the page's function.
std::expected<std::uint64_t, std::string> arg_channel(std::string_view cmd, const json::value& args,
                                                      std::string_view key) {
  auto present = arg_present(cmd, args, key);
  if (!present) return std::unexpected(present.error());
  const json::value* v = *present;
  const json::value* id = v->is_object() ? json::get(*v, "__channel") : nullptr;
  // The object must hold the channel id and no other key, so ordinary data that happens to contain
  // "__channel" is not taken for a channel.
  if (!id || !id->is_number() || v->as_object().size() != 1)
    return std::unexpected(arg_error(cmd, key, "invalid type: expected a channel"));
  auto n = arg_u64(cmd, *v, "__channel");
  // The inner error would name "__channel"; it is replaced so that the page sees the argument it
  // passed, such as "onEvent".
  if (!n) return std::unexpected(arg_error(cmd, key, "invalid type: expected a channel"));
  return *n;
}

bool main_window(std::string_view label) { return label == "main"; }

// ---- self-update, in the steps the update panel takes ----

constexpr std::chrono::milliseconds kCheckLimit{15'000};

// Asks the updater for a release newer to this build's version text and registers what it finds.
// No release is a null answer, not an error; a found one is described together with the rid that
// later steps must send back.
Answer update_check(DesktopContext& ctx, const json::value& args) {
  constexpr std::string_view cmd = "plugin:updater|check";
  std::chrono::milliseconds limit = kCheckLimit;
  // An absent or null timeout keeps the 15 second limit. A given one must be above zero and is
  // capped at one minute: 5000 stays 5000, and 120000 becomes 60000.
  if (const json::value* t = json::get(args, "timeout"); t && !t->is_null()) {
    auto ms = json::as_int(*t);
    if (!t->is_number() || !ms || *ms <= 0)
      return std::unexpected(arg_error(cmd, "timeout", "invalid type: expected a positive number"));
    limit = std::min(std::chrono::milliseconds(*ms), std::chrono::milliseconds(60'000));
  }
  auto found = updater_check(ctx.updater, kAppVersion, limit);
  if (!found) return std::unexpected(found.error());
  if (!*found) return json::value(nullptr);
  // The manifest and version are copied out first because the release itself is moved into
  // ctx.updates below and must not be read after that.
  const json::value raw = (*found)->raw;
  const std::string version = (*found)->version;
  json::object o;
  o["rid"] = ctx.updates.add(std::move(**found));
  o["currentVersion"] = kAppVersion;
  o["version"] = version;
  o["date"] = json::member_or_null(raw, "pub_date");
  const json::value& notes = json::member_or_null(raw, "notes");
  // Notes of another type become null, so the page gets either a string or null in body.
  o["body"] = notes.is_string() ? notes : json::value(nullptr);
  o["rawJson"] = raw;
  return o;
}

// Downloads the package for a registered release, reports progress on the page's channel and
// stores the result under the same rid. It returns the rid so that download_and_install can go
// straight on to update_install.
std::expected<std::uint64_t, std::string> update_download(DesktopContext& ctx,
                                                          std::string_view cmd,
                                                          const json::value& args,
                                                          const ChannelSend& send) {
  auto rid = arg_u64(cmd, args, "rid");
  if (!rid) return std::unexpected(rid.error());
  auto channel = arg_channel(cmd, args, "onEvent");
  if (!channel) return std::unexpected(channel.error());
  auto release = ctx.updates.release(*rid);
  if (!release) return std::unexpected(std::string("Update resource not found"));
  auto event = [&](std::string_view name, std::optional<json::object> data) {
    // Without a send function the events are dropped and the download still runs.
    if (!send) return;
    json::object e;
    e["event"] = name;
    if (data) e["data"] = std::move(*data);
    send(*channel, std::move(e));
  };
  // The callbacks capture locals of this function by reference, so they must not be kept or called
  // once it has returned.
  DownloadEvents events;
  events.started = [&](std::optional<std::uint64_t> total) {
    json::object data;
    // The total may be unknown; the page then gets null for contentLength rather than a made-up
    // size.
    data["contentLength"] = total ? json::value(*total) : json::value(nullptr);
    event("Started", std::move(data));
  };
  events.progress = [&](std::uint64_t piece) {
    json::object data;
    data["chunkLength"] = piece;
    event("Progress", std::move(data));
  };
  events.finished = [&] { event("Finished", std::nullopt); };
  auto package = updater_download(ctx.updater, *release, events);
  if (!package) {
    ctx.log_desktop("ERROR", "Update download failed: " + package.error());
    return std::unexpected(package.error());
  }
  // The entry is looked up again by rid after the download. If the package cannot be stored there,
  // the step fails even though the transfer itself succeeded.
  if (!ctx.updates.set_package(*rid, std::move(*package)))
    return std::unexpected(std::string("Update resource not found"));
  return *rid;
}

// Installs a package that update_download has stored; without one it stops before touching the
// executable. The path is also settled first, so an unknown executable is reported with nothing
// replaced.
Answer update_install(DesktopContext& ctx, std::uint64_t rid) {
  auto package = ctx.updates.package(rid);
  if (!package) return std::unexpected(std::string("Update not downloaded"));
  if (!ctx.executable_path) return std::unexpected(std::string("executable unknown"));
  auto exe = ctx.executable_path();
  if (!exe) return std::unexpected(exe.error());
  if (auto done = updater_replace_executable(*exe, *package); !done) {
    ctx.log_desktop("ERROR", "Update installation failed: " + done.error());
    return std::unexpected(done.error());
  }
  // Closed only after the replacement has succeeded. On the failure path above, this function
  // leaves the entry registered, and the rid is not closed.
  ctx.updates.close(rid);
  ctx.log_desktop("INFO", "Update installed");
  // The restart comes last, after the entry is closed and the log line written, since nothing
  // after it can be counted on to run. Without a restart hook the new executable is simply left in
  // place.
  if (ctx.restart_after_update) ctx.restart_after_update(*exe);
  return json::value(nullptr);
}

// Lets an operation with no result answer a command: success becomes JSON null, and an error text
// passes through unchanged.
Answer null_or(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return json::value(nullptr);
}

Answer log_diagnostic(DesktopContext& ctx, const json::value& args) {
  auto level = arg_text("log_diagnostic", args, "level");
  if (!level) return std::unexpected(level.error());
  auto message = arg_text("log_diagnostic", args, "message");
  if (!message) return std::unexpected(message.error());
  // Levels must match exactly, so "info" is refused. The limit counts bytes, not characters:
  // 16,385 characters of two bytes each make 32,770 and are refused.
  if ((*level != "INFO" && *level != "WARNING" && *level != "ERROR") || message->size() > 32'768)
    return std::unexpected(std::string("Invalid diagnostic event"));
  // Loaded once into a local, so the null test and the call below work on the same object.
  auto diagnostics = ctx.diagnostics.load();
  if (!diagnostics) return std::unexpected(std::string("diagnostics unavailable"));
  return null_or(diagnostics->log(*level, "frontend", *message));
}

Answer support_diagnostics(DesktopContext& ctx) {
  // Logged before the files are read, so that the request itself can show up in the files it
  // returns.
  ctx.log_desktop("INFO", "Support diagnostics requested");
  std::string phase = backend_phase_now(ctx.backend);
  auto diagnostics = ctx.diagnostics.load();
  if (!diagnostics) return std::unexpected(std::string("diagnostics unavailable"));
  auto files = diagnostics->read_capped();
  // A failed read fails the whole command; the page does not get a bundle with the files left out.
  if (!files) return std::unexpected(files.error());
  json::object o;
  o["version"] = kAppVersion;
  o["os"] = running_os();
  o["arch"] = running_arch();
  o["backendStatus"] = phase;
  json::array list;
  for (const auto& f : *files) {
    json::object file;
    file["name"] = f.name;
    file["content"] = f.content;
    list.push_back(std::move(file));
  }
  o["files"] = std::move(list);
  return o;
}

// Answers true once the file is written and false when no target was chosen, so a cancelled dialog
// is not an error. Undecodable content and failed writes are logged and returned as errors.
Answer save_export(DesktopContext& ctx, const json::value& args) {
  auto name = arg_text("save_export", args, "suggestedName");
  if (!name) return std::unexpected(name.error());
  auto content = arg_text("save_export", args, "contentBase64");
  if (!content) return std::unexpected(content.error());
  auto chosen = ctx.save_dialog ? ctx.save_dialog(*name, false) : std::nullopt;
  if (!chosen) return json::value(false);
  // Decoding waits until a target is chosen, so cancelling answers false even when the content is
  // not valid base64.
  auto bytes = core::base64_decode(*content);
  if (!bytes) {
    ctx.log_desktop("ERROR", "Cannot decode export contents");
    return std::unexpected(bytes.error());
  }
  // Written beside the target and renamed over it, so a failed write never leaves half a file
  // where the user's previous export was.
  std::string_view data(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (auto w = core::write_file_atomic(*chosen, data, 0666); !w) {
    ctx.log_desktop("ERROR", "Cannot write export file: " + w.error());
    return std::unexpected(w.error());
  }
  return json::value(true);
}

// Exports a record through ctx.export_record, using the backend's connection details. The window
// label is checked before any argument, so another window learns nothing about its arguments. The
// answers follow save_export: true for exported, false for no target chosen.
Answer save_record(DesktopContext& ctx, const json::value& args, std::string_view label) {
  constexpr std::string_view cmd = "save_record";
  if (!main_window(label)) return std::unexpected(std::string("file_access_denied"));
  auto name = arg_text(cmd, args, "suggestedName");
  if (!name) return std::unexpected(name.error());
  auto session = arg_text(cmd, args, "sessionId");
  if (!session) return std::unexpected(session.error());
  auto lap = arg_optional<std::int64_t>(args, "lapNumber", [&]() -> std::expected<std::int64_t, std::string> {
    const json::value* v = json::get(args, "lapNumber");
    // The dereference relies on arg_optional having ruled out an absent key. The type test after
    // it limits lap numbers to values held as integers.
    if (auto i = json::as_int(*v); i && (v->is_int64() || v->is_uint64())) return *i;
    return std::unexpected(arg_error(cmd, "lapNumber", "invalid type: expected an integer"));
  });
  if (!lap) return std::unexpected(lap.error());
  auto profile = arg_optional<std::string>(args, "profileId", [&] { return arg_text(cmd, args, "profileId"); });
  if (!profile) return std::unexpected(profile.error());
  // The connection is obtained before the dialog opens, so a backend that cannot be reached is
  // reported without first asking the user for a file name.
  auto connection = desktop_connection(ctx.backend);
  if (!connection) return std::unexpected(connection.error());
  auto chosen = ctx.save_dialog ? ctx.save_dialog(*name, true) : std::nullopt;
  if (!chosen) return json::value(false);
  if (!ctx.export_record) return std::unexpected(std::string("export_write_failed"));
  RecordExportRequest request;
  request.port = static_cast<std::uint16_t>(json::get_int(*connection, "port").value_or(0));
  request.token = std::string(json::get_string(*connection, "token").value_or(""));
  request.profile_id = *profile;
  request.session_id = *session;
  request.lap_number = *lap;
  request.path = *chosen;
  if (auto e = ctx.export_record(request); !e) return std::unexpected(e.error());
  return json::value(true);
}

} // namespace

// Writes an entry under the "desktop" source. Without diagnostics it does nothing, and a failed
// write goes to stderr instead of to the caller, so logging does not change a command's result.
void DesktopContext::log_desktop(std::string_view level, std::string_view message) {
  auto d = diagnostics.load();
  if (!d) return;
  if (auto w = d->log(level, "desktop", message); !w) {
    std::string line = "Cannot write diagnostics: " + w.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

CommandExecution command_execution(std::string_view name) {
  const CommandInfo* c = find_command(name);
  return c ? c->execution : CommandExecution::Unknown;
}

std::string command_task_failure(std::string_view name, std::string_view what) {
  const CommandInfo* c = find_command(name);
  // A listed code hides the task's own text: a failed save_record task gives
  // "export_write_failed", whatever the cause. For support_diagnostics, with an empty column, the
  // cause "x" gives "task failed: x".
  if (c && !c->task_failure.empty()) return std::string(c->task_failure);
  return "task failed: " + std::string(what);
}

// Decides whether open_url may go on. The url must be a string with an http or https scheme, and
// "with" must be absent or null, so a page cannot pick the program that opens it.
std::expected<void, std::string> opener_check(const json::value& args) {
  auto url = json::get_string(args, "url");
  if (!url) return std::unexpected(arg_error("plugin:opener|open_url", "url", "expected a string"));
  const json::value* with = json::get(args, "with");
  if (with && !with->is_null()) return std::unexpected(std::string("opener_program_refused"));
  std::string lower;
  for (char c : url->substr(0, 8)) lower.push_back(static_cast<char>(std::tolower(c)));
  if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0)
    return std::unexpected(std::string("opener_scheme_refused"));
  return {};
}

std::expected<std::string, std::string> external_file_read(DesktopContext& ctx, std::uint64_t id,
                                                           std::string_view label) {
  // Checked here as well as in run_command because this function can be called on its own.
  if (!main_window(label)) return std::unexpected(std::string("file_access_denied"));
  // The page names a file by id only, and the path comes from the queue of opened files. An id
  // that has no pending path ends here with the queue's error.
  auto path = ctx.open_files.pending_path(id);
  if (!path) return std::unexpected(path.error());
  return external_file_load(*path);
}

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  // The views point at the literals in the table, so they outlive the returned vector. The order
  // is the table's.
  for (const auto& c : kCommands) names.push_back(c.name);
  return names;
}

// Dispatches by name, after refusing names that are not in the table. The label matters to the
// file commands, which answer the main window only, and send matters to the update downloads.
std::expected<json::value, std::string> run_command(DesktopContext& ctx, std::string_view name,
                                                    const json::value& raw_args,
                                                    std::string_view label,
                                                    const ChannelSend& send) {
  if (!find_command(name)) return std::unexpected("command " + std::string(name) + " not found");
  // Static because args may refer to it for the rest of the call. Arguments that are not an object
  // count as an empty one, so a command with required keys answers with the usual missing-key
  // error.
  static const json::value kEmpty = json::object();
  const json::value& args = raw_args.is_object() ? raw_args : kEmpty;
  if (name == "desktop_connection") return desktop_connection(ctx.backend);
  if (name == "desktop_status") return desktop_status(ctx.backend);
  if (name == "desktop_updates_configured") return json::value(updates_configured(ctx.updater));
  if (name == "retry_desktop_backend") return null_or(retry_desktop_backend(ctx.backend));
  if (name == "stop_desktop_backend") {
    auto allow = arg_bool(name, args, "allowDataLoss");
    if (!allow) return std::unexpected(allow.error());
    auto outcome = stop_desktop_backend(ctx.backend, *allow);
    if (!outcome) return std::unexpected(outcome.error());
    return json::value(*outcome);
  }
  if (name == "log_diagnostic") return log_diagnostic(ctx, args);
  if (name == "support_diagnostics") return support_diagnostics(ctx);
  if (name == "migration_status") return ctx.migration.status();
  if (name == "save_export") return save_export(ctx, args);
  if (name == "save_record") return save_record(ctx, args, label);

  // Loaded once for the incident commands below, so each of them tests and uses the same object.
  auto reports = ctx.reports.load();
  if (name == "pending_incident") {
    // With no reports object there is nothing pending, and the page gets null just as it does when
    // no incident waits.
    auto pending = reports ? reports->pending_incident() : std::nullopt;
    if (!pending) return json::value(nullptr);
    json::object o;
    o["id"] = pending->id;
    o["kind"] = pending->kind;
    return o;
  }
  if (name == "critical_incident") {
    auto kind = arg_text(name, args, "kind");
    if (!kind) return std::unexpected(kind.error());
    // The answer is null whether or not a reports object is there; without one the incident is not
    // recorded. A missing kind is still an error.
    if (reports) reports->record_incident(*kind);
    return json::value(nullptr);
  }
  if (name == "preview_incident" || name == "dismiss_incident" || name == "send_incident") {
    auto id = arg_text(name, args, "id");
    if (!id) return std::unexpected(id.error());
    if (name == "send_incident") {
      auto consent = arg_bool(name, args, "consent");
      if (!consent) return std::unexpected(consent.error());
      // Consent is settled before the reports object is looked at, so a refusal gives this code
      // even when reporting is unavailable. Nothing is sent unless the page passed true.
      if (!*consent) return std::unexpected(std::string("report_consent_required"));
      if (!reports) return std::unexpected(std::string("report_unavailable"));
      auto sent = reports->send_report(*id, *consent, ctx.upload_target);
      if (!sent) return std::unexpected(sent.error());
      return json::value(*sent);
    }
    if (!reports) return std::unexpected(std::string("report_unavailable"));
    if (name == "dismiss_incident") return null_or(reports->dismiss(*id));
    // What remains here is preview_incident: it builds the report text and returns it without
    // sending it.
    auto report = reports->build_report(*id, kAppVersion);
    if (!report) return std::unexpected(report.error());
    return json::value(*report);
  }

  if (name == "external_file_next" || name == "external_file_done" ||
      name == "external_file_read") {
    // One check covers the three file commands, ahead of any access to the queue, so another
    // window can neither take the next entry nor mark one as done.
    if (!main_window(label)) return std::unexpected(std::string("file_access_denied"));
    if (name == "external_file_next") return ctx.open_files.next();
    auto id = arg_u64(name, args, "id");
    if (!id) return std::unexpected(id.error());
    if (name == "external_file_done") return null_or(ctx.open_files.done(*id));
    // Bytes travel over the scheme; through the message bridge they come as standard base64.
    auto bytes = external_file_read(ctx, *id, label);
    if (!bytes) return std::unexpected(bytes.error());
    return json::value(core::base64_encode(*bytes));
  }

  if (name == "plugin:opener|open_url") {
    if (auto ok = opener_check(args); !ok) return std::unexpected(ok.error());
    if (!ctx.opener) return std::unexpected(std::string("opener unavailable"));
    // Reading url again without a test relies on opener_check having found a string there.
    return null_or(ctx.opener(std::string(*json::get_string(args, "url"))));
  }
  if (name == "plugin:updater|check") return update_check(ctx, args);
  if (name == "plugin:updater|download" || name == "plugin:updater|download_and_install") {
    auto rid = update_download(ctx, name, args, send);
    if (!rid) return std::unexpected(rid.error());
    // Both commands share the download. The plain one stops here with null, while the combined one
    // installs under the same rid, so its errors can come from either step.
    if (name == "plugin:updater|download") return json::value(nullptr);
    return update_install(ctx, *rid);
  }
  if (name == "plugin:updater|install" || name == "plugin:updater|close") {
    auto rid = arg_u64(name, args, "rid");
    if (!rid) return std::unexpected(rid.error());
    if (name == "plugin:updater|install") return update_install(ctx, *rid);
    // Closing drops the page's hold on the update. The answer is null without a look at whether
    // the rid was still registered.
    ctx.updates.close(*rid);
    return json::value(nullptr);
  }
  return std::unexpected("command " + std::string(name) + " not found");
}

} // namespace quill::desktop
