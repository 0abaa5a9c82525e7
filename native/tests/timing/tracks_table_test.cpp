// The built-in track tables: the generated signature table's layout, the game track IDs, the
// layout table, name keys, game-track lookup and sector thresholds.
#include "timing/tracks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quill::timing {
namespace {

json::value parse(std::string_view text) { return *json::parse(text); }

// The order matters: SignatureTableLayout compares entry i with table row i, so a new layout has
// to go in at its table position. Spelling is compared byte for byte, accents included.
const std::vector<std::string> kNames = {
    "24 Heures du Mans Racing Circuit", "24 Heures du Mans Racing Circuit No Chicane",
    "Alsace - Test Course", "Alsace - Village", "Autodrome Lago Maggiore - Centre",
    "Autodrome Lago Maggiore - East", "Autodrome Lago Maggiore - East End",
    "Autodrome Lago Maggiore - Full Course", "Autodrome Lago Maggiore - West",
    "Autodrome Lago Maggiore - West End", "Autodromo Nazionale Monza",
    "Autodromo Nazionale Monza No Chicane", "Autopolis International Racing Course",
    "Autódromo de Interlagos", "BB Raceway", "Blue Moon Bay Speedway",
    "Blue Moon Bay Speedway - Infield A", "Blue Moon Bay Speedway - Infield B",
    "Brands Hatch Grand Prix Circuit", "Brands Hatch Indy Circuit", "Circuit Gilles-Villeneuve",
    "Circuit de Barcelona-Catalunya GP Layout",
    "Circuit de Barcelona-Catalunya GP Layout No Chicane",
    "Circuit de Barcelona-Catalunya National Layout", "Circuit de Sainte-Croix - A",
    "Circuit de Sainte-Croix - B", "Circuit de Sainte-Croix - C", "Circuit de Spa-Francorchamps",
    "Colorado Springs - Lake", "Daytona Road Course", "Daytona Tri-Oval", "Deep Forest Raceway",
    "Dragon Trail - Gardens", "Dragon Trail - Seaside", "Eiger Nordwand", "Fishermans Ranch",
    "Fuji International Speedway", "Goodwood Motor Circuit", "Grand Valley - Highway 1",
    "Grand Valley - South", "High Speed Ring", "Kyoto Driving Park - Miyabi",
    "Kyoto Driving Park - Yamagiwa", "Kyoto Driving Park - Yamagiwa+Miyabi",
    "Lake Louise Long Track", "Lake Louise Short Track", "Lake Louise Tri-Oval",
    "Michelin Raceway Road Atlanta", "Mount Panorama Motor Racing Circuit",
    "Northern Isle Speedway", "Nürburgring 24h", "Nürburgring Endurance", "Nürburgring GP",
    "Nürburgring Nordschleife", "Red Bull Ring", "Red Bull Ring Short Track",
    "Sardegna - Road Track - A", "Sardegna - Road Track - B", "Sardegna - Road Track - C",
    "Sardegna - Windmills", "Spa 24h Layout", "Special Stage Route X", "Suzuka Circuit",
    "Tokyo Expressway - Central Clockwise", "Tokyo Expressway - Central Counterclockwise",
    "Tokyo Expressway - East Clockwise", "Tokyo Expressway - East Counterclockwise",
    "Tokyo Expressway - South Clockwise", "Tokyo Expressway - South Counterclockwise",
    "Trial Mountain Circuit", "Tsukuba Circuit", "Watkins Glen Long Course",
    "Watkins Glen Short Course", "WeatherTech Raceway Laguna Seca",
    "Willow Springs International Raceway: Big Willow",
    "Willow Springs International Raceway: Horse Thief Mile",
    "Willow Springs International Raceway: Streets of Willow Springs", "Yas Marina Circuit",
    "SUGO International Racing Course", "Suzuka Circuit East Course",
    "Autopolis International Racing Course - Short Course",
    "Circuit de Barcelona-Catalunya Rallycross Layout", "Fuji International Speedway (Short)",
    "Nürburgring Sprint", "Nürburgring Nordschleife Tourist"};

// Holds the forward names only; the name of the twin is derived from them in SignatureTableLayout.
// A layout absent from this set is required to have a null "reverse" field.
const std::set<std::string> kWithTwin = {
    "Alsace - Test Course", "Alsace - Village", "Autodrome Lago Maggiore - Centre",
    "Autodrome Lago Maggiore - East", "Autodrome Lago Maggiore - East End",
    "Autodrome Lago Maggiore - Full Course", "Autodrome Lago Maggiore - West",
    "Autodrome Lago Maggiore - West End", "BB Raceway", "Blue Moon Bay Speedway",
    "Blue Moon Bay Speedway - Infield A", "Blue Moon Bay Speedway - Infield B",
    "Circuit de Sainte-Croix - A", "Circuit de Sainte-Croix - B", "Circuit de Sainte-Croix - C",
    "Colorado Springs - Lake", "Deep Forest Raceway", "Dragon Trail - Gardens",
    "Dragon Trail - Seaside", "Eiger Nordwand", "Fishermans Ranch", "Grand Valley - Highway 1",
    "Grand Valley - South", "High Speed Ring", "Kyoto Driving Park - Yamagiwa",
    "Kyoto Driving Park - Yamagiwa+Miyabi", "Lake Louise Long Track", "Lake Louise Short Track",
    "Lake Louise Tri-Oval", "Nürburgring Endurance", "Sardegna - Road Track - A",
    "Sardegna - Road Track - B", "Sardegna - Road Track - C", "Sardegna - Windmills",
    "Trial Mountain Circuit", "Willow Springs International Raceway: Horse Thief Mile",
    "Willow Springs International Raceway: Streets of Willow Springs"};

// Scans the rows in order and returns the first with this exact name. An unknown name gives a
// reference to a static null value, which outlives the call just as the table row does.
const json::value& record(std::string_view name) {
  for (const json::value& row : track_signature_rows())
    if (json::get_string(row, "official_name") == name) return row;
  static const json::value none;
  return none;
}

// Gives whole and fractional JSON numbers alike as double, so 3586 and 3565.45 can be compared in
// the same way.
double num(const json::value& v, std::string_view key) { return track_number(json::get(v, key)); }

TEST(TracksTable, SignatureTableLayout) {
  const json::value& table = tracks_load_signatures();
  ASSERT_TRUE(table.is_object());
  std::vector<std::string> keys;
  // Collected into a vector in iteration order, so the comparison covers the order of the keys as
  // well as their names.
  for (const auto& m : table.get_object()) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "version", "counts", "dropped_captures",
                                            "signatures"}));
  EXPECT_EQ(*json::get_string(table, "format"), "gt7-tallowmere-track-signatures");
  EXPECT_EQ(*json::get_int(table, "version"), 1);
  // Comparing the compact text pins the values and the field order together. The numbers hang
  // together: 24 from survey and 61 from capture make 85 signatures, and 85 plus 37 reverse
  // layouts make 122 configurations.
  EXPECT_EQ(json::write_compact(*json::get(table, "counts")),
            R"({"configurations":122,"with_signature":85,"from_survey":24,"from_capture":61,)"
            R"("with_path":85,"with_reverse_twin":37,"path_step_m":20,"ambiguous":19,)"
            R"("flagged":5,"reverse_layouts":37})");

  const json::array& dropped = *json::get_array(table, "dropped_captures");
  ASSERT_EQ(dropped.size(), 7u);
  int superseded = 0;
  for (const json::value& d : dropped) {
    for (auto key : {"file", "official_id", "official_name", "closes_at_m", "length_m"})
      EXPECT_TRUE(json::get(d, key)) << key;
    // has_value() adds 0 or 1, so the sum is the number of dropped captures that name a successor:
    // six of the seven.
    superseded += json::get_string(d, "superseded_by_capture").has_value();
  }
  EXPECT_EQ(superseded, 6);

  // The records in table order, with the counts the counts object claims.
  const json::array& rows = track_signature_rows();
  // Has to stop the test on a mismatch, because the loop below indexes kNames with the row number.
  ASSERT_EQ(rows.size(), kNames.size());
  // Tallied from the rows themselves and compared after the loop, so the counts object can't drift
  // away from the records it describes.
  int survey = 0, twins = 0, ambiguous = 0, flagged = 0, null_ids = 0, fractional = 0;
  std::set<std::string> ids;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const json::value& r = rows[i];
    const std::string name(*json::get_string(r, "official_name"));
    EXPECT_EQ(name, kNames[i]) << i;
    survey += json::get_string(r, "provenance") == "survey";
    ambiguous += !json::get_array(r, "ambiguous_with")->empty();
    flagged += !json::get_array(r, "flags")->empty();
    // An official ID may be null, but two rows may not share one: insert().second is false for an
    // ID already in the set.
    const json::value* id = json::get(r, "official_id");
    if (id->is_null())
      ++null_ids;
    else
      EXPECT_TRUE(ids.insert(std::string(id->get_string())).second) << name;

    const json::value* reverse = json::get(r, "reverse");
    // Checks both directions: a listed layout without a twin fails, and so does a twin on a layout
    // that isn't listed.
    EXPECT_EQ(!reverse->is_null(), kWithTwin.count(name) == 1) << name;
    if (!reverse->is_null()) {
      ++twins;
      // Twins are named by adding " (Reverse)", as in "BB Raceway (Reverse)". The Endurance layout
      // is the one exception, with a name of its own.
      const std::string expected =
          name == "Nürburgring Endurance" ? "Nürburgring Endurance II" : name + " (Reverse)";
      EXPECT_EQ(*json::get_string(*reverse, "official_name"), expected);
    }
    const bool grouped = name == "Nürburgring Nordschleife" ||
                         name == "Nürburgring Nordschleife Tourist";
    // The two Nordschleife layouts share one group. For every other row the field must be absent,
    // which get_string reports as nullopt.
    EXPECT_EQ(json::get_string(r, "start_finish_group"),
              grouped ? std::optional<std::string_view>("nordschleife") : std::nullopt)
        << name;

    // Points about 20 m apart, open, closing within the whole-lap limit of the record's length.
    const TrackPoints pts = track_path_points(json::get(r, "path"));
    // Fatal because the code below divides by size() - 1 and reads front() and back(), which need
    // at least two points. The lower bound of 48 is the size of the Northern Isle path.
    ASSERT_GE(pts.size(), 48u) << name;
    ASSERT_LE(pts.size(), 1479u) << name;
    // Sums the segments between neighbouring points only. The stretch from the last point back to
    // the first is left out here and added for the lap below.
    double along = 0;
    for (std::size_t k = 1; k < pts.size(); ++k)
      along += std::hypot(pts[k].x - pts[k - 1].x, pts[k].z - pts[k - 1].z);
    // An open path of n points has n - 1 segments, so 48 points are divided by 47. The limits of
    // 17 and 23 m leave room around the nominal path_step_m of 20.
    const double spacing = along / static_cast<double>(pts.size() - 1);
    EXPECT_GT(spacing, 17.0) << name;
    EXPECT_LT(spacing, 23.0) << name;
    EXPECT_TRUE(track_path_closes(json::get(r, "path"), num(r, "length_m"))) << name;
    // Adding the closing segment turns the open path into a full lap. That may differ from the
    // recorded length by 2 %: for 13550 m, anything from 13279 to 13821 m passes.
    const double lap = along + std::hypot(pts.back().x - pts.front().x,
                                          pts.back().z - pts.front().z);
    EXPECT_NEAR(lap / num(r, "length_m"), 1.0, 0.02) << name;
    // A single coordinate not stored as an integer is enough to count the whole path as
    // fractional.
    bool whole = true;
    for (const json::value& p : *json::get_array(r, "path"))
      for (const json::value& c : p.get_array()) whole = whole && c.is_int64();
    fractional += !whole;
  }
  EXPECT_EQ(survey, 24);
  // Rows that don't come from the survey must account for all 61 captures, so a third kind of
  // provenance would go unnoticed here but a wrong total would not.
  EXPECT_EQ(static_cast<int>(rows.size()) - survey, 61);
  EXPECT_EQ(twins, 37);
  EXPECT_EQ(ambiguous, 19);
  EXPECT_EQ(flagged, 5);
  EXPECT_EQ(null_ids, 2);
  EXPECT_EQ(fractional, 9);
}

