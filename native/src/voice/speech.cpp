// voice_speak: one call-out through the kept-alive speech worker.
#include "voice/speech.hpp"

#include "core/base64.hpp"
#include "core/named_thread.hpp"
#include "core/utf8.hpp"
#include "platform/process.hpp"
#include "sessions/values.hpp"
#include "voice/speech_phrases.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include <cerrno>
#include <system_error>
#include <unistd.h>

namespace quill::voice {

// Turns a request into WAV audio through a worker process that is kept between calls, and wraps
// the results as HTTP answers. voice_speak checks the request and the installed files, reuses or
// starts a worker, and lets converse write one JSON line and wait for one line back. Two detached
// threads drain the worker's stdout and stderr; stdout lines reach the waiting caller through
// LineChannel, whose fields are guarded by its mutex. A failed exchange discards the worker and
// marks its runtime hash invalidated.
struct LineChannel {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::optional<std::string>> messages; // nothing = the end marker
  // Set when the stdout reader exits, so a waiting caller wakes even if no end marker was queued.
  bool sender_gone = false;
  // Set by voice_speak when it gives up on a worker; the next send then fails and the reader exits
  // instead of queueing replies nobody will take.
  bool receiver_gone = false;

  bool send(std::optional<std::string> m) {
    std::lock_guard lock(mutex);
    if (receiver_gone) return false;
    messages.push_back(std::move(m));
    cv.notify_all();
    return true;
  }
};

namespace {

// Limit in bytes for one reply line, newline included. Beyond it the reader ends the channel, and
// the caller sees a stopped worker.
constexpr std::size_t kMaxLine = 33'554'432;

// Reports the reader's exit from its destructor, so each return path of the thread is covered.
struct ChannelSender {
  std::shared_ptr<LineChannel> channel;
  ~ChannelSender() {
    std::lock_guard lock(channel->mutex);
    channel->sender_gone = true;
    channel->cv.notify_all();
  }
};

// Owns fd and closes it on exit. A line may span several reads: from "ab\ncd" the channel gets
// "ab\n", and "cd" waits in the buffer for its newline. An unfinished line at end of input is
// dropped.
void voice_worker_stdout_reader(int fd, std::shared_ptr<LineChannel> channel) {
  ChannelSender sender{channel};
  std::string line;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t start = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
      if (buf[i] != '\n') continue;
      line.append(buf + start, i + 1 - start);
      start = i + 1;
      if (line.size() > kMaxLine) goto end;
      if (!channel->send(std::move(line))) {
        ::close(fd);
        return;
      }
      // After the move the string's content is unspecified, so it is cleared before it is reused.
      line.clear();
    }
    line.append(buf + start, static_cast<std::size_t>(n) - start);
    if (line.size() > kMaxLine) break;
  }
end:
  channel->send(std::nullopt);
  ::close(fd);
}

// Keeps reading even without a log sink, because a full stderr pipe would block the worker. Lines
// are passed on with their newline, in pieces of at most 8192 bytes.
void voice_worker_stderr_reader(int fd, std::shared_ptr<const LogSink> log) {
  std::string piece;
  char c[4096];
  // Lenient decoding: the log writer repairs invalid sequences; a long line is cut where no
  // character is split (the bytes of a character begun at the cut go with the next piece).
  auto flush = [&](bool whole) {
    if (piece.empty()) return;
    std::size_t cut = whole ? piece.size() : core::utf8_complete_prefix(piece);
    // With no complete character to cut at, the whole piece goes out; erasing nothing would let
    // the buffer grow without limit.
    if (cut == 0) cut = piece.size();
    if (log && *log) (*log)("ERROR", std::string_view(piece).substr(0, cut));
    piece.erase(0, cut);
  };
  while (true) {
    ssize_t n = ::read(fd, c, sizeof c);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      piece.push_back(c[i]);
      if (c[i] == '\n')
        flush(true);
      else if (piece.size() >= 8192)
        flush(false);
    }
  }
  flush(true);
  ::close(fd);
}

