/*
 * Tests the manifest in several layers. render_manifest must produce exact pretty-printed JSON,
 * and parse_manifest accepts and refuses specific forms. ManifestState::load reads a single file,
 * write_manifest rotates the current, tmp and prev files, and load_manifest recovers from the
 * listed crash states of that rotation. ManifestDir gives each test its own temporary directory. A
 * corrupt manifest becomes one warning line on stderr and reads as absent. Invalid UTF-8 and stat
 * failures other than a missing file come back as I/O errors.
 */
#include "manifest.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "file_util.h"
#include "support/temp_dir.h"

namespace quillmere {
namespace {

// Stands for infinite weights, which render as null, and for parsed weights beyond float range.
constexpr float kInf = std::numeric_limits<float>::infinity();

// A fresh directory per test, removed afterwards.
class ManifestDir : public ::testing::Test {
 protected:
  std::string file(std::string_view name) const { return tmp_.file(name); }
  bool exists(std::string_view name) const { return *path_exists(file(name)); }
  std::string read(std::string_view name) const { return testing::read_file(file(name)); }
  void put(std::string_view name, std::string_view text) const { testing::write_file(file(name), text); }

  testing::TempDir tmp_;
  // Initialised from tmp_, which works only because tmp_ is declared first and members are
  // initialised in declaration order.
  const std::string dir_ = tmp_.path();
};

// Holds extremes the text form must keep exactly: a uint64-maximum segment id and next_edge_id, an
// empty segment, and each policy field both present and absent. It also has an empty name, the
// int64-minimum age, the uint32-maximum type id, and a name that needs quote, backslash and
// newline escapes and holds non-ASCII bytes.
ManifestState sample_state() {
  ManifestState state;
  state.version = 3;
  state.segments = {{1, 10, 20}, {4, 0, 0}, {std::numeric_limits<uint64_t>::max(), 7, 8}};
  state.next_node_id = 12345;
  state.next_edge_id = std::numeric_limits<uint64_t>::max();
  state.prune_policies["old"] = PrunePolicy{86400000, std::nullopt, std::nullopt};
  state.prune_policies["light"] = PrunePolicy{std::nullopt, 0.1f, 7};
  state.prune_policies[""] = PrunePolicy{std::numeric_limits<int64_t>::min(), 1.0f,
                                         std::numeric_limits<uint32_t>::max()};
  state.prune_policies["q\"u\\o\nte \xc3\xa9"] = PrunePolicy{};
  return state;
}

// Renders the state or fails the test with the error text. On failure it returns an empty string
// so comparisons fail visibly.
std::string text_of(const ManifestState& state) {
  auto text = render_manifest(state);
  EXPECT_TRUE(text) << text.error().fmt();
  return text ? *text : std::string();
}

// Distinct versions let a test tell which of several written manifests was read back; all other
// fields keep their defaults.
ManifestState with_version(uint32_t version) {
  ManifestState state;
  state.version = version;
  return state;
}

// ---- Text form written ---------------------------------------------------------

TEST(ManifestRender, FreshIsExactlySevenLines) {
  EXPECT_EQ(text_of(ManifestState::fresh()),
            "{\n"
            "  \"version\": 1,\n"
            "  \"segments\": [],\n"
            "  \"next_node_id\": 1,\n"
            "  \"next_edge_id\": 1,\n"
            "  \"prune_policies\": {}\n"
            "}");
}

TEST(ManifestRender, FullStateExactText) {
  // Segments keep their stored order, while policies appear sorted by name with the empty name
  // first. 0.1f prints as 0.1, and absent fields print as null.
  EXPECT_EQ(text_of(sample_state()),
            "{\n"
            "  \"version\": 3,\n"
            "  \"segments\": [\n"
            "    {\n"
            "      \"id\": 1,\n"
            "      \"node_count\": 10,\n"
            "      \"edge_count\": 20\n"
            "    },\n"
            "    {\n"
            "      \"id\": 4,\n"
            "      \"node_count\": 0,\n"
            "      \"edge_count\": 0\n"
            "    },\n"
            "    {\n"
            "      \"id\": 18446744073709551615,\n"
            "      \"node_count\": 7,\n"
            "      \"edge_count\": 8\n"
            "    }\n"
            "  ],\n"
            "  \"next_node_id\": 12345,\n"
            "  \"next_edge_id\": 18446744073709551615,\n"
            "  \"prune_policies\": {\n"
            "    \"\": {\n"
            "      \"max_age_ms\": -9223372036854775808,\n"
            "      \"max_weight\": 1.0,\n"
            "      \"type_id\": 4294967295\n"
            "    },\n"
            "    \"light\": {\n"
            "      \"max_age_ms\": null,\n"
            "      \"max_weight\": 0.1,\n"
            "      \"type_id\": 7\n"
            "    },\n"
            "    \"old\": {\n"
            "      \"max_age_ms\": 86400000,\n"
            "      \"max_weight\": null,\n"
            "      \"type_id\": null\n"
            "    },\n"
            "    \"q\\\"u\\\\o\\nte \xc3\xa9\": {\n"
            "      \"max_age_ms\": null,\n"
            "      \"max_weight\": null,\n"
            "      \"type_id\": null\n"
            "    }\n"
            "  }\n"
            "}");
}

// The layout is the JSON library's own pretty-printing with a two-space
// indent; weights aside (which the library would print as 64-bit numbers),
// the two agree byte for byte.
TEST(ManifestRender, LayoutMatchesLibraryPrettyPrint) {
  // Builds the same document with the JSON library and compares it with dump(2).
  ManifestState state = sample_state();
  nlohmann::ordered_json doc;
  doc["version"] = state.version;
  doc["segments"] = nlohmann::ordered_json::array();
  for (const auto& s : state.segments) {
    doc["segments"].push_back({{"id", s.id}, {"node_count", s.node_count}, {"edge_count", s.edge_count}});
  }
  doc["next_node_id"] = state.next_node_id;
  doc["next_edge_id"] = state.next_edge_id;
  doc["prune_policies"] = nlohmann::ordered_json::object();
  for (auto& [name, policy] : state.prune_policies) {
    // The loop binds by reference, so this changes state itself, which text_of(state) then renders
    // with the same 0.5.
    policy.max_weight = 0.5f;  // exact in both widths
    nlohmann::ordered_json p;
    p["max_age_ms"] = policy.max_age_ms ? nlohmann::ordered_json(*policy.max_age_ms) : nullptr;
    p["max_weight"] = 0.5;
    p["type_id"] = policy.type_id ? nlohmann::ordered_json(*policy.type_id) : nullptr;
    doc["prune_policies"][name] = p;
  }
  EXPECT_EQ(text_of(state), doc.dump(2));
}

// Weights print with their shortest digits and always with a point or an exponent, so 1.0 keeps
// its ".0". 123456790.0f is stored as 123456792, so that is what prints. Exponents carry a sign
// and at least two digits. Infinities and NaN have no JSON number form and print as null.
TEST(ManifestRender, WeightsShortestWithPointOrExponent) {
  struct Case {
    float weight;
    const char* text;
  } cases[] = {
      {0.1f, "0.1"},
      {0.5f, "0.5"},
      {0.25f, "0.25"},
      {1.0f, "1.0"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {-2.5f, "-2.5"},
      {123456790.0f, "123456792.0"},
      {1e10f, "1e+10"},
      {1e-5f, "1e-05"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {kInf, "null"},
      {-kInf, "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    ManifestState state;
    // operator[] creates policy "p" with every field absent, and only the weight is then set.
    state.prune_policies["p"].max_weight = c.weight;
    std::string text = text_of(state);
    std::string expected = std::string("\"max_weight\": ") + c.text + ",\n";
    // The trailing comma and newline pin the whole value, so "0.1" cannot match inside a longer
    // number; type_id always follows max_weight.
    EXPECT_NE(text.find(expected), std::string::npos) << c.weight << "\n" << text;
  }
}

// Read back through a 64-bit number narrowed to 32 bits, the float's own
// shortest text 7.038531e-26 lands on the neighbouring float; the writer must
// pick a text that survives that path.
TEST(ManifestRender, WeightSurvivesDoubleRounding) {
  float weight = std::bit_cast<float>(std::bit_cast<uint32_t>(7.038531e-26f));
  ManifestState state;
  state.prune_policies["p"].max_weight = weight;
  auto parsed = parse_manifest(text_of(state));
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(parsed->prune_policies["p"].max_weight);
  // Comparing bit patterns demands the very same float rather than a nearby one, and would also
  // tell -0.0 from 0.0.
  EXPECT_EQ(std::bit_cast<uint32_t>(*parsed->prune_policies["p"].max_weight), std::bit_cast<uint32_t>(weight));
}

TEST(ManifestRender, PoliciesInByteOrderOfNames) {
  ManifestState state;
  // Names sort by raw bytes, so "A" comes before "a" because uppercase ASCII letters have lower
  // byte values.
  for (const char* name : {"\xc3\xa9t\xc3\xa9", "z", "A", "a"}) state.prune_policies[name].type_id = 1;
  std::string text = text_of(state);
  size_t upper = text.find("\"A\""), lower = text.find("\"a\""), z = text.find("\"z\""),
         accented = text.find("\"\xc3\xa9t\xc3\xa9\"");
  ASSERT_NE(accented, std::string::npos);
  EXPECT_LT(upper, lower);
  EXPECT_LT(lower, z);
  EXPECT_LT(z, accented);  // 0xC3 sorts after every ASCII byte
}

TEST(ManifestRender, InvalidUtf8NameIsSerializeError) {
  ManifestState state;
  // A name that is not valid UTF-8 cannot be written as JSON text. Rendering then fails with a
  // Manifest error whose text starts with "serialize: ".
  state.prune_policies["bad\xff"] = PrunePolicy{1, std::nullopt, std::nullopt};
  auto text = render_manifest(state);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind(), ErrorKind::Manifest);
  EXPECT_TRUE(text.error().fmt().starts_with("manifest error: serialize: ")) << text.error().fmt();
}

// ---- Text form read ------------------------------------------------------------

TEST(ManifestParse, RoundTripOfFullState) {
  // Parsing the rendered text gives an equal state, and rendering that state again gives identical
  // bytes.
  ManifestState state = sample_state();
  auto parsed = parse_manifest(text_of(state));
  ASSERT_TRUE(parsed) << parsed.error().fmt();
  EXPECT_EQ(*parsed, state);
  EXPECT_EQ(text_of(*parsed), text_of(state));
}

TEST(ManifestParse, InfiniteWeightComesBackAbsent) {
  ManifestState state;
  // An infinite weight renders as null and null reads back as absent, so only the weight is lost
  // while age and type id survive.
  state.prune_policies["p"] = PrunePolicy{5, kInf, 2};
  auto parsed = parse_manifest(text_of(state));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->prune_policies["p"], (PrunePolicy{5, std::nullopt, 2}));
}

// Accepted: a missing prune_policies, empty policy objects, null fields, unknown keys at any
// level, and surrounding whitespace. Weights are narrowed to float, so 2 becomes 2.0f and 1e39
// overflows to infinity.
TEST(ManifestParse, AcceptedForms) {
  const char* head = R"("version": 1, "segments": [], "next_node_id": 1, "next_edge_id": 1)";
  struct Case {
    std::string text;
    std::map<std::string, PrunePolicy> policies;
  } cases[] = {
      {std::string("{") + head + "}", {}},
      {std::string("{") + head + R"(, "prune_policies": {"a": {}})" + "}", {{"a", PrunePolicy{}}}},
      {std::string("{") + head + R"(, "prune_policies": {"a": {"max_weight": 0.5}}})",
       {{"a", PrunePolicy{std::nullopt, 0.5f, std::nullopt}}}},
      {std::string("{") + head + R"(, "prune_policies": {"a": {"max_weight": 2, "type_id": null}}})",
       {{"a", PrunePolicy{std::nullopt, 2.0f, std::nullopt}}}},
      {std::string("{") + head + R"(, "prune_policies": {"a": {"max_weight": 1e39}}})",
       {{"a", PrunePolicy{std::nullopt, kInf, std::nullopt}}}},
      // Above the largest float: below the halfway point to infinity it
      // rounds down, at the halfway point (ties to even) up.
      {std::string("{") + head + R"(, "prune_policies": {"a": {"max_weight": 3.40282356e38}}})",
       {{"a", PrunePolicy{std::nullopt, std::numeric_limits<float>::max(), std::nullopt}}}},
      {std::string("{") + head + R"(, "prune_policies": {"a": {"max_weight": -3.4028235677973366e38}}})",
       {{"a", PrunePolicy{std::nullopt, -kInf, std::nullopt}}}},
      {std::string("{") + head + R"(, "prune_policies": {"a": {"max_age_ms": -5, "type_id": 4294967295}}})",
       {{"a", PrunePolicy{-5, std::nullopt, std::numeric_limits<uint32_t>::max()}}}},
      {std::string("{") + head + R"(, "extra": [1, {"x": 2}], "prune_policies": {"a": {"unknown": true}}})",
       {{"a", PrunePolicy{}}}},
      {std::string(" \n\t{") + head + "}\n\n  ", {}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_manifest(c.text);
    ASSERT_TRUE(parsed) << c.text << "\n" << parsed.error().fmt();
    EXPECT_EQ(parsed->prune_policies, c.policies) << c.text;
  }
}

// A missing prune_policies reads as empty and is written back as an explicit empty object, so the
// written text differs from the text read.
TEST(ManifestParse, MissingPolicyKeyIsWrittenBackAsEmptyObject) {
  auto parsed = parse_manifest(R"({"version": 2, "segments": [], "next_node_id": 9, "next_edge_id": 4})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->version, 2u);
  EXPECT_TRUE(parsed->prune_policies.empty());
  EXPECT_EQ(text_of(*parsed),
            "{\n  \"version\": 2,\n  \"segments\": [],\n  \"next_node_id\": 9,\n  \"next_edge_id\": 4,\n"
            "  \"prune_policies\": {}\n}");
}

TEST(ManifestParse, RejectedForms) {
  // Wraps the given segments text in a complete manifest and inserts rest just before the closing
  // brace.
  auto doc = [](std::string_view segments, std::string_view rest = "") {
    return std::string(R"({"version": 1, "segments": [)") + std::string(segments) +
           R"(], "next_node_id": 1, "next_edge_id": 1)" + std::string(rest) + "}";
  };
  // Each reason is a fragment of the message. Paths such as segments[0].id or
  // prune_policies.a.type_id name where the bad value sits. Duplicate keys are refused at every
  // level, even inside an unknown key. Each number must fit its field's type: a negative or
  // fractional id, a version above the uint32 range, a quoted number and a null count are all
  // refused.
  struct Case {
    std::string text;
    const char* reason;  // a fragment of the message
  } cases[] = {
      {"", "parse error"},
      {"   \n  ", "parse error"},
      {doc("") + " x", "parse error"},
      {doc("") + doc(""), "parse error"},
      {doc("").substr(0, 20), "parse error"},
      {"[]", "expected a JSON object"},
      {R"({"segments": [], "next_node_id": 1, "next_edge_id": 1})", "missing key \"version\""},
      {R"({"version": 1, "next_node_id": 1, "next_edge_id": 1})", "missing key \"segments\""},
      {R"({"version": 1, "segments": [], "next_edge_id": 1})", "missing key \"next_node_id\""},
      {R"({"version": 1, "segments": [], "next_node_id": 1})", "missing key \"next_edge_id\""},
      {doc(R"({"id": 1, "node_count": 2})"), "missing key \"segments[0].edge_count\""},
      {R"({"version": 1, "version": 1, "segments": [], "next_node_id": 1, "next_edge_id": 1})",
       "duplicate key \"version\""},
      {doc(R"({"id": 1, "id": 2, "node_count": 2, "edge_count": 3})"), "duplicate key \"id\""},
      {doc("", R"(, "prune_policies": {"a": {}, "a": {}})"), "duplicate key \"a\""},
      {doc("", R"(, "prune_policies": {"a": {"type_id": 1, "type_id": 1}})"), "duplicate key \"type_id\""},
      {doc("", R"(, "extra": {"k": 1, "k": 2})"), "duplicate key \"k\""},
      {doc(R"({"id": -1, "node_count": 2, "edge_count": 3})"), "segments[0].id"},
      {R"({"version": 1, "segments": [], "next_node_id": -1, "next_edge_id": 1})", "next_node_id"},
      {R"({"version": 1, "segments": [], "next_node_id": 18446744073709551616, "next_edge_id": 1})",
       "next_node_id"},
      {R"({"version": 4294967296, "segments": [], "next_node_id": 1, "next_edge_id": 1})", "version"},
      {R"({"version": -1, "segments": [], "next_node_id": 1, "next_edge_id": 1})", "version"},
      {R"({"version": 1.0, "segments": [], "next_node_id": 1, "next_edge_id": 1})", "version"},
      {R"({"version": "1", "segments": [], "next_node_id": 1, "next_edge_id": 1})", "version"},
      {doc(R"({"id": 1.5, "node_count": 2, "edge_count": 3})"), "segments[0].id"},
      {doc(R"({"id": 1, "node_count": null, "edge_count": 3})"), "segments[0].node_count"},
      {doc("7"), "segments[0]"},
      {R"({"version": 1, "segments": {}, "next_node_id": 1, "next_edge_id": 1})", "segments"},
      {doc("", R"(, "prune_policies": {"a": {"type_id": 4294967296}})"), "prune_policies.a.type_id"},
      {doc("", R"(, "prune_policies": {"a": {"type_id": -1}})"), "prune_policies.a.type_id"},
      {doc("", R"(, "prune_policies": {"a": {"max_age_ms": 9223372036854775808}})"), "prune_policies.a.max_age_ms"},
      {doc("", R"(, "prune_policies": {"a": {"max_age_ms": 1.5}})"), "prune_policies.a.max_age_ms"},
      {doc("", R"(, "prune_policies": {"a": {"max_weight": "0.5"}})"), "prune_policies.a.max_weight"},
      {doc("", R"(, "prune_policies": {"a": 1})"), "prune_policies.a"},
      {doc("", R"(, "prune_policies": null)"), "prune_policies"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_manifest(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().kind(), ErrorKind::Manifest);
    EXPECT_NE(parsed.error().message().find(c.reason), std::string::npos)
        << c.text << "\n" << parsed.error().message();
  }
}

// ---- Loading one file ----------------------------------------------------------

TEST_F(ManifestDir, LoadAbsentFileIsNoneWithoutWarning) {
  ::testing::internal::CaptureStderr();
  // An absent file is a success holding no state, and nothing is printed.
  auto loaded = ManifestState::load(file(MANIFEST_CURRENT));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
}

TEST_F(ManifestDir, LoadCorruptFileWarnsAndIsNone) {
  // Empty, blank, trailing-garbage and out-of-range texts all load as no state, each with one
  // warning that names the path.
  for (std::string_view text : {"", "  \n", "{\"version\": 1} trailing", "{\"version\": -1}"}) {
    put(MANIFEST_CURRENT, text);
    ::testing::internal::CaptureStderr();
    auto loaded = ManifestState::load(file(MANIFEST_CURRENT));
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded) << text;
    EXPECT_FALSE(*loaded) << text;
    std::string prefix = "warning: corrupt manifest at " + file(MANIFEST_CURRENT) + ": ";
    EXPECT_TRUE(err.starts_with(prefix)) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;  // exactly one line
  }
}

TEST_F(ManifestDir, LoadCorruptJsonNamesLineAndColumn) {
  put(MANIFEST_CURRENT, "{\n  \"version\": 1,\n  oops\n}");
  ::testing::internal::CaptureStderr();
  auto loaded = ManifestState::load(file(MANIFEST_CURRENT));
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded);
  EXPECT_NE(err.find("line 3, column"), std::string::npos) << err;
}

TEST_F(ManifestDir, LoadNonUtf8IsIo) {
  // The invalid byte sits inside a key. The result is an I/O error, not a corrupt-manifest
  // warning, so the file does not read as absent.
  put(MANIFEST_CURRENT, "{\"version\": 1, \"x\xff\": 1}");
  auto loaded = ManifestState::load(file(MANIFEST_CURRENT));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().fmt(), "I/O error: stream did not contain valid UTF-8");
}

TEST_F(ManifestDir, LoadDirectoryIsIo) {
  // A directory under the manifest name exists but cannot be read as a file, which is an I/O
  // error.
  ASSERT_TRUE(create_dir_all(file(MANIFEST_CURRENT)));
  auto loaded = ManifestState::load(file(MANIFEST_CURRENT));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), ErrorKind::Io);
}

// Only "no such file" (ENOENT, or ENOTDIR for a path through a regular file)
// means absent. Any other stat failure on a manifest that may well exist must
// not read as absent: open would fall back to an older or fresh manifest and
// then delete the segments it no longer lists.
TEST_F(ManifestDir, StatFailuresOtherThanAbsentAreIo) {
  put("plain", "x");
  auto through_file = ManifestState::load(join_path(file("plain"), MANIFEST_CURRENT));  // ENOTDIR
  ASSERT_TRUE(through_file);
  EXPECT_FALSE(*through_file);

  // A 300-byte name component exceeds the usual 255-byte limit on a single name, so the stat fails
  // with ENAMETOOLONG.
  std::string too_long = join_path(dir_, std::string(300, 'n'));  // ENAMETOOLONG
  auto long_name = ManifestState::load(join_path(too_long, MANIFEST_CURRENT));
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error(), EngineError::io(ENAMETOOLONG));