TEST(TracksTable, TellingRows) {
  // Lengths and bounds are compared with EXPECT_EQ and not with a tolerance, so they have to be
  // written with all the digits the table holds.
  struct Row {
    const char* name;
    const char* id;  // nullptr: null
    double length, min_x, max_x, min_z, max_z;
    std::size_t points;
  };
  const Row rows[] = {
      {"24 Heures du Mans Racing Circuit", "c272b2", 13550.0, -1353.3, 1372.8, -2570.9, 2808.7,
       658},
      {"Nürburgring Nordschleife", "12ceac", 20701.0, -3042.2, 3044.9, -3167.9, 1677.5, 1011},
      {"Nürburgring Nordschleife Tourist", "8dd16b", 20649.479, -3043.6552734375,
       3043.970947265625, -3169.176025390625, 1678.6571044921875, 1034},
      {"SUGO International Racing Course", nullptr, 3565.45, -532.63, 538.28, -262.31, 263.92,
       180},
  };
  for (const Row& row : rows) {
    const json::value& r = record(row.name);
    SCOPED_TRACE(row.name);
    // A null ID needs its own check: get_string would give nullopt both for a null field and for a
    // missing one, whereas is_null() requires the field to be present.
    if (row.id)
      EXPECT_EQ(json::get_string(r, "official_id"), row.id);
    else
      EXPECT_TRUE(json::get(r, "official_id")->is_null());
    EXPECT_EQ(num(r, "length_m"), row.length);
    EXPECT_EQ(num(r, "min_x"), row.min_x);
    EXPECT_EQ(num(r, "max_x"), row.max_x);
    EXPECT_EQ(num(r, "min_z"), row.min_z);
    EXPECT_EQ(num(r, "max_z"), row.max_z);
    EXPECT_EQ(json::get_array(r, "path")->size(), row.points);
  }
  const json::value& le_mans = record("24 Heures du Mans Racing Circuit");
  // The layouts with and without the chicane are hard to tell apart: 13550 m against 13494 m is a
  // difference of 56 m, about 0.4 %, and their western bounds agree within 10 m. So the row
  // carries the other layout's ID as ambiguous.
  EXPECT_EQ(json::write_compact(*json::get(le_mans, "ambiguous_with")), R"(["fbd5bc"])");
  const json::value& no_chicane = record("24 Heures du Mans Racing Circuit No Chicane");
  EXPECT_EQ(json::get_string(no_chicane, "official_id"), "fbd5bc");
  EXPECT_EQ(num(no_chicane, "length_m"), 13494.0);
  EXPECT_NEAR(num(no_chicane, "min_x"), -1353.3, 10);

  const json::value& sugo = record("SUGO International Racing Course");
  // The official length is kept beside the signature length and isn't used in place of it: 3586 m
  // against 3565.45 m for the same course.
  EXPECT_EQ(num(sugo, "official_length_m"), 3586);
  EXPECT_TRUE(json::get_object(sugo, "capture_source"));

  // The Nordschleife starts where it says, the Tourist layout about 950 m away from it.
  const TrackPoints nord = track_path_points(json::get(record("Nürburgring Nordschleife"), "path"));
  const TrackPoints tourist =
      track_path_points(json::get(record("Nürburgring Nordschleife Tourist"), "path"));
  // The Nordschleife path has whole coordinates here and is compared exactly. The Tourist path has
  // fractional ones, hence the tiny tolerance below.
  EXPECT_EQ(nord.front().x, -959);
  EXPECT_EQ(nord.front().z, 1532);
  EXPECT_NEAR(tourist.front().x, -184.889, 1e-9);
  EXPECT_NEAR(tourist.front().z, 982.096, 1e-9);
  // Worked out from the two starts: 774.1 m apart in x and 549.9 m in z give about 949.6 m, inside
  // the 945 to 955 m allowed.
  EXPECT_NEAR(std::hypot(nord.front().x - tourist.front().x, nord.front().z - tourist.front().z),
              950, 5);

  // Northern Isle: the shortest layout and the fewest points.
  const json::value& isle = record("Northern Isle Speedway");
  EXPECT_EQ(json::get_string(isle, "official_id"), "6e659a");
  EXPECT_EQ(json::write_compact(*json::get(isle, "flags")), R"(["catalog_length_disagrees"])");
  // First shows that no row falls below 975 m or 48 points; the checks after the loop then show
  // that Northern Isle sits exactly on both limits. The two figures fit together, as 975 m over 48
  // points is about 20.3 m a step.
  for (const json::value& r : track_signature_rows()) {
    EXPECT_GE(num(r, "length_m"), 975.0);
    EXPECT_GE(json::get_array(r, "path")->size(), 48u);
  }
  EXPECT_EQ(num(isle, "length_m"), 975.0);
  EXPECT_EQ(json::get_array(isle, "path")->size(), 48u);
}

