/*
 * Runs the desktop application: a GTK main loop with WebKit windows, a custom URI scheme that
 * serves their pages, and a message bridge through which the pages call commands. The first
 * command line opens either the main window or, when data has to be moved first, a migration
 * window that later gives way to it. Blocking work runs on a small pool or on named threads and
 * returns to GTK and WebKit through on_main. The C callbacks find their state through g_shell,
 * which is set before the loop starts and cleared after the pool has been joined.
 */
#include "desktop/src/shell.hpp"

#include "core/json.hpp"
#include "core/named_thread.hpp"
#include "desktop/src/app_info.hpp"
#include "desktop/src/assets.hpp"
#include "desktop/src/commands.hpp"
#include "desktop/src/embedded_backend.hpp"
#include "desktop/src/panic_hook.hpp"
#include "recording/export_client.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The page's side of the bridge (bridge.js, packed into the executable by the build).
extern "C" const char quill_bridge_script[];

namespace quill::desktop {

namespace {

constexpr const char* kScheme = "quillstep";
constexpr const char* kFilePrefix = "__desktop/external-file/";

// The script with this build's version in its marker.
const std::string& bridge_script() {
  // Built on first use and kept for the life of the process. Only the first occurrence of the slot
  // is replaced, and a script without the slot is used as it stands.
  static const std::string script = [] {
    std::string text = quill_bridge_script;
    constexpr std::string_view kSlot = "@QUILL_APP_VERSION@";
    if (auto at = text.find(kSlot); at != std::string::npos)
      text.replace(at, kSlot.size(), kAppVersion);
    return text;
  }();
  return script;
}

struct Shell;
Shell* g_shell = nullptr; // the one application of this process, used by the C callbacks

// Lives on app_run's stack. The widget pointers, labels and flags are used on the main thread only
// and have no lock, so work for another thread must copy what it needs, such as the label, before
// it is posted.
struct Shell {
  std::unique_ptr<DesktopContext> ctx;
  GtkApplication* app = nullptr;
  // Pooled commands, external file reads and the backend stop share these four threads. A command
  // that waits for the save dialog occupies one of them until the user answers.
  boost::asio::thread_pool pool{4};
  WebKitWebContext* main_context = nullptr;
  GtkWidget* main_window = nullptr;
  GtkWidget* migration_window = nullptr;
  WebKitWebView* main_view = nullptr;
  std::map<WebKitWebView*, std::string> labels;
  bool set_up = false;
  bool automation = false;
  int exit_code = 0;
  // Kept rather than detached, so that app_run can cancel the migration and join it before the
  // shell goes away.
  std::optional<core::NamedThread> migration_thread;
  std::optional<core::NamedThread> supervisor;
  // Set by an installed update: the executable that replaces this process once it has ended.
  std::optional<std::filesystem::path> reexec;
};

// The label tells a command or a file read which window is asking. A view that make_view did not
// register gets an empty label.
std::string label_of(WebKitWebView* view) {
  auto it = g_shell->labels.find(view);
  return it == g_shell->labels.end() ? std::string() : it->second;
}

// Runs `f` on the main loop.
template <class F> void on_main(F f) {
  // The callable goes on the heap because it may run after the caller has returned; the last
  // argument deletes it afterwards. Called on the loop's own thread it runs at once, while a pool
  // thread's call is queued behind those already waiting at the same priority.
  auto* boxed = new F(std::move(f));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<F*>(p))();
        // Makes this a one-time call; the opposite value would run the callable again.
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<F*>(p); });
}

// ---- scheme ----