  // A symlink pointing at its own name makes every lookup through it fail with ELOOP.
  ASSERT_EQ(::symlink(MANIFEST_CURRENT.data(), file(MANIFEST_CURRENT).c_str()), 0);  // ELOOP
  auto loop = ManifestState::load(file(MANIFEST_CURRENT));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error(), EngineError::io(ELOOP));
}

// ---- Writing -------------------------------------------------------------------

TEST_F(ManifestDir, FirstWriteLeavesCurrentOnlySecondAddsPrev) {
  // Each write leaves the new text in current, moves the old current to prev, and leaves no tmp
  // behind; the first write has no old current to move.
  ManifestState first = ManifestState::fresh();
  ASSERT_TRUE(write_manifest(dir_, first));
  EXPECT_TRUE(exists(MANIFEST_CURRENT));
  EXPECT_FALSE(exists(MANIFEST_TMP));
  EXPECT_FALSE(exists(MANIFEST_PREV));
  EXPECT_EQ(read(MANIFEST_CURRENT), text_of(first));

  ManifestState second = sample_state();
  ASSERT_TRUE(second.write(dir_));
  EXPECT_EQ(read(MANIFEST_CURRENT), text_of(second));
  EXPECT_EQ(read(MANIFEST_PREV), text_of(first));
  EXPECT_FALSE(exists(MANIFEST_TMP));

  // The third write drops the first state, since only one previous copy is kept.
  ManifestState third = with_version(9);
  ASSERT_TRUE(third.write(dir_));
  EXPECT_EQ(read(MANIFEST_CURRENT), text_of(third));
  EXPECT_EQ(read(MANIFEST_PREV), text_of(second));

  auto loaded = ManifestState::load(file(MANIFEST_CURRENT));
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, third);
}