// The four layouts with known real reference lines carry those lines unchanged.
TEST(TracksTable, RealPathsAreUsed) {
  std::ifstream in(std::string(QUILL_SOURCE_DIR) + "/tools/track_data/real-track-paths.json");
  std::stringstream text;
  text << in.rdbuf();
  // A file that can't be opened leaves the text empty, which is no valid JSON, so the assertion
  // below stops the test before anything is read from it.
  auto real = json::parse(text.str());
  ASSERT_TRUE(real);
  const json::array& tracks = *json::get_array(*real, "tracks");
  ASSERT_EQ(tracks.size(), 4u);
  for (const json::value& t : tracks) {
    const json::value& r = record(*json::get_string(t, "official_name"));
    // Puts the layout's name into each failure message of this round, since the checks below
    // compare long paths and plain numbers.
    SCOPED_TRACE(json::write_compact(*json::get(t, "official_name")));
    // Compares the JSON values whole, so a point that was moved, dropped, added or reordered makes
    // the path differ.
    EXPECT_EQ(*json::get(r, "path"), *json::get(t, "path"));
    // The signature takes its length from the distance driven in the source data, which is stored
    // there under another field name.
    EXPECT_EQ(num(r, "length_m"), num(t, "driven_length_m"));
    for (auto key : {"min_x", "max_x", "min_z", "max_z"}) EXPECT_EQ(num(r, key), num(t, key));
  }
}