void finish_bytes(WebKitURISchemeRequest* request, int status, std::string bytes,
                  std::string_view media_type) {
  // The GBytes borrows the string's buffer instead of copying it. The string therefore lives on
  // the heap and is deleted with the last reference to the bytes, which can be after this function
  // returns, because WebKit reads the stream later.
  auto* owned = new std::string(std::move(bytes));
  GBytes* gbytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); },
                                              owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gbytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, std::string(media_type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Error answers go through here as well, so they carry the same policy and are kept out of the
  // cache too.
  soup_message_headers_append(headers, "Content-Security-Policy",
                              std::string(window_content_security_policy()).c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // The response takes ownership of the headers, which is why they are not released with the other
  // objects below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(gbytes);
}

void serve_external_file(WebKitURISchemeRequest* request, const std::string& id_text) {
  std::string label = label_of(webkit_uri_scheme_request_get_web_view(request));
  char* end = nullptr;
  std::uint64_t id = std::strtoull(id_text.c_str(), &end, 10);
  // strtoull stops at the first character that is not part of the number: "12" leaves end at the
  // terminator and gives 12, while "12/x" leaves it at the slash and is refused. Empty text would
  // pass that test as 0, hence its own check.
  if (id_text.empty() || (end && *end)) {
    finish_bytes(request, 400, "file_not_pending", "text/plain; charset=utf-8");
    return;
  }
  // The reference keeps the request alive while the pool reads the file; it is dropped once the
  // answer has been given. Reading on the pool keeps a large file from freezing the windows.
  g_object_ref(request);
  boost::asio::post(g_shell->pool, [request, id, label] {
    std::expected<std::string, std::string> bytes;
    try {
      bytes = external_file_read(*g_shell->ctx, id, label);
    } catch (const std::exception& e) {
      core::report_thread_failure(e.what());
      bytes = std::unexpected(std::string("file_unavailable"));
    }
    // The request is finished on the main loop, where WebKit objects must be used. The lambda is
    // mutable so that the bytes can be moved into the answer instead of copied.
    on_main([request, bytes = std::move(bytes)]() mutable {
      if (bytes)
        finish_bytes(request, 200, std::move(*bytes), "application/octet-stream");
      else
        finish_bytes(request, 400, bytes.error(), "text/plain; charset=utf-8");
      g_object_unref(request);
    });
  });
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  // Searching from position 0 only makes this a prefix test. "/__desktop/external-file/7" loses
  // its slash above, matches here, and "7" is passed on as the id.
  if (path.rfind(kFilePrefix, 0) == 0) {
    serve_external_file(request, path.substr(std::string_view(kFilePrefix).size()));
    return;
  }
  auto bytes = asset_bytes(path);
  if (!bytes) {
    finish_bytes(request, 404, "Not Found", "text/plain; charset=utf-8");
    return;
  }
  finish_bytes(request, 200, std::move(*bytes), asset_media_type(path.empty() ? "index.html" : path));
}

// ---- bridge ----

// The channels of one command call: each event is numbered per channel and evaluated in the
// calling page on the main loop, in the order sent; the answer then tells the page how many
// events each channel carried, so it settles the call only after the last of them.
struct CallChannels {
  WebKitWebView* view;
  // Guards sent, because a command may send from a pool thread while another thread sends or
  // counts.
  std::mutex mutex;
  // The next index for each channel, which is also the number of events sent on it so far.
  std::map<std::uint64_t, std::uint64_t> sent;

  // Holds a reference to the view, so that queued events still have a valid object to work on if
  // the window is closed during the call.
  explicit CallChannels(WebKitWebView* v) : view(WEBKIT_WEB_VIEW(g_object_ref(v))) {}
  ~CallChannels() { g_object_unref(view); }
  CallChannels(const CallChannels&) = delete;
  CallChannels& operator=(const CallChannels&) = delete;

  // Two events on channel 5 get the indexes 0 and 1, after which counts() gives {"5":2}. The
  // caller passes its own shared pointer as self, which keeps this object and its view alive until
  // the queued script has been handed over.
  void send(std::uint64_t channel, const json::value& event, std::shared_ptr<CallChannels> self) {
    std::uint64_t index;
    {
      std::lock_guard lock(mutex);
      index = sent[channel]++;
    }
    // JSON text is a JavaScript expression; the page's delivery function cannot be replaced.
    std::string script = "window.__QUILLSTEP_CHANNEL__(" + std::to_string(channel) + "," +
                         std::to_string(index) + "," + json::write_compact(event) + ")";
    auto evaluate = [self = std::move(self), script = std::move(script)] {
      webkit_web_view_evaluate_javascript(self->view, script.c_str(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    };
    // A command that runs on the main loop has its events evaluated right here, ahead of its
    // answer.
    if (g_main_context_is_owner(g_main_context_default())) evaluate();
    else on_main(std::move(evaluate));
  }

  // Take the counts only after the command has returned, since an event sent later would be
  // missing from the number the page waits for. The channel numbers become text because JSON keys
  // are strings.
  json::object counts() {
    std::lock_guard lock(mutex);
    json::object o;
    for (const auto& [channel, n] : sent) o[std::to_string(channel)] = n;
    return o;
  }
};

// A failed command is still a normal reply, such as {"err":"file_not_pending","events":{}}. The
// message-level error is used only when the text cannot be turned into a JavaScript value. Call
// this on the main loop.
void reply_json(WebKitScriptMessageReply* reply, JSCContext* context,
                const std::expected<json::value, std::string>& answer, json::object events) {
  json::object envelope;
  if (answer) envelope["ok"] = *answer;
  else envelope["err"] = answer.error();
  envelope["events"] = std::move(events);
  std::string text = json::write_compact(envelope);
  JSCValue* value = jsc_value_new_from_json(context, text.c_str());
  if (!value) {
    webkit_script_message_reply_return_error_message(reply, "answer_unavailable");
    return;
  }
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// Takes one request from the page and answers it either before returning or later from the pool.
// TRUE tells WebKit that the message is handled, which a late answer requires.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer view_ptr) {
  auto* view = static_cast<WebKitWebView*>(view_ptr);
  std::string label = label_of(view);
  JSCContext* context = jsc_value_get_context(value);
  // The bridge sends its request as JSON text: {"cmd": name, "args": object}.
  std::optional<json::value> parsed;
  // Anything but a string, or text that does not parse, leaves parsed empty and ends in the
  // "invalid bridge request" answer below. A request without "args" is accepted and runs with an
  // empty object.
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    if (auto p = json::parse(text ? text : "")) parsed = std::move(*p);
    g_free(text);
  }
  std::string name;
  json::value args = json::object();
  if (parsed && parsed->is_object()) {
    if (auto c = json::get_string(*parsed, "cmd")) name = *c;
    if (const json::value* a = json::get(*parsed, "args")) args = *a;
  }
  if (!parsed || !parsed->is_object() || name.empty()) {
    reply_json(reply, context, std::unexpected(std::string("invalid bridge request")), {});
    return TRUE;
  }
  // Shared between the sender given to the command and the answer, so both work on the same event
  // counts.
  auto channels = std::make_shared<CallChannels>(view);
  ChannelSend send = [channels](std::uint64_t channel, json::value event) {
    channels->send(channel, event, channels);
  };
  CommandExecution execution = command_execution(name);
  // These commands run right here on the main loop, so the windows stand still until they return.
  // Slow commands belong in the pool.
  if (execution != CommandExecution::Pooled) {
    std::expected<json::value, std::string> answer;
    try {
      answer = run_command(*g_shell->ctx, name, args, label, send);
    } catch (const std::exception& e) {
      // The exception becomes an error answer, because it must not travel on into the C code that
      // called this handler.
      core::report_thread_failure(e.what());
      answer = std::unexpected(std::string(e.what()));
    }
    reply_json(reply, context, answer, channels->counts());
    return TRUE;
  }
  // Both objects are only borrowed for the length of this callback. The references carry them to
  // the pool and back, and are released after the reply on the main loop.
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  boost::asio::post(g_shell->pool, [reply, context, name, args, label, channels, send] {
    std::expected<json::value, std::string> answer;
    try {
      answer = run_command(*g_shell->ctx, name, args, label, send);
    } catch (const std::exception& e) {
      core::report_thread_failure(e.what());
      answer = std::unexpected(command_task_failure(name, e.what()));
    } catch (...) {
      core::report_thread_failure("unknown exception");
      answer = std::unexpected(command_task_failure(name, "unknown exception"));
    }
    // Queued behind the call's events, so the page has them all by the time it reads this.
    on_main([reply, context, channels, answer = std::move(answer)] {
      reply_json(reply, context, answer, channels->counts());
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  });
  return TRUE;
}

// Gives the caller a reference to the context. The profile folder holds both web data and cache,
// and is ignored for an ephemeral context, which keeps everything in memory.
WebKitWebContext* make_context(bool ephemeral, const std::filesystem::path& profile) {
  WebKitWebsiteDataManager* data =
      ephemeral ? webkit_website_data_manager_new_ephemeral()
                : webkit_website_data_manager_new("base-data-directory", profile.c_str(),
                                                  "base-cache-directory", profile.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // Schemes are registered per context, so the main and the migration window each need this before
  // they load a page.
  webkit_web_context_register_uri_scheme(context, kScheme, on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marked as secure, so that WebKit does not treat the pages as insecure content, and as
  // CORS-enabled, so that they can make CORS requests to the scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  return context;
}

// The new view has a floating reference, which the window takes over when the view is added to it.
// Load a page only after this returns, so that the bridge and the label are already in place.
WebKitWebView* make_view(WebKitWebContext* context, const std::string& label, bool automation) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Injected at document start, the bridge exists before the page's own scripts run. Frames inside
  // the page do not get it.
  WebKitUserScript* script = webkit_user_script_new(
      bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "quillstep",
                                                                         nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content,
                                            "is-controlled-by-automation", automation, nullptr));
  // The part after the colons must equal the handler name registered above. The view travels as
  // user data because the signal itself only delivers the content manager.
  g_signal_connect(content, "script-message-with-reply-received::quillstep",
                   G_CALLBACK(on_script_message), view);
  g_object_unref(content);
  g_shell->labels[view] = label;
  return view;
}

// ---- exit ----

void finish_exit() {
  // Set first, so that from here on on_main_delete lets a close request through. Destroying the
  // windows runs their destroy handlers, which clear the pointers in the shell. Main loop only.
  g_shell->ctx->backend.exit_allowed.store(true);
  if (g_shell->main_window) gtk_widget_destroy(g_shell->main_window);
  if (g_shell->migration_window) gtk_widget_destroy(g_shell->migration_window);
  g_application_quit(G_APPLICATION(g_shell->app));
}

void app_start_graceful_shutdown() {
  DesktopContext& ctx = *g_shell->ctx;
  // The exchange lets one request through at a time: a close click followed by SIGTERM starts a
  // single stop. A failed stop clears the flag again so that the user can retry; after a
  // successful one it stays set.
  if (ctx.backend.stop_in_progress.exchange(true)) return;
  boost::asio::post(g_shell->pool, [] {
    bool ok = false;
    try {
      ok = backend_stop(g_shell->ctx->backend).has_value();
    } catch (const std::exception& e) {
      core::report_thread_failure(e.what());
    }
    on_main([ok] {
      if (ok) {
        finish_exit();
      } else {
        g_shell->ctx->backend.stop_in_progress.store(false);
      }
    });
  });
}

// TRUE keeps the window open while the backend stops, and finish_exit destroys it later. FALSE,
// once the exit is allowed, lets GTK close it as usual.
gboolean on_main_delete(GtkWidget*, GdkEvent*, gpointer) {
  if (g_shell->ctx->backend.exit_allowed.load()) return FALSE;
  app_start_graceful_shutdown();
  return TRUE;
}

// ---- windows ----

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  // Hands the session the existing main view instead of a new one. The pointer is read when the
  // session asks, because this handler is connected before the view exists.
  g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer) {
                     return GTK_WIDGET(g_shell->main_view);
                   }),
                   nullptr);
}


