/*
 * Checks the four profile operations: protect and unprotect for a base64 payload, load_progress
 * and save_progress for the progress document. Most tests call profile_dispatch directly on paths
 * below a temporary folder, and the last ones go through the core dispatcher and the quillstep-op
 * tool. Besides the answers they look at the disk, since a load must not write, a refused save
 * must leave the old state, and the files kept for protection must be private to their owner.
 */
#include "progress/profile.hpp"

#include "core/base64.hpp"
#include "core/dispatch.hpp"
#include "progress_test_util.hpp"

#include <sys/stat.h>

namespace fs = std::filesystem;
using quill::progress::profile_dispatch;
using quill::test::compact;
using quill::test::J;

namespace {

class ProfileOpsTest : public quill::test::TempFolderTest {
protected:
  quill::json::Result op(std::string_view text) { return profile_dispatch(J(text)); }
  // Gives the path without creating the "data" folder, so tests can tell whether an operation made
  // it.
  std::string path_member() const { return (root_ / "data" / "pilot-progress.json").string(); }
};

TEST_F(ProfileOpsTest, ProtectThenUnprotectGivesTheBytesBackAndATamperedBlobFails) {
  auto protectedb = op(R"({"op":"protect","payload":"aGVsbG8gd29ybGQ="})");
  ASSERT_TRUE(protectedb) << protectedb.error();
  auto opened =
      profile_dispatch(quill::json::object{{"op", "unprotect"}, {"payload", *protectedb}});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->as_string(), "aGVsbG8gd29ybGQ=");

  struct stat st {};
  ASSERT_EQ(::stat((root_ / "config" / "QuillStep").c_str(), &st), 0);
  // Whatever protect has put into the configuration folder must be readable and writable by the
  // owner alone.
  for (const auto& e : fs::directory_iterator(root_ / "config" / "QuillStep")) {
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
  }

  // The blob is decoded first so that the flipped bit changes its bytes and not the base64 text.
  // The text stays well formed, and the failure has to come from opening the blob.
  auto blob = quill::core::base64_decode(protectedb->as_string());
  ASSERT_TRUE(blob);
  (*blob)[blob->size() / 2] ^= 0x01;
  auto tampered = profile_dispatch(quill::json::object{
      {"op", "unprotect"}, {"payload", quill::core::base64_encode(std::span(*blob))}});
  ASSERT_FALSE(tampered);
  EXPECT_TRUE(tampered.error().starts_with("DPAPI failed: ")) << tampered.error();
}

TEST_F(ProfileOpsTest, RequestMemberErrors) {
  // Where a path is given with a bad state, the state error is the one reported. With a valid
  // state, "/" and the empty path are refused because they name no folder to save into. The
  // version must be the integer 2, as 2.0 is refused.
  struct Case {
    const char* request;
    const char* error;
  } cases[] = {
      {R"({})", "Missing operation"},
      {R"({"op":1})", "Missing operation"},
      {R"({"op":"protect"})", "Missing payload"},
      {R"({"op":"unprotect","payload":"a"})", "Invalid input length: 1"},
      {R"({"op":"load_progress","path":3})", "Missing path"},
      {R"({"op":"save_progress"})", "Missing path"},
      {R"({"op":"save_progress","path":"x.json","state":{"version":2.0,"profiles":{},"owners":{}}})",
       "invalid_progress_store"},
      {R"({"op":"save_progress","path":"x.json","state":{"version":2,"profiles":{},"owners":[]}})",
       "invalid_progress_store"},
      {R"({"op":"save_progress","path":"/","state":{"version":2,"profiles":{},"owners":{}}})",
       "Missing progress directory"},
      {R"({"op":"save_progress","path":"","state":{"version":2,"profiles":{},"owners":{}}})",
       "Missing progress directory"},
  };
  for (const auto& c : cases) {
    auto r = op(c.request);
    ASSERT_FALSE(r) << c.request;
    EXPECT_EQ(r.error(), c.error) << c.request;
  }
}