TEST(TracksTable, GameTrackIdsAndLayouts) {
  const json::object& ids = tracks_load_game_track_ids().get_object();
  ASSERT_EQ(ids.size(), 122u);
  // Starting below zero lets an ID of 0 through. The keys are text but must rise as numbers: 95,
  // 439, 2004 is right, though sorting them as text would put "2004" first. Strict growth also
  // rules out one ID written in two ways.
  long previous = -1;
  for (const auto& m : ids) {
    const long id = std::stol(std::string(m.key()));
    EXPECT_GT(id, previous);
    previous = id;
    EXPECT_TRUE(m.value().is_string());
  }
  // Names in this table differ from the signature table's: no umlaut here, and "Reverse" without
  // parentheses. So a name found by ID can't be assumed to match an official_name directly.
  EXPECT_EQ(ids.at("95"), "Nurburgring Nordschleife");
  EXPECT_EQ(ids.at("2004"), "Circuit Gilles-Villeneuve");
  EXPECT_EQ(ids.at("439"), "Alsace - Village Reverse");

  const json::value& layouts = tracks_load_sectors();
  EXPECT_EQ(json::get_string(layouts, "format"), "gt7-track-layout-metadata");
  std::vector<std::string> names;
  for (const json::value& e : *json::get_array(layouts, "tracks")) {
    names.emplace_back(*json::get_string(e, "official_name"));
    // No built-in entry carries thresholds of its own, which is why the SectorThresholds test
    // expects estimated thirds even for a listed layout.
    EXPECT_FALSE(json::get(e, "sector_thresholds"));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Autodromo Nazionale Monza",
                                             "Circuit de Spa-Francorchamps", "Daytona Tri-Oval",
                                             "Suzuka Circuit",
                                             "SUGO International Racing Course"}));
}