TEST_F(ManifestDir, RenderFailureLeavesDiskUntouched) {
  ASSERT_TRUE(write_manifest(dir_, ManifestState::fresh()));
  ManifestState bad;
  // The name is not valid UTF-8, so rendering fails before any file is touched. current keeps the
  // fresh text, and neither tmp nor prev appears.
  bad.prune_policies["\xc3"] = PrunePolicy{};
  auto written = write_manifest(dir_, bad);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), ErrorKind::Manifest);
  EXPECT_FALSE(exists(MANIFEST_TMP));
  EXPECT_FALSE(exists(MANIFEST_PREV));
  EXPECT_EQ(read(MANIFEST_CURRENT), text_of(ManifestState::fresh()));
}

TEST_F(ManifestDir, WriteIntoMissingDirectoryIsIo) {
  // The missing directory is not created, so the write fails with ENOENT.
  auto written = write_manifest(join_path(dir_, "missing"), ManifestState::fresh());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), EngineError::io(ENOENT));
}

// A manifest.current that cannot be stat'ed is not treated as absent: the
// write stops before replacing it rather than leaving manifest.prev stale.
TEST_F(ManifestDir, WriteWithUnstatableCurrentIsIo) {
  ASSERT_EQ(::symlink(MANIFEST_CURRENT.data(), file(MANIFEST_CURRENT).c_str()), 0);
  auto written = write_manifest(dir_, ManifestState::fresh());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), EngineError::io(ELOOP));
}

