#include "msd/multipart.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessery::msd {
namespace {

struct Seen {
  std::vector<PartHeaders> parts;
  std::vector<std::string> bodies;
  int ends = 0;
};

MultipartParser::Handler recorder(Seen& seen) {
  MultipartParser::Handler h;
  h.on_part = [&seen](const PartHeaders& p) {
    seen.parts.push_back(p);
    seen.bodies.emplace_back();
    return true;
  };
  h.on_data = [&seen](std::string_view d) {
    seen.bodies.back().append(d);
    return true;
  };
  h.on_part_end = [&seen] {
    ++seen.ends;
    return true;
  };
  return h;
}

const std::string kBody =
    "preamble\r\n--XyZ\r\n"
    "Content-Disposition: form-data; name=\"path\"\r\n\r\n"
    "/isos\r\n--XyZ\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".iso\"\r\n"
    "Content-Type: application/octet-stream\r\n\r\n"
    "line one\r\n--XyZnot-a-delimiter\r\n--Xy\r\nend\r\n--XyZ--\r\nepilogue";

TEST(MultipartParser, SplitsAtEveryPositionAlike) {
  // The body cut into two pieces at every position, and fed a byte at a time.
  for (std::size_t cut = 0; cut <= kBody.size(); ++cut) {
    Seen seen;
    MultipartParser parser{"XyZ"};
    auto h = recorder(seen);
    ASSERT_FALSE(parser.feed(kBody.substr(0, cut), h));
    ASSERT_FALSE(parser.feed(kBody.substr(cut), h));
    ASSERT_TRUE(parser.finished()) << cut;
    ASSERT_EQ(seen.parts.size(), 2u) << cut;
    EXPECT_EQ(seen.parts[0].name, "path");
    EXPECT_FALSE(seen.parts[0].filename);
    EXPECT_EQ(seen.bodies[0], "/isos");
    EXPECT_EQ(seen.parts[1].name, "file");
    EXPECT_EQ(seen.parts[1].filename, "a \"b\".iso");
    EXPECT_EQ(seen.bodies[1], "line one\r\n--XyZnot-a-delimiter\r\n--Xy\r\nend") << cut;
    EXPECT_EQ(seen.ends, 2);
  }
  Seen seen;
  MultipartParser parser{"XyZ"};
  auto h = recorder(seen);
  for (char c : kBody) ASSERT_FALSE(parser.feed(std::string_view{&c, 1}, h));
  EXPECT_EQ(seen.bodies.at(1), "line one\r\n--XyZnot-a-delimiter\r\n--Xy\r\nend");
}

// Only the very start of the body may hold a delimiter without the line break before it: a
// boundary after a bare line feed in the preamble is preamble, however the body arrives.
TEST(MultipartParser, ABoundaryInsideThePreambleIsNotADelimiter) {
  const std::string body =
      "x\n--XyZ\r\nContent-Disposition: form-data; name=\"fake\"\r\n\r\nno\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"\r\n\r\nyes\r\n--XyZ--";
  for (std::size_t piece : {body.size(), std::size_t{1}, std::size_t{3}}) {
    Seen seen;
    MultipartParser parser{"XyZ"};
    auto h = recorder(seen);
    for (std::size_t at = 0; at < body.size(); at += piece)
      ASSERT_FALSE(parser.feed(std::string_view{body}.substr(at, piece), h));
    ASSERT_TRUE(parser.finished()) << piece;
    ASSERT_EQ(seen.parts.size(), 1u) << piece;
    EXPECT_EQ(seen.parts[0].name, "file");
    EXPECT_EQ(seen.bodies[0], "yes");
  }
}

TEST(MultipartParser, StopsWhenTheHandlerSaysSoAndRefusesBrokenBodies) {
  Seen seen;
  MultipartParser parser{"XyZ"};
  auto h = recorder(seen);
  h.on_part_end = [] { return false; };
  ASSERT_FALSE(parser.feed(kBody, h));
  EXPECT_TRUE(parser.finished());
  EXPECT_EQ(seen.parts.size(), 1u);

  MultipartParser headers{"b", 64};
  EXPECT_EQ(headers.feed("--b\r\n" + std::string(100, 'x'), recorder(seen)),
            "part headers too large");
  MultipartParser line{"b"};
  EXPECT_EQ(line.feed("--b\r\nno colon here\r\n\r\n", recorder(seen)), "malformed part header");
  MultipartParser trailer{"b"};
  EXPECT_EQ(trailer.feed("--bjunk\r\n", recorder(seen)), "malformed delimiter line");
}

TEST(MultipartParser, BoundaryOfContentType) {
  EXPECT_EQ(MultipartParser::boundary_of("multipart/form-data; boundary=----abc"), "----abc");
  EXPECT_EQ(MultipartParser::boundary_of("Multipart/Form-Data;boundary=\"q b\""), "q b");
  EXPECT_FALSE(MultipartParser::boundary_of("application/json"));
  EXPECT_FALSE(MultipartParser::boundary_of("multipart/form-data"));
  auto unnamed = parse_part_disposition(" form-data; filename=plain.iso");
  EXPECT_FALSE(unnamed.name);
  EXPECT_EQ(unnamed.filename, "plain.iso");
}

}  // namespace
}  // namespace tessery::msd