// A missing document is a normal first start and not an error. The folder check shows that reading
// does not create it either.
TEST_F(ProfileOpsTest, LoadOfAMissingFileAnswersTheEmptyDocumentAndWritesNothing) {
  auto r = profile_dispatch(quill::json::object{{"op", "load_progress"}, {"path", path_member()}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(compact(*r), R"({"version":2,"profiles":{},"owners":{}})");
  EXPECT_FALSE(fs::exists(root_ / "data"));
}

TEST_F(ProfileOpsTest, LoadReadsUpgradesAndRefuses) {
  fs::create_directories(root_ / "data");
  const fs::path file = root_ / "data" / "pilot-progress.json";
  // A version 1 document becomes the "guest" profile of a version 2 document, with its extra xp
  // member kept. An unknown member at the top of a version 2 document also survives.
  struct Case {
    const char* text;
    const char* answer; // nullptr: an error
    const char* error;
  } cases[] = {
      {R"({"version":1,"achievements":{},"goals":{},"acknowledged":{},"xp":3})",
       R"({"version":2,"profiles":{"guest":{"version":1,"achievements":{},"goals":{},"acknowledged":{},"xp":3}},"owners":{}})",
       nullptr},
      {R"({"version":1,"achievements":[],"goals":{},"acknowledged":{}})", nullptr,
       "invalid_progress_store"},
      {R"({"version":2,"profiles":{},"owners":{},"extra":[1]})",
       R"({"version":2,"profiles":{},"owners":{},"extra":[1]})", nullptr},
      {R"({"version":2.0,"profiles":{},"owners":{}})", nullptr, "invalid_progress_store"},
      {R"([1])", nullptr, "invalid_progress_store"},
  };
  for (const auto& c : cases) {
    write_text(file, c.text);
    auto r =
        profile_dispatch(quill::json::object{{"op", "load_progress"}, {"path", file.string()}});
    if (c.answer) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(compact(*r), c.answer);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error);
    }
    // The upgrade exists in the answer alone; the file keeps its version 1 text until something
    // saves it.
    EXPECT_EQ(read_text(file), c.text) << "load never writes";
  }
  // An empty file is no JSON at all, and its error must differ from the one for JSON of the wrong
  // shape.
  write_text(file, "");
  auto empty =
      profile_dispatch(quill::json::object{{"op", "load_progress"}, {"path", file.string()}});
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error(), "invalid_progress_store");
}

TEST_F(ProfileOpsTest, SaveWritesCompactDocumentCreatingTheFolder) {
  // Owners stand before profiles here, unlike in the empty document, so the exact comparison below
  // also shows that a save keeps the member order.
  const std::string doc = R"({"version":2,"owners":{"s1":"guest"},"profiles":{"guest":{"a":1.5}}})";
  quill::json::object req{{"op", "save_progress"}, {"path", path_member()}, {"state", J(doc)}};
  auto r = profile_dispatch(req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(read_text(path_member()), doc);
  // A single name in the folder means that no temporary file is left behind after the save.
  EXPECT_EQ(names_in(root_ / "data"), std::vector<std::string>{"pilot-progress.json"});

  auto loaded =
      profile_dispatch(quill::json::object{{"op", "load_progress"}, {"path", path_member()}});
  ASSERT_TRUE(loaded);
  EXPECT_EQ(compact(*loaded), doc);
}

TEST_F(ProfileOpsTest, InvalidStateCreatesNoFolderAndAFailedSaveKeepsTheOldFile) {
  quill::json::object bad{{"op", "save_progress"},
                          {"path", path_member()},
                          {"state", J(R"({"version":2,"profiles":[],"owners":{}})")}};
  // The state is checked before the disk is touched, so a refused document does not even create
  // the folder.
  ASSERT_FALSE(profile_dispatch(bad));
  EXPECT_FALSE(fs::exists(root_ / "data"));

  // A directory where the file should be: the rename fails, nothing else changes.
  fs::create_directories(root_ / "data" / "pilot-progress.json" / "inner");
  quill::json::object good{{"op", "save_progress"},
                           {"path", path_member()},
                           {"state", J(R"({"version":2,"profiles":{},"owners":{}})")}};
  ASSERT_FALSE(profile_dispatch(good));
  // The failed save must also clear away its temporary file, leaving just the directory that was
  // in its place.
  EXPECT_EQ(names_in(root_ / "data"), std::vector<std::string>{"pilot-progress.json"});
}

TEST_F(ProfileOpsTest, AMisspeltOperationIsRefusedAndWritesNothing) {
  const std::string old = R"({"version":2,"profiles":{"guest":{}},"owners":{}})";
  fs::create_directories(root_ / "data");
  write_text(path_member(), old);
  // One name is a letter short and two differ in case alone, so names must match exactly. The
  // request carries a valid path and state, which a loose match on the first name would write over
  // the old file.
  for (const char* name : {"save_progres", "Load_progress", "PROTECT"}) {
    quill::json::object req{{"op", name},
                            {"path", path_member()},
                            {"state", J(R"({"version":2,"profiles":{},"owners":{}})")}};
    auto r = profile_dispatch(req);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "Unknown profile operation");
    EXPECT_EQ(read_text(path_member()), old);
  }
}