std::expected<void, std::string> open_main_window(const std::filesystem::path& data_dir) {
  g_shell->main_context = make_context(false, data_dir);
  if (g_shell->automation) {
    // WebDriver sessions (the shell's own browser tests) drive the main window's web view.
    webkit_web_context_set_automation_allowed(g_shell->main_context, TRUE);
    g_signal_connect(g_shell->main_context, "automation-started",
                     G_CALLBACK(on_automation_started), nullptr);
  }
  WebKitWebView* view = make_view(g_shell->main_context, "main", g_shell->automation);
  g_shell->main_view = view;
  GtkWidget* window = gtk_application_window_new(g_shell->app);
  gtk_window_set_title(GTK_WINDOW(window), "QuillStep");
  gtk_window_set_default_size(GTK_WINDOW(window), 1600, 1000);
  GdkGeometry min{};
  min.min_width = 1280;
  min.min_height = 720;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &min, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // GTK sends "delete-event" first and the handler can refuse it. "destroy" is final, so the
  // pointer is cleared there and a null main_window means that no main window is open.
  g_signal_connect(window, "delete-event", G_CALLBACK(on_main_delete), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     g_shell->main_window = nullptr;
                   }),
                   nullptr);
  g_shell->main_window = window;
  webkit_web_view_load_uri(view, (frontend_origin() + "index.html").c_str());
  gtk_widget_show_all(window);
  return {};
}

