// The public catalog against the stand-in community service: the checks of items and pages, the
// in-memory preview cross-checked against its item, the checked download, and the catalog
// routes of the real service.
#include "vault_standin.hpp"

#include "community/catalog.hpp"

using namespace quill;
using namespace quill::community::testing;

namespace {

class CatalogTest : public CommunityFixture {};

// The id contains hexadecimal letters, which the preview test needs: its capital form must be a
// different text.
const std::string kItem = "3a7c5e90-1b2d-4c6e-8f10-2a3b4c5d6e7f";

// The third sector takes the remainder, so the three add up to the lap time even when a third is
// not exact. A lap of 80.25 s gives 26.75 s for each.
json::object lap(int n, double t) {
  json::object out;
  out["lap_number"] = n;
  out["lap_time_s"] = t;
  out["is_partial"] = false;
  out["sectors"] = json::array{t / 3, t / 3, t - 2 * (t / 3)};
  return out;
}

// A published run of three laps (best 80.25 s), its document and its item.
struct Publication {
  json::object item;
  json::value data;
  std::string document;
};

// Builds the three parts so that they agree: the digest and size are computed from the document,
// while the lap count and best lap are written by hand and must follow any change to the laps.
Publication publication() {
  Publication p;
  json::array laps{lap(1, 81.5), lap(2, 80.25), lap(3, 82.0)};
  json::object doc;
  doc["session_id"] = "published-1";
  doc["display_name"] = "Evening run";
  doc["track_name"] = "Test Circuit";
  doc["car_name"] = "Test Car";
  doc["laps"] = laps;
  p.document = json::write_compact(doc);
  // The data carries the same laps as the document plus an unrelated member, so a preview built
  // from it must cope with members it does not use.
  p.data = json::object{{"laps", laps}, {"other", 1}};
  p.item["id"] = kItem;
  p.item["title"] = "Evening run";
  p.item["author"] = "Someone";
  p.item["track_name"] = "Test Circuit";
  p.item["car_name"] = "Test Car";
  p.item["sha256"] = core::sha256_hex(p.document);
  p.item["size_bytes"] = p.document.size();
  p.item["lap_count"] = 3;
  p.item["best_lap_s"] = 80.25;
  // One coordinate is a fraction and the other an integer, so the accepted item covers both kinds
  // of number.
  p.item["track_preview"] = json::array{json::object{{"x", 1.0}, {"z", -2}}};
  return p;
}

json::object catalog_control(const std::vector<json::object>& items, const Publication& p) {
  json::array list;
  for (const auto& i : items)
    list.push_back(i);
  json::object catalog;
  catalog["items"] = list;
  catalog["data"] = json::object{{kItem, p.data}};
  catalog["documents"] = json::object{{kItem, p.document}};
  return json::object{{"catalog", catalog}};
}

TEST(CatalogItems, ItemsAreCheckedMemberByMember) {
  const json::object good = publication().item;
  // Both helpers work on a copy of the good item, so each case differs from it in one member and a
  // refusal can be traced to that member.
  auto with = [&](std::string_view key, json::value v) {
    json::object o = good;
    o[key] = std::move(v);
    return json::value(o);
  };
  auto without = [&](std::string_view key) {
    json::object o = good;
    o.erase(key);
    return json::value(o);
  };
  json::array points;
  // These points sit on two bounds at once: 128 is the largest count and 10,000,000 the largest
  // coordinate accepted. One further point makes the refused list.
  for (int i = 0; i < 128; ++i)
    points.push_back(json::object{{"x", i}, {"z", 10'000'000}});
  json::array too_many = points;
  too_many.push_back(json::object{{"x", 0}, {"z", 0}});
  struct Case {
    const char* name;
    json::value item;
    bool accepted;
  };
  // The size bound is 16 * 1024 * 1024 = 16,777,216 bytes and the lap bound 7 * 24 * 3600 =
  // 604,800 seconds. Both bounds are accepted and the next value up is not. A size of 10.0 is
  // refused although it is whole, because it is not an integer. An absent preview is fine, but
  // null is not.
  const std::vector<Case> cases = {
      {"as published", json::value(good), true},
      {"digest in capitals", with("sha256", json::value(std::string(64, 'F'))), true},
      {"largest size", with("size_bytes", 16'777'216), true},
      {"size 0", with("size_bytes", 0), false},
      {"size over 16 MiB", with("size_bytes", 16'777'217), false},
      {"size as a fraction", with("size_bytes", 10.0), false},
      {"lap count 0", with("lap_count", 0), false},
      {"best lap of a week", with("best_lap_s", 604'800), true},
      {"best lap over a week", with("best_lap_s", 604'800.001), false},
      {"best lap 0", with("best_lap_s", 0), false},
      {"no preview", without("track_preview"), true},
      {"empty preview", with("track_preview", json::array{}), true},
      {"128 points at the bound", with("track_preview", points), true},
      {"129 points", with("track_preview", too_many), false},
      {"null preview", with("track_preview", nullptr), false},
      {"third member",
       with("track_preview", json::array{json::object{{"x", 1}, {"z", 1}, {"y", 1}}}), false},
      {"text coordinate", with("track_preview", json::array{json::object{{"x", "1"}, {"z", 1}}}),
       false},
      {"coordinate out of range",
       with("track_preview", json::array{json::object{{"x", 10'000'001}, {"z", 1}}}), false},
      {"id not a UUID", with("id", json::value("item-1")), false},
      {"63-digit digest", with("sha256", json::value(std::string(63, 'a'))), false},
      {"author missing", without("author"), false},
      {"not an object", json::value(json::array{}), false},
  };
  for (const Case& c : cases) {
    auto checked = community::catalog_item_from_json(c.item);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.name;
    if (!checked) {
      // Every kind of fault gives the same error, so a caller cannot tell from it which member was
      // wrong.
      EXPECT_EQ(checked.error(), (core::ApiError{502, "catalog_invalid_response"})) << c.name;
    }
  }
}

TEST_F(CatalogTest, ListSendsAllFourPairsAndChecksThePage) {
  Standin& standin = Standin::get();
  const Publication p = publication();
  // Twelve is the largest page accepted, since the thirteen items below are refused. All twelve
  // share one id, which the page check allows.
  std::vector<json::object> twelve(12, p.item);
  standin.control(catalog_control(twelve, p));
  // Marks the end of the request log, so that only requests made after this point are examined.
  const std::size_t before = standin.log_size();
  auto page = community::catalog_list(1, "two words", "", "Ünï/car");
  ASSERT_TRUE(page) << page.error().code;
  EXPECT_EQ(page->at("items").as_array().size(), 12u);
  auto sent = standin.log_since(before);
  ASSERT_EQ(sent.size(), 1u);
  // The empty track filter is still sent. Spaces become a plus sign, the slash becomes %2F, and
  // the letters outside ASCII are escaped byte by byte in UTF-8.
  EXPECT_EQ(sent[0].at("target"),
            "/api/catalog/?page=1&q=two+words&track=&car=%C3%9Cn%C3%AF%2Fcar");
  // The catalog is public, so the request must carry no credentials.
  EXPECT_FALSE(sent[0].at("headers").as_object().contains("authorization"));

  auto with_body = [](const std::string& body) {
    return R"({"/api/catalog/":{"body":)" + body + "}}";
  };
  const std::string item = json::write_compact(p.item);
  std::string thirteen = "[";
  for (int i = 0; i < 13; ++i)
    thirteen += (i ? "," : "") + item;
  thirteen += "]";
  struct Case {
    const char* name;
    std::string control;
    std::string expected;
  };
  // The errors depend on the kind of answer. A body of the wrong shape gives 502, a 404 that is
  // not JSON keeps its status with the same code, and a JSON 401 or a redirect counts as the
  // service being unavailable.
  const std::vector<Case> cases = {
      {"empty catalog",
       with_body(R"({"items":[],"page":1,"pages":1,"total":0,"tracks":[],"cars":[]})"), "ok"},
      {"13 items",
       with_body(R"({"items":)" + thirteen +
                 R"(,"page":1,"pages":1,"total":13,"tracks":[],"cars":[]})"),
       "502 catalog_invalid_response"},
      {"page 0", with_body(R"({"items":[],"page":0,"pages":1,"total":0,"tracks":[],"cars":[]})"),
       "502 catalog_invalid_response"},
      {"a number among the tracks",
       with_body(R"({"items":[],"page":1,"pages":1,"total":0,"tracks":[1],"cars":[]})"),
       "502 catalog_invalid_response"},
      {"a broken item",
       with_body(R"({"items":[{"id":"x"}],"page":1,"pages":1,"total":1,"tracks":[],"cars":[]})"),
       "502 catalog_invalid_response"},
      {"HTML 404", R"({"/api/catalog/":{"mode":"html404"}})", "404 catalog_invalid_response"},
      {"JSON 401", R"({"/api/catalog/":{"mode":"unauthorized"}})", "502 catalog_unavailable"},
      {"redirect", R"({"/api/catalog/":{"mode":"redirect"}})", "502 catalog_unavailable"},
  };
  for (const Case& c : cases) {
    standin.control_text(c.control);
    // Asks for page 2 while the empty catalog answers page 1 and is accepted, so the page number
    // in the answer need not match the request.
    auto answer = community::catalog_list(2, "", "", "");
    EXPECT_EQ(answer ? std::string("ok")
                     : std::to_string(answer.error().status) + " " + answer.error().code,
              c.expected)
        << c.name;
  }
}

TEST_F(CatalogTest, PreviewIsBuiltInMemoryAndMustAgreeWithItsItem) {
  Standin& standin = Standin::get();
  const Publication p = publication();
  standin.control(catalog_control({p.item}, p));
  auto preview = community::catalog_preview(kItem);
  ASSERT_TRUE(preview) << preview.error().code;
  const json::value& session = preview->at("session");
  EXPECT_EQ(session.at("laps").as_array().size(), 3u);
  // Numbered as the archive numbers them once the copy is imported: 3, 2, 1 from the highest.
  std::int64_t shown = 3;
  for (const json::value& lap : session.at("laps").as_array())
    EXPECT_EQ(lap.at("session_lap_number"), json::value(shown--));
  EXPECT_EQ(session.at("stats").at("best_lap_s"), json::value(80.25));
  // The session id is derived from the item, not taken from the "published-1" in the document.
  EXPECT_EQ(session.at("session_id"), json::value("catalog-preview-" + kItem));
  EXPECT_EQ(preview->at("publication"), json::value(p.item));

  struct Case {
    const char* name;
    std::string key;
    json::value value;
  };
  std::string upper = kItem;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each value is valid in itself or differs only in letter case, so the item alone does not look
  // broken. It fails because it disagrees with the three laps, the best time of 80.25 s or the id
  // that was asked for.
  const std::vector<Case> cases = {
      {"lap count differs", "lap_count", 4},
      {"best lap differs by a thousandth", "best_lap_s", 80.251},
      {"id in capitals", "id", json::value(upper)},
  };
  for (const Case& c : cases) {
    json::object item = p.item;
    item[c.key] = c.value;
    // Only the item is altered. The laps behind it stay as published, which creates the
    // disagreement.
    json::object control = catalog_control({item}, p);
    // The item answer is served by id; the capital id is served under the asked-for path.
    control["/api/catalog/" + kItem + "/"] = json::object{{"body", item}};
    standin.control(control);
    auto refused = community::catalog_preview(kItem);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), (core::ApiError{502, "catalog_invalid_response"})) << c.name;
  }
}

TEST_F(CatalogTest, DownloadMustMatchTheItemsSizeAndDigest) {
  Standin& standin = Standin::get();
  Publication p = publication();
  // The capital digest must match the document all the same, so the comparison ignores letter
  // case.
  std::string upper(p.item.at("sha256").as_string());
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  p.item["sha256"] = upper;
  standin.control(catalog_control({p.item}, p));
  auto download = community::catalog_download(kItem);
  ASSERT_TRUE(download) << download.error().code;
  EXPECT_EQ(download->first, p.document);
  // The item comes back as it was published, with its capital digest unchanged.
  EXPECT_EQ(json::value(download->second), json::value(p.item));

  json::object control = catalog_control({p.item}, p);
  // The star stands for the id in the path, so the altered download applies to any item while the
  // item answer itself stays good.
  control["/api/catalog/*/download/"] = json::object{{"mode", "short"}};
  standin.control(control);
  auto short_one = community::catalog_download(kItem);
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error(), (core::ApiError{502, "catalog_checksum_mismatch"}));
}

TEST_F(CatalogTest, CatalogRoutesOfTheRealService) {
  Standin& standin = Standin::get();
  const Publication p = publication();
  standin.control(catalog_control({p.item}, p));
  const fs::path data = root_ / "data";
  fs::create_directories(data);
  // Starts the service on its own data folder, so the session counts below come from this test
  // alone.
  Host host(data);
  ASSERT_GT(host.ready().port, 0);

  const std::size_t before = standin.log_size();
  auto list = host.call("GET", "/api/catalog?q=two%20words");
  ASSERT_EQ(list.status, 200) << list.text;
  auto sent = standin.log_since(before);
  ASSERT_EQ(sent.size(), 1u);
  // The route decodes the %20 and the client writes it again as a plus sign. A missing page
  // becomes 1 and missing filters are sent empty.
  EXPECT_EQ(sent[0].at("target"), "/api/catalog/?page=1&q=two+words&track=&car=");

  auto preview = host.call("GET", "/api/catalog/" + kItem + "/preview");
  ASSERT_EQ(preview.status, 200) << preview.text;
  // The count is wrapped as a JSON value so that it can be compared directly with the number in
  // the item.
  EXPECT_EQ(json::value(preview.body.at("session").at("laps").as_array().size()),
            p.item.at("lap_count"));
  EXPECT_EQ(preview.body.at("session").at("stats").at("best_lap_s"), p.item.at("best_lap_s"));

  auto imported = host.call("POST", "/api/catalog/" + kItem + "/import");
  ASSERT_EQ(imported.status, 200) << imported.text;
  EXPECT_EQ(sqlite(data / "player_runs.sqlite3", "SELECT count(*) FROM sessions"), "1\n");

  json::object control = catalog_control({p.item}, p);
  control["/api/catalog/*/download/"] = json::object{{"mode", "short"}};
  standin.control(control);
  auto short_one = host.call("POST", "/api/catalog/" + kItem + "/import");
  EXPECT_EQ(short_one.status, 502);
  // The direct download reports this same failure as "catalog_checksum_mismatch". The import route
  // answers with the more general code.
  EXPECT_EQ(detail_of(short_one), "catalog_unavailable");
  // Still the one session from the first import, so the failed download added no row and removed
  // none.
  EXPECT_EQ(sqlite(data / "player_runs.sqlite3", "SELECT count(*) FROM sessions"), "1\n");
}

} // namespace