// ---- Recovery at open ----------------------------------------------------------

// What stands under one manifest name before recovery.
enum class File { Absent, Older, Old, New, Corrupt };

// One crash state: what stands under each of the three names before recovery, the version
// load_manifest should return (nullopt for none), and what must stand under each name afterwards.
struct RecoveryCase {
  const char* situation;
  File current, tmp, prev;
  std::optional<File> loaded;  // which version load_manifest returns
  File current_after, tmp_after, prev_after;
};

class ManifestRecovery : public ManifestDir, public ::testing::WithParamInterface<RecoveryCase> {
 protected:
  // Older, Old and New map to three distinct states in age order. Absent and Corrupt reach the
  // default case only through content_of, and the table never expects them to load.
  static ManifestState version_of(File f) {
    switch (f) {
      case File::Older: return with_version(10);
      case File::Old: return with_version(20);
      default: return sample_state();  // New
    }
  }
  std::string content_of(File f) {
    // Forty bytes cut the rendered JSON mid-document, so it can never parse.
    if (f == File::Corrupt) return text_of(sample_state()).substr(0, 40);  // a torn write
    return text_of(version_of(f));
  }
  void place(std::string_view name, File f) {
    if (f != File::Absent) put(name, content_of(f));
  }
  // Checks both presence and exact bytes, so a file that recovery rewrote with other content is
  // caught.
  void expect_file(std::string_view name, File f) {
    if (f == File::Absent) {
      EXPECT_FALSE(exists(name)) << name;
    } else {
      ASSERT_TRUE(exists(name)) << name;
      EXPECT_EQ(read(name), content_of(f)) << name;
    }
  }
};

