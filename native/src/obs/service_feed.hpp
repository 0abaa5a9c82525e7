// The overlay feed's wait on the running service: the service's live event receiver and its
// shutdown signal behind the overlay's event source, waiting on the runtime without holding a
// thread (the select step is tried, and retried when either side wakes it).
#pragma once

#include "obs/overlay.hpp"
#include "service/live_stream.hpp"
#include "service/shutdown.hpp"

namespace quill::obs {

std::shared_ptr<OverlayEventSource> obs_service_event_source(boost::asio::any_io_executor runtime,
                                                             service::LiveEventReceiver events,
                                                             service::ShutdownReceiver shutdown);

} // namespace quill::obs
