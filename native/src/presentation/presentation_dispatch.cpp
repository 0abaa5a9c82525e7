// The entry of the presentation operations: picks the builder by operation name, hands it the
// request members it takes and wraps its value with the request's own state.
#include "presentation/presentation.hpp"

namespace quill::presentation {

json::Result presentation_dispatch(const json::value& request) {
  const json::value& state = read::member(request, "state");
  const json::value& sample = read::member(request, "sample");
  const json::value& op_value = read::member(request, "op");
  auto arg = [&](std::string_view name) -> const json::value& {
    return read::member(request, name);
  };

  // A name that is not a text matches no operation, like an unknown one.
  const json::string* op_text = op_value.if_string();
  std::string_view op = op_text ? std::string_view(*op_text) : std::string_view();
  json::value result;
  if (op == "lap_payload") {
    result = presentation_lap_payload(state, arg("progress"));
  } else if (op == "car_metrics") {
    result = presentation_car_info(sample, arg("row"));
  } else if (op == "fuel_metrics") {
    result = presentation_fuel_metrics(state, sample);
  } else if (op == "sample_payload") {
    result = presentation_sample_payload(state, sample, arg("track"), arg("progress"), arg("pit"),
                                         arg("row"));
  } else if (op == "motion_payload") {
    result = presentation_motion_payload(state, sample, arg("progress"), arg("delta"),
                                         arg("prediction"));
  } else if (op == "course_metrics") {
    result = presentation_course_metrics(sample);
  } else if (op == "engine_metrics") {
    result = presentation_engine_metrics(sample);
  } else if (op == "chassis_metrics") {
    result = presentation_chassis_metrics(sample);
  } else if (op == "signature_payload") {
    result = presentation_signature_payload(arg("reference"));
  } else {
    return std::unexpected(std::string("Unknown presentation operation"));
  }

  json::object reply;
  reply.reserve(2);
  reply.emplace("state", state);
  reply.emplace("result", std::move(result));
  return reply;
}

} // namespace quill::presentation
