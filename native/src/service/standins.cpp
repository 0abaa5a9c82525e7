// The stand-ins for services of modules that are not built yet.
#include "service/modules.hpp"

#include "platform/data_dir.hpp"

namespace quill::service {

// Fills a service's module table with callbacks that need no real module behind them, so
// service_serve_main can run its whole start and shutdown sequence. Voice steps succeed without
// doing anything, the archive loads empty, and requests reaching the fallback get a 501.
ServiceModules service_standin_modules() {
  ServiceModules m;
  m.voice_manifest_validate = [](VoiceState&) -> Outcome { return {}; };
  m.voice_spawn_cleanup = [](const std::shared_ptr<VoiceState>&) -> Outcome { return {}; };
  m.voice_worker_stop = [](VoiceState&) {};
  m.load_archive_index =
      [](const std::filesystem::path& folder) -> std::expected<ArchiveState, std::string> {
    // The folder must exist or be creatable; otherwise the load fails with that error and no state
    // is returned.
    if (auto made = platform::create_private_dirs(folder); !made)
      return std::unexpected(made.error());
    ArchiveState state;
    state.data_folder = folder;
    return state;
  };
  m.persist_live_session = [](ArchiveState& state) -> Outcome {
    // A clean state counts as saved; with unsaved data the error becomes the result of
    // service_shutdown_save.
    if (!state.live_session_dirty) return {};
    return std::unexpected(std::string("Archive writes are not part of this build"));
  };
  m.local_profiles_open =
      [](const std::filesystem::path& data_dir) -> std::expected<LocalProfilesOpened, std::string> {
    json::object profile;
    profile["id"] = "legacy";
    profile["legacy"] = true;
    json::object store;
    store["active"] = "legacy";
    store["profiles"] = json::array{profile};
    return LocalProfilesOpened{json::value(std::move(store)), "legacy", data_dir};
  };
  m.obs_overlay_start =
      [](boost::asio::any_io_executor, const std::filesystem::path&, LiveEventReceiver,
         ShutdownReceiver,
         std::shared_ptr<ConnectionBudget>) -> std::expected<std::shared_ptr<void>, std::string> {
    // service_serve_main logs this failure as a warning and carries on with a null overlay.
    return std::unexpected(std::string("The OBS overlay is not part of this build"));
  };
  m.obs_control_load = [](const std::filesystem::path&, ServiceLog) -> std::shared_ptr<void> {
    return nullptr;
  };
  m.telemetry_worker = [](const ServiceState& state, ShutdownSender) -> Outcome {
    // Blocks the worker thread until true is sent, since that thread's own sender keeps the
    // channel open.
    state.shutdown.wait();
    return {};
  };
  m.fallback = [](const ServiceState&, HttpRequest) {
    return HttpResponse::error(501, "not_implemented");
  };
  return m;
}

} // namespace quill::service