// Starts everything that needs the final data directory, in dependency order: log, run marker,
// panic hook, supervisor, window. Must run on the main loop because it ends by creating a window.
// An error is returned to the caller, which decides how to show it.
std::expected<void, std::string> app_runtime_init() {
  DesktopContext& ctx = *g_shell->ctx;
  auto dir = data_dir_resolve();
  if (!dir) return std::unexpected(dir.error());
  const auto logs = *dir / "logs";
  if (auto made = create_logs_folder(logs); !made) return std::unexpected(made.error());
  auto diagnostics = std::make_shared<Diagnostics>(logs);
  auto dir_again = data_dir_resolve();
  if (!dir_again) return std::unexpected(dir_again.error());
  auto reports = std::make_shared<Reports>(*dir_again / "logs");
  std::optional<std::string> run_code = reports->begin_run();
  ctx.diagnostics.store(diagnostics);
  if (run_code) ctx.log_desktop("WARNING", *run_code);
  std::string start_line = "QuillStep " + std::string(kAppVersion) + " starting; OS=" +
                           std::string(running_os()) + " ARCH=" + running_arch();
  // Also proves that the log can be written. If not, the log is withdrawn from ctx and the start
  // ends with that error.
  if (auto w = diagnostics->log("INFO", "desktop", start_line); !w) {
    ctx.diagnostics.store(nullptr);
    return std::unexpected(w.error());
  }
  install_panic_hook(diagnostics, reports);
  ctx.reports.store(reports);
  // A plain pointer is enough here, because the panic hook's process-wide state also owns the
  // reports. It is set before the supervisor thread starts, so that thread sees it from the
  // beginning.
  ctx.backend.deps.reports = reports.get();
  auto thread = core::NamedThread::spawn("backend-supervisor", [] {
    supervisor_loop(g_shell->ctx->backend, [] { ::sleep(1); });
  });
  if (!thread) return std::unexpected(thread.error());
  thread->detach();
  return open_main_window(*dir);
}