TEST(TracksTable, GameTrackLookup) {
  // The ID is handed over as a pointer to a JSON value, so a number, a text and a missing ID are
  // three distinct inputs.
  const json::value n95 = 95;
  const json::value text95 = "95";
  const json::value custom = parse(R"({"95":"Custom"})");
  const json::value nulled = parse(R"({"95":null})");
  // The mapping is searched by the ID's JSON text. The number 95 becomes 95, but the text "95"
  // keeps its quotation marks, so only a key that contains the quotes matches it.
  const json::value quoted = parse(R"({"\"95\"":"Quoted"})");
  EXPECT_EQ(track_lookup_game_track(&n95, nullptr), "Nurburgring Nordschleife");
  EXPECT_EQ(track_lookup_game_track(&n95, &custom), "Custom");
  // An entry in the user's mapping decides even when its value is null; the built-in name for 95
  // is not used instead.
  EXPECT_TRUE(track_lookup_game_track(&n95, &nulled).is_null());
  // With its quotation marks the text ID matches no built-in key, so it isn't treated as the
  // number 95.
  EXPECT_TRUE(track_lookup_game_track(&text95, nullptr).is_null());
  EXPECT_EQ(track_lookup_game_track(&text95, &quoted), "Quoted");
  const json::value n3 = 3;
  // A numeric ID that the built-in table doesn't hold gives null and no error.
  EXPECT_TRUE(track_lookup_game_track(&n3, nullptr).is_null());
  EXPECT_TRUE(track_lookup_game_track(nullptr, nullptr).is_null());
  const json::value null_mapped = parse(R"({"null":"From null"})");
  // A missing ID is looked up under the key "null", so a mapping can supply a name for it. Without
  // such an entry the answer is null, as above.
  EXPECT_EQ(track_lookup_game_track(nullptr, &null_mapped), "From null");
}

