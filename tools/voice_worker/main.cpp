// quillstep-voice: the speech worker. Reads one request line at a time on standard input
// ({"protocol":1,"request":<normalised speech request>}), phrases it with the core's phrase
// builder, speaks it with espeak-ng into 16-bit mono WAV, applies the radio effect and both
// gains, and answers one line {"protocol":1,"error":null,"text":...,"audio":<Base64 WAV>}.
// It stays running between requests; the service stops it by killing it.
//
// QUILLSTEP_VOICE_FAULT makes it misbehave for tests: "hang", "exit", "exit_after",
// "non_riff", "bad_json", "error", "huge_line", "stderr_flood", "stderr_utf8" (one long line of
// two-byte characters whose 8,192nd byte falls inside a character).
#include "core/base64.hpp"
#include "core/json.hpp"
#include "voice/speech.hpp"
#include "voice/speech_phrases.hpp"

#include <espeak-ng/speak_lib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using quill::json::value;
namespace json = quill::json;

// Points at the current request's buffer only while main synthesises. It is cleared before that
// buffer goes out of scope, so a callback outside that window drops its samples.
std::vector<short>* g_samples = nullptr;

// espeak-ng delivers speech in chunks, so each one is appended; a null `wav` marks the end of
// synthesis. Returning 0 tells the engine to carry on, 1 would abort.
int synth_callback(short* wav, int count, espeak_EVENT*) {
  if (wav && count > 0 && g_samples) g_samples->insert(g_samples->end(), wav, wav + count);
  return 0;
}

// main replaces this with the engine's own rate before the first request. The WAV header, the
// filters and the tones all depend on it.
int g_rate = 22050;

std::string fault() {
  const char* f = std::getenv("QUILLSTEP_VOICE_FAULT");
  return f ? f : "";
}

// Least significant byte first, as WAV requires: 0x01020304 is written as 04 03 02 01.
void put_u32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}

std::string wav_bytes(const std::vector<float>& samples) {
  std::string out = "RIFF";
  std::uint32_t data_size = static_cast<std::uint32_t>(samples.size() * 2);
  // The RIFF size leaves out its own first 8 bytes, so the 44-byte header counts as 36. One second
  // at 22050 Hz gives 44100 data bytes and a size of 44136.
  put_u32(out, 36 + data_size);
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, 1);
  put_u16(out, 1);
  put_u32(out, static_cast<std::uint32_t>(g_rate));
  put_u32(out, static_cast<std::uint32_t>(g_rate * 2));
  put_u16(out, 2);
  put_u16(out, 16);
  out += "data";
  put_u32(out, data_size);
  for (float f : samples) {
    // Gains come from the request and can push samples past full scale; without the clamp the
    // narrowing to 16 bits would wrap loud peaks to the opposite sign.
    float c = std::max(-1.0f, std::min(1.0f, f));
    put_u16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(c * 32767.0f))));
  }
  return out;
}

// A band-limited, slightly driven voice between two short tones, like a team radio.
std::vector<float> radio_mix(const std::vector<short>& speech, bool radio, double speech_gain,
                             double beep_gain) {
  std::vector<float> voice;
  voice.reserve(speech.size());
  for (short s : speech)
    voice.push_back(static_cast<float>(s) / 32768.0f);
  // Plain speech gets only its gain: no filter, no tones, and `beep_gain` has no effect.
  if (!radio) {
    for (float& v : voice)
      v *= static_cast<float>(speech_gain);
    return voice;
  }
  const double dt = 1.0 / g_rate;
  const double hp_rc = 1.0 / (2 * M_PI * 300), lp_rc = 1.0 / (2 * M_PI * 3400);
  // One-pole coefficients for a 300 Hz high-pass and a 3400 Hz low-pass. At 22050 Hz they come to
  // about 0.921 and 0.492.
  const double hp_a = hp_rc / (hp_rc + dt), lp_a = dt / (lp_rc + dt);
  double hp_prev_in = 0, hp_prev_out = 0, lp_out = 0;
  for (float& v : voice) {
    // Needs the previous input and output, so both are updated only after this line.
    double hp = hp_a * (hp_prev_out + v - hp_prev_in);
    hp_prev_in = v;
    hp_prev_out = hp;
    lp_out += lp_a * (hp - lp_out);
    // tanh keeps the result within 0.8 * `speech_gain` however loud the input. A filtered 0.5
    // becomes tanh(1) * 0.8, about 0.61, before the gain.
    v = static_cast<float>(std::tanh(lp_out * 2.0) * 0.8 * speech_gain);
  }
  auto beep = [&] {
    // 0.08 s of 1200 Hz is 96 whole cycles, so the tone starts and ends close to zero and does not
    // click.
    std::vector<float> b(static_cast<std::size_t>(g_rate * 0.08));
    for (std::size_t i = 0; i < b.size(); ++i)
      b[i] = static_cast<float>(std::sin(2 * M_PI * 1200 * i * dt) * 0.5 * beep_gain);
    return b;
  };
  std::vector<float> out = beep();
  // The 50 ms of silence follows the opening tone only; the closing tone comes straight after the
  // voice.
  out.resize(out.size() + static_cast<std::size_t>(g_rate * 0.05), 0.0f);
  out.insert(out.end(), voice.begin(), voice.end());
  auto tail = beep();
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Drops every '+', whatever its role in the phrase. The stripped text is both spoken and returned
// in the reply.
std::string without_stress_marks(std::string text) {
  std::string out;
  for (char c : text)
    if (c != '+') out.push_back(c);
  return out;
}

double number(const value& request, std::string_view key, double fallback) {
  auto n = json::get_number(request, key);
  return n ? *n : fallback;
}

void answer(const json::value& reply) {
  std::string line = json::write_compact(reply) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Output to a pipe is buffered in blocks, so without the flush the reader could wait forever for
  // its answer.
  std::fflush(stdout);
}

json::object failure(std::string_view text) {
  json::object o;
  o["protocol"] = 1;
  o["error"] = text;
  o["text"] = nullptr;
  o["audio"] = nullptr;
  return o;
}

} // namespace

