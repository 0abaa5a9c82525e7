/*
 * Settles a car's name, id and category from a sample's extras, a stored row and a built-in list,
 * and compares the JSON text that comes out. Further tests load the shared list from several
 * threads, look at the line ends of the embedded CSV and run parse_car_list over faulty rows. The
 * two halves depend on each other: the car cases need id 24 listed and id 100 absent, which a list
 * test asserts.
 */
#include "core/embedded.hpp"
#include "presentation/presentation.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace quill;

using presentation::test::parse;

// The extras id decides whether the row may contribute. With car_id 100, a row of id 200 or of no
// id adds nothing, while a row of id 100 adds the name Stored and replaces gr3 by GR4. Names come
// from extras, then the row's car_name, then the list. An id of 0 ends the search with null, but
// "x" and null let it go on, so vehicle_id 24.9 is reached and cut to 24.
TEST(CarInfo, ExtrasAgainstStoredRow) {
  struct Case {
    const char* what;
    const char* sample;
    const char* row;
    const char* expected;
  };
  // In the built-in list: 24 = "180SX Type X '96"; 100 and 200 are not listed.
  const Case cases[] = {
      {"nothing at all", "null", "null", R"({"name":null,"id":null,"category":null})"},
      {"sample without extras", R"({"speed_kph":10})", "null",
       R"({"name":null,"id":null,"category":null})"},
      {"id 0 decides, car_code is not consulted", R"({"extras":{"car_id":0,"car_code":812}})",
       "null", R"({"name":null,"id":null,"category":null})"},
      {"negative id does not count", R"({"extras":{"car_id":-5}})", "null",
       R"({"name":null,"id":null,"category":null})"},
      {"blank name falls through to a number", R"({"extras":{"car_name":"   ","car_model":71}})",
       "null", R"({"name":"71","id":null,"category":null})"},
      {"null name falls through, text trimmed",
       R"({"extras":{"car_name":null,"vehicle_name":"\u00a0Supra \n"}})", "null",
       R"({"name":"Supra","id":null,"category":null})"},
      {"id text read as whole number, name from list", R"({"extras":{"car_id":" 24 "}})", "null",
       R"({"name":"180SX Type X '96","id":24,"category":null})"},
      {"later id member when earlier ones do not read",
       R"({"extras":{"car_id":"x","car_code":null,"vehicle_id":24.9}})", "null",
       R"({"name":"180SX Type X '96","id":24,"category":null})"},
      {"row with another id is ignored", R"({"extras":{"car_id":100,"car_category":"gr3"}})",
       R"({"car_id":200,"car_name":"Other","car_category":"GR4"})",
       R"({"name":null,"id":100,"category":"GR3"})"},
      {"row without an id is ignored when the sample has one",
       R"({"extras":{"car_id":100,"car_category":"gr3"}})",
       R"({"car_name":"Other","car_category":"GR4"})",
       R"({"name":null,"id":100,"category":"GR3"})"},
      {"row with the same id wins the category",
       R"({"extras":{"car_id":100,"car_category":"gr3"}})",
       R"({"car_id":100,"car_name":"Stored","car_category":"Gr4"})",
       R"({"name":"Stored","id":100,"category":"GR4"})"},
      {"row category that does not normalise keeps the sample's",
       R"({"extras":{"car_id":100,"car_category":"gr3"}})",
       R"({"model_id":"100","car_category":"Gr.4"})", R"({"name":null,"id":100,"category":"GR3"})"},
      {"no id nor name in extras: row gives name, category, no id",
       R"({"extras":{"car_category":"GR2"}})", R"({"car_name":"Stored","car_category":"gr1"})",
       R"({"name":"Stored","id":null,"category":"GR1"})"},
      {"category in extras without an id does not count", R"({"extras":{"car_category":"GR2"}})",
       "null", R"({"name":null,"id":null,"category":null})"},
      {"row id used when the sample has none, name from list", R"({"extras":{}})",
       R"({"car_code":24})", R"({"name":"180SX Type X '96","id":24,"category":null})"},
      {"row id under a later name", R"({"extras":{}})", R"({"car_id":0,"vehicle_id":100})",
       R"({"name":null,"id":null,"category":null})"},
      {"extras name is never replaced by the list",
       R"({"extras":{"car_id":24,"car_name":"My Car"}})", R"({"car_id":24,"car_name":"Stored"})",
       R"({"name":"My Car","id":24,"category":null})"},
      {"row name is never replaced by the list", R"({"extras":{"car_id":24}})",
       R"({"car_id":24,"car_name":" Stored "})", R"({"name":"Stored","id":24,"category":null})"},
      {"row name only from car_name", R"({"extras":{"car_id":24}})",
       R"({"car_id":24,"car_model":"Stored"})",
       R"({"name":"180SX Type X '96","id":24,"category":null})"},
      {"extras not an object", R"({"extras":7})", R"({"car_name":"Stored"})",
       R"({"name":"Stored","id":null,"category":null})"},
  };
  for (const auto& c : cases) {
    json::value got = presentation::presentation_car_info(parse(c.sample), parse(c.row));
    // Compact text fixes member order and number form as well as values, so 24.0 would fail where
    // 24 is expected.
    EXPECT_EQ(json::write_compact(got), c.expected) << c.what;
  }
}

// Keys are tried in the order given. Null, blank text and absent members are passed over, and the
// first value left is returned as text, even a boolean or a number.
TEST(CarInfo, FirstTextReadsValuesAsCompactText) {
  auto o = parse(R"({"a":null,"b":"  ","c":true,"d":1.5,"e":"x"})");
  EXPECT_EQ(presentation::json_first_text(o, {"a", "b", "c"}), "true");
  EXPECT_EQ(presentation::json_first_text(o, {"missing", "d", "e"}), "1.5");
  EXPECT_EQ(presentation::json_first_text(o, {"a", "b"}), std::nullopt);
  // An array has no named members, so "0" is not taken as an index although element 0 exists.
  EXPECT_EQ(presentation::json_first_text(parse(R"(["x"])"), {"0"}), std::nullopt);
}

TEST(CarList, BuiltInListIsCrLfAndReadOnce) {
  // Several first callers at once see one and the same table.
  std::vector<const presentation::CarList*> seen(4);
  std::vector<std::thread> threads;
  // Each thread writes its own element of a vector already sized to 4, so the writes do not
  // collide. The index is captured by value because the loop changes i while earlier threads may
  // still run.
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = &presentation::presentation_load_car_list(); });
  for (auto& t : threads)
    t.join();
  // Addresses are compared, not contents, because a second table with equal entries would also be
  // a failure.
  for (auto* p : seen)
    EXPECT_EQ(p, seen[0]);

  auto text = core::embedded_file("gt7-cars.csv");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("ID,ShortName,Maker\r\n"));
  EXPECT_TRUE(text->ends_with("\r\n"));
  std::size_t lf = 0, crlf = 0;
  // The comma expression puts both counts under the if. Testing i > 0 keeps the look back inside
  // the text when a line feed comes first; equal totals mean no bare line feed.
  for (std::size_t i = 0; i < text->size(); ++i)
    if ((*text)[i] == '\n') ++lf, crlf += i > 0 && (*text)[i - 1] == '\r';
  EXPECT_EQ(lf, crlf);

  const auto& list = *seen[0];
  EXPECT_EQ(list.size(), 533u);
  EXPECT_EQ(list.at(24), "180SX Type X '96");
  EXPECT_EQ(list.at(3567), "Kangoo 1.4 '01");
  EXPECT_EQ(list.at(3412), "R8 Coup\xc3\xa9 V10 plus '16");
  EXPECT_FALSE(list.contains(100));
}

// Columns go by header name: ID is last here but first in the embedded file. Rows may end in CRLF,
// LF or a lone CR. A wrong field count, a space or suffix in the id, a blank name or an unclosed
// quote drops the row, as does 9223372036854775808, one past the largest signed 64-bit value. For
// the repeated id 20 the later name wins.
TEST(CarList, ReadingSkipsWhatDoesNotParse) {
  const std::string text = "Maker,ShortName,ID\r\n"
                           "1,Plain,10\r\n"
                           "1,\"Quoted, with comma\",11\n"
                           "1,\"Say \"\"hi\"\"\",12\r"
                           "1,Too,many,13\r\n"
                           "1,Few\r\n"
                           "\r\n"
                           "1,Signed,+14\r\n"
                           "1,Negative,-15\r\n"
                           "1,Blank id, 16\r\n"
                           "1,Suffix,17x\r\n"
                           "1,Lone sign,+\r\n"
                           "1,Overflow,9223372036854775808\r\n"
                           "1,Largest,9223372036854775807\r\n"
                           "1,Smallest,-9223372036854775808\r\n"
                           "1,  ,18\r\n"
                           "1, Trimmed\t,19\r\n"
                           "1,First,20\r\n"
                           "1,Second,20\r\n"
                           "1,\"Open quote,21\r\n";
  auto list = presentation::parse_car_list(text);
  // A std::map sorts by signed id, so the joined text does not depend on the order in which the
  // list is walked.
  std::map<std::int64_t, std::string> sorted(list.begin(), list.end());
  std::string got;
  for (const auto& [id, name] : sorted)
    got += std::to_string(id) + "=" + name + ";";
  EXPECT_EQ(got, "-9223372036854775808=Smallest;-15=Negative;10=Plain;11=Quoted, with comma;"
                 "12=Say \"hi\";14=Signed;19=Trimmed;20=Second;9223372036854775807=Largest;");
  // Without a ShortName column the row gives no entry, and empty text gives an empty list.
  EXPECT_TRUE(presentation::parse_car_list("ID,Name\r\n1,x\r\n").empty());
  EXPECT_TRUE(presentation::parse_car_list("").empty());
}