TEST(TracksTable, NameKeys) {
  // The key is lower case without spaces or hyphens, so the two spellings "Suzuka Circuit" and
  // "suzuka-circuit" meet in one key.
  EXPECT_EQ(track_name_key("Suzuka Circuit"), "suzukacircuit");
  EXPECT_EQ(track_name_key("suzuka-circuit"), "suzukacircuit");
  EXPECT_EQ(track_name_key("Nürburgring 24h"), "nürburgring24h");
  // Accented letters stay as they are in the key, so a name typed without the umlaut is a
  // different name.
  EXPECT_NE(track_name_key("Nürburgring"), track_name_key("Nurburgring"));
  EXPECT_NE(track_name_key("Lago - Center"), track_name_key("Lago - Centre"));
  // track_normalize_name goes further than the key: it brings "Center" and "Centre" together,
  // which the line above shows track_name_key keeping apart.
  EXPECT_EQ(track_normalize_name("Autodrome Lago Maggiore - Center"),
            track_normalize_name("Autodrome Lago Maggiore - Centre"));
  // Here "Race Track" and "racing circuit" count as the same wording, so two sources that describe
  // one venue differently still agree.
  EXPECT_EQ(track_normalize_name("Fuji Race Track"), track_normalize_name("Fuji racing circuit"));
  EXPECT_EQ(track_normalize_name(""), "");
}

TEST(TracksTable, SectorThresholds) {
  const std::string thirds = R"([[0.3333333333333333,0.6666666666666666],"estimated_thirds"])";
  // Covers names listed in the layout table without thresholds, an unlisted name and an empty one.
  // They all end in the same estimated thirds, so callers get two usable thresholds in each case.
  for (auto name : {"Suzuka Circuit", "suzuka-circuit", "SUGO International Racing Course", "",
                    "No Such Track"})
    EXPECT_EQ(json::write_compact(track_sector_thresholds(name)), thirds) << name;
}

TEST(TracksTable, SectorThresholdsFromLayoutEntries) {
  // Splices the thresholds in as raw JSON text, so the cases below can hold a list of the wrong
  // length, a text element or null.
  auto table = [](std::string_view thresholds) {
    return parse(std::string(R"({"tracks":[{"official_name":"Suzuka Circuit","sector_thresholds":)") +
                 std::string(thresholds) + "}]}");
  };
  const std::string thirds = R"([[0.3333333333333333,0.6666666666666666],"estimated_thirds"])";
  // Thresholds may be listed in any order and come back ascending, 0.7 and 0.3 as 0.3 and 0.7. The
  // name is matched through its key, so the lower-case spelling finds the entry.
  EXPECT_EQ(json::write_compact(track_sector_thresholds_in(table("[0.7,0.3]"), "suzuka circuit")),
            R"([[0.3,0.7],"track_metadata"])");
  // Two different numbers strictly between 0 and 1 are required. The cases break this in turn:
  // equal values, 0 as a bound, 1 as a bound, one value only, a text instead of a number, and
  // null.
  for (auto bad : {"[0.5,0.5]", "[0,0.5]", "[0.3,1]", "[0.3]", R"(["0.3",0.7])", "null"})
    EXPECT_EQ(json::write_compact(track_sector_thresholds_in(table(bad), "Suzuka Circuit")), thirds)
        << bad;
  // The later entry of a name decides even when it is unusable.
  const json::value two = parse(
      R"({"tracks":[{"official_name":"Suzuka Circuit","sector_thresholds":[0.2,0.6]},)"
      R"({"official_name":"SUZUKA CIRCUIT","sector_thresholds":[0.5,0.5]},{"official_name":7}]})");
  // Both spellings have the same key, so the unusable 0.5, 0.5 replaces the valid 0.2, 0.6 and the
  // thirds come out. The entry whose name is a number must not disturb the lookup.
  EXPECT_EQ(json::write_compact(track_sector_thresholds_in(two, "Suzuka Circuit")), thirds);
}

}  // namespace
}  // namespace quill::timing