void close_migration_window() {
  if (g_shell->migration_window) gtk_widget_destroy(g_shell->migration_window);
  g_shell->migration_window = nullptr;
}

// Runs on the main loop after a successful migration. The main window opens before the migration
// window closes, because GTK ends an application when its last window goes. If the start fails,
// the migration window stays and its status carries the error.
void app_after_migration() {
  if (auto started = app_runtime_init(); !started) {
    g_shell->ctx->migration.store(migration_error_status(started.error()));
    return;
  }
  close_migration_window();
}

std::expected<void, std::string> open_migration_window() {
  // A private, memory-only web profile: the page must never open or write the old version's
  // web data, and a named folder in the shared temporary folder could be prepared by another
  // user in advance.
  WebKitWebContext* context = make_context(true, {});
  WebKitWebView* view = make_view(context, "migration", false);
  // The view keeps its own reference to the context, so this one can go.
  g_object_unref(context);
  GtkWidget* window = gtk_application_window_new(g_shell->app);
  gtk_window_set_title(GTK_WINDOW(window), "QuillStep");
  gtk_window_set_default_size(GTK_WINDOW(window), 620, 430);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // There is no "delete-event" handler here: closing this window while it is the only one ends the
  // main loop, and app_run then cancels the migration.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     g_shell->migration_window = nullptr;
                   }),
                   nullptr);
  g_shell->migration_window = window;
  webkit_web_view_load_uri(view, (frontend_origin() + "migration.html").c_str());
  gtk_widget_show_all(window);
  return {};
}