TEST_P(ManifestRecovery, LoadsNewestCompleteManifest) {
  const RecoveryCase& c = GetParam();
  place(MANIFEST_CURRENT, c.current);
  place(MANIFEST_TMP, c.tmp);
  place(MANIFEST_PREV, c.prev);

  ::testing::internal::CaptureStderr();
  // Warnings about corrupt candidates are captured and discarded; their wording is checked in a
  // separate test.
  auto loaded = load_manifest(dir_);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded) << loaded.error().fmt();
  if (c.loaded) {
    ASSERT_TRUE(*loaded);
    EXPECT_EQ(**loaded, version_of(*c.loaded));
  } else {
    EXPECT_FALSE(*loaded);
  }
  expect_file(MANIFEST_CURRENT, c.current_after);
  expect_file(MANIFEST_TMP, c.tmp_after);
  expect_file(MANIFEST_PREV, c.prev_after);

  // Whatever was recovered is now the current manifest: a second recovery
  // changes nothing.
  if (c.loaded) {
    auto again = load_manifest(dir_);
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(**again, version_of(*c.loaded));
  }
}

using F = File;
// A valid current is loaded as it stands, even beside a complete tmp. Without a current, a good
// tmp becomes current, or else prev is copied there. A corrupt current is replaced from tmp, else
// from prev, and prev is always kept. An unused corrupt tmp stays, but one passed over in a repair
// is removed.
INSTANTIATE_TEST_SUITE_P(
    CrashStates, ManifestRecovery,
    ::testing::Values(
        RecoveryCase{"new directory", F::Absent, F::Absent, F::Absent, std::nullopt, F::Absent, F::Absent,
                     F::Absent},
        RecoveryCase{"steady state", F::New, F::Absent, F::Old, F::New, F::New, F::Absent, F::Old},
        RecoveryCase{"torn tmp write", F::Old, F::Corrupt, F::Older, F::Old, F::Old, F::Corrupt, F::Older},
        RecoveryCase{"complete tmp, not yet rotated", F::Old, F::New, F::Older, F::Old, F::Old, F::New,
                     F::Older},
        RecoveryCase{"rotated, tmp not yet renamed", F::Absent, F::New, F::Old, F::New, F::New, F::Absent,
                     F::Old},
        RecoveryCase{"only tmp (first write torn after fsync)", F::Absent, F::New, F::Absent, F::New, F::New,
                     F::Absent, F::Absent},
        RecoveryCase{"only a torn tmp", F::Absent, F::Corrupt, F::Absent, std::nullopt, F::Absent, F::Corrupt,
                     F::Absent},
        RecoveryCase{"only prev", F::Absent, F::Absent, F::Old, F::Old, F::Old, F::Absent, F::Old},
        RecoveryCase{"corrupt current, good tmp", F::Corrupt, F::New, F::Old, F::New, F::New, F::Absent,
                     F::Old},
        // The good prev must survive the repair: moving the corrupt current
        // over it would leave a single good copy.
        RecoveryCase{"corrupt current, good prev", F::Corrupt, F::Absent, F::Old, F::Old, F::Old, F::Absent,
                     F::Old},
        RecoveryCase{"corrupt current and tmp, good prev", F::Corrupt, F::Corrupt, F::Old, F::Old, F::Old,
                     F::Absent, F::Old},
        RecoveryCase{"everything corrupt", F::Corrupt, F::Corrupt, F::Corrupt, std::nullopt, F::Corrupt,
                     F::Corrupt, F::Corrupt}),
    [](const ::testing::TestParamInfo<RecoveryCase>& info) {
      std::string name;
      // gtest test names allow only letters, digits and underscores, so every other character of
      // the situation becomes an underscore.
      for (const char* p = info.param.situation; *p; ++p) name += std::isalnum(*p) ? *p : '_';
      return name;
    });

