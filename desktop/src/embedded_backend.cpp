/*
 * Adapts the embedded core service to the interface the supervisor works with. The starter turns a
 * start request into a service configuration, starts the service and wraps the result in an object
 * that owns it and forwards the supervisor's calls to it. When the start fails, the service's own
 * error is passed on and no wrapper is made.
 */
#include "desktop/src/embedded_backend.hpp"

#include "service/embedded.hpp"

namespace quill::desktop {

namespace {

class EmbeddedBackend final : public BackendService {
public:
  // The port and token are read from service_, because s has already been moved from when the body
  // runs.
  explicit EmbeddedBackend(service::EmbeddedService s) : service_(std::move(s)) {
    port = service_.port;
    token = service_.token;
  }
  bool is_running() override { return service::service_is_running(service_); }
  std::expected<void, std::string> stop() override { return service::service_stop(service_); }
  bool data_retained() override { return service::service_data_retained(service_); }
  bool storage_failed() override { return service::service_storage_failed(service_); }
  std::expected<std::string, std::string> stop_for_update(bool allow_data_loss) override {
    return service::service_stop_for_update(service_, allow_data_loss);
  }

private:
  service::EmbeddedService service_;
};

} // namespace

BackendStarter embedded_backend_starter() {
  return [](BackendStartRequest request)
             -> std::expected<std::unique_ptr<BackendService>, std::string> {
    service::EmbeddedServiceConfig config;
    config.data_dir = request.data_dir;
    config.receiver_config = std::move(request.receiver_config);
    config.log_sink = request.log_sink;
    auto started = service::service_start(std::move(config));
    if (!started) return std::unexpected(started.error());
    return std::make_unique<EmbeddedBackend>(std::move(*started));
  };
}

} // namespace quill::desktop
