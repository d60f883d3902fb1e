// The .npy header's reader on a table of headers, its writer read back,
// and a features file mapped with its labels. Files that NumPy writes and
// reads are the Python suite's (python/tests/test_npy.py).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "NpyFile.h"
#include "ProgramSupport.h"

namespace {

// A header of that version around dict, padded as NumPy pads it.
std::string Header(int major, const std::string& dict) {
  const size_t prefix = major == 1 ? 10 : 12;
  std::string text = dict;
  text.append((64 - (prefix + text.size() + 1) % 64) % 64, ' ');
  text += '\n';
  std::string bytes("\x93NUMPY", 6);
  bytes += static_cast<char>(major);
  bytes += '\0';
  for (size_t k = 0; k < prefix - 8; ++k) bytes += static_cast<char>((text.size() >> (8 * k)) & 0xff);
  return bytes + text;
}

const char kPlain[] = "{'descr': '<f4', 'fortran_order': False, 'shape': (3, 2), }";

struct HeaderCase {
  std::string bytes;
  std::string problem;  // empty: read, with the shape (3, 2)
};

TEST(NpyHeaderTest, ReadsTheHeadersOfNumPyAndRefusesOthers) {
  const std::string plain = Header(1, kPlain);
  std::string longLength = plain;
  longLength[8] = '\xff';
  longLength[9] = '\xff';
  const std::vector<HeaderCase> cases = {
      {plain, ""},
      {Header(2, kPlain), ""},
      {Header(3, kPlain), ""},
      {Header(1, "{\"shape\": (3,2), \"fortran_order\": False, \"descr\": \"<f4\"}"), ""},
      {Header(1, "{'descr': '<f4', 'fortran_order': False, 'shape': (3, 2,)}"), ""},
      {"", "not a .npy file"},
      {"\x93NUMPZ\x01\x00", "not a .npy file"},
      {std::string("\x93NUMPY\x04\x00", 8), "version 4.0"},
      {std::string("\x93NUMPY\x01\x01", 8), "version 1.1"},
      {plain.substr(0, 9), "ends within its header"},
      {plain.substr(0, 40), "ends within its header"},
      {longLength, "ends within its header"},
      {std::string("\x93NUMPY\x02\x00\xff\xff\xff\x7f", 12), "above the most read"},
      {plain.substr(0, plain.size() - 1) + " ", "does not end in '\\n'"},
      {Header(1, "['descr', '<f4']"), "not a dict"},
      {Header(1, "{'descr': '<f4', 'fortran_order': False}"), "lacks one of"},
      {Header(1, "{'descr': '<f4', 'descr': '<f4', 'fortran_order': False, 'shape': (3, 2)}"),
       "'descr' twice"},
      {Header(1, "{'descr': '<f4', 'fortran_order': False, 'shape': (3, 2), 'x': 1}"),
       "the key 'x'"},
      {Header(1, "{descr: '<f4'}"), "not a quoted string"},
      {Header(1, "{'descr': [('a', '<f4')], 'fortran_order': False, 'shape': (3,)}"),
       "structured type"},
      {Header(1, "{'descr': '<f\\4', 'fortran_order': False, 'shape': (3,)}"), "structured type"},
      {Header(1, "{'descr': '<f4', 'fortran_order': 0, 'shape': (3,)}"), "True or False"},
      {Header(1, "{'descr': '<f4', 'fortran_order': False, 'shape': (3)}"), "not a tuple"},
      {Header(1, "{'descr': '<f4', 'fortran_order': False, 'shape': (-3, 2)}"), "not a tuple"},
      {Header(1, "{'descr': '<f4', 'fortran_order': False, 'shape': (3 2)}"), "not a tuple"},
      {Header(1, "{'descr': '<f4', 'fortran_order': False, 'shape': (9223372036854775808,)}"),
       "not a tuple"},
      {Header(1, "{'descr': '<f4', 'fortran_order': False, 'shape': (3, 2)} x"), "more after"},
      {Header(1, "{'descr': '<f4' 'fortran_order': False, 'shape': (3, 2)}"), "no ','"},
      {Header(3, "{'descr': '<f4', 'fortran_order': False, 'shape': (3, 2), '\xc3\xa9': 1}"),
       "printable ASCII"},
  };
  for (const HeaderCase& c : cases) {
    wyrl::NpyHeader header;
    const wyrl::Status status = wyrl::ParseNpyHeader(
        reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(), "x.npy", header);
    if (c.problem.empty()) {
      EXPECT_TRUE(status.ok()) << status.message;
      EXPECT_EQ(header.shape, (std::vector<uint64_t>{3, 2}));
      EXPECT_EQ(header.descr, "<f4");
      EXPECT_EQ(header.dataOffset, c.bytes.size());
    } else {
      EXPECT_EQ(status.kind, wyrl::StatusKind::BadInput) << c.problem;
      EXPECT_EQ(status.message.rfind("Error in x.npy: ", 0), 0u) << status.message;
      EXPECT_NE(status.message.find(c.problem), std::string::npos)
          << status.message << " lacks " << c.problem;
    }
  }
}

TEST(NpyHeaderTest, ChecksTheTypeOrderRankAndSize) {
  struct Case {
    std::string dict;
    uint64_t dataBytes;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {kPlain, 24, ""},
      {"{'descr': '=f4', 'fortran_order': False, 'shape': (3, 2), }", 24, ""},
      {"{'descr': '<f8', 'fortran_order': False, 'shape': (3, 2), }", 48, "float64"},
      {"{'descr': '>f4', 'fortran_order': False, 'shape': (3, 2), }", 24, "big-endian"},
      {"{'descr': '<i4', 'fortran_order': False, 'shape': (3, 2), }", 24, "'<i4'"},
      {"{'descr': '|f4', 'fortran_order': False, 'shape': (3, 2), }", 24, "'|f4'"},
      {"{'descr': '<f4', 'fortran_order': True, 'shape': (3, 2), }", 24, "Fortran order"},
      {"{'descr': '<f4', 'fortran_order': False, 'shape': (6,), }", 24, "(6,) is not (a, b)"},
      {kPlain, 20, "truncated"},
      {kPlain, 28, "longer than its data"},
      {"{'descr': '<f4', 'fortran_order': False, 'shape': (4611686018427387904, 2), }", 24,
       "too large"},
  };
  for (const Case& c : cases) {
    const std::string bytes = Header(1, c.dict);
    wyrl::NpyHeader header;
    ASSERT_TRUE(wyrl::ParseNpyHeader(reinterpret_cast<const unsigned char*>(bytes.data()),
                                     bytes.size(), "x.npy", header)
                    .ok());
    const wyrl::Status status =
        wyrl::CheckFloat32Array(header, bytes.size() + c.dataBytes, 2, "(a, b)", "x.npy");
    if (c.problem.empty()) {
      EXPECT_TRUE(status.ok()) << status.message;
    } else {
      EXPECT_NE(status.message.find("Error in x.npy: "), std::string::npos) << status.message;
      EXPECT_NE(status.message.find(c.problem), std::string::npos)
          << status.message << " lacks " << c.problem;
    }
  }
}

TEST(NpyHeaderTest, WritesNumPysHeaderWithRoomForAnyCount) {
  EXPECT_EQ(wyrl::NpyHeaderBytes({3, 2}), Header(1, kPlain));
  EXPECT_EQ(wyrl::NpyHeaderBytes({7}),
            Header(1, "{'descr': '<f4', 'fortran_order': False, 'shape': (7,), }"));
  const size_t room = wyrl::NpyHeaderBytes({wyrl::kNpyLargestCount, 2147483646}).size();
  const std::string small = wyrl::NpyHeaderBytes({0, 2147483646});
  EXPECT_EQ(small.size(), room);
  EXPECT_EQ(room % 64, 0u);
  wyrl::NpyHeader header;
  ASSERT_TRUE(wyrl::ParseNpyHeader(reinterpret_cast<const unsigned char*>(small.data()),
                                   small.size(), "x.npy", header)
                  .ok());
  EXPECT_EQ(header.shape, (std::vector<uint64_t>{0, 2147483646}));
  EXPECT_EQ(header.dataOffset, room);
  // A header too long for version 1.0's length is version 2.0.
  const std::string large = wyrl::NpyHeaderBytes({1}, 70000);
  EXPECT_EQ(large[6], '\x02');
  ASSERT_TRUE(wyrl::ParseNpyHeader(reinterpret_cast<const unsigned char*>(large.data()),
                                   large.size(), "x.npy", header)
                  .ok());
  EXPECT_EQ(header.dataOffset, large.size());
}

void WriteArray(const std::filesystem::path& path, const std::vector<uint64_t>& shape,
                const std::vector<float>& values) {
  std::ofstream out(path, std::ios::binary);
  out << wyrl::NpyHeaderBytes(shape);
  out.write(reinterpret_cast<const char*>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(float)));
}