TEST_F(ManifestDir, RecoveryStopsAtUnreadableCandidate) {
  // A current manifest that exists but cannot be read must not be passed
  // over in favour of an older manifest.
  ASSERT_TRUE(write_manifest(dir_, with_version(1)));
  ASSERT_TRUE(write_manifest(dir_, with_version(2)));
  // An invalid UTF-8 key makes current an I/O failure rather than a corrupt file, so recovery
  // returns the error instead of falling back to prev.
  put(MANIFEST_CURRENT, "{\"version\": 3, \"\xfe\": 0}");
  auto loaded = load_manifest(dir_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), ErrorKind::Io);

  ASSERT_EQ(::unlink(file(MANIFEST_CURRENT).c_str()), 0);
  // A self-referencing symlink gives ELOOP from the stat, so recovery again stops with the error,
  // and prev still holds version 1.
  ASSERT_EQ(::symlink(MANIFEST_CURRENT.data(), file(MANIFEST_CURRENT).c_str()), 0);
  loaded = load_manifest(dir_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), EngineError::io(ELOOP));
  EXPECT_EQ(read(MANIFEST_PREV), text_of(with_version(1)));  // untouched
}

TEST_F(ManifestDir, RecoveryUnderOverlongDirectoryIsIo) {
  // The 300-byte directory name makes every lookup fail with ENAMETOOLONG. load_manifest and
  // any_manifest_file_exists both return it instead of reporting no manifest.
  auto loaded = load_manifest(join_path(dir_, std::string(300, 'd')));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), EngineError::io(ENAMETOOLONG));

  auto present = any_manifest_file_exists(join_path(dir_, std::string(300, 'd')));
  ASSERT_FALSE(present);
  EXPECT_EQ(present.error(), EngineError::io(ENAMETOOLONG));
}

