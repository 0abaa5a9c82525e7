// The core operations "voice_validate", "voice_manifest", "voice_catalog" and "voice_identity":
// the voice checks and views for a folder and manifest given in the request, on a short-lived
// state. Nothing is created or downloaded.
#include "voice/install.hpp"
#include "voice/speech_phrases.hpp"

namespace quill::voice {

json::Result voice_op(const json::value& request) {
  auto op = json::get_string(request, "op").value_or("");
  if (op == "voice_validate") {
    auto r = voice_request_validate(json::member_or_null(request, "value"));
    if (!r) return std::unexpected(r.error());
    return json::value(std::move(*r));
  }
  if (op == "voice_manifest") {
    const json::value* m = voice_manifest_value();
    if (!m) return std::unexpected(std::string("Unsupported voice manifest"));
    return *m;
  }
  auto directory = json::get_string(request, "directory");
  if (!directory) return std::unexpected(std::string("Missing voice directory"));
  json::value manifest;
  if (const json::object* given = json::get_object(request, "manifest"))
    manifest = *given;
  else if (const json::value* built_in = voice_manifest_value())
    manifest = *built_in;
  auto state =
      voice_manifest_validate(std::filesystem::path(std::string(*directory)), std::move(manifest));
  if (!state) return std::unexpected(state.error());
  if (op == "voice_identity") {
    auto language = json::get_string(request, "language");
    if (!language) return std::unexpected(std::string("Missing language"));
    auto id = voice_runtime_hash(**state, *language);
    if (!id) return std::unexpected(id.error());
    json::object out;
    out["identity"] = id->hash;
    out["components"] = std::move(id->components);
    return out;
  }
  return voice_status(**state);
}

} // namespace quill::voice
