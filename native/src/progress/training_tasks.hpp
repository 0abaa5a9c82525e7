// Training tasks: each profile's practice assignments for turns of a track, kept in
// `training-tasks.json` of the profile's data folder as {"revision", "tasks"}. The service only
// stores them: it checks every task's shape, at most 20 tasks of which at most one is active, a
// save body of at most 8 MiB, and that a save is based on the latest revision. The file is read
// afresh on every request and never repaired: a damaged file blocks reads and saves alike.
#pragma once

#include "core/api_error.hpp"
#include "core/json.hpp"

#include <expected>
#include <filesystem>

namespace quill::progress {

inline constexpr std::size_t kMaxTrainingTasks = 20;
inline constexpr std::size_t kMaxTrainingBodyBytes = 8 * 1024 * 1024;

// GET (`save` false): the stored document, {"revision":0,"tasks":[]} while there is none. POST:
// checks {"revision", "tasks"} of the body and stores the list under the next revision.
std::expected<json::value, core::ApiError>
training_tasks_route(const std::filesystem::path& profile_folder, bool save,
                     const json::object& body);

// The shape every stored task has, its coaching part included.
bool training_task_is_valid(const json::value& task);

} // namespace quill::progress