TEST_F(ManifestDir, WarningsNameEachCorruptCandidate) {
  // Three differently corrupt files (a truncated object, an empty file and a non-object) give
  // three one-line warnings and no state.
  put(MANIFEST_CURRENT, "{");
  put(MANIFEST_TMP, "");
  put(MANIFEST_PREV, "[]");
  ::testing::internal::CaptureStderr();
  auto loaded = load_manifest(dir_);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  for (std::string_view name : {MANIFEST_CURRENT, MANIFEST_TMP, MANIFEST_PREV}) {
    EXPECT_NE(err.find("warning: corrupt manifest at " + file(name) + ": "), std::string::npos) << err;
  }
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;
}

TEST_F(ManifestDir, AnyManifestFileExists) {
  // Any one of the three names counts, even with corrupt content. Each file is removed before the
  // next is placed, so every check sees a single file.
  EXPECT_FALSE(*any_manifest_file_exists(dir_));
  for (std::string_view name : {MANIFEST_CURRENT, MANIFEST_TMP, MANIFEST_PREV}) {
    put(name, "corrupt");
    EXPECT_TRUE(*any_manifest_file_exists(dir_)) << name;
    ASSERT_EQ(::unlink(file(name).c_str()), 0);
  }
}

}  // namespace
}  // namespace quillmere