std::expected<void, std::string> app_setup(const std::vector<std::string>& args,
                                           const std::filesystem::path& cwd) {
  DesktopContext& ctx = *g_shell->ctx;
  // Nothing is skipped, so the program's own name is examined as well; enqueue passes over it
  // unless it has the recording extension.
  ctx.open_files.enqueue(args, cwd, 0);
  DataLocationDecision decision = data_location_decide(ctx.migration);
  if (std::holds_alternative<DecisionReady>(decision)) return app_runtime_init();
  // The window opens before the thread starts, and a failed decision takes this way too, so its
  // text is stored as a migration status instead of ending the program.
  if (auto w = open_migration_window(); !w) return w;
  auto thread = core::NamedThread::spawn("", [decision] {
    DesktopContext& c = *g_shell->ctx;
    if (auto* failed = std::get_if<DecisionFailed>(&decision)) {
      c.migration.store(migration_error_status(failed->text));
      return;
    }
    const auto& m = std::get<DecisionMigrate>(decision);
    if (auto ran = migration_run_with_state(c.migration, m.source, m.destination); !ran) {
      c.migration.store(migration_error_status(ran.error()));
      return;
    }
    // Creating windows has to happen on the main loop, so the thread only queues the next stage.
    on_main([] { app_after_migration(); });
  });
  if (!thread) return std::unexpected(thread.error());
  g_shell->migration_thread = std::move(*thread);
  return {};
}

void present(GtkWidget* window) {
  if (!window) return;
  gtk_window_deiconify(GTK_WINDOW(window));
  gtk_widget_show(window);
  gtk_window_present(GTK_WINDOW(window));
}

// Runs in the first instance for its own start and again for each later launch, whose arguments
// GApplication forwards. set_up tells the two cases apart.
int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer) {
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  std::filesystem::path cwd = g_application_command_line_get_cwd(command_line)
                                  ? g_application_command_line_get_cwd(command_line)
                                  : "";
  if (!g_shell->set_up) {
    g_shell->set_up = true;
    // Has to be known before app_setup, since the main window's context and view are created with
    // this setting.
    for (const auto& a : args)
      if (a == "--automation") g_shell->automation = true;
    // The command line's recording files are queued relative to this process's own folder.
    std::error_code ec;
    cwd = std::filesystem::current_path(ec);
    if (ec) {
      std::fprintf(stderr, "%s\n", ec.message().c_str());
      g_shell->exit_code = 1;
      g_application_quit(g_application_get_default());
      return 1;
    }
    // Keeps the application from ending while it has no window yet. After a successful set-up a
    // window holds it instead.
    g_application_hold(g_application_get_default());
    auto setup = app_setup(args, cwd);
    g_application_release(g_application_get_default());
    if (!setup) {
      std::fprintf(stderr, "error while running QuillStep: %s\n", setup.error().c_str());
      g_shell->exit_code = 1;
      g_application_quit(g_application_get_default());
      return 1;
    }
    return 0;
  }
  // A second instance: queue its files and bring our window forward.
  g_shell->ctx->open_files.enqueue(args, cwd, 1);
  // Until the main window exists, the migration window is the one to bring forward. With neither
  // open, present does nothing.
  present(g_shell->main_window ? g_shell->main_window : g_shell->migration_window);
  return 0;
}

