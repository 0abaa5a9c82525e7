/*
 * Fetches the public catalog over HTTP and passes on a page, a preview or a download only when its
 * contents agree with each other. Requests go through catalog_request, and an item, whether part
 * of a page or fetched alone, must pass catalog_item_from_json, so later code can read its
 * required members directly. Preview and download first fetch the item and then a second body,
 * which is compared with the item's lap count and best lap, or with its size and digest. No state
 * is kept between calls.
 */
#include "community/catalog.hpp"

#include "accounts/local_profiles.hpp"
#include "accounts/community_publish.hpp"
#include "community/vault_http.hpp"
#include "core/digest.hpp"
#include "core/uuid_text.hpp"
#include "recording/import.hpp"
#include "sessions/runs.hpp"

#include <cmath>
#include <vector>

namespace quill::community {

namespace {

ApiError invalid() { return accounts::catalog_invalid_response_error(); }

// A missing member fails, while an empty array passes.
bool is_text_array(const json::value* v) {
  if (!v || !v->is_array()) return false;
  for (const json::value& e : v->as_array())
    if (!e.is_string()) return false;
  return true;
}

bool preview_point_ok(const json::value& point) {
  // Exactly two members, so once "x" and "z" are both found there is no room for another.
  if (!point.is_object() || point.as_object().size() != 2) return false;
  for (std::string_view axis : {"x", "z"}) {
    const json::value* v = point.as_object().if_contains(axis);
    auto n = v ? json::as_number(*v) : std::nullopt;
    // Written as a negated comparison so that NaN, for which every comparison is false, is refused
    // as well.
    if (!n || !(std::fabs(*n) <= 10'000'000.0)) return false;
  }
  return true;
}

// The item at "/api/catalog/{id}/", checked and naming exactly the id asked for.
std::expected<json::value, ApiError> fetch_item(std::string_view id) {
  auto body = catalog_request("/api/catalog/" + std::string(id) + "/", kCatalogItemLimit);
  if (!body) return std::unexpected(body.error());
  auto item = json::parse(*body);
  if (!item) return std::unexpected(invalid());
  if (auto checked = catalog_item_from_json(*item); !checked)
    return std::unexpected(checked.error());
  // A well-formed item for some other id is refused, so the second request and the item always
  // speak of the same recording.
  if (json::get_string(*item, "id") != id) return std::unexpected(invalid());
  return std::move(*item);
}

} // namespace

std::expected<std::string, ApiError> catalog_request(std::string_view path, std::size_t limit) {
  const accounts::CommunityEndpoint endpoint = accounts::community_endpoint();
  auto client = accounts::community_http_client(kCatalogTimeLimit, endpoint.ca_file);
  if (!client) return std::unexpected(client.error());
  accounts::CommunityRequest request;
  request.path = path;
  request.limit = limit;
  request.mode = accounts::CommunityMode::Catalog;
  auto raw = accounts::community_build_request(*client, endpoint.base_url, request);
  if (!raw) return std::unexpected(raw.error());
  // The server's own status and body are dropped here: a 404 and a 503 both come out as
  // "catalog_unavailable".
  if (raw->status >= 400)
    return std::unexpected(accounts::community_unavailable_error("catalog_unavailable"));
  return std::move(raw->body);
}

ApiResult catalog_list(std::int64_t page, std::string_view q, std::string_view track,
                       std::string_view car) {
  const std::string query = accounts::form_urlencode({{"page", std::to_string(page)},
                                                 {"q", std::string(q)},
                                                 {"track", std::string(track)},
                                                 {"car", std::string(car)}});
  auto body = catalog_request("/api/catalog/?" + query, kCatalogListLimit);
  if (!body) return std::unexpected(body.error());
  auto parsed = json::parse(*body);
  if (!parsed || !parsed->is_object()) return std::unexpected(invalid());
  const json::object& list = parsed->as_object();
  const json::value* items = list.if_contains("items");
  // A page holds at most 12 items; an empty list is accepted.
  if (!items || !items->is_array() || items->as_array().size() > 12)
    return std::unexpected(invalid());
  auto page_no = accounts::json_whole_number(list.if_contains("page"));
  auto pages = accounts::json_whole_number(list.if_contains("pages"));
  auto total = accounts::json_whole_number(list.if_contains("total"));
  // Pages count from 1, but total has no such lower bound, so an empty catalog can answer with
  // page 1 of 1 and total 0.
  if (!page_no || *page_no < 1 || !pages || *pages < 1 || !total) return std::unexpected(invalid());
  if (!is_text_array(list.if_contains("tracks")) || !is_text_array(list.if_contains("cars")))
    return std::unexpected(invalid());
  // One bad item refuses the whole page; items are not dropped one by one, which would leave the
  // page at odds with its total.
  for (const json::value& item : items->as_array())
    if (auto checked = catalog_item_from_json(item); !checked)
      return std::unexpected(checked.error());
  return std::move(*parsed);
}

api::ApiCheck catalog_item_from_json(const json::value& item) {
  if (!item.is_object()) return std::unexpected(invalid());
  const json::object& o = item.as_object();
  // These six members are proved to be strings here, which is what lets the code below, the
  // preview and the download use at() on them.
  for (std::string_view key : {"id", "title", "author", "track_name", "car_name", "sha256"}) {
    const json::value* v = o.if_contains(key);
    if (!v || !v->is_string()) return std::unexpected(invalid());
  }
  if (!core::uuid_canonical_text(o.at("id").as_string())) return std::unexpected(invalid());
  if (!is_hex_digest_any_case(o.at("sha256").as_string())) return std::unexpected(invalid());
  auto size = accounts::json_whole_number(o.if_contains("size_bytes"));
  // The upper bound equals the limit of the download request, so an accepted item never announces
  // a file too large to fetch.
  if (!size || *size < 1 || *size > kCatalogDownloadLimit) return std::unexpected(invalid());
  auto laps = accounts::json_whole_number(o.if_contains("lap_count"));
  if (!laps || *laps < 1) return std::unexpected(invalid());
  const json::value* best_value = o.if_contains("best_lap_s");
  auto best = best_value ? json::as_number(*best_value) : std::nullopt;
  // Zero is refused and 604,800 itself is accepted; the negated form also refuses NaN.
  if (!best || !(*best > 0.0 && *best <= 604'800.0)) return std::unexpected(invalid());
  // The preview outline may be left out, but when the member is present it must be an array, so an
  // explicit null is refused. Up to 128 points are allowed.
  if (const json::value* preview = o.if_contains("track_preview")) {
    if (!preview->is_array() || preview->as_array().size() > 128) return std::unexpected(invalid());
    for (const json::value& point : preview->as_array())
      if (!preview_point_ok(point)) return std::unexpected(invalid());
  }
  return {};
}

// Builds a session from two answers: names come from the checked item and only the laps from the
// analysis data. The laps are normalised and cleaned, the statistics are computed from them here,
// and the result must match what the item claims.
ApiResult catalog_preview(std::string_view id) {
  auto item = fetch_item(id);
  if (!item) return std::unexpected(item.error());
  auto data_body =
      catalog_request("/session-analysis/" + std::string(id) + "/data/", kCatalogPreviewLimit);
  if (!data_body) return std::unexpected(data_body.error());
  auto data = json::parse(*data_body);
  if (!data) return std::unexpected(invalid());
  json::object document;
  document["session_id"] = "catalog-preview-" + std::string(id);
  document["display_name"] = item->at("title");
  document["track_name"] = item->at("track_name");
  document["car_name"] = item->at("car_name");
  document["laps"] = json::copy_member(*data, "laps");
  auto normalised = recording::import_normalize_run(json::value(std::move(document)));
  if (!normalised || !normalised->is_object()) return std::unexpected(invalid());
  json::array laps = sessions::runs_sanitize_laps(json::member_or_null(*normalised, "laps"), false);
  json::object stats =
      sessions::runs_compute_stats(std::span<const json::value>(laps.data(), laps.size()));
  auto count = accounts::json_whole_number(item->as_object().if_contains("lap_count"));
  const json::value* best = stats.if_contains("best_lap_s");
  auto expected_best = json::as_number(item->at("best_lap_s"));
  // The count is taken after cleaning, so if the item says 5 laps and only 4 survive, the preview
  // is refused. The best lap must be equal to the last bit, with no tolerance.
  if (!count || laps.size() != *count || !best || !best->is_number() || !expected_best ||
      best->to_number<double>() != *expected_best)
    return std::unexpected(invalid());
  // A copy, because the summary needs the laps in the row while the array itself is used again for
  // numbering below.
  normalised->as_object()["laps"] = laps;
  auto summary = sessions::runs_summarize_row(*normalised);
  if (!summary) return std::unexpected(invalid());
  (*summary)["laps"] = sessions::runs_number_session_laps(std::move(laps));
  (*summary)["stats"] = std::move(stats);
  json::object out;
  out["session"] = std::move(*summary);
  // The item is moved only now, after its last use; its title and names were copied into the
  // document earlier.
  out["publication"] = std::move(*item);
  return json::value(std::move(out));
}

std::expected<std::pair<std::string, api::CatalogItem>, ApiError>
catalog_download(std::string_view id) {
  auto item = fetch_item(id);
  if (!item) return std::unexpected(item.error());
  auto bytes =
      catalog_request("/api/catalog/" + std::string(id) + "/download/", kCatalogDownloadLimit);
  if (!bytes) return std::unexpected(bytes.error());
  const ApiError mismatch = accounts::community_unavailable_error("catalog_checksum_mismatch");
  auto size = accounts::json_whole_number(item->as_object().if_contains("size_bytes"));
  // The cheap size comparison comes before hashing. Both failures give the same checksum error.
  if (!size || *size != bytes->size()) return std::unexpected(mismatch);
  // The item check accepts a digest in either case, so it is lower-cased before the comparison.
  if (core::sha256_hex(*bytes) != ascii_lower(item->at("sha256").as_string()))
    return std::unexpected(mismatch);
  return std::pair<std::string, api::CatalogItem>(std::move(*bytes), std::move(item->as_object()));
}

} // namespace quill::community
