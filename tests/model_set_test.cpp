// The model set's pieces: SHA-256 on the published test vectors, the JSON
// reader's refusals, the description read back as written, and the
// classes of labels.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Json.h"
#include "ModelSet.h"
#include "Sha256.h"

namespace {

using namespace wyrl;

TEST(Sha256Test, PublishedVectors) {
  const struct {
    std::string message, digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
       "nopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sha256Hex(c.message.data(), c.message.size()), c.digest);
    // The same bytes added in uneven pieces.
    Sha256 pieces;
    for (size_t at = 0, step = 1; at < c.message.size(); at += step, step = step * 2 + 1)
      pieces.Add(c.message.data() + at, std::min(step, c.message.size() - at));
    EXPECT_EQ(pieces.Hex(), c.digest);
  }
}

TEST(JsonTest, ReadsValuesAndRefusesMalformedText) {
  JsonValue v;
  std::string problem;
  const std::string good = " {\"a\": [1, -2.5e3, true, null, \"x\\u00e9\\ud83d\\ude00\\n\"], \"b\": {}}";
  ASSERT_TRUE(ParseJson(good.data(), good.data() + good.size(), v, problem)) << problem;
  const JsonValue& a = *v.Find("a");
  EXPECT_TRUE(a.items[0].IsInteger());
  EXPECT_EQ(a.items[1].number, -2500.0);
  EXPECT_EQ(a.items[4].text, "x\xc3\xa9\xf0\x9f\x98\x80\n");
  JsonValue again;
  const std::string text = JsonText(v);
  ASSERT_TRUE(ParseJson(text.data(), text.data() + text.size(), again, problem)) << problem;
  EXPECT_EQ(JsonText(again), text);

  const struct {
    std::string text, problem;
  } bad[] = {
      {"", "a value is missing (line 1, column 1)"},
      {"[1,]", "not a value (line 1, column 4)"},
      {"{\"a\" 1}", "a ':' is missing after a member's name (line 1, column 6)"},
      {"{1: 2}", "a member's name is missing (line 1, column 2)"},
      {"[1\n2]", "an array is not closed (line 2, column 1)"},
      {"\"abc", "a string is not closed (line 1, column 5)"},
      {"\"\\q\"", "an unknown escape in a string (line 1, column 4)"},
      {"\"\\ud800\"", "a \\u escape of a high surrogate lacks its low one (line 1, column 8)"},
      {"01", "a number has a leading zero (line 1, column 3)"},
      {"1.", "a number's fraction has no digits (line 1, column 3)"},
      {"1 2", "text follows the value (line 1, column 3)"},
      {"tru", "not a value (line 1, column 1)"},
      {std::string(100, '['), "nested too deep (line 1, column 65)"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(ParseJson(c.text.data(), c.text.data() + c.text.size(), v, problem));
    EXPECT_EQ(problem, c.problem);
  }
}

TEST(ModelSetTest, DescriptionReadsBackAsWritten) {
  Settings s;
  s.depth = 2;
  s.lW = 0.01f;
  s.lTheta = 0.1f;
  s.lThetaPrime = 1.0f;
  s.Sigma = 10.0f;
  s.NRun = 2;
  ModelSetDescription d = DescribeTraining({-0.5f, 1.0f, 2.25f}, s, 1, 4);
  EXPECT_EQ(d.classTexts, (std::vector<std::string>{"-0.5", "1.0", "2.25"}));
  EXPECT_EQ(DescribeTraining({0.0f, 7.0f}, s, 1, 4).classTexts,
            (std::vector<std::string>{"0", "7"}));
  for (int k = 0; k < 6; ++k) d.files.push_back({"m." + std::to_string(k / 2) + ".model" +
                                                     std::to_string(k % 2 + 1),
                                                 100 + k, std::string(64, 'a')});
  d.probA = {-1.5, -2, -0.75};
  d.probB = {0.25, 0, 1e-3};
  const std::string text = ModelSetDescriptionText(d);
  ModelSetDescription read;
  const Status status = ParseModelSetDescription("dir/m.json", text.data(),
                                                 text.data() + text.size(), read);
  ASSERT_TRUE(status.ok()) << status.message;
  EXPECT_EQ(ModelSetDescriptionText(read), text);
  EXPECT_EQ(read.numModels, 2);
  EXPECT_EQ(read.probB[2], 1e-3);
  EXPECT_NE(text.find("\"probB\": [\n  0.25,\n  0.0,\n  0.001\n ]"), std::string::npos) << text;
  EXPECT_EQ(read.files[5].bytes, 105);

  // Another base name: the recorded files are not its own.
  EXPECT_EQ(ParseModelSetDescription("n.json", text.data(), text.data() + text.size(), read).message,
            "Not a WYRL model set's description: n.json: files does not record the model files "
            "of its classes and n_models.");

  // probA and probB go together, one finite number a task each.
  const std::string head =
      "{\"format\": \"wyrl-estimator-1\", \"classes\": [0, 1, 2], \"classes_dtype\": \"<i8\", "
      "\"n_features_in\": 2, \"params\": {\"n_models\": 1}";
  const struct {
    std::string members, problem;
  } sigmoids[] = {
      {", \"probA\": [-1, -2, -3]", "probB must be a list of 3 finite numbers, one per task"},
      {", \"probA\": [-1, -2], \"probB\": [0, 0]",
       "probA must be a list of 3 finite numbers, one per task"},
      {", \"probA\": [-1, -2, -3], \"probB\": [0, NaN, 0]",
       "probB must be a list of 3 finite numbers, one per task"},
  };
  for (const auto& c : sigmoids) {
    const std::string bad = head + c.members + "}";
    EXPECT_EQ(ParseModelSetDescription("m.json", bad.data(), bad.data() + bad.size(), read).message,
              "Not a WYRL model set's description: m.json: " + c.problem + ".");
  }
}

}  // namespace

TEST(ModelSetTest, ClassesOfLabelsAreTheSortedDistinctLabels) {
  // Few values (looked up as they come), a zero of either sign and more
  // values than a few (both the sort of every label): each the labels'
  // distinct values in ascending order, and each point's index among them.
  std::vector<float> many;
  for (int i = 0; i < 200; ++i) many.push_back(static_cast<float>((i * 37) % 101) - 50.5f);
  const std::vector<std::vector<float>> cases = {
      {1, -1, -1, 1, 1},       {3, 7.5f, -2, 3, 7.5f, 1e-30f, -2},
      {2, 0.0f, -1, 0.0f, 2},  {-0.0f, 5, 5, -0.0f},
      many,                    {4},
      {1, 1, 1},               {-1, -1},
      {-1, 1, 1.5f, -1}};
  for (const std::vector<float>& labels : cases) {
    std::vector<float> expected = labels;
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    const wyrl::LabelClasses classes =
        wyrl::ClassesOfLabels(labels.data(), static_cast<int>(labels.size()));
    EXPECT_EQ(classes.values, expected);
    ASSERT_EQ(classes.ofPoint.size(), labels.size());
    for (size_t i = 0; i < labels.size(); ++i)
      EXPECT_EQ(classes.values[classes.ofPoint[i]], labels[i]) << i;
  }
}