// Returns the chosen path, or nothing when the dialog is cancelled or gives no local file name.
// Can be called from the main loop or from a pool thread, and blocks the caller until the user
// answers.
std::optional<std::filesystem::path> save_dialog(std::string_view suggested, bool recording) {
  if (const char* seam = std::getenv("QUILLSTEP_TEST_SAVE_DIALOG")) {
    // Test seam: a path answers the dialog, "cancel" cancels it.
    if (std::string_view(seam) == "cancel") return std::nullopt;
    return std::filesystem::path(seam);
  }
  std::optional<std::filesystem::path> chosen;
  auto ask = [&] {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        "Save", g_shell->main_window ? GTK_WINDOW(g_shell->main_window) : nullptr,
        GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT,
        nullptr);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), std::string(suggested).c_str());
    if (recording) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, "QuillStep recording");
      gtk_file_filter_add_pattern(filter, "*.quillstep");
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
      if (name) chosen = std::filesystem::path(name);
      g_free(name);
    }
    gtk_widget_destroy(dialog);
  };
  // On the main loop the dialog must run directly: waiting for a queued call would block the very
  // loop that has to run it.
  if (g_main_context_is_owner(g_main_context_default())) {
    ask();
  } else {
    // Pooled callers wait for the dialog on the main loop.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    on_main([&] {
      ask();
      // The lock is held across the notification, so the waiting thread cannot return and destroy
      // the mutex and condition variable while they are still in use here.
      std::lock_guard l(m);
      done = true;
      cv.notify_one();
    });
    std::unique_lock l(m);
    // The predicate also covers a dialog that was answered before this wait began, and wake-ups
    // without a cause.
    cv.wait(l, [&] { return done; });
  }
  return chosen;
}

std::expected<void, std::string> open_url(const std::string& url) {
  if (const char* log = std::getenv("QUILLSTEP_TEST_OPENER_LOG")) {
    // Test seam: the address is written to a log instead of reaching a browser.
    std::ofstream out(log, std::ios::app);
    out << url << "\n";
    return {};
  }
  // Success means only that the request was handed to the main loop; an error from GTK is released
  // and not reported to the caller.
  on_main([url] {
    GError* error = nullptr;
    gtk_show_uri_on_window(g_shell->main_window ? GTK_WINDOW(g_shell->main_window) : nullptr,
                           url.c_str(), GDK_CURRENT_TIME, &error);
    if (error) g_error_free(error);
  });
  return {};
}

} // namespace