// The caller stops any previous worker first, since the new child replaces the one in worker_slot.
// That slot is filled once both readers run, so a failed start does not publish its child.
std::expected<WorkerRecord, std::string>
start_worker(VoiceState& state, const std::filesystem::path& folder, const std::string& hash) {
  platform::SpawnRequest req;
  req.program = folder / std::string(kWorkerName);
  req.args = {"--voices", state.voices_folder.string()};
  req.extra_env = {
      {kWorkerEnvIsolated, "1"}, {kWorkerEnvOffline, "1"}, {kWorkerEnvNoTelemetry, "1"}};
  auto spawned = platform::spawn_process(req);
  if (!spawned) return std::unexpected(spawned.error());
  // Shared because both the returned record and state.worker_slot hold the child.
  std::shared_ptr<platform::ChildProcess> child = std::move(*spawned);
  WorkerRecord record;
  record.runtime_hash = hash;
  record.child = child;
  record.input = child->take_stdin();
  record.lines = std::make_shared<LineChannel>();
  // A reader that cannot start leaves a worker nobody listens to: stop it and fail the start.
  auto detach_reader =
      [&](int fd, std::move_only_function<void()> body) -> std::expected<void, std::string> {
    auto thread = core::NamedThread::spawn("", std::move(body));
    if (!thread) {
      ::close(fd);
      (void)child->kill();
      (void)child->wait();
      return std::unexpected(thread.error());
    }
    thread->detach();
    return {};
  };
  int err_fd = child->take_stderr();
  if (auto ok = detach_reader(
          err_fd, [err_fd, log = state.log] { voice_worker_stderr_reader(err_fd, log); });
      !ok)
    return std::unexpected(ok.error());
  int out_fd = child->take_stdout();
  if (auto ok = detach_reader(
          out_fd, [out_fd, lines = record.lines] { voice_worker_stdout_reader(out_fd, lines); });
      !ok)
    return std::unexpected(ok.error());
  *state.worker_slot.lock() = child;
  return record;
}

// Steps after the worker is chosen: write, wait for the reply, check it.
std::expected<Speech, std::string> converse(VoiceState& state, WorkerRecord& record,
                                            const json::object& request,
                                            std::chrono::milliseconds limit) {
  json::object line;
  line["protocol"] = 1;
  line["request"] = request;
  // Compact JSON escapes line breaks inside strings, so the newline added here is the only one and
  // marks the end of the request.
  std::string text = json::write_compact(line) + "\n";
  if (auto ok = platform::write_all(record.input, text); !ok) return std::unexpected(ok.error());
  // The limit covers the wait for the reply and starts after the request is written.
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string reply;
  while (true) {
    if (auto s = voice_check_stop(state); !s) return std::unexpected(s.error());
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(std::string("Speech timeout"));
    std::unique_lock lock(record.lines->mutex);
    // Waits in slices of 100 ms, so a stop request or the deadline is noticed even if the worker
    // stays silent.
    record.lines->cv.wait_for(lock, std::chrono::milliseconds(100), [&] {
      return !record.lines->messages.empty() || record.lines->sender_gone;
    });
    // Queued messages are taken before sender_gone is looked at, so a reply sent just before the
    // worker exited is still used.
    if (!record.lines->messages.empty()) {
      auto m = std::move(record.lines->messages.front());
      record.lines->messages.pop_front();
      if (!m) return std::unexpected(std::string("Speech worker stopped"));
      reply = std::move(*m);
      break;
    }
    if (record.lines->sender_gone) return std::unexpected(std::string("Speech worker stopped"));
  }
  auto parsed = json::parse(reply);
  if (!parsed) return std::unexpected(parsed.error());
  if (json::get_int(*parsed, "protocol") != 1 || sessions::json_truthy(json::get(*parsed, "error")))
    return std::unexpected(std::string("Speech synthesis failed"));
  auto audio = json::get_string(*parsed, "audio");
  if (!audio) return std::unexpected(std::string("Missing audio"));
  auto bytes = core::base64_decode(*audio);
  if (!bytes) return std::unexpected(bytes.error());
  // The length is tested first because the comparison reads four bytes.
  if (bytes->size() < 4 ||
      std::string_view(reinterpret_cast<const char*>(bytes->data()), 4) != "RIFF")
    return std::unexpected(std::string("Invalid worker audio"));
  auto spoken = json::get_string(*parsed, "text");
  if (!spoken) return std::unexpected(std::string("Missing speech text"));
  return Speech{std::move(*bytes), std::string(*spoken)};
}

// A missing child or a failed status query counts as ended, which makes the caller start a new
// worker.
bool process_ended(const WorkerRecord& record) {
  if (!record.child) return true;
  auto status = record.child->try_wait();
  return !status || status->has_value();
}