int main(int argc, char** argv) {
  std::string voices;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--voices" && i + 1 < argc) voices = argv[++i];
  }
  if (voices.empty()) {
    std::fprintf(stderr, "quillstep-voice: --voices <folder> is required\n");
    return 2;
  }
  for (const char* name : {quill::voice::kWorkerEnvIsolated, quill::voice::kWorkerEnvOffline,
                           quill::voice::kWorkerEnvNoTelemetry}) {
    const char* v = std::getenv(name);
    if (!v || std::string_view(v) != "1") {
      std::fprintf(stderr, "quillstep-voice: %s must be set to 1\n", name);
      return 2;
    }
  }
  const std::string mode = fault();
  // Synchronous mode hands samples to the callback instead of playing them, and the DONT_EXIT flag
  // makes a failed start return here rather than end the process. The result is the sample rate in
  // Hz.
  int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
  if (rate <= 0) {
    std::fprintf(stderr, "quillstep-voice: espeak-ng could not start\n");
    return 3;
  }
  g_rate = rate;
  espeak_SetSynthCallback(synth_callback);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (mode == "hang") {
      std::this_thread::sleep_for(std::chrono::hours(1));
      continue;
    }
    if (mode == "exit") return 4;
    // This fault and the flood below only add noise on stderr; the request is still answered.
    if (mode == "stderr_utf8") {
      std::string text = "x";
      for (int i = 0; i < 5000; ++i)
        text += "\xC3\xA9";
      std::fprintf(stderr, "%s\n", text.c_str());
      std::fflush(stderr);
    }
    if (mode == "stderr_flood") {
      std::string junk(8192, 'x');
      for (int i = 0; i < 128; ++i)
        std::fprintf(stderr, "%s\n", junk.c_str());
      std::fflush(stderr);
    }
    if (mode == "bad_json") {
      std::fputs("{not json\n", stdout);
      std::fflush(stdout);
      continue;
    }
    if (mode == "huge_line") {
      std::string big(33'554'433, 'a');
      std::fwrite(big.data(), 1, big.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
      continue;
    }
    auto parsed = json::parse(line);
    // Null both for a line that does not parse and for one without "request"; either gets an error
    // reply and the loop goes on.
    const json::value* request = parsed ? json::get(*parsed, "request") : nullptr;
    if (!request) {
      answer(failure("Invalid request line"));
      continue;
    }
    auto phrase = quill::voice::speech_phrase_build(*request);
    if (!phrase) {
      answer(failure(phrase.error()));
      continue;
    }
    std::string text = without_stress_marks(*phrase);
    std::string voice = std::string(json::get_string(*request, "voice").value_or("en-gb"));
    std::vector<short> samples;
    g_samples = &samples;
    espeak_SetVoiceByName(voice.c_str());
    // The size includes the terminating zero.
    espeak_ERROR rc = espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0,
                                   espeakCHARS_UTF8, nullptr, nullptr);
    // Waits until all speech has been delivered, which must happen before `g_samples` is cleared.
    espeak_Synchronize();
    g_samples = nullptr;
    if (rc != EE_OK) {
      std::fprintf(stderr, "quillstep-voice: synthesis failed for voice %s\n", voice.c_str());
      answer(failure("Synthesis failed"));
      continue;
    }
    auto mixed =
        radio_mix(samples, json::get_bool(*request, "radio").value_or(true),
                  number(*request, "speech_gain", 0.8), number(*request, "beep_gain", 0.8));
    std::string wav = mode == "non_riff" ? std::string("NOPE not a wave file") : wav_bytes(mixed);
    json::object reply;
    reply["protocol"] = 1;
    // The "error" fault still sends text and audio beside the error, unlike `failure`, which nulls
    // both.
    reply["error"] = mode == "error" ? json::value("engine failure") : json::value(nullptr);
    reply["text"] = text;
    reply["audio"] = quill::core::base64_encode(wav);
    answer(reply);
    if (mode == "exit_after") return 0;
  }
  return 0;
}