int app_run(int argc, char** argv) {
  SupervisorDeps deps;
  deps.start = embedded_backend_starter();
  // Times are handed out as the distance from this start on a steady clock, so changes to the wall
  // clock do not affect them.
  const auto epoch = std::chrono::steady_clock::now();
  deps.now = [epoch] { return std::chrono::steady_clock::now() - epoch; };
  deps.data_dir = data_dir_resolve;
  if (const char* smoke = std::getenv("GT7_DESKTOP_SMOKE_TEST")) deps.smoke_test = smoke;
  Shell shell;
  g_shell = &shell;
  shell.ctx = std::make_unique<DesktopContext>(std::move(deps));
  DesktopContext& ctx = *shell.ctx;
  ctx.upload_target = upload_target_from_build();
  ctx.updater = updater_settings_from_build();
  ctx.backend.deps.updates_configured = updates_configured(ctx.updater);
  ctx.backend.deps.log_desktop = [](std::string_view level, std::string_view message) {
    g_shell->ctx->log_desktop(level, message);
  };
  ctx.backend.deps.log_backend = [](std::string_view level, std::string_view message) {
    // Backend messages are dropped while no log is stored in the context.
    if (auto d = g_shell->ctx->diagnostics.load()) (void)d->log(level, "backend", message);
  };
  ctx.executable_path = []() -> std::expected<std::filesystem::path, std::string> {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec.message());
    return exe;
  };
  ctx.save_dialog = save_dialog;
  ctx.opener = open_url;
  ctx.restart_after_update = [](const std::filesystem::path& exe) {
    // The command's answer still reaches the page before the windows close.
    on_main([exe] {
      // Only marks the replacement. The exec itself waits until the loop has ended, the backend
      // has been stopped and the pool has been joined.
      g_shell->reexec = exe;
      g_timeout_add(300, +[](gpointer) -> gboolean {
        finish_exit();
        return G_SOURCE_REMOVE;
      }, nullptr);
    });
  };
  ctx.export_record = [](const RecordExportRequest& r) {
    recording::RecordExportRequest request;
    request.port = r.port;
    request.token = r.token;
    request.profile = r.profile_id;
    request.session_id = r.session_id;
    request.lap_number = r.lap_number;
    request.destination = r.path;
    return recording::export_record_via_service(request);
  };

  shell.app = gtk_application_new(std::string(kAppIdentifier).c_str(),
                                  G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(shell.app, "command-line", G_CALLBACK(on_command_line), nullptr);
  // SIGTERM and SIGINT are exit requests like a closed window: the backend is stopped first.
  for (int sig : {SIGTERM, SIGINT})
    g_unix_signal_add(sig, +[](gpointer) -> gboolean {
      // GLib calls this from the main loop, not inside the signal handler, so ordinary code is
      // allowed. Before set-up there is no backend to stop, and quitting is enough.
      if (g_shell->set_up) app_start_graceful_shutdown();
      else g_application_quit(G_APPLICATION(g_shell->app));
      // Stays installed, so another signal can try again after a failed stop.
      return G_SOURCE_CONTINUE;
    }, nullptr);
  int status = g_application_run(G_APPLICATION(shell.app), argc, argv);
  // False when this process only forwarded its arguments to a running instance. The clean-up below
  // must then leave the backend and the run marker alone.
  bool was_first = shell.set_up;
  // Exit: no more supervision, a running migration stops, the backend is stopped once more, and a
  // clean exit leaves no active-run marker.
  ctx.backend.exit_allowed.store(true);
  ctx.migration.cancelled.store(true);
  if (shell.migration_thread && shell.migration_thread->joinable()) (void)shell.migration_thread->join();
  if (was_first) {
    (void)backend_stop(ctx.backend);
    if (auto reports = ctx.reports.load()) (void)reports->clear_active_run();
  }
  // Posted work uses g_shell and the context, so it has to finish before either goes away.
  shell.pool.join();
  if (shell.reexec) {
    // The bus name goes with our connection, so the new process can take it at once.
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(shell.app)))
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
  }
  g_object_unref(shell.app);
  g_shell = nullptr;
  if (shell.reexec) {
    // The new program gets the original arguments, and execv needs the null pointer at the end. It
    // returns only on failure, so the lines after it are the error path.
    std::vector<char*> args(argv, argv + argc);
    args.push_back(nullptr);
    ::execv(shell.reexec->c_str(), args.data());
    std::string line = "Cannot start the updated application: " +
                       std::string(std::strerror(errno)) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  // A failed set-up recorded its own code, which takes precedence over the status from the main
  // loop.
  if (shell.exit_code != 0) return shell.exit_code;
  return status;
}

} // namespace quill::desktop
