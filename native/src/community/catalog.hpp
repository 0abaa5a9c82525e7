// The public catalog of recordings that drivers published on the community web service: a page
// of items, each item checked before anyone sees it; a preview of one item built wholly in
// memory (laps, lap metrics and run statistics, cross-checked against the item); and the
// download of an item's published run document, checked against the item's size and digest.
// Every call is anonymous: no token is ever sent.
#pragma once

#include "accounts/community_client.hpp"
#include "api/handlers.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace quill::community {

using api::ApiResult;
using core::ApiError;

inline constexpr std::chrono::milliseconds kCatalogTimeLimit{15'000};
inline constexpr std::size_t kCatalogListLimit = 1'048'576;
inline constexpr std::size_t kCatalogItemLimit = 16'384;
inline constexpr std::size_t kCatalogPreviewLimit = 33'554'432;
inline constexpr std::size_t kCatalogDownloadLimit = 16'777'216;

// The body of a successful JSON answer at `path`.
std::expected<std::string, ApiError> catalog_request(std::string_view path, std::size_t limit);

ApiResult catalog_list(std::int64_t page, std::string_view q, std::string_view track,
                       std::string_view car);

api::ApiCheck catalog_item_from_json(const json::value& item);

// `id` is the hyphenated lower-case UUID.
ApiResult catalog_preview(std::string_view id);

std::expected<std::pair<std::string, api::CatalogItem>, ApiError>
catalog_download(std::string_view id);

} // namespace quill::community