RouteAnswer error_answer(unsigned status, std::string_view code) {
  json::object body;
  body["detail"] = code;
  return RouteAnswer{status, {{"Content-Type", "application/json"}}, json::write_compact(body)};
}

} // namespace

std::expected<Speech, ApiError> voice_speak(VoiceState& state, const json::value& value,
                                            std::chrono::milliseconds limit) {
  auto request = voice_request_validate(value);
  if (!request) return std::unexpected(ApiError{422, request.error()});
  std::string language = speech_language_code(request->at("voice").as_string());
  // A second caller gets 409 at once instead of queueing. The slot stays held until this function
  // returns, so requests and replies on the one worker cannot mix.
  auto slot = state.speech_slot.try_lock();
  if (!slot || slot->poisoned()) return std::unexpected(ApiError{409, "Voice engine busy"});
  for (const auto& asset : voice_language_assets(state, language)) {
    auto path = state.voices_folder / std::string(json::get_string(asset, "name").value_or(""));
    if (!voice_asset_verified(state, path, asset))
      return std::unexpected(ApiError{409, "Voice package not installed"});
  }
  if (!voice_runtime_installed(state, language))
    return std::unexpected(ApiError{409, "Voice runtime not installed"});
  auto id = voice_runtime_hash(state, language);
  if (!id) return std::unexpected(ApiError{503, id.error()});

  std::optional<WorkerRecord>& current = **slot;
  auto attempt = [&]() -> std::expected<Speech, std::string> {
    // A worker is reused only while it runs the runtime hash this language needs now; a changed
    // hash or an ended process leads to a replacement.
    if (!current || current->runtime_hash != id->hash || process_ended(*current)) {
      voice_worker_stop(state);
      current.reset();
      if (auto s = voice_check_stop(state); !s) return std::unexpected(s.error());
      if (!voice_hash_installed(state, id->hash, false))
        return std::unexpected(std::string("Voice runtime not installed"));
      auto folder = voice_runtime_folder(state, id->hash);
      if (!folder) return std::unexpected(folder.error());
      auto started = start_worker(state, *folder, id->hash);
      if (!started) return std::unexpected(started.error());
      current = std::move(*started);
    }
    return converse(state, *current, *request, limit);
  };
  auto result = attempt();
  if (!result) {
    voice_worker_stop(state);
    // The channel is marked before the record is dropped, because afterwards this function can no
    // longer reach it. If the start itself failed, there is no record to mark.
    if (current && current->lines) {
      std::lock_guard lock(current->lines->mutex);
      current->lines->receiver_gone = true;
    }
    current.reset();
    // Applies to a timeout or stop as well as a bad reply; voice_status then counts the components
    // of this runtime as bytes still to fetch.
    state.invalidated.lock()->insert(id->hash);
    return std::unexpected(ApiError{503, "Local voice synthesis unavailable"});
  }
  return std::move(*result);
}

// Works byte by byte on UTF-8, since a header value should stay ASCII: a space becomes "%20" and
// "é" becomes "%C3%A9". Line breaks are encoded too, so the text cannot end the header early.
std::string engineer_text_header(std::string_view text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '/' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

RouteAnswer engineer_speak_route(VoiceState& state, std::string_view body) {
  auto value = json::parse(body);
  if (!value) return error_answer(422, "invalid_json");
  auto speech = voice_speak(state, *value);
  if (!speech) return error_answer(speech.error().status, speech.error().code);
  RouteAnswer answer;
  // Browsers hide custom headers from cross-origin scripts unless they are exposed, so
  // X-Engineer-Text is named in the list.
  answer.headers = {{"Content-Type", "audio/wav"},
                    {"Cache-Control", "no-store"},
                    {"Access-Control-Expose-Headers", "X-Engineer-Text"},
                    {"X-Engineer-Text", engineer_text_header(speech->text)}};
  answer.body.assign(speech->wav.begin(), speech->wav.end());
  return answer;
}

// 202 means the preparation was accepted or was already running; its progress is read through the
// voices route.
RouteAnswer engineer_packages_route(const VoiceStateHandle& state, std::string_view language) {
  auto ok = voice_prepare_package(state, language);
  if (!ok) return error_answer(ok.error().status, ok.error().code);
  return RouteAnswer{202, {{"Content-Type", "application/json"}}, R"({"accepted":true})"};
}

RouteAnswer engineer_voices_route(VoiceState& state) {
  return RouteAnswer{
      200, {{"Content-Type", "application/json"}}, json::write_compact(voice_status(state))};
}

} // namespace quill::voice