TEST(NpyDataTest, MapsTheRowsAndLabelsWhereTheyLie) {
  wyrl_test::ScratchDir dir("npy");
  const std::string features = (dir / "d.npy").string();
  WriteArray(features, {3, 2}, {1, 2, 3, 4, 5, 6});
  WriteArray(dir / "d.labels.npy", {3}, {1, -1, 7});
  wyrl::NpyData data;
  const wyrl::Status status = wyrl::MapNpyData(features, data);
  ASSERT_TRUE(status.ok()) << status.message;
  const wyrl::DataSet<wyrl::FeaturePoint> set = data.set();
  EXPECT_EQ(set.numPoints, 3);
  EXPECT_EQ(set.dim, 3);
  EXPECT_EQ(set.points[2].features[1], 6.0f);
  EXPECT_EQ(set.labels[2], 7.0f);
  // The labels file must hold a label a point, and be there at all.
  WriteArray(dir / "d.labels.npy", {2}, {1, -1});
  EXPECT_NE(wyrl::MapNpyData(features, data).message.find("holds 2 labels but"),
            std::string::npos);
  EXPECT_EQ(data.numPoints, 0);
  std::filesystem::remove(dir / "d.labels.npy");
  const wyrl::Status missing = wyrl::MapNpyData(features, data);
  EXPECT_EQ(missing.kind, wyrl::StatusKind::FileError);
  EXPECT_NE(missing.message.find("d.labels.npy"), std::string::npos);
}

}  // namespace