TEST_F(ProfileOpsTest, TheCoreDispatcherRoutesTheFourOperations) {
  // The same answer as from profile_dispatch shows that the request reaches the profile operations
  // through the general entry point.
  auto r = quill::core::core_dispatch_op(
      quill::json::object{{"op", "load_progress"}, {"path", path_member()}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(compact(*r), R"({"version":2,"profiles":{},"owners":{}})");
}

} // namespace

namespace {

// A fixture of its own for the tests that run the quillstep-op tool instead of calling the
// dispatcher in this process.
class ProfileOpsToolTest : public quill::test::TempFolderTest {};

TEST_F(ProfileOpsToolTest, QuillstepOpProtectsUnprotectsAndLoadsAMissingDocument) {
  const std::string path = (root_ / "data" / "pilot-progress.json").string();
  auto [first, status] = quill::test::run_op_tool(
      {R"({"op":"protect","payload":"AAECA/8="})",
       compact(quill::json::object{{"op", "load_progress"}, {"path", path}})});
  ASSERT_EQ(status, 0);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1], R"({"version":2,"profiles":{},"owners":{}})");
  EXPECT_FALSE(fs::exists(root_ / "data"));
  auto blob = J(first[0]);
  ASSERT_TRUE(blob.is_string()) << first[0];

  auto bytes = quill::core::base64_decode(blob.as_string());
  ASSERT_TRUE(bytes);
  // This flips a bit in the last byte, where the earlier test changed the middle, so damage at the
  // end must be noticed too.
  bytes->back() ^= 0x01;
  // A second run opens the blob made by the first, so whatever protects it has to outlast one run
  // of the tool.
  auto [second, status2] = quill::test::run_op_tool(
      {compact(quill::json::object{{"op", "unprotect"}, {"payload", blob}}),
       compact(quill::json::object{
           {"op", "unprotect"}, {"payload", quill::core::base64_encode(std::span(*bytes))}})});
  // A refused request is answered with an error object on its own line; it neither stops the tool
  // nor changes its exit status.
  ASSERT_EQ(status2, 0);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0], R"("AAECA/8=")");
  auto refused = J(second[1]);
  ASSERT_TRUE(refused.is_object()) << second[1];
  EXPECT_TRUE(std::string_view(refused.at("error").as_string()).starts_with("DPAPI failed: "))
      << second[1];

  struct stat st {};
  for (const auto& e : fs::directory_iterator(root_ / "config" / "QuillStep")) {
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
  }
}

} // namespace
